#include "gui/lumivue/core/inverter_choice.h"

#include "data/store/ui_info.h"
#include "toval/logger.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

namespace {

const QString kDemoInverter =
    QStringLiteral(TESSARO_TEST_DATA_DIR "/inverters/demo/ions30.inverter");

// The steps as the viewer takes them, with the user's answer to the offer and what was said.
class InverterChoiceTest : public ::testing::Test
{
protected:
    InverterChoiceTest()
    {
        QObject::connect(
            &logger, &Log::Logger::newEntry, &logger,
            [this](const Log::Entry &entry) {
                log.append(QString::number(entry.level) + QStringLiteral(": ") + entry.message);
            },
            Qt::DirectConnection);
        QObject::connect(&choice, &InverterChoice::lookedUp,
                         [this](const QString &waited) { lookedUpWaiting = waited; });
        QObject::connect(&choice, &InverterChoice::chosen,
                         [this](const SpectMath::InverterMap &inverters) { chosen = inverters; });
    }

    void lookUp()
    {
        choice.lookUp(dir.path(), {QStringLiteral("ions30.inverter")}, UiInfo().units, &settings);
    }

    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("viewer.conf")), QSettings::IniFormat};
    Log::Logger logger{QStringLiteral("test")};
    QStringList log;
    // The user's answer, and what the offer started in and preselected.
    std::function<QStringList()> answer = [] { return QStringList{kDemoInverter}; };
    QString offeredIn;
    QStringList preselected;
    InverterChoice choice{logger, [this](const QString &start, const QStringList &names) {
                              offeredIn = start;
                              preselected = names;
                              return answer();
                          }};
    QString lookedUpWaiting;
    SpectMath::InverterMap chosen;
};

// The folder is looked into while a text says so; the offer starts in the data folder with the
// data's inverters chosen, and the chosen files are read and handed over; the folder chosen from
// is remembered for the next offer.
TEST_F(InverterChoiceTest, LooksOffersReadsAndHandsOver)
{
    lookUp();
    EXPECT_TRUE(choice.isOpen());
    const QString waiting = QStringLiteral("Still looking for the inverters in %1")
                                .arg(QDir::toNativeSeparators(dir.path()));
    EXPECT_EQ(choice.waitingText(), waiting);
    TestSupport::settleFileJobs();
    EXPECT_EQ(lookedUpWaiting, waiting);
    EXPECT_EQ(offeredIn, dir.path());
    EXPECT_EQ(preselected, QStringList{QStringLiteral("ions30.inverter")});
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_FALSE(choice.isOpen());
    EXPECT_EQ(settings.value(QStringLiteral("lastreinvpath")).toString(),
              QFileInfo(kDemoInverter).absolutePath());
    EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();

    // No setup beside the data: the next offer starts where the last choice was made.
    chosen.clear();
    lookUp();
    TestSupport::settleFileJobs();
    EXPECT_EQ(offeredIn, QFileInfo(kDemoInverter).absolutePath());
    EXPECT_EQ(chosen.size(), 1);
}

// A cancelled offer ends the steps; data closed while the offer is open (the choice dropped), or
// a reinversion begun while the files are read, hand nothing over; files that give no inverter
// are said and fail the reinversion.
TEST_F(InverterChoiceTest, CancelsDropsAndFailuresHandNothingOver)
{
    answer = [] { return QStringList(); };
    lookUp();
    TestSupport::settleFileJobs();
    EXPECT_FALSE(choice.isOpen());
    EXPECT_TRUE(chosen.isEmpty());

    answer = [this] {
        choice.drop();
        return QStringList{kDemoInverter};
    };
    lookUp();
    TestSupport::settleFileJobs();
    EXPECT_TRUE(chosen.isEmpty());
    EXPECT_TRUE(settings.value(QStringLiteral("lastreinvpath")).isNull());

    answer = [] { return QStringList{kDemoInverter}; };
    choice.setWanted([] { return false; });
    lookUp();
    TestSupport::settleFileJobs();
    EXPECT_TRUE(chosen.isEmpty());
    EXPECT_FALSE(choice.isOpen());

    choice.setWanted({});
    const QString broken = dir.filePath(QStringLiteral("broken.inverter"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not: an inverter\n");
    file.close();
    answer = [broken] { return QStringList{broken}; };
    lookUp();
    TestSupport::settleFileJobs();
    EXPECT_TRUE(chosen.isEmpty());
    ASSERT_EQ(log.size(), 2) << log.join('\n').toStdString();
    EXPECT_TRUE(log.front().startsWith(QStringLiteral("3: Errors reading inverters:\n")));
    EXPECT_EQ(log.back(), QStringLiteral("3: Reinversion failed!"));
}

} // namespace
