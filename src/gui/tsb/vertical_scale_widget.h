#pragma once

// The value axis beside a plot: ticks of a linear or decade axis, pan by dragging vertically,
// zoom by dragging horizontally or with the wheel, the value under the mouse cursor, and a
// request to fit on a double click. It knows nothing of what is plotted.

#include "gui/tsb/core/value_scale.h"

#include <QFrame>
#include <QPixmap>

namespace Tsb {

class VerticalScaleWidget final : public QFrame
{
    Q_OBJECT

public:
    explicit VerticalScaleWidget(QWidget *parent = nullptr);

    [[nodiscard]] const ValueScale &scale() const { return m_scale; }
    [[nodiscard]] double minimum() const { return m_minimum; }
    [[nodiscard]] double maximum() const { return m_maximum; }
    [[nodiscard]] bool appearLog() const { return m_appearLog; }
    [[nodiscard]] const QString &label() const { return m_label; }
    [[nodiscard]] const QPixmap &icon() const { return m_icon; }

    [[nodiscard]] QSize sizeHint() const override;
    // Wide enough that the icon and each word of the label show whole (a very long word is
    // still cut); the height is the frame's only.
    [[nodiscard]] QSize minimumSizeHint() const override;
    // The least height that shows the icon and the whole label, wrapped as at the present width
    // (or the minimum one, if narrower), and at least three lines for the axis labels; up to a
    // fourth line more where that shows a third labelled tick.
    [[nodiscard]] int readableHeight() const;
    // Where the cursor's read-out is drawn, in widget coordinates, always on the cursor's row;
    // empty without a cursor.
    [[nodiscard]] QRect cursorReadout() const;

signals:
    void scaleChanged(ValueScale scale);
    void minMaxChanged(double min, double max);
    void requestAutoscale();

public slots:
    // A valid scale that is not finite, or whose value per pixel is zero, is refused.
    void setScale(ValueScale scale, bool updateMinMax);
    void setScale(ValueScale scale);
    // NaN in either limit makes the range invalid; infinite or equal limits are refused. A
    // minimum above the maximum makes values fall upwards.
    void setMinMax(double min, double max, bool updateScale);
    void setMinMax(double min, double max);
    void setLabel(QString label);
    void setAppearLog(bool b);
    void setReadOnly(bool b);
    // y in widget coordinates.
    void showCursor(bool on, int y);
    void setIcon(QPixmap icon);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void scaleFromMinMax();
    void minMaxFromScale();
    void renderCache();
    void markDirty();
    // The value at the cursor's row and where its read-out goes (readoutBand).
    [[nodiscard]] QString readoutText() const;
    [[nodiscard]] QRect readoutPlace(const QString &readout) const;

    ValueScale m_scale;
    double m_minimum = 0.0;
    double m_maximum = 100.0;
    bool m_rangeValid = false;
    bool m_appearLog = false;
    bool m_readOnly = true;
    QString m_label;
    QPixmap m_icon;
    int m_lineHeight = 0;
    bool m_dragging = false;
    int m_pressX = 0;
    int m_pressY = 0;
    ValueScale m_dragStartScale;
    bool m_cursorOn = false;
    int m_cursorY = 0;
    QBrush m_cursorBrush;
    QPixmap m_cache;
    // Where the cached icon and each line of the label are drawn, in contents coordinates; the
    // cursor's read-out is opaque where it meets them.
    std::vector<QRect> m_titleParts;
    // Tick labels of the cached scale, in the contents' rows.
    std::vector<PlacedLabel> m_labels;
    bool m_cacheDirty = true;
};

} // namespace Tsb
