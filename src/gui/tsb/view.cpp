/*
 * Builds the frame that views share and carries messages between a view's plots and the view's
 * owner. Signals of a plot given to connectPlot come out again as the view's own, and the view's
 * cursor signal goes back down to those plots. The feeding operations are empty here, so a derived
 * view overrides just those it needs.
 */
#include "gui/tsb/view.h"

#include "gui/tsb/plot.h"
#include "gui/tsb/title_button.h"
#include "gui/tsb/view_layout.h"

#include "gui/icons/icons.h"

#include <QAction>
#include <QStyle>
#include <QVBoxLayout>

namespace Tsb {

View::View(QWidget *parent) : QWidget(parent)
{
    // Lets requestCloseBelow carry its Tsb::View * argument through a queued connection, which
    // looks the type up by name.
    qRegisterMetaType<Tsb::View *>("Tsb::View*");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    const int frameWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    m_layout = new ViewLayout(this);
    m_layout->setSpacing(frameWidth);

    m_titleColumn = new QWidget(this);
    m_titleColumn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::MinimumExpanding);
    m_layout->setTitleWidget(m_titleColumn);

    m_closeButton = new TitleButton(m_titleColumn);
    m_closeButton->setText(QString::fromUtf8("\u00d7"));
    connect(m_closeButton, &QToolButton::clicked, this, &View::closeClicked);

    auto *titleLayout = new QVBoxLayout(m_titleColumn);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(frameWidth);
    titleLayout->addWidget(m_closeButton, 0, Qt::AlignTop);
    titleLayout->addStretch();
    m_titleLayout = titleLayout;

    auto *close = new QAction(loadIcon(QStringLiteral("remove")), tr("Close"), this);
    // The action is a child of the view, so the view must outlive the triggered signal; deletion
    // waits for the event loop.
    connect(close, &QAction::triggered, this, &QObject::deleteLater);
    auto *closeBelowAction = new QAction(tr("Close this and below"), this);
    connect(closeBelowAction, &QAction::triggered, this, &View::closeBelow);
    addAction(close);
    addAction(closeBelowAction);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

void View::setDatastore(QObject *) {}

void View::setUpdateTimer(QTimer *) {}

QVariant View::settings() const
{
    return {};
}

void View::restoreSettings(QVariant) {}

void View::setTimeScale(TimeScale) {}

void View::setUiInfo(std::shared_ptr<UiInfo>) {}

void View::setCurrentRecord(std::shared_ptr<Record>) {}

void View::fitScale() {}

void View::setLeftMargin(int width)
{
    // ViewLayout just stores the margin, and activate() does nothing on a layout that is still
    // valid, so invalidate() has to come first.
    m_layout->setLeftMargin(width);
    m_layout->invalidate();
    m_layout->activate();
}

void View::closeClicked()
{
    deleteLater();
}

void View::closeBelow()
{
    emit requestCloseBelow(this);
}

void View::connectPlot(Plot *plot)
{
    connect(plot, &Plot::recordChosen, this, &View::recordChosen);
    connect(plot, &Plot::requestPan, this, &View::requestPan);
    connect(plot, &Plot::requestZoom, this, &View::requestZoom);
    connect(plot, &Plot::requestDisableAutoscroll, this, &View::requestDisableAutoscroll);
    // A cursor move in one plot reaches the connected plots, the sender too, by way of
    // timeCursorChange; setTimeCursor must not answer with timeCursorChanged, or the two would
    // call each other without end.
    connect(this, &View::timeCursorChange, plot, &Plot::setTimeCursor);
    connect(plot, &Plot::timeCursorChanged, this, &View::timeCursorChange);
}

void View::addTitleWidget(QWidget *widget)
{
    // Just above the trailing stretch.
    m_titleLayout->insertWidget(m_titleLayout->count() - 1, widget);
}

QAction *View::newSeparator(QObject *owner)
{
    auto *separator = new QAction(owner);
    separator->setSeparator(true);
    return separator;
}

} // namespace Tsb

#include "moc_view.cpp"
