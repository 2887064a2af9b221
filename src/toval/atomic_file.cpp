#include "toval/atomic_file.h"

#include <QSaveFile>

namespace Toval {

bool writeFileAtomically(const QString &path, const QByteArray &content, QString *error)
{
    // Unbuffered, so a short write (disk full, size limit) shows in write() itself: a buffered
    // QSaveFile whose final flush writes only part of its buffer still commits the cut file.
    QSaveFile file(path);
    QString reason;
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // A short write is no error in itself: writing the rest gives the system's reason (disk
        // full, file too large).
        qint64 written = 0;
        while (written < content.size()) {
            const qint64 more = file.write(content.constData() + written, content.size() - written);
            if (more <= 0) {
                break;
            }
            written += more;
        }
        if (written == content.size()) {
            if (file.commit()) {
                return true;
            }
            reason = file.errorString();
        } else {
            // Taken before cancelWriting(), which puts its own words in the error string.
            reason = file.errorString();
            file.cancelWriting();
        }
    } else {
        reason = file.errorString();
    }
    if (error) {
        *error = reason.isEmpty() ? QStringLiteral("unknown error") : reason;
    }
    return false;
}

} // namespace Toval
