#pragma once

// The base of every dock that shows the selected record: holds the record and the shared UI
// configuration, follows configuration changes, and draws only while the dock is visible.

#include <QDockWidget>

#include <memory>

struct Record;
class UiInfo;

namespace RecordViews {

class RecordView : public QDockWidget
{
    Q_OBJECT

public:
    RecordView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr,
               Qt::WindowFlags flags = Qt::WindowFlags());

    // 1 in the measurement program, 0 in the viewer.
    virtual void setMode(int mode);

    [[nodiscard]] const std::shared_ptr<Record> &record() const { return m_record; }
    [[nodiscard]] const std::shared_ptr<UiInfo> &uiInfo() const { return m_uiInfo; }

public slots:
    // A hidden dock only remembers the record; it draws it when it is shown.
    void showRecord(std::shared_ptr<Record> record);
    // Re-reads what the view takes from the UI configuration.
    virtual void updateSetup();

protected:
    // Draws the record, which may be empty. Never throws.
    virtual void updateView(std::shared_ptr<Record> record) = 0;
    void showEvent(QShowEvent *event) override;

private:
    std::shared_ptr<Record> m_record;
    std::shared_ptr<UiInfo> m_uiInfo;
};

} // namespace RecordViews
