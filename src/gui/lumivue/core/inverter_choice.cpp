/*
 * Runs the steps before a reinversion as a chain of answers on the GUI thread: lookUp posts a
 * folder search, its answer goes to offer, which asks the user and posts the reading of the files,
 * and use reports or emits the result. One lookup number travels through the chain. After the
 * dialog and after the reading it is checked against m_lookup, so an outdated answer ends there.
 */
#include "gui/lumivue/core/inverter_choice.h"

#include "gui/lumivue/core/data_files.h"

#include "spectra/inverter_loader.h"

#include <QDir>
#include <QFileInfo>

InverterChoice::InverterChoice(Log::Logger &logger, Ask ask, QObject *parent)
    : QObject(parent), m_logger(logger), m_ask(std::move(ask))
{
}

void InverterChoice::lookUp(const QString &dataFolder, const QStringList &madeWith,
                            const SpectMath::UnitDictionary &units, QSettings *settings)
{
    m_dataFolder = dataFolder;
    m_madeWith = madeWith;
    m_units = units;
    m_settings = settings;
    // The inverters of the data's own setup first: reinverting usually starts from them. The
    // data folder may be on a share that does not answer, so it is looked into off this thread.
    m_lookup.post<DataInverters>(
        this, QString(),
        [folder = dataFolder, names = madeWith] { return findDataInverters(QDir(folder), names); },
        [this](quint64 lookup, const DataInverters &made) { offer(lookup, made); },
        tr("Still looking for the inverters in %1").arg(QDir::toNativeSeparators(dataFolder)));
}

void InverterChoice::offer(quint64 lookup, const DataInverters &made)
{
    emit lookedUp(m_lookup.waitingText());
    for (const QString &failure : made.failures) {
        m_logger.log(Log::Level::Warning, failure);
    }
    const QString key = QStringLiteral("lastreinvpath");
    QString start = made.folder;
    // The remembered folder counts only when the search named none; m_settings is a QPointer, so
    // it reads as null once the settings object is gone.
    if (start.isEmpty() && m_settings) {
        start = m_settings->value(key).toString();
    }
    if (start.isEmpty()) {
        start = m_dataFolder;
    }
    const QStringList paths = m_ask(start, made.files.isEmpty() ? m_madeWith : made.files);
    if (!m_lookup.isLatest(lookup)) {
        // The data were closed while the dialog was open.
        return;
    }
    if (paths.isEmpty()) {
        // A cancel must close the request too, or isOpen would go on reporting a reinversion in
        // preparation.
        m_lookup.drop();
        return;
    }
    if (m_settings) {
        m_settings->setValue(key, QFileInfo(paths.front()).absolutePath());
    }
    // The job works on its own copies of the paths and units, so a later lookUp may overwrite the
    // members meanwhile.
    Toval::FileJobs::post<Read>(
        this, QString(),
        [paths, units = m_units] {
            Read read;
            read.inverters = SpectMath::findInverters(paths, units, &read.errors);
            return read;
        },
        [this, lookup](const Read &read) {
            // end comes first so that the request is closed even when m_wanted then refuses the
            // result.
            if (m_lookup.end(lookup) && (!m_wanted || m_wanted())) {
                use(read);
            }
        });
}

void InverterChoice::use(const Read &read)
{
    const SpectMath::InverterMap &inverters = read.inverters;
    if (!read.errors.isEmpty()) {
        m_logger.log(Log::Level::Error, QStringLiteral("Errors reading inverters:\n") +
                                            read.errors.join(QLatin1Char('\n')));
        if (inverters.isEmpty()) {
            m_logger.log(Log::Level::Error, QStringLiteral("Reinversion failed!"));
            return;
        }
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Using the inverters that were loaded successfully."));
    }
    if (inverters.isEmpty()) {
        m_logger.log(Log::Level::Warning, QStringLiteral("No inverters!"));
        return;
    }
    emit chosen(inverters);
}
