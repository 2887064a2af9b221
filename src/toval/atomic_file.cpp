#include "toval/atomic_file.h"

#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>

namespace Toval {

RegularFile::Refusal refusalAtName(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return RegularFile::Refusal::None;
    }
    return RegularFile::refusalFor(info.st_mode);
}

bool writeFileAtomically(const QString &path, const QByteArray &content, QString *error,
                         bool *openFailed)
{
    if (openFailed) {
        *openFailed = true;
    }
    // The new file is renamed over whatever stands at the name, or where a link there points: in
    // place of a device, a pipe or a socket a file would stand (for root, in /dev as well). Only
    // a regular file, or nothing, is replaced.
    const RegularFile::Refusal refusal = refusalAtName(path);
    if (refusal != RegularFile::Refusal::None) {
        if (error) {
            *error = RegularFile::reasonFor(refusal);
        }
        return false;
    }
    // Unbuffered, so a short write (disk full, size limit) shows in write() itself: a buffered
    // QSaveFile whose final flush writes only part of its buffer still commits the cut file.
    QSaveFile file(path);
    QString reason;
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        if (openFailed) {
            *openFailed = false;
        }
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
