#pragma once

// A splitter-like handle at the bottom of a view: dragging it sets the view's height, never
// below 32 pixels or the view's minimum size hint.

#include <QPointer>
#include <QWidget>

namespace Tsb {

class Resizer final : public QWidget
{
    Q_OBJECT

public:
    explicit Resizer(QWidget *parent = nullptr);

    // The widget whose height changes; not owned.
    void setTarget(QWidget *target) { m_target = target; }

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QPointer<QWidget> m_target;
    QPoint m_pressPos;
    bool m_dragging = false;
    bool m_hovered = false;
    int m_startHeight = 0;
    int m_minimumHeight = 32;
    // Below 1: no maximum.
    int m_maximumHeight = -1;
};

} // namespace Tsb
