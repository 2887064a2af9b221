/*
 * Takes its size limit from the widget style, so it matches the platform's small icons.
 */
#include "gui/tsb/title_button.h"

#include <QStyle>

namespace Tsb {

TitleButton::TitleButton(QWidget *parent) : QToolButton(parent)
{
    setAutoRaise(true);
    const int s = style()->pixelMetric(QStyle::PM_SmallIconSize);
    setMaximumSize(s, s);
}

} // namespace Tsb

#include "moc_title_button.cpp"
