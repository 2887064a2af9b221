#pragma once

// The export setup: the map that says what a data export writes ("general", "fields" and the
// version key), how a loaded one is brought to the values the export forms can show, and its
// `.exportsetup` files.

#include "toval/errors.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// A setup file cannot be read or written; the message names the file.
class ExportSetupError final : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

namespace ExportSetup {

// Keys and the one field type; the forms, the exporter and the files share them.
inline const QString kGeneral = QStringLiteral("general");
inline const QString kFields = QStringLiteral("fields");
inline const QString kVersion = QStringLiteral("tessaro_data_export_version");
inline const QString kConcentrationType = QStringLiteral("concentration");
constexpr int kVersionNumber = 1;
// Bounds of the decade range boxes: diameters in nm up to micrometres and mobilities in
// cm^2/V/s down to thousandths must both be enterable.
constexpr double kMaxDecadeLimit = 1e6;
constexpr int kDecadeLimitDecimals = 4;

// The choice lists in the order the forms show them; the first entry is the default.
QStringList fieldSeparators();
QStringList timeZones();
QStringList concentrationTypes();
QStringList decadeScales();
QStringList customScales();

// The whole setup as the forms would show it after loading `setup`: every key present, choice
// keys matched exactly (else their first entry), numbers clamped and rounded to the forms' spin
// boxes, fields of other types dropped, and spectrum hashes kept only when they are in
// `knownHashes` (in that order, each once). Anything that is not a map counts as an empty map.
// This is the one place the load rules live: the forms show what it returns.
QVariantMap normalized(const QVariant &setup, const QStringList &knownHashes);
// The "general" map alone, by the same rules.
QVariantMap normalizedGeneral(const QVariant &general);
// One field map, whatever its "type" says (the caller decides which fields it keeps).
QVariantMap normalizedField(const QVariant &field, const QStringList &knownHashes);

// What the setup lacks before an export can write a row, as a sentence for the export dialog:
// "Choose an output file and add a field.", "Choose the spectra of a field.", ...; empty when
// it names an output file and a concentration field with spectra and at least one enabled part.
QString missingForExport(const QVariant &setup);

// The first YAML document of the file, an invalid QVariant when it holds none. Throws
// ExportSetupError "Failed to open file %1." or "Failed to read setup from file %1: %2".
QVariant readFile(const QString &path);
// Replaces the file atomically (the old file stays on failure). Throws ExportSetupError
// "Failed to open file %1 for writing." when the file could not be written, or with the YAML
// writer's message for a value it cannot write.
void writeFile(const QString &path, const QVariant &setup);

} // namespace ExportSetup
