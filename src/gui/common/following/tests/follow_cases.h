#pragma once

// The cases of following the newest record, shared by the follower's own tests and the window's,
// which play a chosen few of them through its action, browser and form.

#include "gui/recordviews/tests/record_fixture.h"

#include "data/store/record.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace FollowCases {

constexpr int kRaw = 0;
constexpr int kBlock = 1;
constexpr int kAveraged = 2;
constexpr int kOffsetOpmode = 2;

// Raw, block (the diagnostic variant) and 10 s averages; the fixture's opmodes, "offset" last.
inline std::shared_ptr<Spectrometer::RecordMetadata> metadata()
{
    auto metadata = RecordFixture::metadata();
    metadata->variants = {
        {true, false, kRaw, QStringLiteral("raw"), QStringLiteral("Raw records")},
        {false, true, kBlock, QStringLiteral("block"), QStringLiteral("Block averages")},
        {false, false, kAveraged, QStringLiteral("10s"), QStringLiteral("10 s averages")},
    };
    return metadata;
}

struct FollowCase
{
    const char *name;
    int variant;
    bool following;
    // "+A" adds A (opmode 0), "+O" an offset record, "sA" spectra of A, "dA" new data of A,
    // "!A" the user selects A, "on" switches following on (in a window: checks the follow-last
    // action), "bA,B" spectra of A and B filed in one batch.
    const char *events;
    const char *shown; // "-" for none
    const char *lastFollowed;
    bool followingAfter;
};

inline const FollowCase kFollowCases[] = {
    {"averaged_first_record_shown", kAveraged, true, "+A", "A", "A", true},
    {"averaged_waits_for_spectra_of_next", kAveraged, true, "+A sA +B", "A", "B", true},
    {"averaged_switches_when_spectra_arrive", kAveraged, true, "+A sA +B sB", "B", "B", true},
    {"averaged_record_without_spectra_passed_on", kAveraged, true, "+A +B", "B", "B", true},
    {"averaged_one_record_late_at_most", kAveraged, true, "+A sA +B +C", "C", "C", true},
    {"averaged_data_of_next_keeps_shown", kAveraged, true, "+A sA +B dB", "A", "B", true},
    {"averaged_off_nothing_shown", kAveraged, false, "+A sA +B sB dB", "-", "B", false},
    {"averaged_off_user_choice_stays", kAveraged, false, "+A !A +B sB", "A", "B", false},
    {"averaged_switching_on_shows_last_followed", kAveraged, false, "+A sA +B on", "B", "B", true},
    {"user_choice_stops_following", kAveraged, true, "+A +B !A +C", "A", "C", false},
    {"raw_every_record_shown", kRaw, true, "+A +B", "B", "-", true},
    {"raw_switching_on_shows_nothing_new", kRaw, true, "+A +B !A on", "A", "-", true},
    {"raw_off_nothing_shown", kRaw, false, "+A +B dB", "-", "-", false},
    {"block_offset_record_ignored", kBlock, true, "+A +O", "A", "A", true},
    {"block_offset_alone_ignored", kBlock, true, "+O sO", "-", "-", true},
    {"block_waits_for_spectra", kBlock, true, "+A sA +B sB", "B", "B", true},
    {"block_off_offset_not_remembered", kBlock, false, "+A +O on", "A", "A", true},
    {"averaged_batch_as_each_record_alone", kAveraged, true, "+A +B +C bA,B,C +D", "C", "D", true},
    {"averaged_batch_brings_spectra_of_next", kAveraged, true, "+A sA +B bA,B", "B", "B", true},
    {"averaged_batch_of_others_keeps_shown", kAveraged, true, "+A sA +B +C bA,B", "C", "C", true},
    {"block_batch_waits_for_spectra", kBlock, true, "+A +O sA +B bO,B", "B", "B", true},
};

// The cases of kFollowCases with these names, in their order there; a name not among them is a
// typo in the test and throws.
inline std::vector<FollowCase> followCasesNamed(std::initializer_list<const char *> names)
{
    std::vector<FollowCase> result;
    for (const FollowCase &c : kFollowCases) {
        for (const char *name : names) {
            if (std::string(c.name) == name) {
                result.push_back(c);
            }
        }
    }
    if (result.size() != names.size()) {
        throw std::invalid_argument("a follow case name is not in kFollowCases");
    }
    return result;
}

// Plays a case's events and names the records they make. The player does what each event asks:
// switchOn(), add(variant, opmode) returning the stored record, fileSpectra(record),
// fileSpectraBatch(records), updateData(record), choose(record), and settle() after each event.
class FollowScript
{
public:
    template <typename Player> void play(const FollowCase &c, Player &player)
    {
        for (const QString &event : QString::fromLatin1(c.events).split(QLatin1Char(' '))) {
            SCOPED_TRACE(event.toStdString());
            const QString name = event.mid(1);
            if (event == QLatin1String("on")) {
                player.switchOn();
            } else if (event.startsWith(QLatin1Char('+'))) {
                m_records[name] =
                    player.add(c.variant, name == QLatin1String("O") ? kOffsetOpmode : 0);
            } else if (event.startsWith(QLatin1Char('s'))) {
                player.fileSpectra(m_records.at(name));
            } else if (event.startsWith(QLatin1Char('b'))) {
                std::vector<RecordPointer> batch;
                for (const QString &each : name.split(QLatin1Char(','))) {
                    batch.push_back(m_records.at(each));
                }
                player.fileSpectraBatch(batch);
            } else if (event.startsWith(QLatin1Char('d'))) {
                player.updateData(m_records.at(name));
            } else if (event.startsWith(QLatin1Char('!'))) {
                player.choose(m_records.at(name));
            }
            player.settle();
        }
    }

    // The record's name in the events, "-" for one they did not make (or none).
    QString nameOf(const RecordPointer &record) const
    {
        for (const auto &[name, r] : m_records) {
            if (r == record) {
                return name;
            }
        }
        return QStringLiteral("-");
    }

private:
    std::map<QString, RecordPointer> m_records;
};

inline std::string caseName(const ::testing::TestParamInfo<FollowCase> &info)
{
    return info.param.name;
}

} // namespace FollowCases
