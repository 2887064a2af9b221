/*
 * Turns a loaded setup of any shape into the full set of values the forms can show, says what
 * still keeps an export from writing rows, and moves setups to and from YAML files. normalized()
 * builds new maps instead of editing the given one, so keys it does not know are dropped, and it
 * passes each part to normalizedGeneral() and normalizedField(). The small helpers replace an
 * unusable value by a default and report nothing. File and YAML failures, in contrast, reach the
 * caller as ExportSetupError. readFile() does not normalize: its result is the raw document.
 */
#include "data/export/export_setup.h"

#include "toval/atomic_file.h"
#include "toval/regular_file.h"
#include "toval/yaml.h"

#include <QFile>

#include <algorithm>
#include <cmath>

namespace ExportSetup {

namespace {

// Used only when the setup has no time format key; a format that is present but empty stays empty.
const QString kDefaultTimeFormat = QStringLiteral("%Y-%m-%d %H:%M:%s");
// Bounds and decimals of the forms' spin boxes.
constexpr double kMaxDecimalValue = 99.99;
// Two decimals: 1.239 is kept as 1.24.
constexpr int kDecimals = 2;
// Upper limit for fractions per decade; normalizedField() sets the lower one, 1.
constexpr int kMaxDecadeNumber = 99;

// Any other type gives an empty map, whose lookups yield invalid values, so the callers end up
// with their defaults.
QVariantMap asMap(const QVariant &value)
{
    if (value.type() == QVariant::Map || value.type() == QVariant::Hash) {
        return value.toMap();
    }
    return {};
}

// `entries` must not be empty, as its front is the fallback. The match is on the whole text: "UTC"
// is not "utc" and becomes "local".
QString choice(const QVariantMap &map, const QString &key, const QStringList &entries)
{
    const QString text = map.value(key).toString();
    return entries.contains(text) ? text : entries.front();
}

// What a spin box from 0 to `max` with `decimals` decimals holds after being given the value.
double decimalValue(const QVariantMap &map, const QString &key, double max = kMaxDecimalValue,
                    int decimals = kDecimals)
{
    bool ok = false;
    const double value = map.value(key).toDouble(&ok);
    // NaN needs its own test: it compares false with both bounds, so std::clamp would hand it
    // through. An infinite value is simply clamped.
    if (!ok || std::isnan(value)) {
        return 0.0;
    }
    const double clamped = std::clamp(value, 0.0, max);
    // Rounds by way of the decimal text, so the result is the number a user would read in the box.
    return QString::number(clamped, 'f', decimals).toDouble();
}

// Walks the known hashes, not the listed ones, which gives the result their order. With "b", "x",
// "a" listed and "a", "b" known, it returns "a", "b".
QStringList knownSpectra(const QVariant &value, const QStringList &knownHashes)
{
    const QStringList listed = value.toStringList();
    QStringList kept;
    for (const QString &hash : knownHashes) {
        if (listed.contains(hash) && !kept.contains(hash)) {
            kept.append(hash);
        }
    }
    return kept;
}

} // namespace

QStringList fieldSeparators()
{
    // The tab leads, so choice() falls back to it. "," and ", " are entries of their own because
    // the space is part of the separator.
    return {QStringLiteral("\t"), QStringLiteral(", "), QStringLiteral("; "), QStringLiteral(","),
            QStringLiteral(";")};
}

QStringList timeZones()
{
    return {QStringLiteral("local"), QStringLiteral("utc")};
}

QStringList concentrationTypes()
{
    return {QStringLiteral("number"), QStringLiteral("diameter"), QStringLiteral("surface"),
            QStringLiteral("volume"), QStringLiteral("mass")};
}

QStringList decadeScales()
{
    return {QStringLiteral("diameter"), QStringLiteral("mobility"),
            QStringLiteral("diameter_custom"), QStringLiteral("mobility_custom")};
}

QStringList customScales()
{
    return {QStringLiteral("diameter"), QStringLiteral("mobility")};
}

QVariantMap normalizedGeneral(const QVariant &general)
{
    const QVariantMap in = asMap(general);
    QVariantMap out;
    out.insert(QStringLiteral("output_file"), in.value(QStringLiteral("output_file")).toString());
    out.insert(QStringLiteral("file_name_add_date"),
               in.value(QStringLiteral("file_name_add_date")).toBool());
    out.insert(QStringLiteral("file_name_add_opmode"),
               in.value(QStringLiteral("file_name_add_opmode")).toBool());
    out.insert(QStringLiteral("field_separator"),
               choice(in, QStringLiteral("field_separator"), fieldSeparators()));
    // Tested with contains(), not by an empty value, so that an empty format set on purpose
    // survives loading.
    const QString timeFormatKey = QStringLiteral("time_format");
    out.insert(timeFormatKey, in.contains(timeFormatKey) ? in.value(timeFormatKey).toString()
                                                         : kDefaultTimeFormat);
    out.insert(QStringLiteral("time_zone"), choice(in, QStringLiteral("time_zone"), timeZones()));
    return out;
}

QVariantMap normalizedField(const QVariant &field, const QStringList &knownHashes)
{
    const QVariantMap in = asMap(field);
    QVariantMap out;
    out.insert(QStringLiteral("type"), kConcentrationType);
    out.insert(QStringLiteral("spectra"),
               knownSpectra(in.value(QStringLiteral("spectra")), knownHashes));
    out.insert(QStringLiteral("concentration_type"),
               choice(in, QStringLiteral("concentration_type"), concentrationTypes()));
    out.insert(QStringLiteral("material_density"),
               decimalValue(in, QStringLiteral("material_density")));
    for (const char *key :
         {"total_concentration_enabled", "decade_fractions_enabled", "custom_fractions_enabled"}) {
        out.insert(QLatin1String(key), in.value(QLatin1String(key)).toBool());
    }
    // Text that is no number gives 1, as does a missing key; 0 is raised to 1 and 250 lowered to
    // 99.
    bool ok = false;
    const int number = in.value(QStringLiteral("decade_fractions_number")).toInt(&ok);
    out.insert(QStringLiteral("decade_fractions_number"),
               ok ? std::clamp(number, 1, kMaxDecadeNumber) : 1);
    out.insert(QStringLiteral("decade_fractions_scale"),
               choice(in, QStringLiteral("decade_fractions_scale"), decadeScales()));
    // Four decimals keep small mobilities: 0.00126 becomes 0.0013, where two decimals would leave
    // 0. The two limits are treated separately, and their order is not looked at here.
    out.insert(QStringLiteral("decade_fractions_from"),
               decimalValue(in, QStringLiteral("decade_fractions_from"), kMaxDecadeLimit,
                            kDecadeLimitDecimals));
    out.insert(QStringLiteral("decade_fractions_to"),
               decimalValue(in, QStringLiteral("decade_fractions_to"), kMaxDecadeLimit,
                            kDecadeLimitDecimals));
    out.insert(QStringLiteral("custom_fractions_scale"),
               choice(in, QStringLiteral("custom_fractions_scale"), customScales()));
    // Kept as typed; the text is not parsed or checked at this point.
    out.insert(QStringLiteral("custom_fractions_data"),
               in.value(QStringLiteral("custom_fractions_data")).toString());
    return out;
}

QVariantMap normalized(const QVariant &setup, const QStringList &knownHashes)
{
    const QVariantMap in = asMap(setup);
    QVariantList fields;
    const QVariant inFields = in.value(kFields);
    // Anything but a list counts as no fields.
    if (inFields.type() == QVariant::List) {
        for (const QVariant &field : inFields.toList()) {
            // Exact comparison: "Concentration" is some other type.
            if (asMap(field).value(QStringLiteral("type")).toString() == kConcentrationType) {
                fields.append(normalizedField(field, knownHashes));
            }
        }
    }
    QVariantMap out;
    out.insert(kGeneral, normalizedGeneral(in.value(kGeneral)));
    out.insert(kFields, fields);
    // The version is this code's own number, whatever the loaded setup said.
    out.insert(kVersion, kVersionNumber);
    return out;
}

// Of the field gaps only the first is named, since each later one makes sense only once the
// earlier is filled. An empty setup gives "Choose an output file and add a field."
QString missingForExport(const QVariant &setup)
{
    const QVariantMap map = setup.toMap();
    QStringList missing;
    if (map.value(kGeneral).toMap().value(QStringLiteral("output_file")).toString().isEmpty()) {
        missing.append(QStringLiteral("choose an output file"));
    }
    // The flags gather over all concentration fields, but a field without spectra is left before
    // its parts are looked at. So spectra on one field and an enabled part on another do not add
    // up to a complete setup.
    bool anyField = false;
    bool anySpectra = false;
    bool anyPart = false;
    for (const QVariant &item : map.value(kFields).toList()) {
        const QVariantMap field = item.toMap();
        if (field.value(QStringLiteral("type")).toString() != kConcentrationType) {
            continue;
        }
        anyField = true;
        if (field.value(QStringLiteral("spectra")).toStringList().isEmpty()) {
            continue;
        }
        anySpectra = true;
        for (const char *part : {"total_concentration_enabled", "decade_fractions_enabled",
                                 "custom_fractions_enabled"}) {
            anyPart = anyPart || field.value(QLatin1String(part)).toBool();
        }
    }
    if (!anyField) {
        missing.append(QStringLiteral("add a field"));
    } else if (!anySpectra) {
        missing.append(QStringLiteral("choose the spectra of a field"));
    } else if (!anyPart) {
        missing.append(QStringLiteral("choose what a field exports (total concentration or "
                                      "fractions)"));
    }
    if (missing.isEmpty()) {
        return QString();
    }
    QString text = missing.join(QStringLiteral(" and ")) + QLatin1Char('.');
    // The list is not empty here, so the text has a first character to raise.
    text[0] = text[0].toUpper();
    return text;
}

QVariant readFile(const QString &path)
{
    Toval::OpenOptions options;
    options.maxBytes = Toval::kMaxYamlFileBytes;
    Toval::RegularFile file = Toval::openRegularFile(path, options);
    QByteArray content;
    if (!file.isOpen() || !file.readAll(&content)) {
        // The text ends in a full stop; what the name is goes before it.
        const QString name = file.explained(path);
        throw ExportSetupError(QStringLiteral("Failed to open file %1.").arg(name));
    }
    QVariantList documents;
    // YAML errors are rethrown as ExportSetupError, so callers have one type to catch for both
    // steps.
    try {
        documents = Toval::readYaml(content, QString());
    } catch (const Toval::YamlError &error) {
        throw ExportSetupError(
            QStringLiteral("Failed to read setup from file %1: %2").arg(path, error.message()));
    }
    return documents.isEmpty() ? QVariant() : documents.front();
}

void writeFile(const QString &path, const QVariant &setup)
{
    // The text is complete before the file is touched: a setup that cannot be written as YAML
    // leaves the old file alone.
    QByteArray content;
    try {
        content = Toval::writeYaml(setup);
    } catch (const Toval::YamlError &error) {
        throw ExportSetupError(error.message());
    }
    if (!Toval::writeFileAtomically(path, content)) {
        throw ExportSetupError(QStringLiteral("Failed to open file %1 for writing.").arg(path));
    }
}

} // namespace ExportSetup
