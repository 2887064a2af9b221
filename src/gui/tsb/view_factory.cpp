/*
 * Maps type names to view classes and back through two matching chains of tests; a name must be
 * spelled alike in both, or a view saved under it could not be made again.
 */
#include "gui/tsb/view_factory.h"

#include "gui/tsb/opmode_view.h"
#include "gui/tsb/scatter/scatter_plot_view.h"
#include "gui/tsb/spectrogram/spectrogram_view.h"

namespace Tsb {

View *newView(const QString &type, QWidget *parent)
{
    if (type == QLatin1String("opmode")) {
        return new OpmodeView(parent);
    }
    if (type == QLatin1String("scatterplot")) {
        return new ScatterPlotView(parent);
    }
    if (type == QLatin1String("spectrogram")) {
        return new SpectrogramView(parent);
    }
    return nullptr;
}

// A null view falls through the tests to the empty string.
QString viewTypeName(const View *view)
{
    // Exactly the saved classes, not classes derived from them.
    if (view && view->metaObject() == &OpmodeView::staticMetaObject) {
        return QStringLiteral("opmode");
    }
    if (view && view->metaObject() == &ScatterPlotView::staticMetaObject) {
        return QStringLiteral("scatterplot");
    }
    if (view && view->metaObject() == &SpectrogramView::staticMetaObject) {
        return QStringLiteral("spectrogram");
    }
    return {};
}

} // namespace Tsb
