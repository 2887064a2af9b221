#pragma once

// Everything a data processor emitted in a long run, one text line per record or log line, and
// its comparison with the same run kept as a fixture: a failure names the first record (or log
// line) and field that differ. Numbers are written exactly (the shortest text that reads back to
// the same double), so the comparison is exact.
//
// An intended change of the processing output is taken into the fixtures by running the test
// with TESSARO_WRITE_RECORDED_RUNS=1 set: it then writes the fixtures instead of comparing.

#include "records/full_record.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace MeasurementTest {

// One case of a long run: its name, how far the clock steps back in the run (0 for a steady
// clock), the number of records it emits and the fixture (in tests/data/recorded_runs) it must
// match.
struct RecordedRun
{
    const char *name;
    double stepBackSeconds;
    int records;
    const char *fixture;
};

class RunTranscript
{
public:
    // kind tells first emissions ('n') from updates ('u'). The heads' UTC offsets come from the
    // time zone of the machine unless the processor is given its own, so they enter only on
    // request.
    void addRecord(char kind, const Spectrometer::FullRecord &record, bool withUtcOffsets)
    {
        ++m_records;
        const Spectrometer::RecordHead &head = *record.head;
        QStringList fields{QStringLiteral("record %1 %2").arg(m_records).arg(QLatin1Char(kind))};
        fields << QStringLiteral("begin=%1").arg(timeText(head.beginTime))
               << QStringLiteral("end=%1").arg(timeText(head.endTime));
        if (withUtcOffsets) {
            fields
                << QStringLiteral("begin_utc_offset=%1")
                       .arg(head.beginUtcOffset.total_microseconds())
                << QStringLiteral("end_utc_offset=%1").arg(head.endUtcOffset.total_microseconds());
        }
        fields << QStringLiteral("variant=%1").arg(head.variant)
               << QStringLiteral("opmode=%1").arg(head.opmode)
               << QStringLiteral("per_sample=%1").arg(head.perSample ? 1 : 0);
        const Spectrometer::RecordData &data = *record.data;
        fields << vectorField("volt", data.volt) << vectorField("params", data.params)
               << vectorField("cur", data.cur) << vectorField("curvar", data.curvar)
               << vectorField("rawcur", data.rawcur);
        fields << QStringLiteral("provisional=%1").arg(data.provisional ? 1 : 0);
        QStringList flags;
        for (const auto &flag : data.flags) {
            flags << escaped(flag->text());
        }
        fields << QStringLiteral("flags=") + flags.join(QLatin1Char('|'));
        m_lines << fields.join(QLatin1Char('\t'));
    }

    void addLog(int level, const QString &message)
    {
        m_lines << QStringLiteral("log %1\t%2").arg(level).arg(escaped(message));
    }

    int records() const { return m_records; }
    const QStringList &lines() const { return m_lines; }

    // Compares with the fixture `name` (or writes it, see above).
    ::testing::AssertionResult matchesFixture(const QString &name) const
    {
        const QString path = QStringLiteral(TESSARO_TEST_DATA_DIR "/recorded_runs/") + name;
        if (qEnvironmentVariableIsSet("TESSARO_WRITE_RECORDED_RUNS")) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                out.write((m_lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) < 0) {
                return ::testing::AssertionFailure() << "cannot write " << path.toStdString();
            }
            return ::testing::AssertionSuccess() << "written";
        }
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly)) {
            return ::testing::AssertionFailure() << "cannot read " << path.toStdString();
        }
        // A checkout with CRLF line ends reads the same.
        QStringList expected =
            QString::fromUtf8(in.readAll()).remove(QLatin1Char('\r')).split(QLatin1Char('\n'));
        if (!expected.isEmpty() && expected.last().isEmpty()) {
            expected.removeLast();
        }
        for (int i = 0; i < std::min(expected.size(), m_lines.size()); ++i) {
            if (expected[i] != m_lines[i]) {
                return ::testing::AssertionFailure()
                       << name.toStdString() << " line " << i + 1 << ": "
                       << firstDifference(expected[i], m_lines[i]).toStdString();
            }
        }
        if (expected.size() != m_lines.size()) {
            const bool longer = m_lines.size() > expected.size();
            const QString first = longer ? m_lines[expected.size()] : expected[m_lines.size()];
            return ::testing::AssertionFailure()
                   << name.toStdString() << ": the run emitted " << m_lines.size()
                   << " lines, the fixture holds " << expected.size() << "; first "
                   << (longer ? "extra" : "missing") << " line: " << first.toStdString();
        }
        return ::testing::AssertionSuccess();
    }

private:
    // "record 12 n, field cur[2]: expected 1.5, got 1.25", or the log line's number and level.
    static QString firstDifference(const QString &expected, const QString &actual)
    {
        const QStringList e = expected.split(QLatin1Char('\t'));
        const QStringList a = actual.split(QLatin1Char('\t'));
        const QString what = e.value(0) == a.value(0)
                                 ? e.value(0)
                                 : QStringLiteral("%1 (expected %2)").arg(a.value(0), e.value(0));
        for (int f = 1; f < std::max(e.size(), a.size()); ++f) {
            if (e.value(f) == a.value(f)) {
                continue;
            }
            const QString name = e.value(f).section(QLatin1Char('='), 0, 0);
            const QString eValue = e.value(f).section(QLatin1Char('='), 1);
            const QString aValue = a.value(f).section(QLatin1Char('='), 1);
            if (!e.value(0).startsWith(QLatin1String("record")) ||
                a.value(f).section(QLatin1Char('='), 0, 0) != name) {
                return QStringLiteral("%1, field %2: expected \"%3\", got \"%4\"")
                    .arg(what, QString::number(f), e.value(f), a.value(f));
            }
            const QStringList eItems = eValue.split(QLatin1Char(' '));
            const QStringList aItems = aValue.split(QLatin1Char(' '));
            if (name == QLatin1String("flags") || eItems.size() != aItems.size()) {
                return QStringLiteral("%1, field %2: expected %3, got %4")
                    .arg(what, name, eValue, aValue);
            }
            for (int k = 0; k < eItems.size(); ++k) {
                if (eItems[k] != aItems[k]) {
                    return QStringLiteral("%1, field %2[%3]: expected %4, got %5")
                        .arg(what, name, QString::number(k), eItems[k], aItems[k]);
                }
            }
        }
        return what;
    }

    template <typename Vector> static QString vectorField(const char *name, const Vector &values)
    {
        QStringList items;
        for (const double x : values) {
            items << numberText(x);
        }
        return QLatin1String(name) + QLatin1Char('=') + items.join(QLatin1Char(' '));
    }

    // Every NaN alike: the files cannot tell them apart.
    static QString numberText(double x)
    {
        if (std::isnan(x)) {
            return QStringLiteral("nan");
        }
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
        return QString::fromLatin1(buffer, int(result.ptr - buffer));
    }

    static QString timeText(const boost::posix_time::ptime &t)
    {
        return t.is_special() ? QStringLiteral("none")
                              : QString::fromStdString(boost::posix_time::to_iso_string(t));
    }

    // One line per record or log line: tabs, line ends and the separators of flags escaped.
    static QString escaped(QString text)
    {
        text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        text.replace(QLatin1Char('\t'), QLatin1String("\\t"));
        text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
        text.replace(QLatin1Char('|'), QLatin1String("\\|"));
        return text;
    }

    QStringList m_lines;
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
