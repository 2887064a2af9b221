#pragma once

// The steps of a reinversion before it runs, without widgets: the inverters of the data's own
// setup are looked up off the GUI thread, offered (the window asks the user), and those chosen
// are read off the GUI thread; each step drops the answer to a lookup that is no longer the
// last one. GUI thread only.

#include "spectra/inverter.h"
#include "spectra/unit.h"
#include "toval/latest_request.h"
#include "toval/logger.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <functional>

struct DataInverters;

class InverterChoice final : public QObject
{
    Q_OBJECT

public:
    // Asks the user which inverter files to use: the dialog starts in `startFolder` with
    // `preselected` (names in it) chosen. An empty list is a cancel.
    using Ask =
        std::function<QStringList(const QString &startFolder, const QStringList &preselected)>;

    // Logs into `logger`, which outlives the choice.
    InverterChoice(Log::Logger &logger, Ask ask, QObject *parent = nullptr);

    // Looks for the inverters that made the data of `dataFolder` (`madeWith`, their names).
    // The folder last chosen from is kept in `settings` under "lastreinvpath".
    void lookUp(const QString &dataFolder, const QStringList &madeWith,
                const SpectMath::UnitDictionary &units, QSettings *settings);
    // Looked up, offered or read: the reinversion has not begun yet.
    [[nodiscard]] bool isOpen() const { return m_lookup.isOpen(); }
    // Said while the disk has not answered the lookup.
    [[nodiscard]] const QString &waitingText() const { return m_lookup.waitingText(); }
    // The data went: whatever answers is dropped.
    void drop() { m_lookup.drop(); }
    // Asked as the chosen inverters have been read: false drops them unsaid (the data went, or
    // another reinversion began meanwhile).
    void setWanted(std::function<bool()> wanted) { m_wanted = std::move(wanted); }

signals:
    // The data's folder answered (the choice is offered now); `waitingText` is what was said
    // while it had not.
    void lookedUp(const QString &waitingText);
    // The inverters read of those chosen; never empty.
    void chosen(const SpectMath::InverterMap &inverters);

private:
    // What the chosen inverter files held, read off the GUI thread.
    struct Read
    {
        SpectMath::InverterMap inverters;
        QStringList errors;
    };
    void offer(quint64 lookup, const DataInverters &made);
    void use(const Read &read);

    Log::Logger &m_logger;
    Ask m_ask;
    Toval::LatestRequest m_lookup;
    QString m_dataFolder;
    QStringList m_madeWith;
    SpectMath::UnitDictionary m_units;
    QPointer<QSettings> m_settings;
    std::function<bool()> m_wanted;
};
