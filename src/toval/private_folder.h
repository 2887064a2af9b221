#pragma once

// A folder for this user's sockets and locks that no other local account can create, replace or
// enter: $XDG_RUNTIME_DIR when it is a folder of ours with mode 0700, else "tessaro-<uid>" in the
// temporary folder, created with mode 0700 and checked (ours, a real folder, mode 0700) each time.
// When another account has made that name first (or it is not private otherwise), the first
// private "tessaro-<uid>.<suffix>" beside it in name order, made with a random suffix when there is
// none; the program log then says where, once.

#include <QString>

namespace Toval {

// The folder's path, or an empty string and *error (when given) saying what is wrong with it.
QString privateRuntimeFolder(QString *error = nullptr);

} // namespace Toval
