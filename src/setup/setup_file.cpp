#include "setup/setup_file.h"

#include "toval/atomic_file.h"
#include "toval/errors.h"
#include "toval/regular_file.h"
#include "toval/yaml.h"

#include <QDir>
#include <QFileInfo>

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
    QByteArray text;
    try {
        text = Toval::writeYaml(QVariant(setup));
    } catch (const Toval::YamlError &) {
        throw Toval::Exception(QStringLiteral("Failed to write measurement setup file!"));
    }
    // Replaced as a whole through the atomic writer, which refuses what is no regular file at
    // the name (a pipe, whose open would wait for good, a device behind a link, a folder).
    QString reason;
    bool openFailed = false;
    if (Toval::writeFileAtomically(fileName, text, &reason, &openFailed)) {
        return;
    }
    const Toval::RegularFile::Refusal refusal = Toval::refusalAtName(fileName);
    if (refusal != Toval::RegularFile::Refusal::None &&
        refusal != Toval::RegularFile::Refusal::System) {
        throw Toval::Exception(
            QStringLiteral(
                "Failed to open measurement setup file for writing! Cannot open '%1': %2")
                .arg(fileName, Toval::RegularFile::reasonFor(refusal)));
    }
    throw Toval::Exception(
        openFailed ? QStringLiteral("Failed to open measurement setup file for writing!")
                   : QStringLiteral("Failed to write measurement setup file!"));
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
