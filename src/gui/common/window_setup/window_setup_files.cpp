/*
 * Turns window setups into YAML files and back, and picks single facts out of them and out of the
 * program's settings. The logging read and write wrap readFile and writeFile, which report through
 * a warning text instead and so need no logger. A setup travels as a plain map: the version check,
 * the main window section and the autosave flag are read from that map and never touch the disk.
 * The settings functions share one version key, which storeGeometry writes and discardOutdated
 * tests.
 */
#include "gui/common/window_setup/window_setup_files.h"

#include "toval/atomic_file.h"
#include "toval/errors.h"
#include "toval/logger.h"
#include "toval/regular_file.h"
#include "toval/yaml.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

const QString kLastFolderKey = QStringLiteral("windowsetuppath");

} // namespace

// The settings stay beside the program only where that folder exists and can be written to, as
// with a copy unpacked in the user's own folder.
QString programSettingsPath(const QString &programFolder, const QString &fileName)
{
    const QFileInfo folder(programFolder);
    if (folder.isDir() && folder.isWritable()) {
        return QDir(programFolder).filePath(fileName);
    }
    const QString userFolder =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // The user's folder may not exist yet, and the settings file could not be created in it then.
    QDir().mkpath(userFolder);
    return QDir(userFolder).filePath(fileName);
}

bool WindowSetupFiles::read(const QString &path, QVariantMap *setup) const
{
    QString warning;
    if (!readFile(path, setup, &warning)) {
        m_logger.log(Log::Level::Warning, warning);
        return false;
    }
    return true;
}

// The setup is assigned only after the whole text has parsed, so on failure the caller keeps the
// map it passed in. The warning is set only on failure.
bool WindowSetupFiles::readFile(const QString &path, QVariantMap *setup, QString *warning)
{
    Toval::OpenOptions options;
    // Caps how much is read from a file that may be anything the user picked.
    options.maxBytes = Toval::kMaxYamlFileBytes;
    Toval::RegularFile file;
    QByteArray content;
    bool read = false;
    if (path.startsWith(QLatin1Char(':'))) {
        // A setup built into the program (a Qt resource) is no file from outside.
        QFile resource(path);
        read = resource.open(QIODevice::ReadOnly);
        content = read ? resource.readAll() : QByteArray();
    } else {
        file = Toval::openRegularFile(path, options);
        read = file.isOpen() && file.readAll(&content);
    }
    if (!read) {
        *warning =
            file.explained(QStringLiteral("Failed to open interface setup file '%1'").arg(path));
        return false;
    }
    QVariantList documents;
    try {
        // The parser throws on malformed text; the exception ends here and becomes a warning, so
        // callers only need to check the result.
        documents = Toval::readYaml(content, QFileInfo(path).fileName());
    } catch (const Toval::YamlError &e) {
        *warning = QStringLiteral("Failed to understand interface setup file '%1': %2")
                       .arg(path, e.message());
        return false;
    }
    *setup = documents.isEmpty() ? QVariantMap() : documents.first().toMap();
    // An empty file counts as read and gives an empty map, as does a first document that is not a
    // map.
    return true;
}

bool WindowSetupFiles::write(const QString &path, const QVariantMap &setup) const
{
    QString warning;
    if (!writeFile(path, setup, &warning)) {
        m_logger.log(Log::Level::Warning, warning);
        return false;
    }
    return true;
}

bool WindowSetupFiles::writeFile(const QString &path, const QVariantMap &setup, QString *warning)
{
    QString error;
    try {
        // The YAML text is complete before the file function is entered, so a setup that cannot be
        // expressed as YAML fails without touching the disk.
        if (Toval::writeFileAtomically(path, Toval::writeYaml(setup), &error)) {
            return true;
        }
    } catch (const Toval::YamlError &e) {
        error = e.message();
    }
    *warning = QStringLiteral("Failed to write interface setup file '%1': %2").arg(path, error);
    return false;
}

bool WindowSetupFiles::isTooOld(const QVariantMap &setup)
{
    // The default of -1 keeps a setup without a version from looking like version 0. A version
    // that is not a number converts to 0 and does count as too old.
    const int version = setup.value(QStringLiteral("version"), -1).toInt();
    return version == 0 || version == 1;
}

// A missing section reads as an empty map, which leaves the byte arrays and the size empty and
// maximized false.
WindowSetupFiles::MainWindowSection WindowSetupFiles::mainWindowSection(const QVariantMap &setup)
{
    const QVariantMap map = setup.value(QStringLiteral("mainwindow")).toMap();
    MainWindowSection section;
    section.geometry =
        QByteArray::fromHex(map.value(QStringLiteral("geometry")).toString().toLatin1());
    section.state = QByteArray::fromHex(map.value(QStringLiteral("state")).toString().toLatin1());
    section.maximized = map.value(QStringLiteral("maximized")).toBool();
    bool widthRead = false;
    bool heightRead = false;
    const QSize size(map.value(QStringLiteral("width")).toInt(&widthRead),
                     map.value(QStringLiteral("height")).toInt(&heightRead));
    // Both numbers must convert and be above zero; otherwise the size keeps its default, which is
    // invalid. A width of 1366 without a height is dropped whole.
    if (widthRead && heightRead && !size.isEmpty()) {
        section.size = size;
    }
    return section;
}

QVariantMap WindowSetupFiles::toVariant(const MainWindowSection &section)
{
    QVariantMap map;
    map.insert(QStringLiteral("geometry"), QString::fromLatin1(section.geometry.toHex()));
    map.insert(QStringLiteral("state"), QString::fromLatin1(section.state.toHex()));
    map.insert(QStringLiteral("maximized"), section.maximized);
    // An unknown size leaves both keys out, so reading the map back gives no size again.
    if (section.size.isValid()) {
        map.insert(QStringLiteral("width"), section.size.width());
        map.insert(QStringLiteral("height"), section.size.height());
    }
    return map;
}

bool WindowSetupFiles::autosave(const QVariantMap &setup)
{
    return setup.value(QStringLiteral("autosavesettings"), true).toBool();
}

bool WindowSetupFiles::discardOutdated(QSettings &settings)
{
    // Settings without a version count as 0 and are outdated; later versions than the current one
    // are kept.
    if (settings.value(QStringLiteral("version"), 0).toInt() >= kSettingsVersion) {
        return false;
    }
    settings.clear();
    return true;
}

void WindowSetupFiles::storeGeometry(QSettings &settings, const QByteArray &geometry)
{
    // Written together with the geometry, so that the next discardOutdated does not clear what is
    // stored here.
    settings.setValue(QStringLiteral("version"), kSettingsVersion);
    settings.beginGroup(QStringLiteral("MainWindow"));
    settings.setValue(QStringLiteral("geometry"), geometry);
    settings.endGroup();
}

QByteArray WindowSetupFiles::storedGeometry(const QSettings &settings)
{
    // The slash names the same key that storeGeometry writes inside its group; beginGroup cannot
    // be called on const settings.
    return settings.value(QStringLiteral("MainWindow/geometry")).toByteArray();
}

QString WindowSetupFiles::lastFolder(const QSettings *settings)
{
    return settings ? settings->value(kLastFolderKey).toString() : QString();
}

void WindowSetupFiles::setLastFolder(QSettings *settings, const QString &path)
{
    if (settings) {
        // Takes the path of a file and keeps its folder: "/a/b/c.windowsetup" gives "/a/b". A
        // relative path is resolved against the current folder, so the stored one holds wherever
        // the program starts next.
        settings->setValue(kLastFolderKey, QFileInfo(path).absolutePath());
    }
}

QString WindowSetupFiles::fileFilter()
{
    // The newline separates the two filters and has to survive translation.
    return QCoreApplication::translate("QObject",
                                       "Window setup file (*.windowsetup)\nAll files (*)");
}
