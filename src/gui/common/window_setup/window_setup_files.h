#pragma once

// The frame's window-setup files and program settings, without widgets: reading and writing a
// setup file with its failures logged, the versions of both, the sections and keys the frame
// keeps in them.

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QVariantMap>

class QSettings;

namespace Log {
class Logger;
}

// The program settings file: `fileName` in programFolder when that folder is writable, else in
// the user's configuration folder (created when missing).
QString programSettingsPath(const QString &programFolder, const QString &fileName);

class WindowSetupFiles final
{
public:
    static constexpr int kWindowSetupVersion = 2;
    static constexpr int kSettingsVersion = 3;

    // The "mainwindow" section of a window setup.
    struct MainWindowSection
    {
        // As saveGeometry and saveState give them; empty when the setup has none.
        QByteArray geometry;
        QByteArray state;
        bool maximized = false;
        // The window's size when it was saved, which the dock sizes of `state` fill; invalid
        // where the setup does not say (setups saved by earlier versions).
        QSize size;
    };

    // `logger` is the frame's and outlives this object.
    explicit WindowSetupFiles(Log::Logger &logger) : m_logger(logger) {}

    // The first YAML document of the file as a map (empty for an empty file); false, with a
    // warning logged, when the file cannot be opened or is not YAML.
    bool read(const QString &path, QVariantMap *setup) const;
    // The same on any thread: the warning is given in *warning instead of logged.
    static bool readFile(const QString &path, QVariantMap *setup, QString *warning);
    // Atomically; false, with a warning logged, when it failed: the old file stays.
    bool write(const QString &path, const QVariantMap &setup) const;
    // The same on any thread: the warning is given in *warning instead of logged.
    static bool writeFile(const QString &path, const QVariantMap &setup, QString *warning);

    // Versions 0 and 1 are too old to restore; a setup without a version is not.
    [[nodiscard]] static bool isTooOld(const QVariantMap &setup);
    [[nodiscard]] static MainWindowSection mainWindowSection(const QVariantMap &setup);
    // The section as the file holds it: hex texts and a flag.
    [[nodiscard]] static QVariantMap toVariant(const MainWindowSection &section);
    // Whether autosave is on: "autosavesettings", on when the setup does not say.
    [[nodiscard]] static bool autosave(const QVariantMap &setup);

    // Clears settings of a version before kSettingsVersion; true when it did.
    static bool discardOutdated(QSettings &settings);
    // The version and the window geometry, as the frame stores them on closing.
    static void storeGeometry(QSettings &settings, const QByteArray &geometry);
    [[nodiscard]] static QByteArray storedGeometry(const QSettings &settings);
    // The folder of the last window-setup file picked by hand; empty without settings.
    [[nodiscard]] static QString lastFolder(const QSettings *settings);
    // Keeps the folder of `path`; nothing without settings.
    static void setLastFolder(QSettings *settings, const QString &path);
    // The file dialogs' filter.
    [[nodiscard]] static QString fileFilter();

private:
    Log::Logger &m_logger;
};
