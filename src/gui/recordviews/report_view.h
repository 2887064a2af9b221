#pragma once

// The "Inversion report" dock: on request, inverts the shown record's currents again with every
// inverter of its opmode and shows each inversion's HTML report.

#include "gui/recordviews/record_view.h"

#include "spectra/inverter.h"

class QTextEdit;
class QToolButton;

namespace RecordViews {

// The report for one record: one title and inversion report (or error paragraph) per inverter
// of the record's opmode, or a single explanation. Empty without metadata.
QString inversionReport(const Record &record, const UiInfo &uiInfo,
                        const SpectMath::InverterMap &inverters);

class ReportView final : public RecordView
{
    Q_OBJECT

public:
    ReportView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr,
               Qt::WindowFlags flags = Qt::WindowFlags());

    void setInverters(const SpectMath::InverterMap &inverters) { m_inverters = inverters; }

    [[nodiscard]] QTextEdit *textEdit() const { return m_textEdit; }
    [[nodiscard]] QToolButton *analyzeButton() const { return m_analyzeButton; }

public slots:
    // Runs the inversions synchronously: the user asked and waits for them. Does nothing
    // without a record.
    void showCurrentReport();

protected:
    void updateView(std::shared_ptr<Record> record) override;

private:
    QTextEdit *m_textEdit = nullptr; // the dock's widget
    SpectMath::InverterMap m_inverters;
    QToolButton *m_analyzeButton = nullptr; // child of the text edit
};

} // namespace RecordViews
