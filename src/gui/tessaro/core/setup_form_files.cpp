/*
 * Posts the setup dialog's file work as jobs and passes each result to the caller's callback. A
 * read goes through the LatestRequest of its kind with a work lambda, an answer lambda that ends
 * the request before calling back, and a waiting text that pendingText() can return later. Saves
 * go straight to FileJobs and are counted instead. The work lambdas capture only copies of their
 * arguments, while the answer lambdas use this object's members, so it has to live as long as
 * answers can still arrive.
 */
#include "gui/tessaro/core/setup_form_files.h"

#include "setup/setup_file.h"
#include "toval/errors.h"
#include "toval/file_jobs.h"
#include "toval/pack_loader.h"

#include <QDir>
#include <QFileInfo>

QString SetupFormFiles::fileLane(const QString &path)
{
    // The absolute form gives a relative and a full spelling of one file the same lane, so their
    // order holds between them.
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

void SetupFormFiles::readSetup(const QString &fileName,
                               std::function<void(const SetupRead &)> answer)
{
    m_setupRead.post<SetupRead>(
        m_dialog, fileLane(fileName),
        [fileName] {
            SetupRead read;
            read.exists = QFileInfo::exists(fileName);
            if (read.exists) {
                try {
                    read.setup = Spectrometer::readYamlFile(fileName);
                } catch (const Toval::Exception &e) {
                    // exists stays true here, which tells an unreadable file from a missing one,
                    // where error stays empty.
                    read.error = e.message();
                }
            }
            return read;
        },
        [this, answer = std::move(answer)](quint64 request, const SetupRead &read) {
            // Ended before the callback, so code in it that asks isReadingSetup() no longer counts
            // this read.
            m_setupRead.end(request);
            answer(read);
        },
        QStringLiteral("Reading %1...").arg(QDir::toNativeSeparators(fileName)));
}

void SetupFormFiles::readDefaults(const QString &packagePath,
                                  std::function<void(DefaultsRead)> answer)
{
    m_defaultsRead.post<DefaultsRead>(
        m_dialog, fileLane(packagePath),
        [packagePath] {
            DefaultsRead read;
            try {
                const std::shared_ptr<Toval::PackLoader> pack = Toval::openPack(packagePath);
                const QString defaultsFile = QStringLiteral("default.measurementsetup");
                if (pack->exists(defaultsFile)) {
                    read.setup = Spectrometer::readYamlMap(pack->readFile(defaultsFile));
                }
            } catch (const Toval::Exception &e) {
                read.error = e.message();
            }
            return read;
        },
        [this, answer = std::move(answer)](quint64 request, DefaultsRead read) {
            m_defaultsRead.end(request);
            answer(std::move(read));
        },
        QStringLiteral("Reading the default setup of %1...")
            .arg(QDir::toNativeSeparators(packagePath)));
}

void SetupFormFiles::lookAtFolder(const QString &folder, bool listPackages,
                                  const QString &packageText, bool pickFirstPackage, bool guarded,
                                  std::function<void(const SetupFolderLook &)> answer)
{
    // One flag serves all looks: it describes the latest, the only one whose answer is still
    // given.
    m_lookGuarded = guarded;
    m_look.post<SetupFolderLook>(
        m_dialog, QStringLiteral("folder:") + folder,
        [folder, listPackages, packageText, pickFirstPackage] {
            return lookAtSetupFolder(folder, listPackages, packageText, pickFirstPackage);
        },
        [this, answer = std::move(answer)](quint64 request, const SetupFolderLook &look) {
            m_look.end(request);
            answer(look);
        },
        QStringLiteral("Looking for instrument packages and inverters in %1...")
            .arg(QDir::toNativeSeparators(packageText.isEmpty() ? folder : packageText)));
}

void SetupFormFiles::save(const QVariantMap &setup, const QString &fileName,
                          std::function<void(const QString &error)> answer)
{
    ++m_savesPending;
    m_savingFile = fileName;
    // Not a LatestRequest: a newer save must not discard the answer to an older one, and the count
    // relies on each answer arriving.
    Toval::FileJobs::post<QString>(
        m_dialog, fileLane(fileName),
        [setup, fileName] {
            try {
                Spectrometer::writeMeasurementSetupFile(setup, fileName);
            } catch (const Toval::Exception &e) {
                return e.message();
            }
            return QString();
        },
        [this, answer = std::move(answer)](const QString &error) {
            // Lowered before the callback, so isWaitingForDisk() no longer counts this save there.
            --m_savesPending;
            answer(error);
        });
}

void SetupFormFiles::dropReads()
{
    m_setupRead.drop();
    m_defaultsRead.drop();
    m_look.drop();
}

QString SetupFormFiles::pendingText() const
{
    if (m_savesPending > 0) {
        return QStringLiteral("Saving %1...").arg(QDir::toNativeSeparators(m_savingFile));
    }
    // With several reads open, the first in this order is named.
    for (const Toval::LatestRequest *read : {&m_setupRead, &m_defaultsRead, &m_look}) {
        if (read->isOpen()) {
            return read->waitingText();
        }
    }
    return QString();
}
