#pragma once

// The plot of a scatter-plot view: one quantity of every record as points over the browser's
// time axis (an electrometer current, a record variable, fraction concentrations or an inversion
// parameter of the spectra), the current record emphasised with an optional value label, and
// the cursor lines.

#include "gui/tsb/core/value_scale.h"
#include "gui/tsb/plot.h"
#include "gui/tsb/scatter/scatter_kind.h"
#include "gui/tsb/scatter/scatter_settings.h"

#include <QHash>
#include <QStaticText>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

class UiInfo;

namespace Tsb {

class ScatterPlot final : public Plot
{
    Q_OBJECT

public:
    using SpectrumCurve = ScatterSpectrumCurve;

    explicit ScatterPlot(QWidget *parent = nullptr);

    void setUiInfo(std::shared_ptr<UiInfo> uiInfo);
    [[nodiscard]] const ScatterPlotSettings &settings() const { return m_source.settings; }
    [[nodiscard]] const ValueScale &scale() const { return m_scale; }
    [[nodiscard]] const QHash<const SpectMath::SpectrumInfo *, SpectrumCurve> &curves() const
    {
        return m_source.curves;
    }
    // The smallest and largest value drawn between columns -2 and width + 2 (log10 of the
    // concentration for fractions), infinite and NaN values skipped; both NaN without a store.
    [[nodiscard]] std::pair<double, double> visibleValueRange() const;
    // The value label of the current record as drawn; empty when none is drawn.
    [[nodiscard]] QString currentLabelText() const;
    // Added records always; changed data unless fractions are drawn; changed spectra only for
    // fractions and inversion parameters.
    PixelInterval dirtyRange(int index, const std::shared_ptr<Record> &record, int flags) override;
    PixelInterval batchDirtyRange(const QVector<int> &indices, int flags) override;
    void setDatastore(QObject *datastore) override;

public slots:
    void setScale(ValueScale scale);
    void setSettings(ScatterPlotSettings settings);
    void reloadSetup();

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void drawRange(QPainter *painter, int x0, int x1) override;
    void drawOverlay(QPainter *painter) override;

private:
    void rebuildCurves();
    void updateParameterIndex();
    // The axes of a drawing into `height` rows; nullopt when either scale is not valid.
    [[nodiscard]] std::optional<ScatterAxes> axes(int height) const;
    [[nodiscard]] double recordX(const Record &record) const;

    QStaticText m_labelText;
    QStringList m_parameterNames;
    ValueScale m_scale;
    // Mutable: visibleValueRange reads the kind's column, which it may bring in step.
    mutable ScatterSource m_source;
    // One of the kinds of scatterKind(), never null.
    const ScatterKind *m_kind = &scatterKind(m_source.settings.type);
};

} // namespace Tsb
