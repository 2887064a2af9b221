#pragma once

// Setups for the measurement-setup tests: setup files written into a temporary folder that point
// at the fixture packages, copies of packages to change, and the log entries of a test. The
// measurement window's, the programs' and the integration tests use it too.

#include "measurement/runtime/abstract_instrument.h"
#include "records/full_record.h"
#include "setup/setup_file.h"
#include "spectra/spectrum.h"
#include "toval/logger.h"
#include "toval/yaml.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariantMap>

#include <vector>

namespace SetupFixture {

const QString kOrvoPackage = QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_e2e/package");
const QString kKelmarPackage = QStringLiteral(TESSARO_TEST_DATA_DIR "/kelmar_package");
const QString kInverters = QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_e2e/inverters");
const QString kExamples = QStringLiteral(TESSARO_SOURCE_DIR "/examples");

inline void registerMetaTypes()
{
    Spectrometer::registerRecordMetaTypes();
    Spectrometer::registerMeasurementMetaTypes();
    SpectMath::registerSpectrumMetaTypes();
    Log::registerMetaType();
}

inline void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// Copies every file below `from` (hidden ones too) into `to`.
inline void copyFolder(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        writeFile(QDir(to).filePath(QDir(from).relativeFilePath(source)), file.readAll());
    }
}

inline QString writeSetup(const QString &path, const QVariantMap &setup)
{
    writeFile(path, Toval::writeYaml(setup));
    return path;
}

// The demo setup of examples/ copied into `dir` under a name of its own (the local socket is
// named after it), its package and inverters still those of examples/, the entries of
// `measurement` (a shorter cycle, say) merged into its "measurement" section.
inline QString copyDemo(const QTemporaryDir &dir, const QString &demo,
                        const QVariantMap &measurement)
{
    QVariantMap setup = Spectrometer::readYamlFile(QDir(kExamples).filePath(demo));
    for (const QString &key : {QStringLiteral("spectrometer"), QStringLiteral("inverters")}) {
        setup.insert(key, QDir(kExamples).filePath(setup.value(key).toString()));
    }
    QVariantMap merged = setup.value(QStringLiteral("measurement")).toMap();
    for (auto it = measurement.cbegin(); it != measurement.cend(); ++it) {
        merged.insert(it.key(), it.value());
    }
    setup.insert(QStringLiteral("measurement"), merged);
    const QString name = QStringLiteral("demo-%1.measurementsetup")
                             .arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    return writeSetup(dir.filePath(name), setup);
}

// Every log entry while it exists, from any thread.
class LogRecorder
{
public:
    struct Line
    {
        int level;
        QString source;
        QString message;
    };

    LogRecorder()
    {
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            const QMutexLocker lock(&m_mutex);
            m_lines.push_back({entry.level, entry.source, entry.message});
        });
    }
    ~LogRecorder() { m_connection.disconnect(); }

    std::vector<Line> lines() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    bool contains(int level, const QString &message) const
    {
        for (const Line &line : lines()) {
            if (line.level == level && line.message == message) {
                return true;
            }
        }
        return false;
    }
    // Entries at this level or worse (lower), as "source: message" lines.
    QString atOrAbove(int level) const
    {
        QStringList texts;
        for (const Line &line : lines()) {
            if (line.level <= level) {
                texts << line.source + QStringLiteral(": ") + line.message;
            }
        }
        return texts.join(QLatin1Char('\n'));
    }

private:
    mutable QMutex m_mutex;
    std::vector<Line> m_lines; // guarded by m_mutex
    boost::signals2::connection m_connection;
};

} // namespace SetupFixture
