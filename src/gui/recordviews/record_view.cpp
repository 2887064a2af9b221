/*
 * Keeps the latest record and passes it to updateView at once when visible, otherwise from the
 * next show event.
 */
#include "gui/recordviews/record_view.h"

#include "data/store/record.h"
#include "data/store/ui_info.h"

namespace RecordViews {

RecordView::RecordView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent, Qt::WindowFlags flags)
    : QDockWidget(parent, flags), m_uiInfo(std::move(uiInfo))
{
    if (m_uiInfo) {
        connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &RecordView::updateSetup);
    }
}

void RecordView::setMode(int) {}

void RecordView::updateSetup() {}

void RecordView::showRecord(std::shared_ptr<Record> record)
{
    m_record = std::move(record);
    if (isVisible()) {
        updateView(m_record);
    }
}

void RecordView::showEvent(QShowEvent *event)
{
    QDockWidget::showEvent(event);
    // Qt already reports the widget as visible during its show event, so this call reaches
    // updateView.
    showRecord(m_record);
}

} // namespace RecordViews

#include "moc_record_view.cpp"
