#include "setup/package_check.h"

#include "toval/errors.h"
#include "toval/pack_loader.h"

#include <QMap>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace Spectrometer {

namespace {

const QString kSignatureFile = QStringLiteral(".signature");
// Missing and unlisted files named in a report; the rest are counted, so that a package with
// thousands of stray files does not put thousands of lines into every load's log.
constexpr int kNamedStrays = 20;
// A signature line: two 40-digit digests, a size and a path of at most 4096 bytes, the longest a
// file system takes, with room for the spaces between them.
constexpr qint64 kMaxSignatureLineBytes = 4096 + 128;
// Lines a signature may hold beyond one per file: its header and a few files listed but gone.
constexpr qint64 kSpareSignatureLines = 256;

struct ListedFile
{
    QByteArray sha1;
    QByteArray gitSha1;
    QString size; // as written; compared after conversion
};

QString digestLine(const QString &prefix, const QByteArray &gitSha1, const QString &size,
                   const QString &path)
{
    return QStringLiteral("%1%2 %3 %4")
        .arg(prefix, QString::fromLatin1(gitSha1.left(8)))
        .arg(size, 6)
        .arg(path);
}

bool matches(const ListedFile &listed, const Toval::FileDigest &found)
{
    bool sizeOk = false;
    const qint64 size = listed.size.toLongLong(&sizeOk);
    return sizeOk && size == found.size && listed.sha1 == found.sha1 &&
           listed.gitSha1 == found.gitSha1;
}

QStringList packageFiles(const std::shared_ptr<Toval::PackLoader> &package)
{
    QStringList files;
    for (const QString &path : package->listFiles()) {
        // A zip pack lists its directory entries ("sub/"); they hold no content to vouch for.
        if (path != kSignatureFile && !path.endsWith(QLatin1Char('/'))) {
            files.append(path);
        }
    }
    return files;
}

// Why a package's files are not digested: more of them, or more bytes, than a package may hold.
// Empty when they are within both bounds.
QString beyondBounds(Toval::PackLoader &package, const QStringList &files)
{
    if (files.size() > Toval::kMaxPackFiles) {
        return QStringLiteral("the package holds %1 files, more than the %2 a package may hold")
            .arg(files.size())
            .arg(Toval::kMaxPackFiles);
    }
    qint64 bytes = 0;
    for (const QString &path : files) {
        bytes += std::max<qint64>(0, package.fileSize(path));
    }
    if (bytes > Toval::kMaxPackBytes) {
        return QStringLiteral("the package's files hold %1 bytes, more than the %2 a package may "
                              "hold")
            .arg(bytes)
            .arg(Toval::kMaxPackBytes);
    }
    return {};
}

// The signature's lines, or a reason it was refused: a package of `files` files needs no more
// than one line per file and a header, each line no longer than a path and two digests, and no
// signature is read whole beyond what any package file may hold. The size is judged before
// anything is read, so that a huge signature costs no memory.
std::optional<QString> readSignature(Toval::PackLoader &package, qint64 files,
                                     QStringList &signatureLines)
{
    const qint64 maxLines = files + kSpareSignatureLines;
    const qint64 maxBytes = std::min(maxLines * kMaxSignatureLineBytes, Toval::kMaxPackFileBytes);
    const auto tooLarge = [&](qint64 size) {
        if (maxBytes == Toval::kMaxPackFileBytes) {
            return QStringLiteral("it holds %1 bytes, more than the %2 a signature may hold; it "
                                  "was not read")
                .arg(size)
                .arg(maxBytes);
        }
        return QStringLiteral("it holds %1 bytes, more than the %2 a signature of %3 files can "
                              "need; it was not read")
            .arg(size)
            .arg(maxBytes)
            .arg(files);
    };
    const qint64 size = package.fileSize(kSignatureFile);
    if (size < 0) {
        return QStringLiteral("it is not a file; it was not read");
    }
    if (size > maxBytes) {
        return tooLarge(size);
    }
    const QByteArray bytes = package.readFile(kSignatureFile);
    // A folder package's file may have grown since its size was taken.
    if (bytes.size() > maxBytes) {
        return tooLarge(bytes.size());
    }
    qint64 lines = 0;
    for (qsizetype start = 0; start <= bytes.size(); ++lines) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0) {
            end = bytes.size();
        }
        if (end - start > kMaxSignatureLineBytes) {
            return QStringLiteral("its line %1 holds %2 bytes, more than the %3 a signature line "
                                  "can need")
                .arg(lines + 1)
                .arg(end - start)
                .arg(kMaxSignatureLineBytes);
        }
        if (lines >= maxLines) {
            return QStringLiteral("it holds more than the %1 lines a signature of %2 files can "
                                  "need")
                .arg(maxLines)
                .arg(files);
        }
        start = end + 1;
    }
    signatureLines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    return std::nullopt;
}

} // namespace

PackageCheck checkPackageSignatures(const std::shared_ptr<Toval::PackLoader> &package,
                                    const std::function<bool()> &stop)
{
    QStringList lines;
    QStringList header;
    QMap<QString, ListedFile> listed;
    const bool hasSignature = package->exists(kSignatureFile);
    const QStringList files = packageFiles(package);
    bool readable = true;
    if (hasSignature) {
        QStringList signatureLines;
        try {
            if (const auto refused =
                    readSignature(*package, std::min<qint64>(files.size(), Toval::kMaxPackFiles),
                                  signatureLines)) {
                lines << QStringLiteral("%1: %2").arg(kSignatureFile, *refused);
                readable = false;
            }
        } catch (const Toval::PackLoaderError &e) {
            lines << QStringLiteral("%1: %2").arg(kSignatureFile, e.message());
            readable = false;
        }
        static const QRegularExpression entry(QRegularExpression::anchoredPattern(
            QStringLiteral("\\s*(\\S*)\\s+(\\S*)\\s+(\\S*)\\s+(.*)\\s*")));
        bool inHeader = true;
        for (QString line : signatureLines) {
            if (line.endsWith(QLatin1Char('\r'))) {
                line.chop(1);
            }
            if (inHeader && line.startsWith(QLatin1Char('#'))) {
                header << line.mid(1);
                continue;
            }
            inHeader = false;
            line = line.trimmed();
            if (line.isEmpty()) {
                continue;
            }
            const QRegularExpressionMatch match = entry.match(line);
            if (match.hasMatch()) {
                listed.insert(match.captured(4), {match.captured(1).toLatin1(),
                                                  match.captured(2).toLatin1(), match.captured(3)});
            }
        }
    }

    // The sizes are taken before any file is digested; a file that has grown since may hold no
    // more than the bytes left for it, so what is digested stays within the bound however the
    // folder changes meanwhile.
    const QString beyond = beyondBounds(*package, files);
    if (!beyond.isEmpty()) {
        lines << QStringLiteral("Files not checked: %1").arg(beyond);
        PackageCheck check;
        check.report = lines.join(QLatin1Char('\n'));
        check.header = header.join(QLatin1Char('\n'));
        return check;
    }
    QMap<QString, Toval::FileDigest> found;
    qint64 bytesLeft = Toval::kMaxPackBytes;
    for (const QString &path : files) {
        try {
            // Digested block by block, never held whole.
            const std::optional<Toval::FileDigest> digest =
                package->digestFile(path, bytesLeft, stop);
            if (!digest) {
                PackageCheck check;
                check.stopped = true;
                return check;
            }
            bytesLeft -= digest->size;
            found.insert(path, *digest);
        } catch (const Toval::PackLoaderError &e) {
            lines << QStringLiteral("%1: %2").arg(path, e.message());
            readable = false;
        }
    }

    // Only files that are there as listed vouch for the package.
    bool ok = hasSignature && readable;
    int missing = 0;
    for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
        const auto digest = found.find(it.key());
        if (digest == found.end()) {
            if (++missing <= kNamedStrays) {
                lines << digestLine(QStringLiteral("missing  "), it->gitSha1, it->size, it.key());
            }
            ok = false;
            continue;
        }
        if (matches(*it, *digest)) {
            lines << digestLine(QStringLiteral("ok       "), it->gitSha1, it->size, it.key());
        } else {
            lines << digestLine(QStringLiteral("expected "), it->gitSha1, it->size, it.key());
            lines << digestLine(QStringLiteral("found    "), digest->gitSha1,
                                QString::number(digest->size), it.key());
            ok = false;
        }
        found.erase(digest);
    }
    if (missing > kNamedStrays) {
        lines << QStringLiteral("and %1 more missing files").arg(missing - kNamedStrays);
    }
    const QString unlisted = hasSignature ? QStringLiteral("unknown  ") : QString();
    int strays = 0;
    for (auto it = found.cbegin(); it != found.cend() && strays < kNamedStrays; ++it, ++strays) {
        lines << digestLine(unlisted, it->gitSha1, QString::number(it->size), it.key());
    }
    if (found.size() > kNamedStrays) {
        lines << (hasSignature ? QStringLiteral("and %1 more unknown files")
                               : QStringLiteral("and %1 more files"))
                     .arg(found.size() - kNamedStrays);
    }

    PackageCheck check;
    check.report = lines.join(QLatin1Char('\n'));
    check.header = header.join(QLatin1Char('\n'));
    check.ok = ok;
    return check;
}

QByteArray makePackageSignature(const std::shared_ptr<Toval::PackLoader> &package,
                                const QStringList &headerLines)
{
    QByteArray text;
    for (const QString &line : headerLines) {
        text += "# " + line.toUtf8() + '\n';
    }
    QStringList files = packageFiles(package);
    const QString beyond = beyondBounds(*package, files);
    if (!beyond.isEmpty()) {
        throw Toval::PackLoaderError(QStringLiteral("Unable to sign the package: %1").arg(beyond));
    }
    files.sort();
    for (const QString &path : files) {
        const Toval::FileDigest digest = package->digestFile(path);
        text += digest.sha1 + ' ' + digest.gitSha1 + ' ' + QByteArray::number(digest.size) + ' ' +
                path.toUtf8() + '\n';
    }
    return text;
}

} // namespace Spectrometer
