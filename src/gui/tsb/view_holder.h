#pragma once

// The widget of the browser's scroll area: stacks the views top to bottom and lets the user
// reorder them by dragging a view by its title column or its margins. While a drag runs, the
// view floats above its siblings and a placeholder keeps its place in the layout.

#include <QPointer>
#include <QWidget>

class QFrame;
class QVBoxLayout;

namespace Tsb {

class View;

class ViewHolder final : public QWidget
{
    Q_OBJECT

public:
    explicit ViewHolder(QWidget *parent = nullptr);

    // The number of items at the end of the layout that are not views.
    void setTrailingCount(int count) { m_trailingCount = count; }
    [[nodiscard]] QVBoxLayout *boxLayout() const { return m_layout; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    [[nodiscard]] int viewItemCount() const;
    void movePlaceholder(int index);

    QVBoxLayout *m_layout = nullptr;
    QPointer<View> m_dragged;
    QPoint m_pressPos;
    QPoint m_viewPos;
    int m_trailingCount = 0;
    QFrame *m_placeholder = nullptr;
    int m_startIndex = -1;
    int m_currentIndex = -1;
};

} // namespace Tsb
