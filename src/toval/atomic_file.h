#pragma once

// Replacing a file that holds user data: the new content goes to a temporary file in the same
// folder, which is renamed over the old one only when every byte was written.

#include <QByteArray>
#include <QString>

namespace Toval {

// True when the file at path now holds exactly `content`. On failure the old file stays as it
// was, no temporary is left behind and *error (when given) says why.
bool writeFileAtomically(const QString &path, const QByteArray &content, QString *error = nullptr);

} // namespace Toval
