/*
 * Keeps a row of status labels in step with what a measurement reports. The slots store the
 * instrument state, the state values and the sequence status, then redraw: state and values go
 * through refreshState, which also decides which labels show, while a new sequence status and the
 * one-second timer touch only the opmode text. Problem marks, the diagnostic summary and the free
 * text go straight to their labels. A stop empties the stored values but keeps the flag that
 * control was reported; resetInstrument clears that too.
 */
#include "gui/tessaro/tessaro_status_widget.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QHBoxLayout>
#include <QLabel>

using Spectrometer::InstrumentState;
using Spectrometer::StateValue;

namespace {

const QString kControlling = QStringLiteral("i_am_controlling");
const QString kControllingName = QStringLiteral("controlling_name");
const QString kOpmode = QStringLiteral("opmode");
const QString kSettling = QStringLiteral("is_settling");

// A missing name and a value holding an invalid QVariant both give nullptr, so callers have one
// case to handle. The pointer leads into the map and must not be kept past a change to it.
const QVariant *findValue(const std::map<QString, StateValue> &values, const QString &name)
{
    const auto it = values.find(name);
    return it == values.end() || !it->second.value.isValid() ? nullptr : &it->second.value;
}

// Missing and unconvertible values count as false. For text QVariant's rules apply: "false", "0"
// and an empty string are false, other strings true.
bool isTrue(const std::map<QString, StateValue> &values, const QString &name)
{
    const QVariant *v = findValue(values, name);
    return v && v->canConvert(QMetaType::Bool) && v->toBool();
}

QLabel *addLabel(QHBoxLayout *layout, QWidget *parent, const QString &text)
{
    auto *label = new QLabel(text, parent);
    layout->addWidget(label);
    return label;
}

QLabel *addCaption(QHBoxLayout *layout, QWidget *parent, const QString &text, int indent)
{
    QLabel *label = addLabel(layout, parent, text);
    label->setForegroundRole(QPalette::Dark);
    label->setIndent(indent);
    return label;
}

} // namespace

QString opmodeStatusText(const std::map<QString, StateValue> &values,
                         const Spectrometer::OpmodeStatus &sequence,
                         const boost::posix_time::ptime &now)
{
    QString text = QStringLiteral("unknown");
    // Default constructed, this is not_a_date_time and thus special: when neither source names an
    // opmode, no age is appended.
    boost::posix_time::ptime since;
    const auto opmode = values.find(kOpmode);
    if (opmode != values.end() && opmode->second.value.isValid()) {
        text = opmode->second.value.toString();
        since = opmode->second.time;
    } else if (!sequence.opmode.isEmpty()) {
        text = sequence.opmode;
        since = sequence.begin;
    }
    if (!since.is_special() && !now.is_special()) {
        const std::int64_t ageUs = (now - since).total_microseconds();
        // Whole seconds, never below zero: 125,900,000 microseconds give 125, shown as "2:05".
        // Minutes are not carried into hours, so 3700 seconds read "61:40".
        const std::int64_t s = std::max<std::int64_t>(ageUs, 0) / 1'000'000;
        text += QStringLiteral(" %1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    }
    if (isTrue(values, kSettling)) {
        text += QStringLiteral(" settling");
    }
    return text;
}

// Builds the row once, in the order of the add calls; later calls change only texts, tool tips and
// visibility. Hidden marks take no room in the layout.
TessaroStatusWidget::TessaroStatusWidget(QWidget *parent) : QWidget(parent), m_timer(this)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const QFontMetrics metrics(font());
    const int indent = metrics.horizontalAdvance(QStringLiteral("xxx"));

    addCaption(layout, this, QStringLiteral("Status:"), -1);
    m_stateLabel = addLabel(layout, this, QString());
    m_stateLabel->setTextFormat(Qt::PlainText);
    m_stateLabel->setObjectName(QStringLiteral("stateLabel"));

    m_unreachableLabel = addLabel(layout, this, QString());
    m_unreachableLabel->setTextFormat(Qt::PlainText);
    m_unreachableLabel->setObjectName(QStringLiteral("unreachableLabel"));
    m_unreachableLabel->setForegroundRole(QPalette::Highlight);
    m_unreachableLabel->setIndent(indent);
    m_unreachableLabel->hide();

    m_writeFailureLabel = addLabel(layout, this, QString());
    m_writeFailureLabel->setTextFormat(Qt::PlainText);
    m_writeFailureLabel->setObjectName(QStringLiteral("writeFailureLabel"));
    // Lost data must catch the eye in a status bar that otherwise changes little.
    m_writeFailureLabel->setStyleSheet(QStringLiteral(
        "QLabel { color: white; background-color: #c00000; font-weight: bold; padding: 0 4px; }"));
    m_writeFailureLabel->hide();

    m_remoteProblemLabel = addLabel(layout, this, QString());
    m_remoteProblemLabel->setTextFormat(Qt::PlainText);
    m_remoteProblemLabel->setObjectName(QStringLiteral("remoteProblemLabel"));
    m_remoteProblemLabel->setStyleSheet(
        QStringLiteral("QLabel { color: #a00000; font-weight: bold; padding: 0 4px; }"));
    m_remoteProblemLabel->setIndent(indent);
    m_remoteProblemLabel->hide();

    m_controllerCaption = addCaption(layout, this, QStringLiteral("Controlled by:"), indent);
    m_controllerLabel = addLabel(layout, this, QString());
    m_controllerLabel->setTextFormat(Qt::PlainText);
    m_controllerLabel->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("this")));
    m_controllerLabel->setObjectName(QStringLiteral("controllerLabel"));

    m_diagnosticsCaption = addCaption(layout, this, QStringLiteral("Diagnostics:"), indent);
    m_diagnosticsLabel = addLabel(layout, this, QString());
    // Rich text, because setDiagnosticStatus wraps the summary in a link; as plain text the tags
    // would show and linkActivated would not fire.
    m_diagnosticsLabel->setTextFormat(Qt::RichText);
    m_diagnosticsLabel->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("ok")));
    m_diagnosticsLabel->setObjectName(QStringLiteral("diagnosticsLabel"));
    connect(m_diagnosticsLabel, &QLabel::linkActivated, this,
            &TessaroStatusWidget::diagnosticStatusClicked);

    m_opmodeCaption = addCaption(layout, this, QStringLiteral("Opmode:"), indent);
    m_opmodeLabel = addLabel(layout, this, QString());
    m_opmodeLabel->setTextFormat(Qt::PlainText);
    // Keeps the label to its right from shifting as the age grows or "settling" comes and goes, as
    // long as the text is narrower than this sample.
    m_opmodeLabel->setMinimumWidth(
        metrics.horizontalAdvance(QStringLiteral("particlesxxx (settling)")));
    m_opmodeLabel->setObjectName(QStringLiteral("opmodeLabel"));

    m_otherLabel = addLabel(layout, this, QString());
    m_otherLabel->setIndent(indent);
    m_otherLabel->setObjectName(QStringLiteral("otherLabel"));
    layout->addStretch();

    // Only the interval is set here; setInstrumentState starts and stops the timer.
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &TessaroStatusWidget::tick);
    refreshState();
}

void TessaroStatusWidget::setInstrumentState(InstrumentState state)
{
    if (state != InstrumentState::Stopped) {
        // Starting a running timer would begin its second anew, so a change such as Paused to
        // Measuring leaves it alone.
        if (!m_timer.isActive()) {
            m_timer.start();
        }
    } else {
        // A stale controller or opmode is never shown after a stop.
        m_values.clear();
        m_sequence = Spectrometer::OpmodeStatus();
        m_timer.stop();
    }
    m_state = state;
    if (state != InstrumentState::Connecting) {
        m_unreachableSince = QDateTime();
        m_unreachableLabel->clear();
        m_unreachableLabel->hide();
    }
    refreshState();
}

void TessaroStatusWidget::setStateValues(Spectrometer::StateValueList svlist)
{
    Spectrometer::mergeStateValues(m_values, svlist);
    // It matters only that a value arrived, not whether it is true. From then on a missing value
    // means "not in control": after a stop and a restart the map is empty, so the widget reads
    // "Measuring (passive)" until the value comes in again.
    if (findValue(m_values, kControlling)) {
        m_controlReported = true;
    }
    refreshState();
}

void TessaroStatusWidget::setSequenceStatus(Spectrometer::OpmodeStatus status)
{
    m_sequence = std::move(status);
    refreshOpmode();
}

// The stop already clears the state values, the sequence status and any connection failure, which
// leaves the control flag to clear here. The marks for write failures and remote problems stay.
void TessaroStatusWidget::resetInstrument()
{
    m_controlReported = false;
    setInstrumentState(InstrumentState::Stopped);
}

void TessaroStatusWidget::setDiagnosticStatus(const QString &text)
{
    // The text goes in as markup, so a literal "<" or "&" must arrive escaped.
    m_diagnosticsLabel->setText(
        QStringLiteral("<a href='x' style='text-decoration:none'>%1</a>").arg(text));
}

void TessaroStatusWidget::setOtherStatus(const QString &text)
{
    m_otherLabel->setText(text);
}

void TessaroStatusWidget::setRemoteProblem(const QString &text, const QString &details)
{
    m_remoteProblemLabel->setText(text);
    m_remoteProblemLabel->setToolTip(details);
    m_remoteProblemLabel->setVisible(!text.isEmpty());
}

QString TessaroStatusWidget::otherStatus() const
{
    return m_otherLabel->text();
}

void TessaroStatusWidget::setWriteFailure(const QString &reason, const QString &message)
{
    // A message without a reason still shows "Data not saved", with the message as tool tip; only
    // two empty texts clear the mark.
    if (reason.isEmpty() && message.isEmpty()) {
        m_writeFailureLabel->clear();
        m_writeFailureLabel->setToolTip(QString());
        m_writeFailureLabel->hide();
        return;
    }
    m_writeFailureLabel->setText(reason.isEmpty()
                                     ? QStringLiteral("Data not saved")
                                     : QStringLiteral("Data not saved: %1").arg(reason));
    m_writeFailureLabel->setToolTip(message);
    m_writeFailureLabel->show();
}

void TessaroStatusWidget::setConnectionFailure(const QString &reason, const QDateTime &at)
{
    // A failure reported after the state has moved on must not bring back the label that
    // setInstrumentState cleared.
    if (m_state != InstrumentState::Connecting) {
        return;
    }
    // Failures at 10:00:00 and 10:00:30 read "since 10:00:00" with the reason of the second.
    if (!m_unreachableSince.isValid()) {
        m_unreachableSince = at;
    }
    // Both arguments go in with one arg call, so a "%1" inside the reason stays as it is.
    m_unreachableLabel->setText(
        QStringLiteral("Instrument not reachable since %1: %2")
            .arg(m_unreachableSince.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")), reason));
    m_unreachableLabel->show();
}

void TessaroStatusWidget::tick()
{
    refreshOpmode();
}

void TessaroStatusWidget::refreshState()
{
    const bool measuring = m_state == InstrumentState::Measuring;
    // Until the instrument has reported on control, this program counts as the controller;
    // afterwards it takes a true value.
    const bool controlling = !m_controlReported || isTrue(m_values, kControlling);
    switch (m_state) {
    case InstrumentState::Stopped:
        m_stateLabel->setText(QStringLiteral("Stopped"));
        break;
    case InstrumentState::Connecting:
        m_stateLabel->setText(QStringLiteral("Connecting"));
        break;
    case InstrumentState::Paused:
        m_stateLabel->setText(QStringLiteral("Paused"));
        break;
    case InstrumentState::Measuring:
        m_stateLabel->setText(controlling ? QStringLiteral("Measuring")
                                          : QStringLiteral("Measuring (passive)"));
        break;
    }
    for (QLabel *label :
         {m_opmodeCaption, m_opmodeLabel, m_diagnosticsCaption, m_diagnosticsLabel}) {
        label->setVisible(measuring);
    }
    if (measuring) {
        refreshOpmode();
    }

    const bool showController = measuring && !controlling;
    if (showController) {
        // The instrument can report that this client is passive without naming the one in control;
        // "unknown" covers that.
        const QVariant *name = findValue(m_values, kControllingName);
        m_controllerLabel->setText(name && name->canConvert(QMetaType::QString)
                                       ? name->toString()
                                       : QStringLiteral("unknown"));
    }
    m_controllerCaption->setVisible(showController);
    m_controllerLabel->setVisible(showController);
}

void TessaroStatusWidget::refreshOpmode()
{
    // The clock is UTC, so the times in the state values and the sequence status must be UTC too;
    // local times would shift the age by the zone's offset.
    m_opmodeLabel->setText(opmodeStatusText(m_values, m_sequence,
                                            boost::posix_time::microsec_clock::universal_time()));
}

#include "moc_tessaro_status_widget.cpp"
