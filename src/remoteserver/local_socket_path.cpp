/*
 * Turns a socket name into a path: absolute names pass through before the private folder is looked
 * up or any error set.
 */
#include "remoteserver/local_socket_path.h"

#include "toval/private_folder.h"

namespace Spectrometer {

QString localSocketPath(const QString &name, QString *error)
{
    if (name.startsWith(QLatin1Char('/'))) {
        return name;
    }
    const QString folder = Toval::privateRuntimeFolder(error);
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name;
}

} // namespace Spectrometer
