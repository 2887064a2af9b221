#include "toval/atomic_file.h"

#include <QSaveFile>

namespace Toval {

bool writeFileAtomically(const QString &path, const QByteArray &content, QString *error)
{
    // Unbuffered, so a short write (disk full, size limit) shows in write() itself: a buffered
    // QSaveFile whose final flush writes only part of its buffer still commits the cut file.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        if (file.write(content) == content.size()) {
            if (file.commit()) {
                return true;
            }
        } else {
            file.cancelWriting();
        }
    }
    if (error) {
        *error =
            file.errorString().isEmpty() ? QStringLiteral("unknown error") : file.errorString();
    }
    return false;
}

} // namespace Toval
