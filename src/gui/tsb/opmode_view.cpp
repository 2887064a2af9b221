/*
 * Switches one strip between colours by opmode and the records of one flag, and keeps the view
 * just high enough for the strip and what stands above it. showOpmode and showFlag set the plot's
 * mode before calling updateLegend, which reads that mode to fill or empty the legend and then
 * calls fitHeight. Setting a mode or flag only stores it, so both finish with a full redraw.
 */
#include "gui/tsb/opmode_view.h"

#include "gui/tsb/legend.h"
#include "gui/tsb/view_layout.h"

#include "data/store/ui_info.h"

#include <QEvent>
#include <QLabel>

namespace Tsb {

OpmodeView::OpmodeView(QWidget *parent) : SinglePlotView<OpmodePlot>(parent)
{
    auto *plot = new OpmodePlot(this);
    setPlot(plot);
    connectPlot(plot);
    m_label = new QLabel(this);
    // Ignored across: a long flag message must not force the view as wide as its text.
    m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Above the strip, as a flag's message is: the strip keeps its one line.
    m_legend = new Legend(this);
    m_legend->installEventFilter(this);
    viewLayout()->addRow(m_legend, nullptr);
    viewLayout()->addRow(m_label, nullptr);
    viewLayout()->addRow(nullptr, plot);
    // Last, as it needs the plot, the label, the legend and the layout rows; it also fixes the
    // first height.
    showOpmode();
}

bool OpmodeView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_legend && event->type() == QEvent::Resize) {
        // After the layout that resized the legend has placed every row: a height changed inside
        // it would be laid out by a nested pass that the outer one then overrides.
        QMetaObject::invokeMethod(this, &OpmodeView::fitHeight, Qt::QueuedConnection);
    }
    return SinglePlotView<OpmodePlot>::eventFilter(watched, event);
}

void OpmodeView::updateLegend()
{
    // Flag mode or a missing UI configuration gives an empty list, and an empty legend is hidden
    // so that it takes no row.
    m_legend->setEntries(m_uiInfo && plot() && plot()->mode() == OpmodePlot::OpmodeMode
                             ? opmodeLegend(*m_uiInfo)
                             : QVector<LegendEntry>());
    m_legend->setVisible(!m_legend->entries().isEmpty());
    fitHeight();
}

void OpmodeView::fitHeight()
{
    OpmodePlot *p = plot();
    if (!p) {
        return;
    }
    const QMargins m = p->contentsMargins();
    int above = 0;
    if (p->mode() == OpmodePlot::FlagMode) {
        above = m_label->sizeHint().height();
    } else if (!m_legend->isHidden()) {
        // With the spacing between the rows: the strip keeps the line it has without a legend.
        above = m_legend->sizeHint().height() + viewLayout()->spacing();
    }
    // With margins of 1 and 1 and a line of 15 the view is 17 high; a legend of 32 with a spacing
    // of 2 makes it 51.
    const int height = m.top() + m.bottom() + above + fontMetrics().lineSpacing();
    // A resized legend leads back here, so an unchanged height is left alone and the round ends.
    // The second test fixes the height the first time even if it already matches.
    if (height != this->height() || minimumHeight() != maximumHeight()) {
        setFixedHeight(height);
    }
}

QVariant OpmodeView::settings() const
{
    QVariantMap map;
    if (plot() && plot()->mode() == OpmodePlot::FlagMode) {
        map.insert(QStringLiteral("type"), QStringLiteral("flag"));
        map.insert(QStringLiteral("flag"), plot()->flag().text());
    } else {
        map.insert(QStringLiteral("type"), QStringLiteral("opmode"));
    }
    return map;
}

void OpmodeView::restoreSettings(QVariant settings)
{
    const QVariantMap map = settings.toMap();
    const QString type = map.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("opmode")) {
        showOpmode();
    } else if (type == QLatin1String("flag")) {
        showFlag(map.value(QStringLiteral("flag")).toString());
    }
}

void OpmodeView::setUiInfo(std::shared_ptr<UiInfo> uiInfo)
{
    if (m_uiInfo) {
        disconnect(m_uiInfo.get(), nullptr, this, nullptr);
    }
    m_uiInfo = uiInfo;
    if (m_uiInfo) {
        connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &OpmodeView::updateLegend);
    }
    if (plot()) {
        plot()->setUiInfo(std::move(uiInfo));
    }
    updateLegend();
}

void OpmodeView::showOpmode()
{
    OpmodePlot *p = plot();
    if (!p) {
        return;
    }
    p->setMode(OpmodePlot::OpmodeMode);
    m_label->hide();
    updateLegend();
    setToolTip(tr("Opmode"));
    p->requestFullRedraw();
}

void OpmodeView::showFlag(QString flagData)
{
    OpmodePlot *p = plot();
    if (!p) {
        return;
    }
    const Spectrometer::RecordFlag flag(flagData);
    p->setFlag(flag);
    // The text is set before updateLegend runs, because fitHeight measures the label.
    m_label->setText(flag.message());
    m_label->show();
    setToolTip(flag.message());
    p->setMode(OpmodePlot::FlagMode);
    updateLegend();
    p->requestFullRedraw();
}

} // namespace Tsb

#include "moc_opmode_view.cpp"
