#pragma once

// The measurement window's permanent status-bar widget: instrument state, while connecting why the
// instrument cannot be reached and since when, the client in control when it is not this program,
// a mark while data files cannot be written, one while remote clients are not served as set up,
// the diagnostic summary as a link, the current opmode
// with the time since it began, and one free text.

#include "measurement/runtime/abstract_instrument.h"
#include "measurement/runtime/opmode_cycle.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QDateTime>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <map>

class QLabel;

// "particles 2:05 settling": the "opmode" state value with the minutes and seconds since its
// time; without an "opmode" value the opmode of the sequence status and the time it began;
// "unknown" when neither names one. A time in the future counts as no time elapsed.
QString opmodeStatusText(const std::map<QString, Spectrometer::StateValue> &values,
                         const Spectrometer::OpmodeStatus &sequence,
                         const boost::posix_time::ptime &now);

class TessaroStatusWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit TessaroStatusWidget(QWidget *parent = nullptr);

signals:
    void diagnosticStatusClicked();

public slots:
    void setInstrumentState(Spectrometer::InstrumentState state);
    void setStateValues(Spectrometer::StateValueList svlist);
    // Orvo instruments report their opmode only this way; a Kelmar "opmode" value wins.
    void setSequenceStatus(Spectrometer::OpmodeStatus status);
    // For a newly loaded setup: forgets the state values, the sequence status and whether the
    // instrument ever reported who controls it, and shows state 0.
    void resetInstrument();
    // The summary of the diagnostic status dock, itself HTML.
    void setDiagnosticStatus(const QString &text);
    void setOtherStatus(const QString &text);
    [[nodiscard]] QString otherStatus() const;
    // While the reason is not empty, a mark beside the state says that data are not being saved
    // and why; the whole error is its tool tip. Empty texts clear it.
    void setWriteFailure(const QString &reason, const QString &message);
    // An attempt to reach the instrument failed at `at`: while the state stays Connecting the
    // widget says "Instrument not reachable since <first failure>: <latest reason>"; any other
    // state clears it. Ignored while the state is not Connecting.
    // While the text is not empty, a mark says why remote clients are not served as the setup
    // says (another program on the local socket's name); `details` is its tool tip.
    void setRemoteProblem(const QString &text, const QString &details);
    void setConnectionFailure(const QString &reason,
                              const QDateTime &at = QDateTime::currentDateTime());
    void tick();

private:
    void refreshState();
    void refreshOpmode();

    Spectrometer::InstrumentState m_state = Spectrometer::InstrumentState::Stopped;
    std::map<QString, Spectrometer::StateValue> m_values;
    Spectrometer::OpmodeStatus m_sequence;
    // Instruments that never send "i_am_controlling" (Orvo) are controlled by this program. Kept
    // over a stop, so a client that said it is passive is not shown in control after a restart.
    bool m_controlReported = false;
    QTimer m_timer;
    // The first failure of this spell of connecting; invalid while none.
    QDateTime m_unreachableSince;

    // Owned by this widget through its layout.
    QLabel *m_stateLabel = nullptr;
    QLabel *m_unreachableLabel = nullptr;
    QLabel *m_writeFailureLabel = nullptr;
    QLabel *m_remoteProblemLabel = nullptr;
    QLabel *m_controllerCaption = nullptr;
    QLabel *m_controllerLabel = nullptr;
    QLabel *m_diagnosticsCaption = nullptr;
    QLabel *m_diagnosticsLabel = nullptr;
    QLabel *m_opmodeCaption = nullptr;
    QLabel *m_opmodeLabel = nullptr;
    QLabel *m_otherLabel = nullptr;
};
