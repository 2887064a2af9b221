#pragma once

// The small auto-raised button in a view's title column (the close button).

#include <QToolButton>

namespace Tsb {

class TitleButton final : public QToolButton
{
    Q_OBJECT

public:
    explicit TitleButton(QWidget *parent = nullptr);
};

} // namespace Tsb
