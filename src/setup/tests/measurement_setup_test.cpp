#include "setup/measurement_setup.h"

#include "remoteserver/tests/remote_client.h"
#include "setup/package_check.h"
#include "setup/tests/setup_fixture.h"
#include "support/error_message.h"
#include "support/foreign_account.h"
#include "support/qt_print.h"
#include "support/slow_disk.h"
#include "toval/errors.h"
#include "toval/pack_loader.h"
#include "version/software_version.h"

#include <gtest/gtest.h>

#include <private/qzipwriter_p.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>
#include <utility>

#include <sys/stat.h>

namespace {

using namespace Spectrometer;
using namespace SetupFixture;

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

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

    std::unique_ptr<MeasurementSetup> load(const QVariantMap &setup, bool simulate = true,
                                           QString name = QString())
    {
        if (name.isEmpty()) {
            name = m_name;
        }
        return std::make_unique<MeasurementSetup>(writeSetup(m_dir.filePath(name), setup),
                                                  simulate);
    }

    QString loadError(const QVariantMap &setup, bool simulate = true)
    {
        return TestSupport::messageOf<ConfigurationError>([&] { load(setup, simulate); });
    }

    QTemporaryDir m_dir;
    // The local socket is named after the setup, so tests that run at once need names of their own.
    const QString m_name = QStringLiteral("s-%1.measurementsetup")
                               .arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
};

TEST_F(MeasurementSetupTest, OrvoPackageBuildsTheOrvoComponentsAndVariants)
{
    const auto setup = load(orvoSetup());
    EXPECT_EQ(setup->state(), MeasurementSetup::Loaded);
    EXPECT_EQ(setup->family(), MeasurementSetup::Orvo);
    EXPECT_TRUE(setup->instrument() && setup->dataproc() && setup->inversionQueue() &&
                setup->fileOutput() && setup->remoteServer());
    EXPECT_EQ(setup->instrument()->metaObject()->className(),
              QByteArray("Spectrometer::OrvoDaqInstrument"));
    EXPECT_EQ(setup->varStore(), nullptr);
    EXPECT_TRUE(setup->adjustableVariables().isEmpty());
    EXPECT_EQ(setup->tickFrequency(), 10000.0);

    const auto &variants = setup->recordMetadata()->variants;
    ASSERT_EQ(variants.size(), 4);
    const QString names[] = {"raw", "block", "10s", "60s"};
    const QString titles[] = {"Raw records", "Block average records", "10 s average records",
                              "60 s average records"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(variants[i].index, i);
        EXPECT_EQ(variants[i].name, names[i]);
        EXPECT_EQ(variants[i].title, titles[i]);
    }
    EXPECT_TRUE(variants[0].raw && variants[1].block && !variants[2].raw && !variants[2].block);
    EXPECT_EQ(setup->blockVariant(), 1);
    EXPECT_EQ(setup->periodVariants(), (QHash<int, int>{{10, 2}, {60, 3}}));

    // A package without ".signature" is named by its path as written.
    EXPECT_EQ(setup->instrumentSetupName(), kOrvoPackage);
    EXPECT_EQ(setup->recordMetadata()->instrumentConfiguration, kOrvoPackage);
    EXPECT_EQ(setup->instrumentPackagePath(), kOrvoPackage);
    EXPECT_FALSE(setup->signatureOk());
    EXPECT_EQ(setup->invertersPath(), kInverters);
    EXPECT_EQ(setup->spectrumInfos().size(), 1);
}

TEST_F(MeasurementSetupTest, WithoutAveragingPeriodsThereAreRawAndBlockOnly)
{
    const auto setup = load(orvoSetup({{"averaging_periods", QVariant()}}));
    ASSERT_EQ(setup->recordMetadata()->variants.size(), 2);
    EXPECT_TRUE(setup->periodVariants().isEmpty());
}

TEST_F(MeasurementSetupTest, KelmarPackageBuildsTheKelmarChainWithAVariableStore)
{
    QVariantMap setup =
        orvoSetup({{"spectrometer", kelmarPackage()}, {"averaging_periods", QVariantList{5}}});
    setup.insert("measurement", QVariantMap{{"auto_discover", false}, {"address", "127.0.0.1:1"}});
    const auto loaded = load(setup);
    EXPECT_EQ(loaded->family(), MeasurementSetup::Kelmar);
    EXPECT_EQ(loaded->instrument()->metaObject()->className(),
              QByteArray("Spectrometer::KelmarInstrument"));
    EXPECT_EQ(loaded->dataproc()->metaObject()->className(),
              QByteArray("Spectrometer::NextDataproc"));
    ASSERT_NE(loaded->varStore(), nullptr);
    EXPECT_EQ(loaded->adjustableVariables(),
              (QVector<QPair<QString, QString>>{{"gain", "Amplifier gain"},
                                                {"finals", "Final records"}}));
    EXPECT_EQ(loaded->tickFrequency(), 0.0);
    EXPECT_EQ(loaded->recordMetadata()->variants.size(), 3);
    EXPECT_EQ(loaded->recordMetadata()->instrumentConfiguration, loaded->instrumentSetupName());
    EXPECT_EQ(loaded->instrument()->configuration().value("address"), QVariant("127.0.0.1:1"));

    // The older spelling of the threshold is read first and is enough alone.
    setup.insert("spectrometer", kelmarPackage("filter: [1.0]\nfilter_weight_limit: 0.5\n"
                                               "outsider_drop_threshold: 3.0\n",
                                               QStringLiteral("outsider")));
    EXPECT_NO_THROW(load(setup));
}

TEST_F(MeasurementSetupTest, StateFilesLieBesideTheSetup)
{
    const QString name = QStringLiteral("abc.day.measurementsetup");
    EXPECT_EQ(load(orvoSetup(), true, name)->stateFileName(), m_dir.filePath("abc.day-sim.state"));
    EXPECT_EQ(load(orvoSetup(), false, name)->stateFileName(), m_dir.filePath("abc.day.state"));
    // In a folder of its own: the Orvo driver's state file is no variable store.
    const QVariantMap kelmar = orvoSetup({{"spectrometer", kelmarPackage()}});
    const QString kelmarName = QStringLiteral("k/abc.day.measurementsetup");
    EXPECT_EQ(load(kelmar, true, kelmarName)->stateFileName(), m_dir.filePath("k/abc.day.state"));
    EXPECT_EQ(load(kelmar, false, kelmarName)->varStore()->fileName(),
              m_dir.filePath("k/abc.day.state"));
}

TEST_F(MeasurementSetupTest, ConfigurationErrorsNameWhatAndWhere)
{
    const QString dravik = m_dir.filePath(QStringLiteral("dravik"));
    copyFolder(kOrvoPackage, dravik);
    writeFile(dravik + QStringLiteral("/main.yaml"), "instrument_type: dravik\n");
    const QString noConf = m_dir.filePath(QStringLiteral("noconf"));
    copyFolder(kOrvoPackage, noConf);
    QFile::remove(noConf + QStringLiteral("/dataproc_conf.yaml"));
    const QString kelmarNoThreshold =
        kelmarPackage("filter: [1.0]\nfilter_weight_limit: 0.5\n", QStringLiteral("nothreshold"));
    const QString kelmarNoFilter =
        kelmarPackage("filter_weight_limit: 0.5\noutlier_drop_threshold: 4\n");

    struct Case
    {
        const char *name;
        QVariantMap changes;
        QString message;
    };
    const QString file = m_name;
    const Case cases[] = {
        {"no_package", {{"spectrometer", QVariant()}}, "'spectrometer' was not found at " + file},
        {"no_inverters", {{"inverters", QVariant()}}, "'inverters' was not found at " + file},
        {"package_not_found",
         {{"spectrometer", "nothing"}},
         QStringLiteral("Could not find \"%1\"").arg(m_dir.filePath("nothing"))},
        {"unknown_instrument_type",
         {{"spectrometer", dravik}},
         "Unsupported instrument type: dravik"},
        {"no_dataproc_conf",
         {{"spectrometer", noConf}},
         QStringLiteral("File \"%1/configuration.yaml\" does not exist").arg(noConf)},
        {"kelmar_without_filter",
         {{"spectrometer", kelmarNoFilter}},
         "'filter' was not found at " + kelmarNoFilter + "/dataproc_conf.yaml"},
        {"kelmar_without_threshold",
         {{"spectrometer", kelmarNoThreshold}},
         "'outlier_drop_threshold' was not found at " + kelmarNoThreshold + "/dataproc_conf.yaml"},
        {"zero_period", {{"averaging_periods", QVariantList{0}}}, "Invalid averaging period 0"},
        {"negative_period",
         {{"averaging_periods", QVariantList{10, -5}}},
         "Invalid averaging period -5"},
        {"fractional_period",
         {{"averaging_periods", QVariantList{2.5}}},
         "Invalid averaging period 2.5"},
        {"repeated_period",
         {{"averaging_periods", QVariantList{10, 10}}},
         "Invalid averaging period 10"},
        {"text_period",
         {{"averaging_periods", QVariantList{"ten"}}},
         "'" + file + " → averaging_periods → [0]' must be int, but was QString"},
        {"output_text",
         {{"output", "data"}},
         "'" + file + " → output' must be QVariantMap, but was QString"},
        {"remote_port_text",
         {{"remote", QVariantMap{{"port", "high"}, {"password", "p"}}}},
         "'" + file + " → remote → port' must be int, but was QString"},
        {"remote_bad_address",
         {{"remote", QVariantMap{{"address", "10.0.0.300"}, {"password", "p"}}}},
         "Invalid address '10.0.0.300' at " + file + " → remote → address"},
        {"bad_sequence",
         {{"measurement",
           QVariantMap{{"sequence", QVariantList{QVariant(QVariantList{"sleeping", 10})}}}}},
         "Unknown opmode name: sleeping"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loadError(orvoSetup(c.changes)), c.message);
    }
}

TEST_F(MeasurementSetupTest, AFailedLoadLeavesNoComponentBehind)
{
    // The address is checked last, after every other component exists, the inversion queue with
    // its worker threads among them. Ended threads leave the process a little later, so the
    // counts are taken once they settle.
    load(orvoSetup()).reset();
    int last = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::exchange(last, threadCount()) == last; }, 5000));
    const int before = threadCount();
    EXPECT_FALSE(
        loadError(orvoSetup({{"remote", QVariantMap{{"address", "nowhere"}, {"password", "p"}}}}))
            .isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return threadCount() <= before; }, 5000))
        << threadCount() << " threads, " << before << " before";
}

TEST_F(MeasurementSetupTest, OlderFormIsConvertedInPlace)
{
    LogRecorder log;
    QVariantMap older = orvoSetup({{"measurement", QVariant()}});
    older.insert("serial_port", "/dev/ttyUSB0");
    older.insert("serial_port_linux", "/dev/ttyS0");
    older.insert("program", QVariantList{QVariantList{"ions", 10}, QVariantList{"offset", 5}});
    const auto setup = load(older);
    const QVariantMap document = setup->setup();
    EXPECT_FALSE(document.contains("serial_port") || document.contains("serial_port_linux") ||
                 document.contains("program"));
    EXPECT_EQ(setup->measurementConfiguration(),
              (QVariantMap{{"serial_port", "/dev/ttyUSB0"},
                           {"serial_port_linux", "/dev/ttyS0"},
                           {"sequence", older.value("program")}}));
    EXPECT_EQ(document.value("measurement").toMap().value("sequence"), older.value("program"));
    EXPECT_FALSE(log.contains(3, QStringLiteral("No measurement sequence specified")));

    // Without "program" the driver keeps its own cycle, and the log says so.
    QVariantMap withoutProgram = orvoSetup({{"measurement", QVariant()}});
    withoutProgram.insert("serial_port", "/dev/ttyUSB0");
    const auto second = load(withoutProgram);
    EXPECT_TRUE(log.contains(3, QStringLiteral("No measurement sequence specified")));
    EXPECT_EQ(second->measurementConfiguration(), (QVariantMap{{"serial_port", "/dev/ttyUSB0"}}));
}

TEST_F(MeasurementSetupTest, AMeasurementThatIsNoMapReachesTheDriverEmpty)
{
    const auto setup = load(orvoSetup({{"measurement", "fast"}}));
    EXPECT_TRUE(setup->measurementConfiguration().isEmpty());
}

TEST_F(MeasurementSetupTest, FileOutputSettingsFollowTheOutputMap)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    EXPECT_EQ(setup->dataFolder(), m_dir.filePath("data-sim"));
    const QString folder = m_dir.path() + QStringLiteral("/data-sim");
    using Files = PlainFileOutput::VariantSettings;

    struct Case
    {
        const char *name;
        QVariantMap output;
        QString path;
        bool saveRaw;
        bool saveLog;
        QMap<int, QString> variants; // position → name; records and spectra on, the rest off
    };
    const Case cases[] = {
        {"defaults", {}, folder, false, true, {{1, "block"}}},
        {"texts_convert",
         {{"save_raw", "true"}, {"save_log", "false"}},
         folder,
         true,
         false,
         {{1, "block"}}},
        {"averages",
         {{"save_averages", QVariantList{60}}},
         folder,
         false,
         true,
         {{1, "block"}, {3, "60s"}}},
        {"no_block", {{"save_block_averages", false}}, folder, false, true, {}},
        {"unknown_period",
         {{"save_averages", QVariantList{30}}},
         folder,
         false,
         true,
         {{1, "block"}}},
        {"absolute_path", {{"path", "/var/data"}}, "/var/data-sim", false, true, {{1, "block"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PlainFileOutput::Settings settings = setup->fileOutputSettings(c.output);
        EXPECT_EQ(settings.path, c.path);
        EXPECT_EQ(setup->dataFolder(), c.path);
        EXPECT_EQ(settings.saveRaw, c.saveRaw);
        EXPECT_EQ(settings.saveLog, c.saveLog);
        EXPECT_EQ(settings.metadata, setup->recordMetadata());
        EXPECT_EQ(settings.spectra.size(), 1);
        QMap<int, QString> variants;
        for (auto it = settings.variants.cbegin(); it != settings.variants.cend(); ++it) {
            const Files &files = it.value();
            EXPECT_TRUE(files.saveRecords && files.saveSpectra && !files.saveCurrents &&
                        !files.saveDiagnostics);
            variants.insert(it.key(), files.name);
        }
        EXPECT_EQ(variants, c.variants);
    }
    EXPECT_TRUE(
        log.contains(4, QStringLiteral("Invalid averaging period '30' in file output settings")));

    // Outside simulation the folder is used as named.
    EXPECT_EQ(load(orvoSetup(), false)->dataFolder(), m_dir.filePath("data"));
}

TEST_F(MeasurementSetupTest, RemoteAccessNeedsAUserSource)
{
    const QString missing =
        QStringLiteral("No user authentication source given. So remote access is disabled.");
    struct Case
    {
        const char *name;
        QVariant remote;
        bool complains;
    };
    const Case cases[] = {
        {"no_remote", QVariant(), true},
        {"enabled_without_source", QVariantMap{{"port", 0}}, true},
        {"password", QVariantMap{{"password", "secret"}, {"port", 0}}, false},
        {"users_file", QVariantMap{{"usersfile", "users.txt"}, {"port", 0}}, false},
        {"disabled", QVariantMap{{"enable", false}, {"password", "secret"}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        const auto setup = load(orvoSetup({{"remote", c.remote}}));
        EXPECT_EQ(log.contains(3, missing), c.complains);
    }
}

TEST_F(MeasurementSetupTest, TcpLoginsFollowTheRemoteSection)
{
    // A port that was free a moment ago.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const int port = probe.serverPort();
    probe.close();
    writeFile(m_dir.filePath(QStringLiteral("users.txt")), "guest:from-the-file\n");

    struct Case
    {
        const char *name;
        QVariantMap remote;
        QString goodPassword;
        QString badPassword;
    };
    const Case cases[] = {
        {"password", {{"password", "pw"}}, "pw", "from-the-file"},
        // The users file, relative to the setup, wins over the password.
        {"users_file_first",
         {{"password", "pw"}, {"usersfile", "users.txt"}},
         "from-the-file",
         "pw"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap remote = c.remote;
        remote.insert("address", "127.0.0.1");
        remote.insert("port", port);
        const auto setup = load(orvoSetup({{"remote", remote}}));
        setup->start();
        const auto login = [&](const QString &password) {
            std::unique_ptr<RemoteClient> client;
            EXPECT_TRUE(waitUntil([&] {
                client = RemoteClient::tcp(quint16(port));
                return client->isConnected();
            }));
            client->readGreeting();
            client->request(QStringLiteral("login"),
                            {{QStringLiteral("username"), QStringLiteral("guest")},
                             {QStringLiteral("password"), password}},
                            1);
            return client->nextReply().value(QStringLiteral("result")) == QVariant("success");
        };
        EXPECT_TRUE(login(c.goodPassword));
        EXPECT_FALSE(login(c.badPassword));
        setup->stopAndWait();
    }
}

TEST_F(MeasurementSetupTest, SignedPackageGivesTheHeaderAsDisplayName)
{
    const QString package = m_dir.filePath(QStringLiteral("orvo"));
    copyFolder(kOrvoPackage, package);
    writeFile(package + "/.signature",
              makePackageSignature(Toval::openPack(package), {"Release 5"}));

    // Written relative to the setup; the display name shows the resolved path.
    const auto setup = load(orvoSetup({{"spectrometer", "orvo"}}));
    EXPECT_TRUE(setup->signatureOk());
    EXPECT_EQ(setup->signatureHeader(), QStringLiteral(" Release 5"));
    EXPECT_EQ(setup->instrumentSetupName(), QStringLiteral(" Release 5 (%1)").arg(package));
    EXPECT_EQ(setup->instrumentPackagePath(), QStringLiteral("orvo"));

    writeFile(package + "/dataproc_init.lua", "-- changed\n");
    const auto modified = load(orvoSetup({{"spectrometer", "orvo"}}));
    EXPECT_FALSE(modified->signatureOk());
    EXPECT_EQ(modified->instrumentSetupName(),
              QStringLiteral("(modified)  Release 5 (%1)").arg(package));
    EXPECT_TRUE(modified->signatureReport().contains(QStringLiteral("expected ")));
}

// A zip package whose main.yaml claims more compressed bytes than the archive holds (Qt's reader
// spun for ever on it) is refused at load, naming the package and the entry; the package's other
// files are still checked against its signature.
TEST_F(MeasurementSetupTest, ZipPackageWithALyingEntryIsRefused)
{
    const QString zipPath = m_dir.filePath(QStringLiteral("kelmar.zip"));
    QByteArray archive;
    {
        QBuffer buffer(&archive);
        buffer.open(QIODevice::WriteOnly);
        QZipWriter zip(&buffer);
        const QDir source(kelmarPackage());
        for (const QString &name : source.entryList(QDir::Files)) {
            QFile file(source.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            zip.addFile(name, file.readAll());
        }
        zip.close();
    }
    // Both headers of main.yaml get the compressed size 0xFFFFFFFF.
    bool patched = false;
    for (int at = archive.indexOf("PK\x01\x02"); at >= 0;
         at = archive.indexOf("PK\x01\x02", at + 1)) {
        const auto u16 = [&](int i) {
            return int(uchar(archive[i])) | (int(uchar(archive[i + 1])) << 8);
        };
        if (archive.mid(at + 46, u16(at + 28)) != "main.yaml") {
            continue;
        }
        const int local = u16(at + 42) | (u16(at + 44) << 16);
        archive.replace(at + 20, 4, QByteArray(4, '\xff'));
        archive.replace(local + 18, 4, QByteArray(4, '\xff'));
        patched = true;
    }
    ASSERT_TRUE(patched);
    writeFile(zipPath, archive);

    EXPECT_EQ(loadError(orvoSetup({{"spectrometer", zipPath}})),
              QStringLiteral("Entry \"main.yaml\" of pack '%1' is damaged: its 4294967295 bytes "
                             "of data run past the end of the archive")
                  .arg(zipPath));
}

TEST_F(MeasurementSetupTest, LoadingEndsWithASummaryInTheLog)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    EXPECT_TRUE(log.contains(7, QStringLiteral("Loading instrument setup: %1").arg(kOrvoPackage)));
    EXPECT_TRUE(log.contains(7, QStringLiteral("Instrument setup: %1").arg(kOrvoPackage)));
    // The build named as the about box and the data-file headers name it.
    EXPECT_TRUE(
        log.contains(7, QStringLiteral("Tessaro %1 revision: %2 built: %3")
                            .arg(Spectrometer::softwareVersion(), Spectrometer::softwareRevision(),
                                 Spectrometer::softwareBuildTime())));
    EXPECT_TRUE(
        log.contains(7, QStringLiteral("File signatures:\n%1").arg(setup->signatureReport())));
    EXPECT_TRUE(log.contains(7, QStringLiteral("Tick freq: 10000")));
    const SpectMath::SpectrumInfoPointer info = setup->spectrumInfos().first();
    // The label is "ions pos (...)"-like and longer than the 15-character column.
    EXPECT_TRUE(log.contains(7, QStringLiteral("Spectra:\n%1 %2 (2 electrometers, 2 mobilities)")
                                    .arg(info->hash.left(8), info->label())));
    bool versionLine = false;
    for (const auto &line : log.lines()) {
        versionLine |= line.source == QStringLiteral("configuration") &&
                       line.message.startsWith(QStringLiteral("Tessaro "));
    }
    EXPECT_TRUE(versionLine);
}

TEST_F(MeasurementSetupTest, StartRunsEachComponentOnItsThreadAndStopEndsThem)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    QThread *gui = QThread::currentThread();
    setup->start();
    EXPECT_EQ(setup->state(), MeasurementSetup::Running);
    QThread *instrumentThread = setup->instrument()->thread();
    QThread *processingThread = setup->dataproc()->thread();
    EXPECT_NE(instrumentThread, gui);
    EXPECT_NE(processingThread, gui);
    EXPECT_EQ(setup->inversionQueue()->thread(), processingThread);
    EXPECT_NE(setup->fileOutput()->thread(), gui);
    EXPECT_NE(setup->remoteServer()->thread(), gui);
    EXPECT_NE(setup->fileOutput()->thread(), setup->remoteServer()->thread());
    EXPECT_EQ(instrumentThread->priority(), QThread::TimeCriticalPriority);
    EXPECT_EQ(processingThread->priority(), QThread::HighPriority);
    EXPECT_EQ(setup->fileOutput()->thread()->priority(), gui->priority());

    const QPointer<QThread> watched = instrumentThread;
    setup->stopAndWait();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(setup->instrument() || setup->dataproc() || setup->inversionQueue() ||
                 setup->fileOutput() || setup->remoteServer());
    EXPECT_TRUE(watched.isNull());
    setup->stopAndWait(); // a second stop returns at once
    EXPECT_FALSE(log.atOrAbove(3).contains(QStringLiteral("Possible software bug")))
        << log.atOrAbove(3).toStdString();
}

TEST_F(MeasurementSetupTest, AComponentThatDoesNotStopInTimeIsReportedAndTheStopGoesOn)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    setup->start();
    // The instrument's thread is stuck a little longer than the components are given.
    QSemaphore entered;
    QSemaphore never;
    QMetaObject::invokeMethod(
        setup->instrument(),
        [&] {
            entered.release();
            never.tryAcquire(1, MeasurementSetup::kComponentStopMs + 1000);
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(entered.tryAcquire(1, 5000));
    setup->stopAndWait();

    EXPECT_TRUE(log.contains(6, QStringLiteral("Waiting for components to stop")));
    bool reported = false;
    for (const auto &line : log.lines()) {
        reported |=
            line.level == 3 && line.message.startsWith(QStringLiteral(
                                   "Possible software bug: Unable to stop components (instrument"));
    }
    EXPECT_TRUE(reported) << log.atOrAbove(3).toStdString();
    // Once unstuck, the instrument went with its thread, within the wait for the threads.
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_EQ(setup->instrument(), nullptr);
    EXPECT_FALSE(log.contains(3, QStringLiteral("Possible software bug: Failed to kill a thread")));
}

TEST_F(MeasurementSetupTest, AComponentOnItsWayOutIsNotReachedThroughTheSetup)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    setup->start();
    // Both receivers' threads are held, so each receiver stays whole with its deletion pending
    // while the event loop runs between the stop's steps. A handler run then must not reach a
    // component on its way out through the setup: once its thread deletes it, it is no longer of
    // its type.
    QSemaphore held;
    QSemaphore released;
    for (QObject *receiver : {static_cast<QObject *>(setup->fileOutput()),
                              static_cast<QObject *>(setup->remoteServer())}) {
        QMetaObject::invokeMethod(
            receiver,
            [&] {
                held.release();
                released.acquire();
            },
            Qt::QueuedConnection);
    }
    ASSERT_TRUE(held.tryAcquire(2, 10'000));
    // The stop says it waits once the senders are gone and the receivers' deletion is posted.
    bool probed = false;
    QObject *reachedFiles = nullptr;
    QObject *reachedRemote = nullptr;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        if (probed || !log.contains(6, QStringLiteral("Waiting for components to stop"))) {
            return;
        }
        probed = true;
        reachedFiles = setup->fileOutput();
        reachedRemote = setup->remoteServer();
        EXPECT_EQ(setup->instrument(), nullptr);
        EXPECT_EQ(setup->dataproc(), nullptr);
        EXPECT_EQ(setup->inversionQueue(), nullptr);
        released.release(2);
    });
    probe.start();
    QSignalSpy stopped(setup.get(), &MeasurementSetup::stopped);
    setup->stop();
    const bool ended = stopped.wait(60'000);
    if (!probed) {
        released.release(2);
    }
    ASSERT_TRUE(ended || stopped.wait(60'000));
    EXPECT_TRUE(probed);
    EXPECT_EQ(reachedFiles, nullptr);
    EXPECT_EQ(reachedRemote, nullptr);
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(log.atOrAbove(3).contains(QStringLiteral("Possible software bug")))
        << log.atOrAbove(3).toStdString();
}

TEST_F(MeasurementSetupTest, StopWithoutStartDeletesTheComponents)
{
    const auto setup = load(orvoSetup());
    const int threads = threadCount();
    setup->stopAndWait();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(setup->instrument() || setup->inversionQueue() || setup->remoteServer());
    EXPECT_LT(threadCount(), threads); // the queue's workers are gone
}

// The stop runs no event loop of its own: an event posted before it (a click, a timer) runs
// between its steps, never inside one, and a second stop then only waits for the same end.
TEST_F(MeasurementSetupTest, EventsDuringAStopRunBetweenItsStepsAndASecondStopWaitsForTheSameEnd)
{
    const auto setup = load(orvoSetup());
    setup->start();
    QSignalSpy stopped(setup.get(), &MeasurementSetup::stopped);
    bool insideStop = false;
    bool ranInsideStop = false;
    bool ran = false;
    QObject context;
    QTimer::singleShot(0, &context, [&] {
        ran = true;
        ranInsideStop = insideStop;
        EXPECT_TRUE(setup->isStopping());
        setup->stop();
    });
    insideStop = true;
    setup->stop();
    insideStop = false;
    EXPECT_FALSE(ran) << "the posted event ran inside stop()";
    EXPECT_TRUE(setup->isStopping());
    EXPECT_EQ(setup->instrument(), nullptr) << "the instrument leaves its handle at once";
    setup->stop();
    ASSERT_TRUE(stopped.wait(60'000));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ranInsideStop);
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(setup->isStopping());
    QCoreApplication::processEvents();
    EXPECT_EQ(stopped.count(), 1);
    setup->stop(); // once stopped, nothing
    EXPECT_EQ(stopped.count(), 1);
    // The next setup of the same name takes the socket and the data folder again.
    const auto next = load(orvoSetup(), true, QStringLiteral("next.measurementsetup"));
    EXPECT_NO_THROW(next->start());
    next->stopAndWait();
}

// The destructor (program exit) during a running stop finishes that stop, without an event
// loop: the components end on their own threads.
TEST_F(MeasurementSetupTest, AStopWaitedForFinishesTheRunningStop)
{
    LogRecorder log;
    auto setup = load(orvoSetup());
    setup->start();
    QSignalSpy stopped(setup.get(), &MeasurementSetup::stopped);
    const QPointer<QObject> files = setup->fileOutput();
    setup->stop();
    ASSERT_TRUE(setup->isStopping());
    setup->stopAndWait();
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_TRUE(files.isNull());
    setup.reset();
    EXPECT_FALSE(log.atOrAbove(3).contains(QStringLiteral("Possible software bug")))
        << log.atOrAbove(3).toStdString();
}

// A component whose thread is held past the limit: the stop reports it and goes on without
// holding the event loop; the late component still goes within the grace time.
TEST_F(MeasurementSetupTest, AComponentHeldPastTheLimitLeavesTheEventLoopRunning)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    setup->setComponentStopMs(200);
    setup->start();
    QSemaphore entered;
    QSemaphore release;
    QMetaObject::invokeMethod(
        setup->instrument(),
        [&] {
            entered.release();
            release.acquire();
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(entered.tryAcquire(1, 10'000));
    // The processor and the queue may go before the report; the instrument is held.
    const auto reported = [&] {
        for (const auto &line : log.lines()) {
            if (line.level == 3 &&
                line.message.startsWith(QStringLiteral(
                    "Possible software bug: Unable to stop components (instrument"))) {
                return true;
            }
        }
        return false;
    };
    // Runs between the stop's steps; lets the instrument go once the stop has reported it.
    int ticks = 0;
    bool released = false;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        ++ticks;
        if (!released && reported()) {
            released = true;
            release.release();
        }
    });
    probe.start();
    QSignalSpy stopped(setup.get(), &MeasurementSetup::stopped);
    setup->stop();
    const bool ended = stopped.wait(60'000);
    if (!released) {
        release.release();
    }
    ASSERT_TRUE(ended || stopped.wait(60'000));
    EXPECT_TRUE(released) << log.atOrAbove(3).toStdString();
    EXPECT_GT(ticks, 1);
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(log.contains(3, QStringLiteral("Possible software bug: Failed to kill a thread")));
}

TEST_F(MeasurementSetupTest, ApplyingASetupWhileLoadedOnlyReplacesTheDocument)
{
    const auto setup = load(orvoSetup());
    const QVariantMap before = setup->instrument()->configuration();
    QVariantMap edited = setup->setup();
    edited.insert("measurement",
                  QVariantMap{{"sequence", QVariantList{QVariant(QVariantList{"ions", 20})}}});
    edited.insert("output", QVariantMap{{"path", "elsewhere"}});
    edited.insert("comment", "kept");
    setup->applySetup(edited);
    EXPECT_EQ(setup->instrument()->configuration(), before);
    EXPECT_EQ(setup->dataFolder(), m_dir.filePath("elsewhere-sim"));
    EXPECT_EQ(setup->setup().value("comment"), QVariant("kept"));
}

TEST_F(MeasurementSetupTest, ApplyingASetupWhileRunningReachesTheInstrumentAndTheFiles)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    setup->start();
    QVariantMap edited = setup->setup();
    const QVariantList sequence{QVariantList{"ions", 20}, QVariantList{"offset", 5}};
    QVariantMap measurement = edited.value("measurement").toMap();
    measurement.insert("sequence", sequence);
    edited.insert("measurement", measurement);
    edited.insert("output",
                  QVariantMap{{"save_raw", true}, {"save_averages", QVariantList{10, 30}}});
    edited.insert("averaging_periods", QVariantList{10, 30});
    setup->applySetup(edited);
    EXPECT_EQ(setup->setup().value("measurement").toMap().value("sequence"), QVariant(sequence));
    EXPECT_EQ(setup->setup().value("output"), edited.value("output"));
    // New periods wait for the next load; the file output hears of the one it cannot save.
    EXPECT_EQ(setup->recordMetadata()->variants.size(), 4);
    EXPECT_TRUE(
        log.contains(4, QStringLiteral("Invalid averaging period '30' in file output settings")));

    // The driver refuses a bad cycle; then nothing changes.
    QVariantMap bad = edited;
    bad.insert("measurement",
               QVariantMap{{"sequence", QVariantList{QVariant(QVariantList{"sleeping", 1})}}});
    bad.insert("comment", "not applied");
    EXPECT_THROW(setup->applySetup(bad), ConfigurationError);
    EXPECT_FALSE(setup->setup().contains("comment"));
    EXPECT_EQ(setup->setup().value("measurement").toMap().value("sequence"), QVariant(sequence));
    setup->stopAndWait();
}

// Bytes in the day files of a data folder (the lock file left out).
qint64 dayFileBytes(const QString &folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files)) {
        bytes += file.size();
    }
    return bytes;
}

TEST_F(MeasurementSetupTest, ASecondMeasurementOnTheDataFolderIsRefusedUntilTheFirstStops)
{
    const QVariantMap setup = orvoSetup({{"output", QVariantMap{{"save_raw", true}}}});
    const auto first = load(setup);
    first->start();
    const QString folder = first->dataFolder();
    ASSERT_TRUE(waitUntil([&] { return dayFileBytes(folder) > 0; }, 10'000));

    // Another setup file whose output is the same folder.
    const QString otherName = QStringLiteral("other-") + m_name;
    const auto second = load(setup, true, otherName);
    ASSERT_EQ(second->dataFolder(), folder);
    const QString refusal = TestSupport::messageOf<ConfigurationError>([&] { second->start(); });
    const QString expected =
        QStringLiteral("The data folder %1 is in use by another measurement program (process %2, "
                       "setup %3, since ")
            .arg(folder)
            .arg(QCoreApplication::applicationPid())
            .arg(m_dir.filePath(m_name));
    EXPECT_TRUE(refusal.startsWith(expected)) << refusal.toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\)$"))
            .match(refusal)
            .hasMatch())
        << refusal.toStdString();
    EXPECT_EQ(second->state(), MeasurementSetup::Loaded);
    EXPECT_EQ(second->instrument()->thread(), QThread::currentThread()) << "nothing started";

    // The first one goes on writing, undisturbed by the refusal and the refused setup's end.
    second->stopAndWait();
    const qint64 before = dayFileBytes(folder);
    EXPECT_TRUE(waitUntil([&] { return dayFileBytes(folder) > before; }, 10'000));
    EXPECT_EQ(first->state(), MeasurementSetup::Running);

    first->stopAndWait();
    const auto third = load(setup, true, otherName);
    EXPECT_NO_THROW(third->start());
    EXPECT_EQ(third->state(), MeasurementSetup::Running);
    third->stopAndWait();
}

TEST_F(MeasurementSetupTest, ARunningMeasurementMovesOnlyToAFreeDataFolder)
{
    const auto running = load(orvoSetup());
    running->start();
    const auto other = load(orvoSetup({{"output", QVariantMap{{"path", "taken"}}}}), true,
                            QStringLiteral("other-") + m_name);
    other->start();

    // Into the folder the other measurement writes: refused, and nothing changes.
    const QVariantMap before = running->setup();
    QVariantMap edited = before;
    edited.insert("output", QVariantMap{{"path", "taken"}});
    edited.insert("comment", "not applied");
    EXPECT_THROW(running->applySetup(edited), ConfigurationError);
    EXPECT_EQ(running->setup(), before);
    EXPECT_EQ(running->dataFolder(), m_dir.filePath("data-sim"));

    // Into a free folder: taken, and the old one is free for another measurement.
    edited.insert("output", QVariantMap{{"path", "free"}});
    running->applySetup(edited);
    EXPECT_EQ(running->dataFolder(), m_dir.filePath("free-sim"));
    other->stopAndWait();
    const auto next = load(orvoSetup(), true, QStringLiteral("next-") + m_name);
    EXPECT_NO_THROW(next->start());
    const auto intoFree = load(orvoSetup({{"output", QVariantMap{{"path", "free"}}}}), true,
                               QStringLiteral("third-") + m_name);
    EXPECT_THROW(intoFree->start(), ConfigurationError);
    next->stopAndWait();
    running->stopAndWait();
}

TEST_F(MeasurementSetupTest, ADataFolderWhoseLockCannotBeTakenIsRefused)
{
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath("piped-sim")));
    // A pipe at the lock's name must neither block the start nor be taken for a lock.
    const QString lockFile = m_dir.filePath("piped-sim/.tessaro.lock");
    ASSERT_EQ(::mkfifo(QFile::encodeName(lockFile).constData(), 0644), 0);
    const auto setup = load(orvoSetup({{"output", QVariantMap{{"path", "piped"}}}}));
    const QString refusal = TestSupport::messageOf<ConfigurationError>([&] { setup->start(); });
    EXPECT_EQ(refusal,
              QStringLiteral("Cannot lock the data folder (%1: it is a pipe, not a regular "
                             "file). Make the folder and that file writable for this account, or "
                             "remove the file when no measurement program uses the folder, then "
                             "start again")
                  .arg(lockFile));
    EXPECT_EQ(setup->state(), MeasurementSetup::Loaded);
    EXPECT_EQ(setup->instrument()->thread(), QThread::currentThread()) << "nothing started";
}

// Another account's program made the lock file (0600): this account cannot lock it, so it
// cannot know whether that program writes the folder.
TEST_F(MeasurementSetupTest, ALockFileOfAnotherAccountRefusesTheStart)
{
    const QString unavailable = TestSupport::foreignAccountUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath("data-sim")));
    const QString lockFile = m_dir.filePath("data-sim/.tessaro.lock");
    writeFile(lockFile, "pid=1\n");
    ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), 0600), 0);
    const auto setup = load(orvoSetup());
    // This thread's file access becomes that of nobody (root's is that of the lock's owner);
    // the lock is tried before anything else of the start.
    ::setfsgid(TestSupport::kNobody);
    ::setfsuid(TestSupport::kNobody);
    const QString refusal = TestSupport::messageOf<ConfigurationError>([&] { setup->start(); });
    ::setfsuid(0);
    ::setfsgid(0);
    EXPECT_EQ(refusal,
              QStringLiteral("Cannot lock the data folder (%1 (owner root): Permission denied). "
                             "Make the folder and that file writable for this account, or remove "
                             "the file when no measurement program uses the folder, then start "
                             "again")
                  .arg(lockFile));
    EXPECT_EQ(setup->state(), MeasurementSetup::Loaded);
}

// A data folder that cannot be made yet (a disk mounted late): nobody else writes there either.
TEST_F(MeasurementSetupTest, ADataFolderThatCannotBeMadeIsLockedOnceItExists)
{
    LogRecorder log;
    writeFile(m_dir.filePath("plain"), "not a folder");
    const auto setup = load(orvoSetup({{"output", QVariantMap{{"path", "plain/data"}}}}));
    setup->setLockCheckMs(20);
    setup->start();
    EXPECT_EQ(setup->state(), MeasurementSetup::Running);
    const QString lockFile = m_dir.filePath("plain/data-sim/.tessaro.lock");
    EXPECT_TRUE(log.contains(4, QStringLiteral("Cannot lock the data folder (%1: Not a "
                                               "directory); it is locked as soon as the folder "
                                               "exists")
                                    .arg(lockFile)))
        << log.atOrAbove(4).toStdString();

    ASSERT_TRUE(QFile::remove(m_dir.filePath("plain")));
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath("plain/data-sim")));
    EXPECT_TRUE(
        waitUntil([&] { return log.contains(4, "Took the data folder lock " + lockFile); }, 10'000))
        << log.atOrAbove(4).toStdString();
    const auto second = load(orvoSetup({{"output", QVariantMap{{"path", "plain/data"}}}}), true,
                             QStringLiteral("other-") + m_name);
    EXPECT_THROW(second->start(), ConfigurationError);
    second->stopAndWait();
    setup->stopAndWait();
}

// The data folder removed and made again while measuring: the lock went with the old folder.
TEST_F(MeasurementSetupTest, TheFolderLockFollowsItsFolder)
{
    LogRecorder log;
    const QVariantMap setup = orvoSetup();
    const auto first = load(setup);
    first->setLockCheckMs(20);
    first->start();
    const QString folder = first->dataFolder();
    const QString lockFile = QDir(folder).filePath(".tessaro.lock");
    // The running writer may put a new day file into the folder while it is being removed, as
    // it would under a user's rm -r: the removal is tried again until the folder is gone.
    ASSERT_TRUE(waitUntil([&] { return QDir(folder).removeRecursively(); }, 10'000));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(waitUntil(
        [&] { return log.contains(4, "Took the data folder lock " + lockFile + " again"); },
        10'000))
        << log.atOrAbove(4).toStdString();
    EXPECT_TRUE(log.contains(4, QStringLiteral("The data folder lock %1 is no longer in the data "
                                               "folder (removed, or the folder removed or "
                                               "replaced); taking it again")
                                    .arg(lockFile)));
    const auto second = load(setup, true, QStringLiteral("other-") + m_name);
    EXPECT_THROW(second->start(), ConfigurationError) << "the first one holds the new folder";
    second->stopAndWait();
    first->stopAndWait();
}

// Another program took the re-made folder before this one noticed: this one gives way.
TEST_F(MeasurementSetupTest, AFolderTakenMeanwhileGetsNoRecordsUntilItIsFreeAgain)
{
    LogRecorder log;
    const QVariantMap setup = orvoSetup();
    const auto first = load(setup);
    first->start();
    const QString folder = first->dataFolder();
    ASSERT_TRUE(waitUntil([&] { return QDir(folder).removeRecursively(); }, 10'000));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto second = load(setup, true, QStringLiteral("other-") + m_name);
    second->start();
    first->setLockCheckMs(20);
    const QString heldBack =
        QStringLiteral("The data folder %1 is in use by another measurement program (process %2, "
                       "setup %3, since ")
            .arg(folder)
            .arg(QCoreApplication::applicationPid())
            .arg(m_dir.filePath(QStringLiteral("other-") + m_name));
    const auto loggedHeldBack = [&] {
        for (const auto &line : log.lines()) {
            if (line.level == 3 && line.message.startsWith(heldBack) &&
                line.message.endsWith(QLatin1String(". This measurement lost the folder's lock "
                                                    "(the folder or the lock file was removed) "
                                                    "and writes no data files until that "
                                                    "program stops"))) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(loggedHeldBack, 10'000)) << log.atOrAbove(4).toStdString();
    EXPECT_EQ(first->state(), MeasurementSetup::Running);

    second->stopAndWait();
    EXPECT_TRUE(waitUntil(
        [&] { return log.contains(4, "Writing data files into " + folder + " again"); }, 10'000))
        << log.atOrAbove(4).toStdString();
    first->stopAndWait();
}

// The raw rows in the raw day files of `folder` (time, opmode, ... separated by tabs).
int rawDataLines(const QString &folder)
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

// A slow disk (every write 0.3 s: a network share, a failing stick) behind raw rows that come
// ten a second: the writer falls behind, and the stop waits while it takes lines, long past the
// components' limit, until every row sent before the stop is in the file.
TEST_F(MeasurementSetupTest, TheStopWaitsWhileASlowDiskTakesLinesUntilEveryRowIsWritten)
{
    TestSupport::SlowDisk disk(300);
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    LogRecorder log;
    const QString folder = disk.path() + QStringLiteral("/data");
    const auto setup = load(orvoSetup(
        {{"output", QVariantMap{{"path", folder}, {"save_raw", true}, {"save_log", true}}}}));
    std::atomic<int> sent{0};
    QObject::connect(
        setup->instrument(), &AbstractInstrument::measuredRecord, setup->instrument(),
        [&sent](const RawRecordPointer &) { ++sent; }, Qt::DirectConnection);
    setup->start();
    const QString dataFolder = setup->dataFolder();
    const std::shared_ptr<WriterBacklog> backlog = setup->fileOutput()->backlog();
    // More than the components', the grace's and the threads' limits (17 s) take to write.
    ASSERT_TRUE(waitUntil([&] { return backlog->left() >= 80; }, 120'000)) << backlog->left();

    setup->stopAndWait();
    EXPECT_EQ(setup->linesLostAtStop(), 0);
    EXPECT_EQ(backlog->left(), 0) << [&] {
        QStringList left;
        for (const auto &file : backlog->leftByFile()) {
            left << QStringLiteral("%1: %2").arg(file.file).arg(file.lines);
        }
        return left.join(QLatin1String(", ")).toStdString();
    }();
    EXPECT_EQ(rawDataLines(dataFolder), sent.load())
        << QDir(dataFolder).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
    bool saidWhatIsLeft = false;
    for (const auto &line : log.lines()) {
        saidWhatIsLeft = saidWhatIsLeft ||
                         (line.level == 5 &&
                          line.message.startsWith(QLatin1String("Waiting for the file output: ")));
        EXPECT_FALSE(line.message.startsWith(QLatin1String("Possible software bug: Unable")))
            << line.message.toStdString();
    }
    EXPECT_TRUE(saidWhatIsLeft) << log.atOrAbove(5).toStdString();
}

// A disk that takes nothing more (a hung share): the stop gives up after the bound, counts per
// file what it could not write, says so at error level and reports the count for the exit status.
TEST_F(MeasurementSetupTest, TheStopGivesUpOnADiskThatTakesNothingAndCountsTheLinesPerFile)
{
    TestSupport::SlowDisk disk(0);
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    LogRecorder log;
    const QString folder = disk.path() + QStringLiteral("/data");
    const auto setup = load(orvoSetup(
        {{"output", QVariantMap{{"path", folder}, {"save_raw", true}, {"save_log", true}}}}));
    setup->setWriterStallMs(1000);
    const int threadsBefore = threadCount();
    setup->start();
    const QString dataFolder = setup->dataFolder();
    ASSERT_TRUE(waitUntil([&] { return rawDataLines(dataFolder) >= 3; }, 60'000));
    const std::shared_ptr<WriterBacklog> backlog = setup->fileOutput()->backlog();
    disk.freeze();
    ASSERT_TRUE(waitUntil([&] { return backlog->left() >= 10; }, 60'000));

    setup->stopAndWait();
    const qint64 lost = setup->linesLostAtStop();
    EXPECT_GE(lost, 10);
    const QString rawFile =
        QDir(dataFolder)
            .filePath(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd")) +
                      QStringLiteral(".rawdata"));
    const QRegularExpression rawLost(
        QStringLiteral("^The stop gave up on the file output: (\\d+) lines not written into "
                       "\"%1\". Data was lost!$")
            .arg(QRegularExpression::escape(rawFile)));
    qint64 rawLostCount = 0;
    for (const auto &line : log.lines()) {
        const auto match = rawLost.match(line.message);
        if (line.level == 3 && match.hasMatch()) {
            rawLostCount = match.captured(1).toLongLong();
        }
        EXPECT_FALSE(line.message.startsWith(QLatin1String("Possible software bug: Unable")))
            << line.message.toStdString();
    }
    EXPECT_GE(rawLostCount, 1) << log.atOrAbove(3).toStdString();
    EXPECT_LE(rawLostCount, lost);

    // Let go, the writer writes what it still held, and its thread ends and goes.
    disk.setDelayMs(0);
    EXPECT_TRUE(waitUntil([&] { return backlog->left() == 0; }, 60'000));
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }, 60'000));
}

// The folder removed and taken by a second program before this one noticed: giving way closes
// and unlocks every file of the folder, so the second program writes its lines again.
TEST_F(MeasurementSetupTest, GivingTheFolderWayReleasesItsFilesToTheOtherProgram)
{
    LogRecorder log;
    const QVariantMap setup = orvoSetup({{"output", QVariantMap{{"save_raw", true}}}});
    const auto first = load(setup);
    first->setLockCheckMs(3'600'000);
    first->start();
    const QString folder = first->dataFolder();
    ASSERT_TRUE(waitUntil([&] { return rawDataLines(folder) >= 2; }, 30'000));
    ASSERT_TRUE(waitUntil([&] { return QDir(folder).removeRecursively(); }, 10'000));
    // The first program writes on into new files at the same names, and keeps them locked.
    ASSERT_TRUE(waitUntil([&] { return rawDataLines(folder) >= 1; }, 30'000));

    const auto second = load(setup, true, QStringLiteral("other-") + m_name);
    QObject receiver;
    QStringList shownFailures;
    QObject::connect(second->fileOutput(), &PlainFileOutput::writeFailureChanged, &receiver,
                     [&shownFailures](const QString &, const QString &message) {
                         shownFailures.append(message);
                     });
    second->start();
    ASSERT_TRUE(waitUntil([&] { return !shownFailures.isEmpty(); }, 30'000))
        << log.atOrAbove(3).toStdString();
    EXPECT_TRUE(shownFailures.front().startsWith(QLatin1String("Failed to lock file")))
        << shownFailures.front().toStdString();

    first->setLockCheckMs(20);
    EXPECT_TRUE(waitUntil(
        [&] { return !shownFailures.isEmpty() && shownFailures.back().isEmpty(); }, 30'000))
        << shownFailures.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(first->state(), MeasurementSetup::Running);

    // Once the second program has stopped, the first takes the folder and its files again.
    second->stopAndWait();
    ASSERT_TRUE(waitUntil(
        [&] { return log.contains(4, "Writing data files into " + folder + " again"); }, 30'000))
        << log.atOrAbove(4).toStdString();
    const int before = rawDataLines(folder);
    EXPECT_TRUE(waitUntil([&] { return rawDataLines(folder) > before; }, 30'000));
    first->stopAndWait();
}

TEST_F(MeasurementSetupTest, DeleteComponentDeletesAtOnceOnlyInTheCallingThread)
{
    QPointer<QObject> here = new QObject;
    deleteComponent(here);
    EXPECT_TRUE(here.isNull());
    deleteComponent(QPointer<QObject>()); // nothing to do

    QThread thread;
    QPointer<QObject> there = new QObject;
    there->moveToThread(&thread);
    thread.start();
    deleteComponent(there);
    EXPECT_TRUE(QTest::qWaitFor([&] { return there.isNull(); }, 5000));
    thread.quit();
    thread.wait();
}

} // namespace
