#include "gui/tsb/opmode_view.h"

#include "gui/tsb/view_layout.h"

#include <QLabel>

namespace Tsb {

OpmodeView::OpmodeView(QWidget *parent) : SinglePlotView<OpmodePlot>(parent)
{
    auto *plot = new OpmodePlot(this);
    setPlot(plot);
    connectPlot(plot);
    m_label = new QLabel(this);
    m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    viewLayout()->addRow(m_label, nullptr);
    viewLayout()->addRow(nullptr, plot);
    showOpmode();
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
    if (plot()) {
        plot()->setUiInfo(std::move(uiInfo));
    }
}

void OpmodeView::showOpmode()
{
    OpmodePlot *p = plot();
    if (!p) {
        return;
    }
    p->setMode(OpmodePlot::OpmodeMode);
    m_label->hide();
    const QMargins m = p->contentsMargins();
    setFixedHeight(m.top() + m.bottom() + fontMetrics().lineSpacing());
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
    m_label->setText(flag.message());
    m_label->show();
    const QMargins m = p->contentsMargins();
    setFixedHeight(m.top() + m.bottom() + m_label->sizeHint().height() +
                   fontMetrics().lineSpacing());
    setToolTip(flag.message());
    p->setMode(OpmodePlot::FlagMode);
    p->requestFullRedraw();
}

} // namespace Tsb

#include "moc_opmode_view.cpp"
