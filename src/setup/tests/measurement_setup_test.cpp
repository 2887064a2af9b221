/*
 * Loads measurement setups from files in a temporary folder and checks what they build, what they
 * refuse and how they run. A test starts from the fixture's base map, changes some keys, writes
 * and loads the file, then reads the setup's getters, the log or the error text. Log recorders are
 * made before the load whose lines they check. Tests that call start() also call stopAndWait()
 * before the setup goes, since its components then live on threads of their own. The later tests
 * edit the document of a loaded or running setup and check which parts follow at once and which
 * keep their old values.
 */
#include "setup/measurement_setup.h"

#include "remoteserver/tests/remote_client.h"
#include "setup/package_check.h"
#include "setup/tests/measurement_setup_fixture.h"
#include "setup/tests/setup_fixture.h"
#include "support/error_message.h"
#include "support/foreign_account.h"
#include "support/qt_print.h"
#include "support/slow_disk.h"
#include "toval/errors.h"
#include "toval/pack_loader.h"
#include "toval/termination_signals.h"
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
#include <csignal>
#include <cstdlib>
#include <memory>
#include <utility>

#include <sys/stat.h>

namespace {

using namespace Spectrometer;
using namespace SetupFixture;

TEST_F(MeasurementSetupTest, OrvoPackageBuildsTheOrvoComponentsAndVariants)
{
    // The base map is used unchanged here; its averaging periods 10 and 60 give the last two
    // variants expected below.
    const auto setup = load(orvoSetup());
    EXPECT_EQ(setup->state(), MeasurementSetup::Loaded);
    EXPECT_EQ(setup->family(), MeasurementSetup::Orvo);
    EXPECT_TRUE(setup->instrument() && setup->dataproc() && setup->inversionQueue() &&
                setup->fileOutput() && setup->remoteServer());
    // The meta-object gives the class of the object actually built, namespace included, so the
    // choice of driver is checked without naming its type in code.
    EXPECT_EQ(setup->instrument()->metaObject()->className(),
              QByteArray("Spectrometer::OrvoDaqInstrument"));
    // The package's persistent parameters, adjustable; the driver's state file keeps them.
    const QVector<QPair<QString, QString>> persistent{{"flow_target", "Flow target (l/min)"},
                                                      {"heater", "Heater (V)"}};
    EXPECT_EQ(setup->adjustableVariables(), persistent);
    ASSERT_NE(setup->varStore(), nullptr);
    EXPECT_EQ(setup->varStore()->fileName(), QString());
    // A parameter with no value yet is still listed, with an empty list, so a reader of the store
    // finds a key for both adjustable variables.
    EXPECT_EQ(setup->varStore()->values(),
              (QVariantMap{{"flow_target", QVariantList{1.5}}, {"heater", QVariantList{}}}));
    EXPECT_EQ(setup->tickFrequency(), 10000.0);

    const auto &variants = setup->recordMetadata()->variants;
    // Asserted rather than expected because the loop below reads positions 0 to 3. Two fixed
    // variants plus one per averaging period make 4.
    ASSERT_EQ(variants.size(), 4);
    const QString names[] = {"raw", "block", "10s", "60s"};
    const QString titles[] = {"Raw records", "Block average records", "10 s average records",
                              "60 s average records"};
    for (int i = 0; i < 4; ++i) {
        // The index must equal the position in the list, because blockVariant() and
        // periodVariants() hand out these numbers as keys.
        EXPECT_EQ(variants[i].index, i);
        EXPECT_EQ(variants[i].name, names[i]);
        EXPECT_EQ(variants[i].title, titles[i]);
    }
    EXPECT_TRUE(variants[0].raw && variants[1].block && !variants[2].raw && !variants[2].block);
    EXPECT_EQ(setup->blockVariant(), 1);
    // Periods follow raw (0) and block (1) in the order the setup names them: 10 s gets position
    // 2, 60 s gets 3.
    EXPECT_EQ(setup->periodVariants(), (QHash<int, int>{{10, 2}, {60, 3}}));

    // A package without ".signature" is named by its path as written.
    EXPECT_EQ(setup->instrumentSetupName(), kOrvoPackage);
    EXPECT_EQ(setup->recordMetadata()->instrumentConfiguration, kOrvoPackage);
    EXPECT_EQ(setup->instrumentPackagePath(), kOrvoPackage);
    // An unsigned package still loads; the missing signature shows here and does not stop the
    // setup.
    EXPECT_FALSE(setup->signatureOk());
    EXPECT_EQ(setup->invertersPath(), kInverters);
    EXPECT_EQ(setup->spectrumInfos().size(), 1);
}

TEST_F(MeasurementSetupTest, WithoutAveragingPeriodsThereAreRawAndBlockOnly)
{
    // An invalid QVariant tells orvoSetup() to remove the key, which is how a missing entry is
    // tested; a valid one would replace the value.
    const auto setup = load(orvoSetup({{"averaging_periods", QVariant()}}));
    ASSERT_EQ(setup->recordMetadata()->variants.size(), 2);
    EXPECT_TRUE(setup->periodVariants().isEmpty());
}

TEST_F(MeasurementSetupTest, KelmarPackageBuildsTheKelmarChainWithAVariableStore)
{
    // The package decides the family, so the Orvo base map serves here too once its package is
    // swapped.
    QVariantMap setup =
        orvoSetup({{"spectrometer", kelmarPackage()}, {"averaging_periods", QVariantList{5}}});
    // Replaces the whole measurement section, so the Orvo cycle and simulated period of the base
    // map do not reach the Kelmar driver.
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
    // Raw, block and the single 5 s average.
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
    // Only the last suffix is cut: "abc.day.measurementsetup" gives "abc.day", with "-sim" added
    // in simulation. The temporary setup is destroyed at the end of the statement, before the same
    // file is loaded again.
    EXPECT_EQ(load(orvoSetup(), true, name)->stateFileName(), m_dir.filePath("abc.day-sim.state"));
    EXPECT_EQ(load(orvoSetup(), false, name)->stateFileName(), m_dir.filePath("abc.day.state"));
    // In a folder of its own: the Orvo driver's state file is no variable store.
    const QVariantMap kelmar = orvoSetup({{"spectrometer", kelmarPackage()}});
    const QString kelmarName = QStringLiteral("k/abc.day.measurementsetup");
    // Unlike the Orvo name above, the Kelmar state file gets no "-sim": both modes expect the same
    // path.
    EXPECT_EQ(load(kelmar, true, kelmarName)->stateFileName(), m_dir.filePath("k/abc.day.state"));
    EXPECT_EQ(load(kelmar, false, kelmarName)->varStore()->fileName(),
              m_dir.filePath("k/abc.day.state"));
}

TEST_F(MeasurementSetupTest, ConfigurationErrorsNameWhatAndWhere)
{
    const QString dravik = m_dir.filePath(QStringLiteral("dravik"));
    copyFolder(kOrvoPackage, dravik);
    // Only main.yaml differs from a working package, so the instrument type is the one thing left
    // to refuse.
    writeFile(dravik + QStringLiteral("/main.yaml"), "instrument_type: dravik\n");
    const QString noConf = m_dir.filePath(QStringLiteral("noconf"));
    copyFolder(kOrvoPackage, noConf);
    // The error expected for this package names configuration.yaml, not the file removed here.
    QFile::remove(noConf + QStringLiteral("/dataproc_conf.yaml"));
    const QString kelmarNoThreshold =
        kelmarPackage("filter: [1.0]\nfilter_weight_limit: 0.5\n", QStringLiteral("nothreshold"));
    // Written to the default folder "kelmar"; the package without a threshold has a folder of its
    // own, or this call would overwrite its configuration.
    const QString kelmarNoFilter =
        kelmarPackage("filter_weight_limit: 0.5\noutlier_drop_threshold: 4\n");

    // One fault per case, laid over a base map that loads, so the message can be traced to the
    // changed key.
    struct Case
    {
        const char *name;
        QVariantMap changes;
        QString message;
    };
    // Errors in the setup file name it without its folder, while errors in a package's files give
    // the full path.
    const QString file = m_name;
    // The pair {10, -5} shows that a good period does not hide a bad one after it, and {10, 10}
    // that a period may appear once, as variants are looked up by period. The remote cases carry a
    // password because access without a user source is disabled, which could keep the bad port or
    // address from being looked at.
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
        // The whole text is compared, so a change of wording in the loader has to be made here as
        // well.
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
    // Taken after one setup has come and gone: threads that a first load starts and the process
    // then keeps are already in this number and do not count against the failed load.
    const int before = threadCount();
    EXPECT_FALSE(
        loadError(orvoSetup({{"remote", QVariantMap{{"address", "nowhere"}, {"password", "p"}}}}))
            .isEmpty());
    // At most, not exactly, the earlier count: an unrelated thread may end in the meantime.
    EXPECT_TRUE(QTest::qWaitFor([&] { return threadCount() <= before; }, 5000))
        << threadCount() << " threads, " << before << " before";
}

TEST_F(MeasurementSetupTest, OlderFormIsConvertedInPlace)
{
    LogRecorder log;
    // The older form has no measurement section: the driver's settings lie at the top level of the
    // document.
    QVariantMap older = orvoSetup({{"measurement", QVariant()}});
    older.insert("serial_port", "/dev/ttyUSB0");
    older.insert("serial_port_linux", "/dev/ttyS0");
    older.insert("program", QVariantList{QVariantList{"ions", 10}, QVariantList{"offset", 5}});
    const auto setup = load(older);
    const QVariantMap document = setup->setup();
    EXPECT_FALSE(document.contains("serial_port") || document.contains("serial_port_linux") ||
                 document.contains("program"));
    // Compared as a whole map: the two port keys move under their own names, "program" becomes
    // "sequence", and nothing else is added.
    EXPECT_EQ(setup->measurementConfiguration(),
              (QVariantMap{{"serial_port", "/dev/ttyUSB0"},
                           {"serial_port_linux", "/dev/ttyS0"},
                           {"sequence", older.value("program")}}));
    // The document itself holds the new form, not just the configuration handed to the driver.
    EXPECT_EQ(document.value("measurement").toMap().value("sequence"), older.value("program"));
    // Has to be checked before the second load below, which logs this very line into the same
    // recorder.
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
    // A text in place of the measurement map does not fail the load, whereas a text for "output"
    // is a configuration error.
    const auto setup = load(orvoSetup({{"measurement", "fast"}}));
    EXPECT_TRUE(setup->measurementConfiguration().isEmpty());
}

TEST_F(MeasurementSetupTest, FileOutputSettingsFollowTheOutputMap)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    // Without an "output" entry the folder is "data" beside the setup file, with "-sim" added in
    // simulation.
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
    // Texts such as "true" count as booleans. A saved period is turned into its variant's
    // position, so 60 gives 3. The period 30 was not among the setup's averaging periods, so it
    // has no variant: it is logged and left out, and the block records are still saved.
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
        // One loaded setup serves all cases. What a case leaves out falls back to the default, not
        // to the case before: raw saving is on in "texts_convert" and off again in "averages".
        const PlainFileOutput::Settings settings = setup->fileOutputSettings(c.output);
        EXPECT_EQ(settings.path, c.path);
        // The call above also moves the setup's own data folder, so it is more than a conversion
        // of its argument.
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
    // Logged by the "unknown_period" case; the recorder spans the whole loop, so one check after
    // it is enough.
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
        // An invalid value removes the section. The base map's own section switches remote access
        // off, so leaving it in place would hide the complaint.
        QVariant remote;
        bool complains;
    };
    // Remote access counts as wanted unless "enable" is false: a missing section and one without
    // that key both complain. Naming a users file is enough to silence the message, though
    // users.txt is not written in this test. Port 0 lets the system pick a free port.
    const Case cases[] = {
        {"no_remote", QVariant(), true},
        {"enabled_without_source", QVariantMap{{"port", 0}}, true},
        {"password", QVariantMap{{"password", "secret"}, {"port", 0}}, false},
        {"users_file", QVariantMap{{"usersfile", "users.txt"}, {"port", 0}}, false},
        {"disabled", QVariantMap{{"enable", false}, {"password", "secret"}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so that a complaint from an earlier one is not counted.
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
    // The setup's server has to listen on this same port, so the probe must let go of it first.
    probe.close();
    writeFile(m_dir.filePath(QStringLiteral("users.txt")), "guest:from-the-file\n");

    struct Case
    {
        const char *name;
        QVariantMap remote;
        QString goodPassword;
        QString badPassword;
    };
    // The bad password of each case is the one the other source would accept, which proves that a
    // single source is in force. In the first case users.txt exists but is not named, so its
    // password must fail.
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
        // The server starts on a thread of its own and may not listen yet when start() returns, so
        // a new client is made for each attempt until one connects.
        const auto login = [&](const QString &password) {
            std::unique_ptr<RemoteClient> client;
            EXPECT_TRUE(waitUntil([&] {
                client = RemoteClient::tcp(quint16(port));
                return client->isConnected();
            }));
            // Read off before the login is sent, so that the reply taken below is the login's.
            client->readGreeting();
            client->request(QStringLiteral("login"),
                            {{QStringLiteral("username"), QStringLiteral("guest")},
                             {QStringLiteral("password"), password}},
                            1);
            return client->nextReply().value(QStringLiteral("result")) == QVariant("success");
        };
        EXPECT_TRUE(login(c.goodPassword));
        EXPECT_FALSE(login(c.badPassword));
        // Frees the port, which the next case listens on again.
        setup->stopAndWait();
    }
}

TEST_F(MeasurementSetupTest, SignedPackageGivesTheHeaderAsDisplayName)
{
    // A copy, since the test writes a signature into the package and later changes one of its
    // files.
    const QString package = m_dir.filePath(QStringLiteral("orvo"));
    copyFolder(kOrvoPackage, package);
    // Made from the files as they are now, so it has to come after the copy and before the change
    // further down.
    writeFile(package + "/.signature",
              makePackageSignature(Toval::openPack(package), {"Release 5"}));

    // Written relative to the setup; the display name shows the resolved path.
    const auto setup = load(orvoSetup({{"spectrometer", "orvo"}}));
    EXPECT_TRUE(setup->signatureOk());
    // The header keeps a leading space, which is why the name of the modified package below has
    // two spaces after "(modified)".
    EXPECT_EQ(setup->signatureHeader(), QStringLiteral(" Release 5"));
    EXPECT_EQ(setup->instrumentSetupName(), QStringLiteral(" Release 5 (%1)").arg(package));
    EXPECT_EQ(setup->instrumentPackagePath(), QStringLiteral("orvo"));

    // The signature stays as it was while a file changes. Such a package still loads, and the
    // mismatch shows in the display name and the report.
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
        // QBuffer writes straight into `archive`; the block ends the writer and the buffer before
        // the bytes are patched.
        QBuffer buffer(&archive);
        buffer.open(QIODevice::WriteOnly);
        QZipWriter zip(&buffer);
        // The plain file names become the entry names, so main.yaml lies at the root of the
        // archive.
        const QDir source(kelmarPackage());
        for (const QString &name : source.entryList(QDir::Files)) {
            QFile file(source.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            zip.addFile(name, file.readAll());
        }
        // Writes the central directory, without which the search below would find no entry header.
        zip.close();
    }
    // Both headers of main.yaml get the compressed size 0xFFFFFFFF.
    bool patched = false;
    // These four bytes open an entry's header in the ZIP central directory. Other data could hold
    // them by chance, so the entry's name is checked before anything is changed.
    for (int at = archive.indexOf("PK\x01\x02"); at >= 0;
         at = archive.indexOf("PK\x01\x02", at + 1)) {
        // ZIP numbers are little-endian: the bytes 09 00 give 9, the length of "main.yaml". The
        // casts to uchar keep bytes from 0x80 up from turning negative.
        const auto u16 = [&](int i) {
            return int(uchar(archive[i])) | (int(uchar(archive[i + 1])) << 8);
        };
        // In a central header the name's length is at offset 28 and the name itself starts at 46.
        if (archive.mid(at + 46, u16(at + 28)) != "main.yaml") {
            continue;
        }
        // Offset 42 holds the 32-bit position of the entry's local header, put together here from
        // its low and high halves.
        const int local = u16(at + 42) | (u16(at + 44) << 16);
        // The compressed size is at offset 20 in the central header and at 18 in the local one.
        // Four bytes replace four, so no position in the archive shifts; four 0xFF bytes read as
        // the 4294967295 in the expected message.
        archive.replace(at + 20, 4, QByteArray(4, '\xff'));
        archive.replace(local + 18, 4, QByteArray(4, '\xff'));
        patched = true;
    }
    // Had no header matched, the archive would be intact and the check below would say nothing
    // about damaged entries.
    ASSERT_TRUE(patched);
    writeFile(zipPath, archive);

    EXPECT_EQ(loadError(orvoSetup({{"spectrometer", zipPath}})),
              QStringLiteral("Entry \"main.yaml\" of pack '%1' is damaged: its 4294967295 bytes "
                             "of data run past the end of the archive")
                  .arg(zipPath));
}

// A termination signal that arrives while the window's thread loads a setup, whose event loop
// cannot deliver it then, stops the load at its package check: nothing is built, and the load
// fails saying why. Run in a process of its own, since the signal's mark lasts the process's life.
TEST_F(MeasurementSetupTest, ATerminationSignalStopsTheLoadAtItsPackageCheck)
{
    // In this style the child runs the test binary afresh instead of going on from a fork of a
    // process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child too, which repeats the test from its start with a temporary folder and
    // setup name of its own.
    const QString file = writeSetup(m_dir.filePath(m_name), orvoSetup());
    // The exit code tells the outcomes apart: 0 for the expected message, 2 for another
    // configuration error, 1 for a load that went through. The instance is asked for before
    // raise() because SIGTERM's default action would kill the child, and death by a signal does
    // not match ExitedWithCode(0).
    EXPECT_EXIT(
        {
            ASSERT_NE(Toval::TerminationSignals::instance(), nullptr);
            ::raise(SIGTERM);
            try {
                MeasurementSetup setup(file, true);
            } catch (const ConfigurationError &e) {
                // _Exit ends the child at once, without running destructors or exit handlers that
                // could change the result.
                std::_Exit(e.message() == QStringLiteral("Stopped checking the instrument "
                                                         "package: the program is ending")
                               ? 0
                               : 2);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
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
    // The checks above look at level and text; this loop also checks the source under which the
    // version line is logged.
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
    // The inversion queue shares the processor's thread, so it has no priority of its own to
    // check.
    EXPECT_EQ(setup->inversionQueue()->thread(), processingThread);
    EXPECT_NE(setup->fileOutput()->thread(), gui);
    EXPECT_NE(setup->remoteServer()->thread(), gui);
    EXPECT_NE(setup->fileOutput()->thread(), setup->remoteServer()->thread());
    EXPECT_EQ(instrumentThread->priority(), QThread::TimeCriticalPriority);
    EXPECT_EQ(processingThread->priority(), QThread::HighPriority);
    // The file output's thread is expected to keep the priority of the thread that started it;
    // just the instrument and the processing are raised.
    EXPECT_EQ(setup->fileOutput()->thread()->priority(), gui->priority());

    // As the instrument goes on its thread, the processor (which hands it the final records from
    // another thread) no longer sends it anything: a queued signal that meets the receiver's
    // destruction can leave Qt's copy of the slot behind.
    QObject *instrument = setup->instrument();
    QObject *dataproc = setup->dataproc();
    // Written on the instrument's thread and read on this one.
    std::atomic<bool> stillConnected{false};
    // disconnect() returns true if it found a connection to break, so it serves as the probe. The
    // connection must be direct: the check has to run while the instrument is being destroyed, and
    // a queued call to a dying object would be dropped. The processor must still exist at that
    // moment.
    QObject::connect(
        instrument, &QObject::destroyed, instrument,
        [&] { stillConnected = QObject::disconnect(dataproc, nullptr, instrument, nullptr); },
        Qt::DirectConnection);
    // A QPointer turns null when its object is deleted, so the later check shows that the thread
    // object is gone, not merely finished.
    const QPointer<QThread> watched = instrumentThread;
    setup->stopAndWait();
    EXPECT_FALSE(stillConnected) << "the processor still sent to the instrument as it went";
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(setup->instrument() || setup->dataproc() || setup->inversionQueue() ||
                 setup->fileOutput() || setup->remoteServer());
    EXPECT_TRUE(watched.isNull());
    setup->stopAndWait(); // a second stop returns at once
    EXPECT_FALSE(log.atOrAbove(3).contains(QStringLiteral("Possible software bug")))
        << log.atOrAbove(3).toStdString();
}

TEST_F(MeasurementSetupTest, ApplyingASetupWhileLoadedOnlyReplacesTheDocument)
{
    const auto setup = load(orvoSetup());
    const QVariantMap before = setup->instrument()->configuration();
    QVariantMap edited = setup->setup();
    // The QVariant around the single step keeps it nested: braces around one list of the same type
    // could be taken as a copy of it, giving {"ions", 20} instead of {{"ions", 20}}.
    edited.insert("measurement",
                  QVariantMap{{"sequence", QVariantList{QVariant(QVariantList{"ions", 20})}}});
    edited.insert("output", QVariantMap{{"path", "elsewhere"}});
    edited.insert("comment", "kept");
    setup->applySetup(edited);
    // The new cycle is in the document, but the loaded instrument keeps the configuration it was
    // built with.
    EXPECT_EQ(setup->instrument()->configuration(), before);
    // The data folder, in contrast, follows the new document at once.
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
    // toMap() returns a copy, so the section is changed and put back. Its other entries, such as
    // the simulated period, are kept.
    QVariantMap measurement = edited.value("measurement").toMap();
    measurement.insert("sequence", sequence);
    edited.insert("measurement", measurement);
    edited.insert("output",
                  QVariantMap{{"save_raw", true}, {"save_averages", QVariantList{10, 30}}});
    // The 30 s period is asked for here and in "save_averages", but the variants were fixed at
    // load: raw, block, 10 s and 60 s. It therefore has no variant to save.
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
    // A marker that would be valid on its own: finding it afterwards would show that part of the
    // refused document was taken over.
    bad.insert("comment", "not applied");
    EXPECT_THROW(setup->applySetup(bad), ConfigurationError);
    EXPECT_FALSE(setup->setup().contains("comment"));
    // The sequence applied before the refused one is still in force, so the exception leaves the
    // document as it was.
    EXPECT_EQ(setup->setup().value("measurement").toMap().value("sequence"), QVariant(sequence));
    setup->stopAndWait();
}

} // namespace
