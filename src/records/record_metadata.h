#pragma once

// What all records of one measurement share: electrometers, parameters, opmodes and the
// data-processing variants that records name by index.

#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVariantMap>
#include <QVector>

#include <memory>

namespace Spectrometer {

// One named variable of an instrument: a record parameter, or a raw variable of a Kelmar
// instrument.
struct SystemVariable
{
    // Unique within its list.
    QString name;
    // Human-readable name.
    QString desc;
    QString unit;
    // Position in its list.
    int index = 0;
    // Number of values the variable occupies.
    int size = 1;
};

// One operating mode of the instrument.
struct OpmodeInfo
{
    // Position in the metadata's opmode list; -1 before it is added (and for a lookup outside
    // the list).
    int index = -1;
    QString name;
    // The opmode that measures the electrometer offsets.
    bool isOffset = false;
};

// One output stream of the data processor: "raw", "block" or "<seconds>s".
struct DataprocVariant
{
    // Per-sample records.
    bool raw = false;
    // One record per opmode block; the variant whose records feed the diagnostics.
    bool block = false;
    // Position in the metadata's variant list; -1 for a lookup outside the list.
    int index = -1;
    // Part of data-file names.
    QString name;
    QString title;
};

// Made once per measurement setup (or per data set opened in the viewer), then shared by
// std::shared_ptr and not changed while records refer to it, so readers need no lock.
struct RecordMetadata
{
    // The opmode at `index`, or an entry with index -1, an empty name and no offset flag when the
    // index lies outside the list.
    OpmodeInfo opmode(int index) const;
    // The variant at `index`, or an entry with index -1, no flags and empty texts outside the
    // list.
    DataprocVariant variant(int index) const;
    // Position of the parameter named `name` in `parameters`, or -1.
    int parameterIndex(const QString &name) const;
    // `electrometerGroups` as data-file headers and remote clients show them: group name to the
    // list [first, last], both ends inclusive.
    QVariantMap electrometerGroupsInclusive() const;

    // Identifies the instrument package the measurement runs with.
    QString instrumentConfiguration;
    // Length of every per-electrometer vector.
    int totalElectrometers = 0;
    QVector<QString> electrometerNames;
    // The parameters of RecordData::params, in order.
    QVector<std::shared_ptr<SystemVariable>> parameters;
    QVector<OpmodeInfo> opmodes;
    // Group name to the electrometer index range [first, end).
    QMap<QString, QPair<int, int>> electrometerGroups;
    QVector<DataprocVariant> variants;
};

using RecordMetadataPointer = std::shared_ptr<RecordMetadata>;

} // namespace Spectrometer

Q_DECLARE_METATYPE(std::shared_ptr<Spectrometer::RecordMetadata>)
