#pragma once

// Unit texts for people: titles and labels. Files keep the units' own texts.

#include <QString>

namespace SpectMath {

// A unit text as a reader writes it: a factor "1/x" of a product written as a quotient
// ("nm^3*1/cm^3" reads "nm^3/cm^3"). The same unit.
QString readableUnitText(const QString &text);

} // namespace SpectMath
