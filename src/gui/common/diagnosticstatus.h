#pragma once

// The "Diagnostic status" dock: one line per distinct flag (note, warning, failure) seen on the
// records it is given, and a one-line summary for the status bar. A click on a line asks the
// time-series browser to plot the flag with the variables and electrometers it names.

#include "records/full_record.h"
#include "records/record_flag.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QDockWidget>
#include <QHash>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

class QTextBrowser;
class UiInfo;

// Asks the time-series browser for the flag's plot, then for scatter plots of the variables
// ("vars") and electrometers ("elms") that the flag names, in their order.
void requestFlagPlots(UiInfo &uiInfo, const Spectrometer::RecordFlag &flag);

// "0 minutes ago", "1 minute ago", "59 minutes ago", "1:35 hours ago". A negative age (a record
// from a clock ahead of ours) reads as no age at all.
QString flagAgeText(std::int64_t ageUs);

// "<font color='black'>ok</font>" when all counts are 0, else the failures, warnings and notes
// that are not 0, in that order, each in its colour.
QString diagnosticSummary(int notes, int warnings, int failures);

class DiagnosticStatusDockWidget final : public QDockWidget
{
    Q_OBJECT

public:
    enum Type : int
    {
        LiveType = 0,   // ages of the last sighting; old flags dimmed, then dropped
        ViewerType = 1, // every flag of the loaded data, with the number of its records
    };

    struct FlagEntry
    {
        std::shared_ptr<Spectrometer::RecordFlag> flag;
        // The latest end time of the records that carried the flag, UTC.
        boost::posix_time::ptime lastTime;
        int count = 0;
    };

    // Links carry this key as a decimal number: the address of the shared flag object, which
    // the entry keeps alive, so it stands for one flag for the entry's whole life.
    using Key = quint64;

    static constexpr int kRefreshMs = 60000;

    DiagnosticStatusDockWidget(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr);
    ~DiagnosticStatusDockWidget() override;

    Type type() const { return m_type; }
    QTextBrowser *browser() const { return m_browser; }
    // The table last put into the browser.
    const QString &html() const { return m_html; }
    const QTimer &refreshTimer() const { return m_timer; }
    // The current UTC time; tests set a fixed one.
    void setClock(std::function<boost::posix_time::ptime()> clock);

signals:
    void statusMessageChanged(QString message);

public slots:
    void addRecord(Spectrometer::RecordHeadPointer head,
                   Spectrometer::RecordDataPointer recordData);
    void clear();
    void setType(DiagnosticStatusDockWidget::Type t);
    // Coalesced: any number of calls before the event loop runs give one redraw.
    void updateView();
    void updateViewNow();
    // The minute refresh runs only while a data description is loaded.
    void updateSetup();
    void flagBrowserClicked(const QUrl &url);

private:
    Type m_type = LiveType;
    QHash<Key, FlagEntry> m_entries;
    QTimer m_timer;
    std::shared_ptr<UiInfo> m_uiInfo;
    QTextBrowser *m_browser = nullptr; // owned by the dock as its widget
    QString m_html;
    bool m_updatePending = false;
    std::function<boost::posix_time::ptime()> m_clock;
};
