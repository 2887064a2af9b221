#pragma once

// Replacing a file that holds user data: the new content goes to a temporary file in the same
// folder, which is renamed over the old one only when every byte was written.

#include "toval/regular_file.h"

#include <QByteArray>
#include <QString>

namespace Toval {

// True when the file at path now holds exactly `content`. On failure the old file stays as it
// was, no temporary is left behind and *error (when given) says why. *openFailed (when given)
// tells a file that could not be begun (what stands at the name, the folder, permissions) from
// one whose writing failed.
bool writeFileAtomically(const QString &path, const QByteArray &content, QString *error = nullptr,
                         bool *openFailed = nullptr);

// What stands at path (links followed) that a writer must not replace or write into: None for a
// regular file or for nothing at the name, else the kind that is there (a pipe, a socket, a
// folder, a device).
RegularFile::Refusal refusalAtName(const QString &path);

} // namespace Toval
