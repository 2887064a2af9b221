#include "gui/lumivue/reinversion/reinversion_controller.h"

#include "data/store/datastore.h"
#include "data/store/ui_info.h"
#include "toval/time_text.h"

#include "records/record_metadata.h"

#include <algorithm>
#include <iterator>

ReinversionController::ReinversionController(QObject *parent) : QObject(parent)
{
    m_feed.setInterval(0);
    connect(&m_feed, &QTimer::timeout, this, &ReinversionController::feed);
}

ReinversionController::~ReinversionController() = default;

ReinversionController::Plan ReinversionController::plan(const SpectMath::InverterMap &chosen,
                                                        const QSet<QString> &loadedOpmodes,
                                                        const UiInfo &info, int run)
{
    Plan plan;
    plan.used = chosen;
    plan.comment = QStringLiteral("reinv-%1").arg(run);
    const auto &metadata = info.description.metadata;
    for (auto it = chosen.cbegin(); it != chosen.cend(); ++it) {
        const SpectMath::SpectrumInfoPointer &kind = (*it)->info;
        if (!loadedOpmodes.contains(it.key())) {
            plan.used.remove(it.key());
            continue;
        }
        // The queue would invert over an empty electrometer range for every record.
        if (!kind->electrometer_group.isEmpty() &&
            (!metadata || !metadata->electrometerGroups.contains(kind->electrometer_group))) {
            plan.lackingGroup.append(kind->label());
            for (auto u = plan.used.begin(); u != plan.used.end();) {
                u = (u.value() == *it) ? plan.used.erase(u) : std::next(u);
            }
            continue;
        }
        const SpectMath::SpectrumInfoPointer existing = info.spectraByHash.value(kind->hash);
        const bool listed = std::any_of(plan.replaced.cbegin(), plan.replaced.cend(),
                                        [&](const auto &r) { return r.existing == existing; });
        if (existing && !listed) {
            plan.replaced.append({existing, kind});
        }
    }
    return plan;
}

QSet<QString>
ReinversionController::loadedOpmodes(const Datastore::RecordList &records,
                                     const std::shared_ptr<Spectrometer::RecordMetadata> &metadata)
{
    QSet<int> indices;
    for (const RecordPointer &record : records) {
        indices.insert(record->head->opmode);
    }
    QSet<QString> names;
    for (int index : qAsConst(indices)) {
        if (metadata) {
            names.insert(metadata->opmode(index).name);
        }
    }
    return names;
}

ReinversionController::CancelSummary
ReinversionController::summarize(const Datastore::RecordList &records,
                                 const std::shared_ptr<Spectrometer::RecordMetadata> &metadata,
                                 const SpectMath::InverterMap &inverters)
{
    CancelSummary summary;
    // Per kind of the run: records that got its spectrum, and records it was meant for.
    PartialKinds perKind;
    for (const RecordPointer &record : records) {
        // The queue inverts no per-sample record and none without data.
        if (!record->head || !record->data || record->head->perSample) {
            continue;
        }
        const QString opmode = metadata ? metadata->opmode(record->head->opmode).name : QString();
        const QList<SpectMath::InverterPointer> kinds = inverters.values(opmode);
        if (kinds.isEmpty()) {
            continue;
        }
        ++summary.meant;
        bool got = false;
        for (const SpectMath::InverterPointer &inverter : kinds) {
            PartialCount &count = perKind[inverter->info];
            ++count.of;
            if (record->spectrum(inverter->info)) {
                ++count.records;
                got = true;
            }
        }
        summary.reinverted += got ? 1 : 0;
    }
    QStringList partial;
    for (const auto &[kind, count] : perKind) {
        if (count.records < count.of) {
            summary.partial[kind] = count;
            partial.append(QStringLiteral("%1 (%2 of %3)")
                               .arg(kind->label())
                               .arg(count.records)
                               .arg(count.of));
        }
    }
    summary.text =
        QStringLiteral("Reinversion cancelled: %1 of %2 reinverted.")
            .arg(summary.reinverted)
            .arg(countText(summary.meant, QStringLiteral("record"), QStringLiteral("records")));
    if (!partial.isEmpty()) {
        summary.text +=
            QStringLiteral(" Partly reinverted: %1.").arg(partial.join(QStringLiteral(", ")));
    }
    return summary;
}

void ReinversionController::start(const SpectMath::InverterMap &inverters,
                                  std::shared_ptr<Datastore> store,
                                  std::shared_ptr<Spectrometer::RecordMetadata> metadata,
                                  int workers)
{
    m_runInverters = inverters;
    m_store = std::move(store);
    m_metadata = std::move(metadata);
    // Records of an opmode without an inverter would only come back without spectra.
    m_opmodesToInvert.clear();
    if (m_metadata) {
        for (const Spectrometer::OpmodeInfo &opmode : qAsConst(m_metadata->opmodes)) {
            m_opmodesToInvert.push_back(inverters.contains(opmode.name));
        }
    }
    // The workers' threads read a copy of their own: the window's views read the description
    // through changeable pointers, and a read through one may write (a list shared with a copy
    // takes a storage of its own at a range-for).
    const std::shared_ptr<const Spectrometer::RecordMetadata> workersCopy =
        m_metadata ? std::make_shared<const Spectrometer::RecordMetadata>(*m_metadata) : nullptr;
    m_queue = new SpectMath::InversionQueue(inverters, workersCopy, nullptr, workers);
    // A run's results are filed in one call.
    connect(m_queue, &SpectMath::InversionQueue::resultsReady, m_store.get(),
            &Datastore::addSpectraBatch);
    connect(m_queue, &SpectMath::InversionQueue::finished, this,
            &ReinversionController::queueFinished);
    connect(m_queue, &SpectMath::InversionQueue::queueStatus, this,
            &ReinversionController::queueStatus);
    m_fed = 0;
    feed();
    if (m_store && m_fed < m_store->records.size()) {
        m_feed.start();
    }
}

void ReinversionController::feed()
{
    // A few milliseconds of the event loop per share; results that arrive meanwhile are taken
    // before the next share, which hands their workers new runs.
    if (!m_queue || !m_store) {
        m_feed.stop();
        return;
    }
    const auto &records = m_store->records;
    const std::size_t end = std::min(records.size(), m_fed + std::max<std::size_t>(m_shareSize, 1));
    // The share's jobs in one block, which lives as long as any of them.
    const auto jobs = std::make_shared<std::vector<Spectrometer::FullRecord>>(end - m_fed);
    for (std::size_t k = 0; m_fed < end; ++m_fed) {
        const RecordPointer &record = records[m_fed];
        // The record's own copy of its opmode spares a visit to its head; an index the
        // metadata lacks goes to the queue, which reports it.
        const int opmode = record->opmode;
        if (opmode < 0 || (std::size_t(opmode) < m_opmodesToInvert.size() &&
                           !m_opmodesToInvert[std::size_t(opmode)])) {
            continue;
        }
        Spectrometer::FullRecord &job = (*jobs)[k++];
        job.head = record->head;
        job.data = record->data;
        job.storeIndex = static_cast<int>(m_fed);
        m_queue->addJob(Spectrometer::FullRecordPointer(jobs, &job));
    }
    if (m_fed < records.size()) {
        return;
    }
    m_feed.stop();
    // The queue already reported itself finished between shares, or was given nothing to do.
    if (m_queue->isIdle()) {
        queueFinished();
    }
}

void ReinversionController::queueFinished()
{
    // The queue ran dry before the last share: the rest is still to come.
    if (m_feed.isActive()) {
        return;
    }
    emit finished();
}

void ReinversionController::end()
{
    m_feed.stop();
    m_runInverters.clear();
    m_opmodesToInvert.clear();
    m_store.reset();
    m_metadata.reset();
    if (m_queue) {
        m_queue->deleteWhenFinished();
    }
}

ReinversionController::CancelSummary ReinversionController::cancel()
{
    CancelSummary summary;
    if (!m_queue) {
        return summary;
    }
    m_feed.stop();
    m_queue->clear();
    disconnect(m_queue, nullptr, this, nullptr);
    if (m_store) {
        disconnect(m_queue, nullptr, m_store.get(), nullptr);
    }
    static const Datastore::RecordList kNoRecords;
    summary = summarize(m_store ? m_store->records : kNoRecords, m_metadata, m_runInverters);
    end();
    m_queue = nullptr;
    return summary;
}

#include "moc_reinversion_controller.cpp"
