/*
 * Copies the account name out of getpwuid's shared static entry, with the USER environment
 * variable as the fallback.
 */
#include "toval/user_name.h"

#include <QByteArray>

#include <pwd.h>
#include <unistd.h>

namespace Toval {

QString currentUserName()
{
    if (const passwd *entry = getpwuid(geteuid()); entry && entry->pw_name) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    return QString::fromLocal8Bit(qgetenv("USER"));
}

} // namespace Toval
