#include "gui/tsb/header.h"

#include "gui/tsb/time_view.h"
#include "gui/tsb/view_layout.h"

#include <QEvent>
#include <QFrame>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <algorithm>

namespace Tsb {

Header::Header(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_leftPane = new QWidget(m_splitter);
    m_timeView = new TimeView(m_splitter);
    m_splitter->addWidget(m_leftPane);
    m_splitter->addWidget(m_timeView);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setChildrenCollapsible(false);
    // The plots start where a new view's layout puts them until the user moves the splitter.
    applyLeftPaneMinimum();
    m_splitter->setSizes({kDefaultLeftMargin - m_splitter->handleWidth(), 1000});
    layout->addWidget(m_splitter);
    layout->addSpacing(style()->pixelMetric(QStyle::PM_DefaultFrameWidth));

    // The axis lines up with the framed plots below: it starts at a sunken panel's contents and
    // ends where they end, left of the scroll area's vertical bar.
    QStyleOptionFrame option;
    option.initFrom(this);
    option.rect = rect();
    option.frameShape = QFrame::StyledPanel;
    option.state |= QStyle::State_Sunken;
    option.lineWidth = 1;
    const QRect contents = style()->subElementRect(QStyle::SE_ShapedFrameContents, &option, this);
    const int frameRight = rect().width() - contents.width() - contents.x();
    layout->setContentsMargins(contents.x(), 0,
                               style()->pixelMetric(QStyle::PM_ScrollBarExtent) + frameRight, 0);

    connect(m_splitter, &QSplitter::splitterMoved, this, &Header::splitterMoved);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

int Header::leftMargin() const
{
    // The splitter fills the layout's contents width. Its own width is read rather than the
    // layout's rectangle, which is empty while a layout request is pending (a pane or a view
    // name that just changed its minimum width).
    const QList<int> sizes = m_splitter->sizes();
    return m_splitter->width() - (sizes.size() > 1 ? sizes.at(1) : 0);
}

void Header::setMinimumLeftMargin(int width)
{
    m_minimumLeftMargin = width;
    applyLeftPaneMinimum();
}

void Header::setLeftPaneMinimumWidth(int width)
{
    m_leftPaneMinimumWidth = width;
    applyLeftPaneMinimum();
}

void Header::applyLeftPaneMinimum()
{
    // The plots never start left of a view's title column. The margin is the pane and the
    // splitter handle.
    const int frameWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    m_leftPane->setMinimumWidth(
        std::max({kTitleColumnWidth + 2 * frameWidth, m_leftPaneMinimumWidth,
                  m_minimumLeftMargin - m_splitter->handleWidth()}));
}

void Header::splitterMoved(int, int)
{
    marginMayHaveChanged();
}

bool Header::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::LayoutRequest:
        marginMayHaveChanged();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void Header::marginMayHaveChanged()
{
    emit leftMarginChanged(leftMargin());
    // The left pane and the margins never shrink away.
    setMinimumWidth(width() - m_timeView->width());
}

} // namespace Tsb

#include "moc_header.cpp"
