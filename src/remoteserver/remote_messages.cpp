/*
 * Turns measurement records, station metadata and log entries into the maps and frames sent to
 * remote clients. Raw records carry UTC times as milliseconds, averaged ones as local text with
 * its offset. Averaged records come in two forms, a map of parameters or a finished frame written
 * straight to bytes, and the two must keep the same members. Both name a record's flags by their
 * index in the FlagTable passed in, so an index means something only together with the texts of
 * that same table.
 */
#include "remoteserver/remote_messages.h"

#include "toval/time_text.h"
#include "wire/frame.h"
#include "wire/json.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QLocale>
#include <QVariantList>

namespace Spectrometer {

namespace {

namespace pt = boost::posix_time;

const QString kAvgTimeFormat = QStringLiteral("%Y-%m-%d %H:%M:%s%z");

// A special time (not-a-date-time or an infinity) has no count of milliseconds and gives an
// invalid QVariant, so a receiver can tell it from 0, the epoch itself. A time 1500 microseconds
// before the epoch gives -1, not -2.
QVariant epochMilliseconds(const pt::ptime &time)
{
    if (time.is_special()) {
        return QVariant();
    }
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // Integer division cuts towards zero, also before 1970.
    return qlonglong((time - epoch).total_microseconds() / 1000);
}

// Shifts UTC by the offset before formatting, so 12:00 with an offset of one hour is shown as
// 13:00. A special time is passed on unshifted.
QString localTimeText(const pt::ptime &utc, const pt::time_duration &offset)
{
    return formatTimeWithOffset(utc.is_special() ? utc : utc + offset, offset, kAvgTimeFormat);
}

QVariantList numbers(const boost::numeric::ublas::vector<double> &values)
{
    QVariantList list;
    list.reserve(int(values.size()));
    for (const double value : values) {
        list.append(value);
    }
    return list;
}

// Lists the channels below count that are not marked valid. A bit array that is too short counts
// its missing bits as invalid: bits 1, 0 with a count of 4 give 1, 2, 3.
QVariantList clearBits(const QBitArray &valid, std::size_t count)
{
    QVariantList indices;
    for (int i = 0; i < int(count); ++i) {
        // The size is tested first because testBit must not be called beyond the end of the array.
        if (i >= valid.size() || !valid.testBit(i)) {
            indices.append(i);
        }
    }
    return indices;
}

} // namespace

// Numbers flags by their text in order of first use: texts A, B, A in an empty table give 0, 1, 0.
// m_indices is the reverse of m_texts, so both must grow together and an index once given out must
// keep its text.
int FlagTable::indexOf(const RecordFlag &flag)
{
    const auto it = m_indices.constFind(flag.text());
    if (it != m_indices.constEnd()) {
        return it.value();
    }
    const int index = m_texts.size();
    m_texts.append(flag.text());
    m_indices.insert(flag.text(), index);
    return index;
}

// An index outside the table gives a null string.
QString FlagTable::text(int index) const
{
    return index >= 0 && index < m_texts.size() ? m_texts[index] : QString();
}

QVariantMap pushMessage(const QString &name, const QVariantMap &params)
{
    return {{QStringLiteral("method"), name}, {QStringLiteral("params"), params}};
}

// The invalid lists hold channel indices into the arrays sent beside them; an empty list means
// that every channel is valid.
QVariantMap rawDataParams(const RawRecord &record)
{
    return {
        {QStringLiteral("received_utimestamp"), epochMilliseconds(record.receivedTime)},
        {QStringLiteral("utimestamp"), epochMilliseconds(record.time)},
        {QStringLiteral("duration"), record.duration},
        {QStringLiteral("opmode_id"), record.opmode},
        {QStringLiteral("has_settled"), record.hasSettled},
        {QStringLiteral("invalid_currents"),
         clearBits(record.currentValid, record.currents.size())},
        {QStringLiteral("invalid_electrometers"),
         clearBits(record.electrometerValid, record.electrometers.size())},
        {QStringLiteral("currents"), numbers(record.currents)},
        {QStringLiteral("diagnostics"), numbers(record.diagnostics)},
        {QStringLiteral("electrometers"), numbers(record.electrometers)},
    };
}

// The record must have both its head and its data, which are dereferenced unchecked. Flag texts
// not met before are added to the table as a side effect.
QVariantMap avgDataParams(const FullRecord &record, const RecordMetadata &metadata,
                          FlagTable &flags)
{
    const RecordHead &head = *record.head;
    const RecordData &data = *record.data;
    QVariantList flagIndices;
    flagIndices.reserve(int(data.flags.size()));
    for (const auto &flag : data.flags) {
        // Empty entries are skipped, so a position in the list sent does not match one in
        // data.flags.
        if (flag) {
            flagIndices.append(flags.indexOf(*flag));
        }
    }
    return {
        {QStringLiteral("dp_variant"), metadata.variant(head.variant).name},
        {QStringLiteral("begin_time"), localTimeText(head.beginTime, head.beginUtcOffset)},
        {QStringLiteral("end_time"), localTimeText(head.endTime, head.endUtcOffset)},
        {QStringLiteral("is_final"), !data.provisional},
        {QStringLiteral("opmode"), metadata.opmode(head.opmode).name},
        {QStringLiteral("current"), numbers(data.cur)},
        {QStringLiteral("current_variance"), numbers(data.curvar)},
        {QStringLiteral("raw_current"), numbers(data.rawcur)},
        {QStringLiteral("parameters"), numbers(data.params)},
        {QStringLiteral("electrometer_voltage"), numbers(data.volt)},
        {QStringLiteral("flags"), flagIndices},
    };
}

namespace {

void appendNumbers(QByteArray &out, const boost::numeric::ublas::vector<double> &values)
{
    Wire::appendJsonNumbers(out, values.data().begin(), values.size());
}

} // namespace

// Writes the avg_data message without boxing each number in a QVariant. The keys are in sorted
// order, the order in which a QVariantMap keeps them. An empty result means that a text could not
// be written or the payload is too long; flags numbered by then stay in the table.
QByteArray avgDataFrame(const FullRecord &record, const RecordMetadata &metadata, FlagTable &flags)
{
    const RecordHead &head = *record.head;
    const RecordData &data = *record.data;
    // Flags are numbered first, as avgDataParams does.
    QVector<int> flagIndices;
    flagIndices.reserve(int(data.flags.size()));
    for (const auto &flag : data.flags) {
        if (flag) {
            flagIndices.append(flags.indexOf(*flag));
        }
    }
    // Sizes the buffer: 100 numbers reserve 512 + 5000 bytes. The name hides the function
    // numbers() from here on.
    const std::size_t numbers = data.cur.size() + data.curvar.size() + data.rawcur.size() +
                                data.params.size() + data.volt.size();
    QByteArray frame;
    // The number arrays are written into room for their longest texts, cut back after each.
    frame.reserve(int(512 + 50 * numbers));
    // Room for the header, filled in once the payload's length is known.
    frame.append(2, '\0');
    // The members in the order of their keys.
    frame += R"({"method":"avg_data","params":{"begin_time":)";
    bool ok = Wire::appendJsonString(frame, localTimeText(head.beginTime, head.beginUtcOffset));
    frame += R"(,"current":)";
    appendNumbers(frame, data.cur);
    frame += R"(,"current_variance":)";
    appendNumbers(frame, data.curvar);
    frame += R"(,"dp_variant":)";
    // Once one text has failed, ok stays false and later texts are skipped; the broken JSON this
    // leaves is discarded at the end.
    ok = ok && Wire::appendJsonString(frame, metadata.variant(head.variant).name);
    frame += R"(,"electrometer_voltage":)";
    appendNumbers(frame, data.volt);
    frame += R"(,"end_time":)";
    ok = ok && Wire::appendJsonString(frame, localTimeText(head.endTime, head.endUtcOffset));
    frame += R"(,"flags":[)";
    for (int i = 0; i < flagIndices.size(); ++i) {
        if (i > 0) {
            frame += ',';
        }
        frame += QByteArray::number(flagIndices[i]);
    }
    // The bracket closes the flags array, which is left as [] when there are none.
    frame += data.provisional ? R"(],"is_final":false)" : R"(],"is_final":true)";
    frame += R"(,"opmode":)";
    ok = ok && Wire::appendJsonString(frame, metadata.opmode(head.opmode).name);
    frame += R"(,"parameters":)";
    appendNumbers(frame, data.params);
    frame += R"(,"raw_current":)";
    appendNumbers(frame, data.rawcur);
    frame += "}}";
    // The two header bytes do not count towards the payload.
    const int payload = frame.size() - 2;
    if (!ok || payload > Wire::kMaxFramePayload) {
        return {};
    }
    const QByteArray header = Wire::frameHeader(payload);
    // The placeholder bytes are overwritten in place, so the text behind them need not move.
    frame[0] = header[0];
    frame[1] = header[1];
    return frame;
}

// Describes the station's variables, modes, variants and electrometers. A variable's short name
// serves as its id and its description as its name.
QVariantMap dataInfo(const RecordMetadata &metadata)
{
    QVariantList variables;
    for (const auto &variable : metadata.parameters) {
        if (!variable) {
            continue;
        }
        variables.append(QVariantMap{{QStringLiteral("id"), variable->name},
                                     {QStringLiteral("name"), variable->desc},
                                     {QStringLiteral("unit"), variable->unit}});
    }
    QVariantList opmodes;
    for (const OpmodeInfo &opmode : metadata.opmodes) {
        QVariantMap entry{{QStringLiteral("id"), opmode.index},
                          {QStringLiteral("name"), opmode.name}};
        // Sent only when true, so a mode without the key is not an offset mode.
        if (opmode.isOffset) {
            entry.insert(QStringLiteral("is_offset"), true);
        }
        opmodes.append(entry);
    }
    QVariantList variants;
    for (const DataprocVariant &variant : metadata.variants) {
        variants.append(variant.name);
    }
    QVariantList names;
    for (const QString &name : metadata.electrometerNames) {
        names.append(name);
    }
    QVariantMap info{{QStringLiteral("instrument_variables"), variables},
                     {QStringLiteral("opmodes"), opmodes},
                     {QStringLiteral("dataproc_variants"), variants},
                     {QStringLiteral("electrometer_names"), names}};
    // The key is left out when no groups are defined.
    if (!metadata.electrometerGroups.isEmpty()) {
        info.insert(QStringLiteral("electrometer_groups"), metadata.electrometerGroupsInclusive());
    }
    return info;
}

// The time is local, without offset or fraction: 14:05:09.800 is sent as 14:05:09. The C locale
// keeps the text independent of the machine's language settings.
QVariantMap logEntryMessage(const Log::Entry &entry)
{
    return {{QStringLiteral("level"), entry.level},
            {QStringLiteral("source"), entry.source},
            {QStringLiteral("text"), entry.message},
            {QStringLiteral("time"), QLocale::c().toString(entry.time.toLocalTime(),
                                                           QStringLiteral("yyyy-MM-ddTHH:mm:ss"))}};
}

} // namespace Spectrometer
