#include "gui/tsb/scatter/scatter_settings.h"

#include "gui/tsb/core/time_scale.h"

#include <QObject>

#include <algorithm>
#include <cmath>

namespace Tsb {

QString spectrumParameterKey(int parameter)
{
    switch (parameter) {
    case BackErrorMeanSq:
        return QStringLiteral("BackErrorMeanSq");
    case BackErrorMeanAvg:
        return QStringLiteral("BackErrorMeanAvg");
    case SumBackError:
        return QStringLiteral("SumBackError");
    default:
        return {};
    }
}

int spectrumParameterFromKey(const QString &key)
{
    for (int p : {BackErrorMeanSq, BackErrorMeanAvg, SumBackError}) {
        if (key == spectrumParameterKey(p)) {
            return p;
        }
    }
    return BackErrorMeanSq;
}

QString spectrumParameterTitle(int parameter)
{
    switch (parameter) {
    case BackErrorMeanSq:
        return QObject::tr("Reverse current root mean square error");
    case BackErrorMeanAvg:
        return QObject::tr("Reverse current mean abs error");
    case SumBackError:
        return QObject::tr("Total current error");
    default:
        return {};
    }
}

QString formatLabelNumber(double x, int n)
{
    if (x == 0.0) {
        return QStringLiteral("0");
    }
    const double magnitude = std::log10(std::abs(x));
    if (magnitude > 6) {
        return QString::number(x, 'e', n);
    }
    return QString::number(x, 'f', std::clamp(clampedInt<int>(n - magnitude), 0, 17));
}

} // namespace Tsb
