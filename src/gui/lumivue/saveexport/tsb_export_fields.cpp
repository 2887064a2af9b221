/*
 * Turns saved plot views into export field maps. Views other than fraction scatter plots are
 * passed over; for the rest, the limits are read under keys built from the scale's name, divided
 * by the scale of the export unit and written as text. Absent settings fall back to Qt's defaults,
 * such as 0 or an empty list, and raise no error.
 */
#include "gui/lumivue/saveexport/tsb_export_fields.h"

#include "data/export/export_setup.h"

#include "spectra/unit.h"

#include <QString>
#include <QVariantMap>

namespace {

// The SI scale of the unit the export uses for a fraction scale; 1 for any other scale text.
double exportUnitScale(const QString &scale)
{
    const SpectMath::UnitDictionary units = SpectMath::standardUnits();
    if (scale == QLatin1String("mobility")) {
        // 1 cm^2 is 1e-4 m^2, so a stored mobility limit of 1e-8 comes out as 0.0001.
        return SpectMath::parseUnit(QStringLiteral("cm^2/s/V"), units).scale;
    }
    if (scale == QLatin1String("diameter")) {
        return SpectMath::parseUnit(QStringLiteral("nm"), units).scale;
    }
    return 1.0;
}

} // namespace

QVariantList exportFieldsFromViews(const QVariant &views)
{
    QVariantList fields;
    for (const QVariant &view : views.toList()) {
        const QVariantMap map = view.toMap();
        const QVariantMap settings = map.value(QStringLiteral("settings")).toMap();
        // Both types must match: the view's own and the one inside its settings, since other
        // scatter plots have no fraction limits to export.
        if (map.value(QStringLiteral("type")).toString() != QLatin1String("scatterplot") ||
            settings.value(QStringLiteral("type")).toString() != QLatin1String("fraction")) {
            continue;
        }
        const QString scale = settings.value(QStringLiteral("fractionScale")).toString();
        const double unitScale = exportUnitScale(scale);
        const double lower =
            settings.value(QStringLiteral("%1SmallerLimit").arg(scale)).toDouble() / unitScale;
        const double upper =
            settings.value(QStringLiteral("%1LargerLimit").arg(scale)).toDouble() / unitScale;
        // A plot exports either its total concentration or its custom fraction, never both;
        // without the setting it is the fraction.
        const bool total = settings.value(QStringLiteral("totalConcentration")).toBool();
        fields.append(QVariantMap{{QStringLiteral("type"), ExportSetup::kConcentrationType},
                                  {QStringLiteral("spectra"),
                                   settings.value(QStringLiteral("visibleSpectra")).toStringList()},
                                  {QStringLiteral("concentration_type"),
                                   settings.value(QStringLiteral("concentrationType"))},
                                  {QStringLiteral("total_concentration_enabled"), total},
                                  {QStringLiteral("decade_fractions_enabled"), false},
                                  {QStringLiteral("custom_fractions_enabled"), !total},
                                  {QStringLiteral("custom_fractions_scale"), scale},
                                  {QStringLiteral("custom_fractions_data"),
                                   QStringLiteral("%1 %2").arg(lower).arg(upper)}});
    }
    return fields;
}
