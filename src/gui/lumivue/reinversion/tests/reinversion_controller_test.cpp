#include "gui/lumivue/reinversion/reinversion_controller.h"

#include "data/reader/file_reader.h"
#include "data/store/datastore.h"
#include "data/store/ui_info.h"

#include "records/record_metadata.h"
#include "spectra/inversion_queue.h"
#include "spectra/inverter_loader.h"

#include "day_files/day_file_generator.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstring>
#include <memory>

#include "support/qt_print.h"

namespace {

// Fifteen minutes of 10-s records: three cycles of 12 ions, 12 particles and 6 offset records.
constexpr int kIonRecords = 36;
constexpr int kRecords = 90;

class Reinversion : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DayFiles::Options options;
        options.folder = dir.filePath(QStringLiteral("data"));
        options.seconds = 900;
        const DayFiles::Result written = DayFiles::writeDayFiles(options);
        FileReader reader(info.units, boost::posix_time::neg_infin, boost::posix_time::pos_infin);
        reader.readFiles(written.files, 1);
        reader.padRecords();
        store = reader.datastore();
        ASSERT_EQ(store->records.size(), std::size_t(kRecords));
        UiInfo::DataDescription description;
        description.metadata = reader.metadata();
        for (const SpectMath::SpectrumInfoPointer &kind : reader.spectrumInfos()) {
            description.spectra.append(kind);
        }
        info.setDataDescription(description);
    }

    // An inverter over all 30 electrometers made from the demo file; its opmode is its name
    // unless `more` says otherwise.
    SpectMath::InverterMap inverter(const QString &fileName, const QString &nameLine)
    {
        QFile demo(QStringLiteral(TESSARO_TEST_DATA_DIR "/inverters/demo/ions30.inverter"));
        EXPECT_TRUE(demo.open(QIODevice::ReadOnly));
        QByteArray text = demo.readAll();
        text.replace("name: demo pos", nameLine.toUtf8());
        const QString path = dir.filePath(fileName);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text);
        out.close();
        QStringList errors;
        const SpectMath::InverterMap map = SpectMath::findInverters(path, info.units, &errors);
        EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
        return map;
    }
    SpectMath::InverterMap ions() { return inverter("ions.inverter", "name: ions"); }

    int recordsWith(const SpectMath::SpectrumInfoPointer &kind) const
    {
        int n = 0;
        for (const RecordPointer &r : store->records) {
            n += r->spectrum(kind) ? 1 : 0;
        }
        return n;
    }

    // Until the controller's queue is deleted.
    static void waitUntilGone(QPointer<SpectMath::InversionQueue> queue)
    {
        while (queue) {
            QSignalSpy destroyed(queue.data(), &QObject::destroyed);
            if (!destroyed.wait(30000)) {
                ADD_FAILURE() << "the inversion queue never went";
                return;
            }
        }
    }

    QTemporaryDir dir;
    UiInfo info;
    std::shared_ptr<Datastore> store;
};

TEST_F(Reinversion, LoadedOpmodesAreThoseOfTheRecords)
{
    EXPECT_EQ(ReinversionController::loadedOpmodes(store->records, info.description.metadata),
              (QSet<QString>{"ions", "particles", "offset"}));
    EXPECT_TRUE(ReinversionController::loadedOpmodes(store->records, nullptr).isEmpty());
    EXPECT_TRUE(ReinversionController::loadedOpmodes({}, info.description.metadata).isEmpty());
}

// Of the chosen inverters only those of a loaded opmode whose electrometer group the data have
// run; kinds of the data with a running kind's hash are replaced, each once.
TEST_F(Reinversion, PlanKeepsWhatTheDataCanTakeAndReplacesKindsOfTheSameHash)
{
    SpectMath::InverterMap chosen = ions();
    const SpectMath::InverterPointer ion = chosen.first();
    chosen.unite(inverter("zzz.inverter", "name: zzz"));
    const SpectMath::InverterPointer lacking =
        inverter("total.inverter", "name: ions total\nopmode: ions\nelectrometer_group: total")
            .first();
    chosen.insert(QStringLiteral("ions"), lacking);

    const QSet<QString> loaded =
        ReinversionController::loadedOpmodes(store->records, info.description.metadata);
    ReinversionController::Plan plan = ReinversionController::plan(chosen, loaded, info, 3);
    EXPECT_EQ(plan.comment, QStringLiteral("reinv-3"));
    EXPECT_EQ(plan.used.values(), QList<SpectMath::InverterPointer>{ion});
    EXPECT_EQ(plan.lackingGroup, QStringList{lacking->info->label()});
    EXPECT_TRUE(plan.replaced.isEmpty());

    // The same inverter read again has the hash of the kind now in the data; chosen twice, the
    // kind in the data is replaced once.
    UiInfo::DataDescription description = info.description;
    description.spectra.append(ion->info);
    info.setDataDescription(description);
    SpectMath::InverterMap again = ions();
    ASSERT_NE(again.first(), ion);
    again.insert(QStringLiteral("ions"), again.first());
    plan = ReinversionController::plan(again, loaded, info, 1);
    ASSERT_EQ(plan.replaced.size(), 1);
    EXPECT_EQ(plan.replaced.front().existing, ion->info);
    EXPECT_EQ(plan.replaced.front().by, again.first()->info);
    EXPECT_EQ(plan.used.size(), 2);

    // Nothing of an opmode the records lack runs.
    plan = ReinversionController::plan(chosen, {QStringLiteral("particles")}, info, 1);
    EXPECT_TRUE(plan.used.isEmpty());
    EXPECT_TRUE(plan.lackingGroup.isEmpty());
}

// Shares of one cycle (12 ions records among 30), far apart, so the queue runs dry between
// shares: the run is finished once, after the last share, with every ions record inverted bit for
// bit as alone.
TEST_F(Reinversion, FeedsInSharesAndFinishesOnceAfterTheLast)
{
    const SpectMath::InverterMap inverters = ions();
    const SpectMath::InverterPointer ion = inverters.first();
    ReinversionController controller;
    controller.setShareSize(30);
    controller.setShareIntervalMs(300);
    int filedAtFinish = -1;
    QObject::connect(&controller, &ReinversionController::finished, &controller,
                     [&] { filedAtFinish = recordsWith(ion->info); });
    QSignalSpy finished(&controller, &ReinversionController::finished);
    controller.start(inverters, store, info.description.metadata, 1);
    ASSERT_NE(controller.queue(), nullptr);
    EXPECT_TRUE(controller.isFeeding());
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(filedAtFinish, kIonRecords);
    EXPECT_FALSE(controller.isFeeding());
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (const RecordPointer &r : store->records) {
        const SpectMath::SpectrumPointer got = r->spectrum(ion->info);
        if (!got) {
            continue;
        }
        const SpectMath::SpectrumPointer alone = ion->invert(r->data->cur, r->data->curvar);
        ASSERT_EQ(got->values.size(), alone->values.size());
        for (std::size_t k = 0; k < got->values.size(); ++k) {
            ASSERT_TRUE(same(got->values(k), alone->values(k))) << k;
        }
    }
    // The queue goes once the run is ended; the store is no longer held.
    const QPointer<SpectMath::InversionQueue> queue = controller.queue();
    controller.end();
    waitUntilGone(queue);
    EXPECT_EQ(controller.queue(), nullptr);
    EXPECT_EQ(store.use_count(), 1);
    EXPECT_EQ(finished.size(), 1);
}

TEST_F(Reinversion, RunOverNoRecordsFinishesAtOnce)
{
    ReinversionController controller;
    QSignalSpy finished(&controller, &ReinversionController::finished);
    controller.start(ions(), std::make_shared<Datastore>(), info.description.metadata, 1);
    EXPECT_EQ(finished.size(), 1);
    EXPECT_FALSE(controller.isFeeding());
    controller.end();
}

// Cancelled before the event loop ran: nothing was filed, the summary says so, and results of
// jobs already handed out never reach the store.
TEST_F(Reinversion, CancelCountsWhatWasFiledAndFilesNothingAfter)
{
    const SpectMath::InverterMap inverters = ions();
    const SpectMath::SpectrumInfoPointer kind = inverters.first()->info;
    ReinversionController controller;
    controller.setShareSize(40);
    QSignalSpy finished(&controller, &ReinversionController::finished);
    controller.start(inverters, store, info.description.metadata, 1);
    const QPointer<SpectMath::InversionQueue> queue = controller.queue();
    ASSERT_NE(queue, nullptr);
    const ReinversionController::CancelSummary summary = controller.cancel();
    EXPECT_EQ(controller.queue(), nullptr);
    EXPECT_FALSE(controller.isFeeding());
    EXPECT_EQ(summary.meant, kIonRecords);
    EXPECT_EQ(summary.reinverted, 0);
    ASSERT_EQ(summary.partial.count(kind), 1u);
    EXPECT_EQ(summary.partial.at(kind).records, 0);
    EXPECT_EQ(summary.partial.at(kind).of, kIonRecords);
    EXPECT_EQ(summary.text, QStringLiteral("Reinversion cancelled: 0 of 36 records reinverted. "
                                           "Partly reinverted: %1 (0 of 36).")
                                .arg(kind->label()));
    waitUntilGone(queue);
    QCoreApplication::processEvents();
    EXPECT_EQ(recordsWith(kind), 0);
    EXPECT_EQ(finished.size(), 0);
    EXPECT_EQ(store.use_count(), 1);
    // Without a run there is nothing to cancel.
    EXPECT_EQ(controller.cancel().text, QString());
}

// Counted by hand over the fixture: 36 ions records, of which a whole run leaves none partial.
TEST_F(Reinversion, SummaryCountsRecordsPerKindOfTheRun)
{
    const SpectMath::InverterMap inverters = ions();
    const SpectMath::SpectrumInfoPointer kind = inverters.first()->info;
    const auto &metadata = info.description.metadata;
    ReinversionController::CancelSummary before =
        ReinversionController::summarize(store->records, metadata, inverters);
    EXPECT_EQ(before.meant, kIonRecords);
    EXPECT_EQ(before.reinverted, 0);
    EXPECT_EQ(before.partial.at(kind).of, kIonRecords);

    ReinversionController controller;
    QSignalSpy finished(&controller, &ReinversionController::finished);
    controller.start(inverters, store, metadata, 1);
    ASSERT_TRUE(finished.wait(30000));
    controller.end();
    const ReinversionController::CancelSummary after =
        ReinversionController::summarize(store->records, metadata, inverters);
    EXPECT_EQ(after.meant, kIonRecords);
    EXPECT_EQ(after.reinverted, kIonRecords);
    EXPECT_TRUE(after.partial.empty());
    EXPECT_EQ(after.text, QStringLiteral("Reinversion cancelled: 36 of 36 records reinverted."));
    // Without metadata no record belongs to an opmode of the run.
    EXPECT_EQ(ReinversionController::summarize(store->records, nullptr, inverters).meant, 0);
}

} // namespace
