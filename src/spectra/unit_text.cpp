#include "spectra/unit_text.h"

namespace SpectMath {

QString readableUnitText(const QString &text)
{
    QString readable = text;
    // "a*1/b" is a*(1/b) = a/b, also where b is a quotient or a parenthesised product, because
    // a product's right operand is never parenthesised.
    readable.replace(QLatin1String("*1/"), QLatin1String("/"));
    return readable;
}

} // namespace SpectMath
