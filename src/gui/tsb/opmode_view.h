#pragma once

// The opmode strip of the browser, or the strip of one record flag with the flag's message above
// it. Saved as {"type": "opmode"} or {"type": "flag", "flag": text}.

#include "gui/tsb/opmode_plot.h"
#include "gui/tsb/single_plot_view.h"

#include <QPointer>

class QLabel;

namespace Tsb {

class OpmodeView final : public SinglePlotView<OpmodePlot>
{
    Q_OBJECT

public:
    explicit OpmodeView(QWidget *parent = nullptr);

    [[nodiscard]] QVariant settings() const override;
    // An unknown type leaves the view as it is.
    void restoreSettings(QVariant settings) override;
    void setUiInfo(std::shared_ptr<UiInfo> uiInfo) override;
    void fitScale() override {}

public slots:
    void showOpmode();
    // flagData is the flag text as records carry it.
    void showFlag(QString flagData);

private:
    QLabel *m_label = nullptr;
};

} // namespace Tsb
