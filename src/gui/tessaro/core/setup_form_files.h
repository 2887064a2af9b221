#pragma once

// The setup dialog's reads and writes of a setup's files, without widgets: the setup file, the
// default setup of an instrument package, a look at the setup's folder (its packages and
// inverters) and the writes of the setup file. Each runs off the window's thread, on the lane of
// its file, so a share that does not answer holds no dialog; of each kind of read only the
// answer to the latest is given, and while any has not answered pendingText() says which. The
// answers come on the dialog's thread, never once it has gone. GUI thread only.

#include "gui/tessaro/core/setup_form_rules.h"

#include "toval/latest_request.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class SetupFormFiles final
{
public:
    struct SetupRead
    {
        bool exists = false;
        QVariantMap setup;
        // Empty when the read succeeded.
        QString error;
    };
    struct DefaultsRead
    {
        QVariantMap setup;
        QString error;
    };

    // Answers go to `dialog`, on its thread.
    explicit SetupFormFiles(QObject *dialog) : m_dialog(dialog) {}

    // Reads the setup file; a file that does not exist is no error.
    void readSetup(const QString &fileName, std::function<void(const SetupRead &)> answer);
    // Reads the default setup ("default.measurementsetup") of the package at `packagePath`; a
    // package without one gives an empty setup.
    void readDefaults(const QString &packagePath, std::function<void(DefaultsRead)> answer);
    // lookAtSetupFolder of the folder. A guarded look may change the fields, so it counts as a
    // read that fills them.
    void lookAtFolder(const QString &folder, bool listPackages, const QString &packageText,
                      bool pickFirstPackage, bool guarded,
                      std::function<void(const SetupFolderLook &)> answer);
    // Writes the setup file after the writes and reads of it asked before; `answer` gets the
    // error, empty when it was written. Every write is answered.
    void save(const QVariantMap &setup, const QString &fileName,
              std::function<void(const QString &error)> answer);

    [[nodiscard]] bool isReadingSetup() const { return m_setupRead.isOpen(); }
    [[nodiscard]] bool isReadingDefaults() const { return m_defaultsRead.isOpen(); }
    [[nodiscard]] bool isLooking() const { return m_look.isOpen(); }
    [[nodiscard]] bool isLookGuarded() const { return m_look.isOpen() && m_lookGuarded; }
    // A read that fills the fields has not answered.
    [[nodiscard]] bool isWaitingForRead() const
    {
        return isReadingSetup() || isReadingDefaults() || isLookGuarded();
    }
    // Any read or write has not answered.
    [[nodiscard]] bool isWaitingForDisk() const
    {
        return isReadingSetup() || isReadingDefaults() || isLooking() || m_savesPending > 0;
    }
    // The setup file's read is no longer wanted (another file was named).
    void dropSetupRead() { m_setupRead.drop(); }
    // No read is wanted any more (the dialog closed); writes still answer.
    void dropReads();
    // What is awaited, the write first: "Saving <file>...", "Reading <file>...", ...; empty when
    // nothing is.
    [[nodiscard]] QString pendingText() const;

    // A file's reads and writes keep their order on the lane of its path.
    static QString fileLane(const QString &path);

private:
    QObject *m_dialog;
    Toval::LatestRequest m_setupRead;
    Toval::LatestRequest m_defaultsRead;
    Toval::LatestRequest m_look;
    bool m_lookGuarded = false;
    int m_savesPending = 0;
    QString m_savingFile;
};
