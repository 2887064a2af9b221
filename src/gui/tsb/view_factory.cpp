#include "gui/tsb/view_factory.h"

#include "gui/tsb/opmode_view.h"

namespace Tsb {

View *newView(const QString &type, QWidget *parent)
{
    if (type == QLatin1String("opmode")) {
        return new OpmodeView(parent);
    }
    // The scatter-plot ("scatterplot") and spectrogram ("spectrogram") views are made here once
    // their classes exist.
    return nullptr;
}

QString viewTypeName(const View *view)
{
    // Exactly the saved classes, not classes derived from them.
    if (view && view->metaObject() == &OpmodeView::staticMetaObject) {
        return QStringLiteral("opmode");
    }
    return {};
}

} // namespace Tsb
