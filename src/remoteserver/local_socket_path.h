#pragma once

// Where the measurement program's local socket of a name lies, for the server and its clients
// alike: an absolute path is used as given; any other name ("tessaro-<setup>") is a socket
// in the user's private runtime folder (Toval::privateRuntimeFolder), where no other local
// account can listen first.

#include <QString>

namespace Spectrometer {

// The socket's path, or an empty string and *error (when given) when the folder is not private.
QString localSocketPath(const QString &name, QString *error = nullptr);

} // namespace Spectrometer
