#pragma once

// Export fields made from the time-series browser's fraction plots, without widgets.

#include <QVariant>
#include <QVariantList>

// One "concentration" field per fraction scatter plot of the saved views (the browser's
// saveViews), in layout order. The plots keep their limits in SI units; the fields take them in
// nm (diameter) or cm^2/V/s (mobility), written with 6 significant digits, lower limit first.
[[nodiscard]] QVariantList exportFieldsFromViews(const QVariant &views);
