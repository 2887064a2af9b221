#include "toval/pack_loader.h"

#include <private/qzipreader_p.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>

namespace Toval {

namespace {

void checkConfined(const QString &relativePath)
{
    if (!isConfinedPath(relativePath)) {
        throw PackLoaderError(
            QStringLiteral("Path \"%1\" lies outside the pack").arg(relativePath));
    }
}

} // namespace

bool isConfinedPath(const QString &relativePath)
{
    const bool absolute =
        relativePath.startsWith(QLatin1Char('/')) || relativePath.startsWith(QLatin1Char('\\'));
    const QChar first = relativePath.isEmpty() ? QChar() : relativePath.at(0);
    const bool drive = relativePath.size() >= 2 && relativePath.at(1) == QLatin1Char(':') &&
                       first.unicode() < 128 && first.isLetter();
    const QString clean = QDir::cleanPath(relativePath);
    const bool leaves = clean == QLatin1String("..") || clean.startsWith(QLatin1String("../"));
    return !absolute && !drive && !leaves;
}

bool hasZipDirectory(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const qint64 tail = 22 + 0xFFFF;
    file.seek(std::max<qint64>(0, file.size() - tail));
    return file.readAll().contains(QByteArrayLiteral("PK\x05\x06"));
}

PackLoader::~PackLoader() = default;

DirPackLoader::DirPackLoader(const QString &path) : m_path(path) {}

QByteArray DirPackLoader::readFile(const QString &relativePath)
{
    checkConfined(relativePath);
    const QDir root(m_path);
    const QString absolute = root.absoluteFilePath(relativePath);
    if (!root.exists(relativePath)) {
        throw PackLoaderError(QStringLiteral("File \"%1\" does not exist").arg(absolute));
    }
    QFile file(absolute);
    // A folder opens on some systems; it is not a readable file either way.
    if (QFileInfo(absolute).isDir() || !file.open(QIODevice::ReadOnly)) {
        throw PackLoaderError(QStringLiteral("Unable to open file \"%1\"").arg(absolute));
    }
    return file.readAll();
}

bool DirPackLoader::exists(const QString &relativePath)
{
    checkConfined(relativePath);
    return QDir(m_path).exists(relativePath);
}

QStringList DirPackLoader::listFiles()
{
    const QString base = QDir::cleanPath(m_path) + QLatin1Char('/');
    QStringList result;
    QStringList queue{QString()};
    while (!queue.isEmpty()) {
        const QString folder = queue.takeFirst();
        const QFileInfoList entries =
            QDir(base + folder)
                .entryInfoList(QDir::Dirs | QDir::Files | QDir::Drives | QDir::NoDotAndDotDot,
                               QDir::Unsorted);
        for (const QFileInfo &entry : entries) {
            if (entry.isFile()) {
                result.append(folder + entry.fileName());
            } else if (entry.isDir() && !entry.isSymLink()) {
                queue.append(folder + entry.fileName() + QLatin1Char('/'));
            }
        }
    }
    return result;
}

ZipPackLoader::ZipPackLoader(const QString &path)
    : m_path(path), m_reader(std::make_unique<QZipReader>(path, QIODevice::ReadOnly))
{
    // The reader scans the archive lazily; ask for the entries first so that a file that is
    // not a zip archive shows in the status.
    const QVector<QZipReader::FileInfo> infos = m_reader->fileInfoList();
    // The reader only warns when it finds no central directory, so an empty list is checked
    // for the end-of-directory record that even an empty archive has.
    if (m_reader->status() != QZipReader::NoError || (infos.isEmpty() && !hasZipDirectory(path))) {
        throw PackLoaderError(QStringLiteral("Unable to open pack '%1'").arg(path));
    }
    m_entries.reserve(infos.size());
    for (const QZipReader::FileInfo &info : infos) {
        // The reader drops the "/" that marks a directory entry in the archive.
        m_entries.append(info.isDir ? info.filePath + QLatin1Char('/') : info.filePath);
    }
}

ZipPackLoader::~ZipPackLoader() = default;

QByteArray ZipPackLoader::readFile(const QString &relativePath)
{
    checkConfined(relativePath);
    QMutexLocker lock(&m_mutex);
    QString entry = relativePath;
    if (!m_entries.contains(entry)) {
        // "./a.yaml" or "sub/../a.yaml" name the same file in a folder pack.
        entry = QDir::cleanPath(relativePath);
        if (!m_entries.contains(entry)) {
            throw PackLoaderError(QStringLiteral("File \"%1\" does not exist").arg(relativePath));
        }
    }
    return m_reader->fileData(entry);
}

bool ZipPackLoader::exists(const QString &relativePath)
{
    checkConfined(relativePath);
    QMutexLocker lock(&m_mutex);
    return m_entries.contains(relativePath);
}

QStringList ZipPackLoader::listFiles()
{
    QMutexLocker lock(&m_mutex);
    return m_entries;
}

std::shared_ptr<PackLoader> openPack(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        throw PackLoaderError(QStringLiteral("Could not find \"%1\"").arg(path));
    }
    if (info.isDir()) {
        return std::make_shared<DirPackLoader>(path);
    }
    return std::make_shared<ZipPackLoader>(path);
}

FileDigest::FileDigest(const QByteArray &content)
    : size(content.size()),
      sha1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex())
{
    QCryptographicHash git(QCryptographicHash::Sha1);
    git.addData(QByteArrayLiteral("blob ") + QByteArray::number(size) + '\0');
    git.addData(content);
    gitSha1 = git.result().toHex();
}

bool FileDigest::operator==(const FileDigest &other) const
{
    return size == other.size && sha1 == other.sha1 && gitSha1 == other.gitSha1;
}

} // namespace Toval
