#include "gui/tsb/header.h"

#include "gui/tsb/time_view.h"
#include "gui/tsb/view_layout.h"

#include <QEvent>
#include <QFrame>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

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
    // The plots cannot start left of a view's title column, and start where a new view's layout
    // puts them until the user moves the splitter.
    const int frameWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    m_leftPane->setMinimumWidth(kTitleColumnWidth + 2 * frameWidth);
    m_splitter->setSizes({kDefaultLeftMargin - m_splitter->handleWidth(), 1000});
    layout->addWidget(m_splitter);
    layout->addSpacing(frameWidth);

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
    const QList<int> sizes = m_splitter->sizes();
    return layout()->contentsRect().width() - (sizes.size() > 1 ? sizes.at(1) : 0);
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
