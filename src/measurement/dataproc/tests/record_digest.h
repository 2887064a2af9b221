#pragma once

// One SHA-1 over everything a data processor emitted in a long run (records bit for bit, in
// order, and its log lines), so that a run can be compared with the same run recorded before a
// change to the processing code. Both processors' tests use it.

#include "records/full_record.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCryptographicHash>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace MeasurementTest {

// One case of a long run recorded before a change: its name, how far the clock steps back in
// the run (0 for a steady clock), and the number of records and the digest it gave.
struct RecordedRun
{
    const char *name;
    double stepBackSeconds;
    int records;
    const char *digest;
};

class RecordDigest
{
public:
    // kind tells first emissions from updates. The heads' UTC offsets come from the time zone
    // of the machine unless the processor is given its own, so they enter only on request.
    void addRecord(char kind, const Spectrometer::FullRecord &record, bool withUtcOffsets)
    {
        ++m_records;
        addBytes(&kind, 1);
        const Spectrometer::RecordHead &head = *record.head;
        addTime(head.beginTime);
        addTime(head.endTime);
        if (withUtcOffsets) {
            addInteger(head.beginUtcOffset.total_microseconds());
            addInteger(head.endUtcOffset.total_microseconds());
        }
        addInteger(head.variant);
        addInteger(head.opmode);
        addInteger(head.perSample ? 1 : 0);
        const Spectrometer::RecordData &data = *record.data;
        for (const auto *values :
             {&data.volt, &data.params, &data.cur, &data.curvar, &data.rawcur}) {
            addInteger(std::int64_t(values->size()));
            for (const double x : *values) {
                addDouble(x);
            }
        }
        addInteger(data.provisional ? 1 : 0);
        addInteger(std::int64_t(data.flags.size()));
        for (const auto &flag : data.flags) {
            addText(flag->text());
        }
    }

    void addLog(int level, const QString &message)
    {
        addInteger(level);
        addText(message);
    }

    int records() const { return m_records; }
    QString hex() const { return QString::fromLatin1(m_hash.result().toHex()); }

private:
    void addBytes(const void *bytes, std::size_t size)
    {
        m_hash.addData(static_cast<const char *>(bytes), int(size));
    }
    void addInteger(std::int64_t value) { addBytes(&value, sizeof value); }
    // Every NaN alike: the files cannot tell them apart, so neither does the digest.
    void addDouble(double value)
    {
        std::uint64_t bits = 0x7ff8000000000000u;
        if (!std::isnan(value)) {
            std::memcpy(&bits, &value, sizeof bits);
        }
        addBytes(&bits, sizeof bits);
    }
    void addTime(const boost::posix_time::ptime &t)
    {
        const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        addInteger(t.is_special() ? INT64_MIN : (t - epoch).total_microseconds());
    }
    void addText(const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        addInteger(utf8.size());
        addBytes(utf8.constData(), std::size_t(utf8.size()));
    }

    QCryptographicHash m_hash{QCryptographicHash::Sha1};
    int m_records = 0;
};

// Numbers that every machine makes alike: a 64-bit mixing generator, turned into doubles by
// exact steps only.
class StreamNumbers
{
public:
    explicit StreamNumbers(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // True with probability percent / 100.
    bool chance(int percent) { return int(next() % 100) < percent; }
    // Uniform in [-1, 1) in steps of 2^-20.
    double noise() { return double(std::int64_t(next() >> 43) - (1 << 20)) / double(1 << 20); }

private:
    std::uint64_t m_state;
};

} // namespace MeasurementTest
