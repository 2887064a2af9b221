#include "toval/private_folder.h"

#include "toval/folder_listing.h"
#include "toval/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

namespace {

// Empty when the path is a folder (not a link to one) of this user with mode 0700, else why not.
QString whyNotPrivate(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return QStringLiteral("it is a symbolic link");
    }
    if (!S_ISDIR(info.st_mode)) {
        return QStringLiteral("it is not a folder");
    }
    if (info.st_uid != ::geteuid()) {
        return QStringLiteral("it belongs to user id %1").arg(info.st_uid);
    }
    if ((info.st_mode & 07777) != 0700) {
        return QStringLiteral("its mode is %1, not 700").arg(info.st_mode & 07777, 0, 8);
    }
    return QString();
}

// The first private folder "<own>.<suffix>" in name order, else a new one with a random suffix,
// which no other account can guess and make first. Every program of this user (a server and its
// clients alike) that finds <own> taken comes to the same folder this way. Empty, with *error
// set, when none can be made.
QString secondChoice(const QString &own, QString *error)
{
    const QFileInfo ownInfo(own);
    ListOptions options;
    options.hidden = true;
    options.sorted = true;
    options.patterns = QStringList{ownInfo.fileName() + QStringLiteral(".*")};
    // A folder that cannot be listed offers no earlier choice: a new one is made.
    const QStringList names = listFolder(ownInfo.path(), options).names();
    for (const QString &name : names) {
        const QString path = ownInfo.path() + QLatin1Char('/') + name;
        if (whyNotPrivate(path).isEmpty()) {
            return path;
        }
    }
    QByteArray pattern = QFile::encodeName(own) + ".XXXXXX";
    // mkdtemp makes the folder with mode 0700, under a name that did not exist.
    if (!::mkdtemp(pattern.data())) {
        *error = QStringLiteral("no private folder could be made beside it: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    const QString made = QFile::decodeName(pattern);
    const QString why = whyNotPrivate(made);
    if (!why.isEmpty()) {
        *error = QStringLiteral("the folder %1 is not private: %2").arg(made, why);
        return QString();
    }
    return made;
}

// Says once per folder in the program log where this user's sockets and locks went instead.
void reportSecondChoice(const QString &own, const QString &why, const QString &chosen)
{
    static QMutex mutex;
    static QString reported;
    {
        const QMutexLocker lock(&mutex);
        if (reported == chosen) {
            return;
        }
        reported = chosen;
    }
    Log::Logger logger(Log::rootLogger(), QStringLiteral("private folder"));
    logger.log(Log::Level::Warning,
               QStringLiteral("The folder %1 is not private: %2. Local sockets and their locks "
                              "are in %3 instead, where this user's clients find them")
                   .arg(own, why, chosen));
}

} // namespace

QString privateRuntimeFolder(QString *error)
{
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (runtime.startsWith(QLatin1Char('/')) && whyNotPrivate(runtime).isEmpty()) {
        return QDir::cleanPath(runtime);
    }
    const QString own =
        QDir::cleanPath(QDir::tempPath()) + QStringLiteral("/tessaro-%1").arg(::geteuid());
    // An existing entry is never changed: whoever made it is checked below.
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    const QString why = whyNotPrivate(own);
    if (why.isEmpty()) {
        return own;
    }
    // Another account may have made the name first: that must not leave this user without a
    // place for its sockets.
    QString problem;
    const QString chosen = secondChoice(own, &problem);
    if (!chosen.isEmpty()) {
        reportSecondChoice(own, why, chosen);
        return chosen;
    }
    if (error) {
        *error = QStringLiteral("the folder %1 is not private: %2; %3").arg(own, why, problem);
    }
    return QString();
}

} // namespace Toval
