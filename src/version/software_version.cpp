/*
 * Answers version queries from text fixed at compile time: two strings come straight from macros,
 * while the build time is assembled from the compiler's date and time macros and so changes only
 * when this source is compiled again.
 */
#include "version/software_version.h"

#include "build_info.h"

#include <cstring>

namespace Spectrometer {

namespace {

// __DATE__ is "Mmm dd yyyy" with a space-padded day.
QString compileDateIso()
{
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char *date = __DATE__;
    int month = 1;
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(date, kMonths[i], 3) == 0) {
            month = i + 1;
        }
    }
    // The day's padding has to go before the number is formed: "Jan  5 2024" gives " 5", then 5,
    // and the result is "2024-01-05".
    const QString text = QString::fromLatin1(date);
    const int day = text.mid(4, 2).trimmed().toInt();
    const int year = text.mid(7, 4).toInt();
    return QStringLiteral("%1-%2-%3")
        .arg(year, 4, 10, QLatin1Char('0'))
        .arg(month, 2, 10, QLatin1Char('0'))
        .arg(day, 2, 10, QLatin1Char('0'));
}

} // namespace

QString softwareVersion()
{
    return QStringLiteral(TESSARO_VERSION);
}

QString softwareRevision()
{
    return QStringLiteral(TESSARO_REVISION);
}

QString softwareBuildTime()
{
    return compileDateIso() + QLatin1Char(' ') + QLatin1String(__TIME__);
}

} // namespace Spectrometer
