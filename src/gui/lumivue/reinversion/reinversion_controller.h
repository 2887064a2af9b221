#pragma once

// The viewer's reinversion without widgets: plans which of the chosen inverters run, hands the
// store's records to an inversion queue in shares from the event loop, follows the queue to its
// end and, when cancelled, counts how far the run got. The viewer's slots call it.

#include "data/store/datastore.h"
#include "data/store/record.h"

#include "spectra/inversion_queue.h"
#include "spectra/inverter.h"
#include "spectra/spectrum_info.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

class UiInfo;

namespace Spectrometer {
struct RecordMetadata;
}

// Records of a kind that a cancelled reinversion inverted, of those it was meant for.
struct PartialCount
{
    int records = 0;
    int of = 0;
};

class ReinversionController final : public QObject
{
    Q_OBJECT

public:
    using PartialKinds = std::map<SpectMath::SpectrumInfoPointer, PartialCount>;

    // What a run does with the chosen inverters.
    struct Plan
    {
        // The inverters that run: those of an opmode the data hold, whose electrometer group
        // the data have.
        SpectMath::InverterMap used;
        // The comment every chosen kind gets: "reinv-<run>".
        QString comment;
        // A kind of the data and the chosen kind of its hash that takes its place.
        struct Replacement
        {
            SpectMath::SpectrumInfoPointer existing;
            SpectMath::SpectrumInfoPointer by;
        };
        // In the order of the chosen map; each kind of the data once.
        QList<Replacement> replaced;
        // Labels of the kinds left out because the data have no electrometer group for them.
        QStringList lackingGroup;
    };

    // How far a cancelled run got.
    struct CancelSummary
    {
        // Records the run was meant for, and those that got at least one of its kinds.
        int meant = 0;
        int reinverted = 0;
        // The run's kinds that not every record meant for them got.
        PartialKinds partial;
        // For the log and the status bar.
        QString text;
    };

    explicit ReinversionController(QObject *parent = nullptr);
    ~ReinversionController() override;

    // `loadedOpmodes`: names of the opmodes the records have; `run`: the number of this run
    // since the data were loaded, from 1. Looks at `info`'s metadata and kinds, changes nothing.
    [[nodiscard]] static Plan plan(const SpectMath::InverterMap &chosen,
                                   const QSet<QString> &loadedOpmodes, const UiInfo &info, int run);
    // Names of the opmodes of `records`; empty without metadata.
    [[nodiscard]] static QSet<QString>
    loadedOpmodes(const Datastore::RecordList &records,
                  const std::shared_ptr<Spectrometer::RecordMetadata> &metadata);
    // What a run of `inverters` over `records` got, counted from the spectra they hold.
    [[nodiscard]] static CancelSummary
    summarize(const Datastore::RecordList &records,
              const std::shared_ptr<Spectrometer::RecordMetadata> &metadata,
              const SpectMath::InverterMap &inverters);

    // Makes the queue of `inverters` (`workers` threads, 0 for one per processor), whose
    // results go into `store`, and hands it the first share of the store's records; the rest
    // follow from the event loop. Only while no queue is present.
    void start(const SpectMath::InverterMap &inverters, std::shared_ptr<Datastore> store,
               std::shared_ptr<Spectrometer::RecordMetadata> metadata, int workers);
    // Stops the feed, empties the queue and lets it go once its workers are done; the summary
    // is counted before the run's inverters are forgotten. No finished() follows.
    CancelSummary cancel();
    // Forgets the run and lets the queue go once its workers are done.
    void end();

    // Present from start until the queue is deleted (after the end of a run, once its workers
    // are done; at once when cancelled).
    [[nodiscard]] SpectMath::InversionQueue *queue() const { return m_queue; }
    // While shares of the store are still to be handed out.
    [[nodiscard]] bool isFeeding() const { return m_feed.isActive(); }
    // Records per share; a share takes a few milliseconds of the event loop.
    void setShareSize(std::size_t records) { m_shareSize = records; }
    // The pause before each further share; none by default, so only the events that came in
    // meanwhile run between shares.
    void setShareIntervalMs(int ms) { m_feed.setInterval(ms); }

signals:
    // The run has ended by itself: every share handed out and every result filed.
    void finished();
    // The queue's waiting jobs and the records inverted per second.
    void queueStatus(int waiting, int speed);

private:
    // Hands the queue the next share of the store's records; stops the feed after the last.
    void feed();
    void queueFinished();

    QPointer<SpectMath::InversionQueue> m_queue;
    // A month of records is handed to the queue in shares from the event loop, so the workers
    // start at once and their results are taken in between.
    QTimer m_feed;
    std::size_t m_shareSize = 4096;
    // The next record to hand out.
    std::size_t m_fed = 0;
    std::shared_ptr<Datastore> m_store;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    // The inverters of the running reinversion.
    SpectMath::InverterMap m_runInverters;
    // By opmode index: whether the running reinversion has an inverter for it.
    std::vector<bool> m_opmodesToInvert;
};
