/*
 * Builds an HTML report by running the inverters registered for the record's opmode, but only on
 * request. A new record clears the text and brings up a button over it; clicking the button hides
 * it and fills the text from inversionReport.
 */
#include "gui/recordviews/report_view.h"

#include "data/store/record.h"
#include "data/store/ui_info.h"

#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace RecordViews {

QString inversionReport(const Record &record, const UiInfo &uiInfo,
                        const SpectMath::InverterMap &inverters)
{
    const auto &metadata = uiInfo.description.metadata;
    if (!metadata) {
        return QString();
    }
    if (!record.data) {
        return QStringLiteral("Record does not have currents.");
    }
    // A record without a head gets -1 and so ends in the same message as an opmode outside the
    // list.
    const int opmode = record.head ? record.head->opmode : -1;
    if (opmode < 0 || opmode >= metadata->opmodes.size()) {
        return QStringLiteral("Record has invalid opmode.");
    }
    const QList<SpectMath::InverterPointer> list =
        inverters.values(metadata->opmodes.at(opmode).name);
    if (list.isEmpty()) {
        return QStringLiteral(
            "<h3>No results</h3><p>No inverters for the selected record are available.</p>");
    }
    QString report;
    for (const SpectMath::InverterPointer &inverter : list) {
        report += QStringLiteral("<h2>%1</h2>").arg(uiInfo.spectrumTitle(inverter->info));
        // Fresh for each inverter and appended only after invert returns, so text from a failed
        // inversion is dropped.
        QString text;
        try {
            const QString &group = inverter->info->electrometer_group;
            if (group.isEmpty()) {
                inverter->invert(record.data->cur, record.data->curvar, &text);
            } else {
                // A group name missing from the metadata yields the range 0, 0, which is passed on
                // as it is.
                const QPair<int, int> range =
                    metadata->electrometerGroups.value(group, QPair<int, int>(0, 0));
                inverter->invert(record.data->cur, record.data->curvar, range.first, range.second,
                                 &text);
            }
            report += text;
        } catch (const Inversion::InversionException &error) {
            report +=
                QStringLiteral("<p>Inversion error: %1</p>").arg(QString::fromUtf8(error.what()));
        }
    }
    return report;
}

ReportView::ReportView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent, Qt::WindowFlags flags)
    : RecordView(std::move(uiInfo), parent, flags), m_textEdit(new QTextEdit(this))
{
    setWindowTitle(QStringLiteral("Inversion report"));
    m_textEdit->setLineWrapMode(QTextEdit::NoWrap);
    m_textEdit->setReadOnly(true);
    setWidget(m_textEdit);

    m_analyzeButton = new QToolButton(m_textEdit);
    m_analyzeButton->setText(QStringLiteral("Click to analyze selected record"));
    m_analyzeButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_analyzeButton->setAutoRaise(true);
    m_analyzeButton->hide();
    // Covers the text area while shown.
    auto *layout = new QVBoxLayout(m_textEdit);
    layout->addWidget(m_analyzeButton);
    connect(m_analyzeButton, &QToolButton::clicked, this, &ReportView::showCurrentReport);
}

// Also runs each time the dock is shown again, so a report already computed is cleared and has to
// be requested anew.
void ReportView::updateView(std::shared_ptr<Record> record)
{
    m_textEdit->clear();
    m_analyzeButton->setVisible(record != nullptr);
}

void ReportView::showCurrentReport()
{
    if (!record()) {
        return;
    }
    // The button covers the text, so it has to go before the report can be seen; the next
    // updateView with a record brings it back.
    m_analyzeButton->hide();
    m_textEdit->setHtml(uiInfo() ? inversionReport(*record(), *uiInfo(), m_inverters) : QString());
}

} // namespace RecordViews

#include "moc_report_view.cpp"
