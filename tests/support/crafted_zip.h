#pragma once

// Zip archives of one entry written byte by byte, so that a test can make the entry's headers
// lie about its data.

#include <QByteArray>

#include <zlib.h>

namespace TestSupport {

// Crafted archives: one entry whose headers may lie about its data.
struct CraftedEntry
{
    QByteArray name = "main.yaml";
    QByteArray localName; // the local header's name when not null, else name
    QByteArray data;      // the bytes stored in the archive
    quint16 method = 8;   // 0 stored, 8 deflated
    quint32 crc = 0;      // of the content
    quint32 centralCompressed = 0;
    quint32 centralSize = 0;
    quint32 localCompressed = 0;
    quint32 localSize = 0;
    quint32 localOffset = 0;
};

inline void putU16(QByteArray &out, quint32 v)
{
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}

inline void putU32(QByteArray &out, quint32 v)
{
    putU16(out, v & 0xFFFF);
    putU16(out, v >> 16);
}

inline QByteArray rawDeflate(const QByteArray &content)
{
    // qCompress: 4 bytes of size, a 2-byte zlib header, the deflate stream, a 4-byte Adler-32.
    const QByteArray z = qCompress(content);
    return z.mid(6, z.size() - 10);
}

inline quint32 crcOf(const QByteArray &content)
{
    return quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(content.constData()),
                         uInt(content.size())));
}

// An honest entry of `content`, stored or deflated; tests then make its headers lie.
inline CraftedEntry honest(const QByteArray &content, quint16 method = 8)
{
    CraftedEntry e;
    e.data = method == 8 ? rawDeflate(content) : content;
    e.method = method;
    e.crc = crcOf(content);
    e.centralCompressed = e.localCompressed = quint32(e.data.size());
    e.centralSize = e.localSize = quint32(content.size());
    return e;
}

inline QByteArray craftZip(const CraftedEntry &e)
{
    QByteArray zip;
    putU32(zip, 0x04034b50);
    putU16(zip, 20);
    putU16(zip, 0);
    putU16(zip, e.method);
    putU32(zip, 0);
    putU32(zip, e.crc);
    putU32(zip, e.localCompressed);
    putU32(zip, e.localSize);
    const QByteArray localName = e.localName.isNull() ? e.name : e.localName;
    putU16(zip, quint32(localName.size()));
    putU16(zip, 0);
    zip += localName + e.data;
    const quint32 directory = quint32(zip.size());
    putU32(zip, 0x02014b50);
    putU16(zip, 20);
    putU16(zip, 20);
    putU16(zip, 0);
    putU16(zip, e.method);
    putU32(zip, 0);
    putU32(zip, e.crc);
    putU32(zip, e.centralCompressed);
    putU32(zip, e.centralSize);
    putU16(zip, quint32(e.name.size()));
    putU16(zip, 0);
    putU16(zip, 0);
    putU16(zip, 0);
    putU16(zip, 0);
    putU32(zip, 0);
    putU32(zip, e.localOffset);
    zip += e.name;
    const quint32 directorySize = quint32(zip.size()) - directory;
    putU32(zip, 0x06054b50);
    putU16(zip, 0);
    putU16(zip, 0);
    putU16(zip, 1);
    putU16(zip, 1);
    putU32(zip, directorySize);
    putU32(zip, directory);
    putU16(zip, 0);
    return zip;
}

} // namespace TestSupport
