#pragma once

// The opmode strip of the browser, or the strip of one record flag with the flag's message above
// it. Saved as {"type": "opmode"} or {"type": "flag", "flag": text}.

#include "gui/tsb/opmode_plot.h"
#include "gui/tsb/single_plot_view.h"

#include <QPointer>

class QLabel;
class UiInfo;

namespace Tsb {

class Legend;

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
    [[nodiscard]] Legend *legend() const { return m_legend; }

public slots:
    void showOpmode();
    // flagData is the flag text as records carry it.
    void showFlag(QString flagData);

protected:
    // The legend's rows follow its width.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateLegend();
    // One line for the strip, and what the legend or the flag's message above it takes.
    void fitHeight();

    QLabel *m_label = nullptr;
    // Above the strip in opmode mode: what each colour stands for.
    Legend *m_legend = nullptr;
    std::shared_ptr<UiInfo> m_uiInfo;
};

} // namespace Tsb
