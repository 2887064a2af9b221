#pragma once

// The base of every view in the browser's column: a frame with a close button in a narrow title
// column, a layout that lines its plots up under the time axis, a context menu, and the
// operations through which the browser feeds it and the signals through which its plots talk back.

#include "gui/tsb/core/time_scale.h"

#include <QMetaType>
#include <QPoint>
#include <QVariant>
#include <QWidget>

#include <memory>

class QAction;
class QTimer;
class QVBoxLayout;
class UiInfo;
struct Record;

namespace Tsb {

class Plot;
class TitleButton;
class ViewLayout;

class View : public QWidget
{
    Q_OBJECT

public:
    explicit View(QWidget *parent = nullptr);

    // The record store to draw (a Datastore), or null.
    virtual void setDatastore(QObject *datastore);
    // The browser's shared update timer.
    virtual void setUpdateTimer(QTimer *timer);
    // Window-setup settings; invalid for a view that has none.
    [[nodiscard]] virtual QVariant settings() const;
    virtual void restoreSettings(QVariant settings);

    [[nodiscard]] ViewLayout *viewLayout() const { return m_layout; }
    // The least height at which the view shows its axis labels and row names whole, as its rows
    // are laid out at the present width; 0 where the view asks for none.
    [[nodiscard]] virtual int readableHeight() const { return 0; }

signals:
    void recordChosen(std::shared_ptr<Record> record);
    void requestPan(TimeScale startTimescale, QPoint delta);
    void requestZoom(double multiplier, int midPixel);
    void requestCloseBelow(Tsb::View *self);
    void requestDisableAutoscroll(bool b);
    void timeCursorChange(bool on, int pos);

public slots:
    void setLeftMargin(int width);
    // The slots below do nothing here; derived views override what they use.
    virtual void setTimeScale(TimeScale timescale);
    virtual void setUiInfo(std::shared_ptr<UiInfo> uiInfo);
    virtual void setCurrentRecord(std::shared_ptr<Record> record);
    // Fits the vertical scale to the data on screen.
    virtual void fitScale();
    void closeClicked();
    void closeBelow();

protected:
    // Relays the plot's selection, pan, zoom and cursor signals through this view.
    void connectPlot(Plot *plot);
    // Below the close button and any earlier title widgets.
    void addTitleWidget(QWidget *widget);
    // A separator for derived views' menus, owned by `owner`.
    static QAction *newSeparator(QObject *owner);

private:
    QWidget *m_titleColumn = nullptr;
    ViewLayout *m_layout = nullptr;
    QVBoxLayout *m_titleLayout = nullptr;
    TitleButton *m_closeButton = nullptr;
};

} // namespace Tsb

Q_DECLARE_METATYPE(Tsb::View *)
