#pragma once

// The measurement setup file (".measurementsetup"): one YAML document whose root is a map. Free
// functions for the setup dialog and for MeasurementSetup, which reads the file at construction.

#include "toval/node.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace Spectrometer {

// The map of the first document; an empty map when there is none or it is not a map.
// Toval::YamlError for a text that is not YAML.
QVariantMap readYamlMap(const QByteArray &text);
// The same for a file. Toval::YamlError also when it cannot be read: "Measurement setup file '%1'
// does not exist" for a path that names nothing, "File '%1' is not a measurement setup file: it
// is not UTF-8 text" for a file of another kind; a Toval::YamlFileError with the system's reason
// ("Could not open file '%1': Input/output error") for a file the disk fails to give, tried
// again first when the error may pass.
QVariantMap readYamlFile(const QString &fileName);

// False only when the system says the name is not there (ENOENT, ENOTDIR); a disk that fails to
// answer may still hold it.
bool setupFileMayExist(const QString &fileName);

// Replaces the file atomically, so a failed write leaves the old setup in place.
// Toval::Exception "Empty measurement setup file name!", "Failed to open measurement setup file
// for writing!" or "Failed to write measurement setup file!".
void writeMeasurementSetupFile(const QVariantMap &setup, const QString &fileName);

// The path unchanged when absolute, else joined to folder.
QString resolveRelativePath(const QString &path, const QString &folder);

// The setup document as a node map whose root is named after the file (without its folder), so
// that errors name settings as "name.measurementsetup → key". ConfigurationError "File '%1' has
// bad structure" unless the file holds exactly one map; YAML errors (those of readYamlFile among
// them) and node errors become ConfigurationError with their message.
NodeMap readSetupDocument(const QString &fileName);

} // namespace Spectrometer
