#pragma once

// Makes the browser's views by their window-setup type name ("opmode", "scatterplot",
// "spectrogram") and names a view's type, so that the browser can create, save and restore views
// whose classes live in their own files. The scatter-plot and spectrogram views hook in here and
// implement the controls below.

#include "spectra/spectrum_info.h"

#include <QString>

class QWidget;

namespace Tsb {

class View;

// What the browser asks of a scatter-plot view beyond the common view operations.
class ScatterPlotControls
{
public:
    virtual ~ScatterPlotControls() = default;
    virtual void setElectrometerSelection(int channelNumber) = 0;
    virtual void setDiagnosticSelection(const QString &channelName) = 0;
    // 0 electrometer current, 1 record variable, 2 fraction concentration, 3 inversion parameter.
    virtual void showType(int type) = 0;
    virtual void setPropertiesVisible(bool visible) = 0;
};

// What the browser asks of a spectrogram view.
class SpectrogramControls
{
public:
    virtual ~SpectrogramControls() = default;
    // An empty kind is ignored.
    virtual void showSpectrum(SpectMath::SpectrumInfoPointer kind) = 0;
};

// A new view of that type ("opmode", "scatterplot" or "spectrogram") with the given parent; null
// for any other type.
View *newView(const QString &type, QWidget *parent);

// The type name a view is saved under; empty for views that are not saved.
QString viewTypeName(const View *view);

} // namespace Tsb
