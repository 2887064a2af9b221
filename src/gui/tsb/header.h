#pragma once

// The strip above the browser's column of views: the time axis behind a splitter whose left pane
// sets the common left margin of every view, so the plots start where the axis starts.

#include <QWidget>

class QSplitter;

namespace Tsb {

class TimeView;

class Header final : public QWidget
{
    Q_OBJECT

public:
    explicit Header(QWidget *parent = nullptr);

    // From the layout's left contents edge to the time view.
    [[nodiscard]] int leftMargin() const;
    [[nodiscard]] TimeView *timeView() const { return m_timeView; }
    // The cell left of the time axis, empty here; a main window puts its own controls into it
    // and sets their width through setLeftPaneMinimumWidth.
    [[nodiscard]] QWidget *leftPane() const { return m_leftPane; }
    // The splitter keeps the left margin at least this wide: the views' names show whole.
    void setMinimumLeftMargin(int width);
    // The width the controls in the left pane need.
    void setLeftPaneMinimumWidth(int width);

signals:
    void leftMarginChanged(int width);

public slots:
    void splitterMoved(int pos, int index);

protected:
    bool event(QEvent *event) override;

private:
    void marginMayHaveChanged();
    void applyLeftPaneMinimum();

    QSplitter *m_splitter = nullptr;
    TimeView *m_timeView = nullptr;
    QWidget *m_leftPane = nullptr;
    int m_minimumLeftMargin = 0;
    int m_leftPaneMinimumWidth = 0;
};

} // namespace Tsb
