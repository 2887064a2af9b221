#pragma once

// The Kelmar fixture package of the test data, copied to a temporary folder with some files
// replaced, and its definition loaded as the instrument setup loads it. Shared by the tests of
// the Kelmar driver and processor and the integration tests.

#include "measurement/runtime/kelmar_definition.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <memory>

namespace KelmarPackage {

inline QString fixtureDir()
{
    return QStringLiteral(TESSARO_TEST_DATA_DIR "/kelmar_package");
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QByteArray fixtureFile(const QString &name)
{
    return readAll(fixtureDir() + QLatin1Char('/') + name);
}

// The package in `path` as a pack named "kelmar".
inline std::shared_ptr<Toval::PackLoader> namedPack(const QString &path)
{
    auto pack = Toval::openPack(path);
    pack->name = QStringLiteral("kelmar");
    return pack;
}

inline Spectrometer::KelmarDefinition loadDefinition(const QString &path)
{
    auto pack = namedPack(path);
    return Spectrometer::loadKelmarDefinition(
        loadYamlNode(pack, QStringLiteral("main.yaml")).toMap(), pack);
}

class ChangedPackage
{
public:
    explicit ChangedPackage(const QMap<QString, QByteArray> &changes)
    {
        QMap<QString, QByteArray> files;
        for (const QString &name : QDir(fixtureDir()).entryList(QDir::Files)) {
            files.insert(name, fixtureFile(name));
        }
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            files.insert(it.key(), it.value());
        }
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QFile file(m_dir.filePath(it.key()));
            if (file.open(QIODevice::WriteOnly)) {
                file.write(it.value());
            }
        }
    }

    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

} // namespace KelmarPackage
