#pragma once

// The Kelmar instrument as its package describes it in data: opmodes, raw variables, electrometer
// groups, and the record metadata and derived parameters built from them.

#include "records/record_metadata.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

#include <QMap>
#include <QString>
#include <QVariantMap>
#include <QVector>

#include <memory>

namespace Spectrometer {

// Most values one raw variable can have: a record frame of the link holds at most 65535 bytes,
// of which 19 are the record header and 2 the variable's index, at 8 bytes a value. A variable
// larger than this never arrives, and would only size the buffers kept for it.
constexpr int kMaxKelmarVariableSize = (65535 - 19 - 2) / 8;

// One group of electrometers and the raw variables that hold its values, `size` values each.
struct ElectrometerGroupDef
{
    QString id;
    int size = 0;
    QVector<QString> names;
    std::shared_ptr<SystemVariable> voltagesVar;
    std::shared_ptr<SystemVariable> rawCurrentsVar;
    std::shared_ptr<SystemVariable> durationsVar;
    // The group's electrometers among all electrometers: [first, end).
    int first = 0;
    int end = 0;
};

// A diagnostic raw variable and the mean and standard deviation that records carry for it.
struct DerivedVariable
{
    std::shared_ptr<SystemVariable> source;
    std::shared_ptr<SystemVariable> mean;
    std::shared_ptr<SystemVariable> stddev;
};

// Copies share the metadata and the variable objects.
struct KelmarDefinition
{
    std::shared_ptr<Toval::PackLoader> pack;
    QString instrumentId;
    std::shared_ptr<RecordMetadata> metadata;
    QString offsetOpmode;
    // Sorted by name; each variable's index is its position here.
    QVector<std::shared_ptr<SystemVariable>> variables;
    QMap<QString, std::shared_ptr<SystemVariable>> variablesByName;
    // In file order.
    QVector<ElectrometerGroupDef> groups;
    // The ".mean" and ".stddev" pairs; the same list is the metadata's parameters.
    QVector<std::shared_ptr<SystemVariable>> derivedVariables;
    QMap<QString, std::shared_ptr<SystemVariable>> derivedByName;
    QVector<DerivedVariable> derivedSources;
};

// Reads the definition from the root map of the package's main.yaml and the package files that
// it names. Throws on the first problem (ConfigurationError, NodeError, PackLoaderError); no
// partial definition is returned.
KelmarDefinition loadKelmarDefinition(const NodeMap &mainYaml,
                                      std::shared_ptr<Toval::PackLoader> pack);

// When the map has the key: out = its value (as int, 0 when it does not convert, or as text) and
// true; otherwise out is left unchanged and false.
bool readSetting(const QVariantMap &settings, const QString &key, int &out);
bool readSetting(const QVariantMap &settings, const QString &key, QString &out);

} // namespace Spectrometer
