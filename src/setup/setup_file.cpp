#include "setup/setup_file.h"

#include "toval/errors.h"
#include "toval/yaml.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace Spectrometer {

namespace {

QVariantMap firstMap(const QVariantList &documents)
{
    if (documents.isEmpty() || documents.first().userType() != QMetaType::QVariantMap) {
        return QVariantMap();
    }
    return documents.first().toMap();
}

} // namespace

QVariantMap readYamlMap(const QByteArray &text)
{
    return firstMap(Toval::readYaml(text));
}

QVariantMap readYamlFile(const QString &fileName)
{
    return firstMap(Toval::readYamlFile(fileName));
}

void writeMeasurementSetupFile(const QVariantMap &setup, const QString &fileName)
{
    if (fileName.isEmpty()) {
        throw Toval::Exception(QStringLiteral("Empty measurement setup file name!"));
    }
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw Toval::Exception(
            QStringLiteral("Failed to open measurement setup file for writing!"));
    }
    if (!Toval::writeYaml(setup, &file) || !file.commit()) {
        throw Toval::Exception(QStringLiteral("Failed to write measurement setup file!"));
    }
}

QString resolveRelativePath(const QString &path, const QString &folder)
{
    if (QDir::isAbsolutePath(path)) {
        return path;
    }
    return QDir(folder).filePath(path);
}

NodeMap readSetupDocument(const QString &fileName)
{
    const QString name = QFileInfo(fileName).fileName();
    const auto badStructure = [&name] {
        return ConfigurationError(QStringLiteral("File '%1' has bad structure").arg(name));
    };
    try {
        const QVariantList documents = Toval::readYamlFile(fileName);
        if (documents.size() != 1 || documents.first().userType() != QMetaType::QVariantMap) {
            throw badStructure();
        }
        return NodeMap(documents.first().toMap(), true,
                       std::make_shared<NodeIdentity>(nullptr, name));
    } catch (const Toval::YamlError &e) {
        throw ConfigurationError(e.message());
    } catch (const NodeError &e) {
        throw ConfigurationError(e.message());
    }
}

} // namespace Spectrometer
