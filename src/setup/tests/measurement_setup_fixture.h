#pragma once

// The fixture of the measurement-setup tests, of the stopper's and of the data folder guard's: a
// setup loaded from a file in a temporary folder, over the fixture packages, in simulation.

#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"
#include "support/error_message.h"
#include "toval/errors.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>

namespace SetupFixture {

class MeasurementSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMetaTypes();
        ASSERT_TRUE(m_dir.isValid());
    }

    // An Orvo setup in simulation over the fixture package, changed by `changes`.
    QVariantMap orvoSetup(const QVariantMap &changes = {}) const
    {
        QVariantMap setup{
            {"spectrometer", kOrvoPackage},
            {"inverters", kInverters},
            {"averaging_periods", QVariantList{10, 60}},
            {"measurement", QVariantMap{{"sequence", QVariantList{QVariantList{"ions", 10},
                                                                  QVariantList{"offset", 5}}},
                                        {"simulated_period", 100}}},
            {"remote", QVariantMap{{"enable", false}}},
        };
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            if (it.value().isValid()) {
                setup.insert(it.key(), it.value());
            } else {
                setup.remove(it.key());
            }
        }
        return setup;
    }

    // A copy of the Kelmar fixture package with a data-processing configuration.
    QString kelmarPackage(const QByteArray &dataprocConf = "filter: [1.0]\n"
                                                           "filter_weight_limit: 0.5\n"
                                                           "outlier_drop_threshold: 4.0\n",
                          const QString &folder = QStringLiteral("kelmar"))
    {
        const QString path = m_dir.filePath(folder);
        copyFolder(kKelmarPackage, path);
        writeFile(path + QStringLiteral("/dataproc_conf.yaml"), dataprocConf);
        writeFile(path + QStringLiteral("/persistent_variables.yaml"),
                  "- {id: gain, name: Amplifier gain}\n- {id: finals, name: Final records}\n");
        return path;
    }

    std::unique_ptr<Spectrometer::MeasurementSetup>
    load(const QVariantMap &setup, bool simulate = true, QString name = QString())
    {
        if (name.isEmpty()) {
            name = m_name;
        }
        return std::make_unique<Spectrometer::MeasurementSetup>(
            writeSetup(m_dir.filePath(name), setup), simulate);
    }

    QString loadError(const QVariantMap &setup, bool simulate = true)
    {
        return TestSupport::messageOf<Spectrometer::ConfigurationError>(
            [&] { load(setup, simulate); });
    }

    QTemporaryDir m_dir;
    // The local socket is named after the setup, so tests that run at once need names of their own.
    const QString m_name = QStringLiteral("s-%1.measurementsetup")
                               .arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
};

inline int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// Bytes in the day files of a data folder (the lock file left out).
inline qint64 dayFileBytes(const QString &folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files)) {
        bytes += file.size();
    }
    return bytes;
}

// The raw rows in the raw day files of `folder` (time, opmode, ... separated by tabs).
inline int rawDataLines(const QString &folder)
{
    static const QRegularExpression row(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d [^\\t]*\\t"));
    int rows = 0;
    for (const QFileInfo &info : QDir(folder).entryInfoList({QStringLiteral("*.rawdata")})) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray &line : file.readAll().split('\n')) {
            rows += row.match(QString::fromUtf8(line)).hasMatch() ? 1 : 0;
        }
    }
    return rows;
}

} // namespace SetupFixture
