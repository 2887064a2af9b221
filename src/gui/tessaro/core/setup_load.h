#pragma once

#include "data/store/ui_info.h"
#include "records/record_metadata.h"
#include "spectra/spectrum_info.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <vector>

class CommentMap;
class Datastore;
class QThread;

namespace Spectrometer {
class MeasurementSetup;
}

namespace Toval {
class PackLoader;
}

// What loading a measurement setup file decides before the measurement window shows it: the
// setup and its title, the data description, the files beside the setup file and one record
// store per data-processing variant. No widgets: the window applies it. Built on any thread
// (open), used on the window's.
class SetupLoad final
{
public:
    // Records each variant's store keeps; the oldest leave first.
    static constexpr int kStoreLimit = 2000;

    // What open() built, or why it could not.
    struct Opened
    {
        // The setup; also after a failure of its description, so that it goes after the failure
        // is told.
        std::shared_ptr<Spectrometer::MeasurementSetup> setup;
        // Null after a failure.
        std::unique_ptr<SetupLoad> load;
        // Empty when loaded.
        QString failure;
        // After a failure: whether the setup file was there at all.
        bool fileExists = true;
    };

    // Reads `filename` and builds the setup's components without starting them: the setup's
    // ConfigurationError for any fault of the file, its package or a component.
    [[nodiscard]] static std::shared_ptr<Spectrometer::MeasurementSetup>
    openSetup(const QString &filename, bool simulate);
    // openSetup and its description, on the calling thread (every file of the setup is read
    // there), then everything built handed to `owner`'s thread; every failure is told in the
    // result, none thrown.
    [[nodiscard]] static Opened open(const QString &filename, bool simulate, QThread *owner);

    // Describes `setup`, opened from `filename`. ConfigurationError for an invalid entry of the
    // package's variable-grid layouts and for fewer than two variants.
    SetupLoad(const QString &filename, const Spectrometer::MeasurementSetup &setup);
    // The same from a setup's parts; `package` may be null (no layouts), `dataFolder` empty (no
    // comments).
    SetupLoad(const QString &filename, std::shared_ptr<Spectrometer::RecordMetadata> metadata,
              const QVector<SpectMath::SpectrumInfoPointer> &spectra,
              const std::shared_ptr<Toval::PackLoader> &package, QString dataFolder);

    // The file's base name up to its first dot, first character upper-cased.
    [[nodiscard]] const QString &title() const { return m_title; }
    // Beside the setup file (its folder as given, relative when the name is), named after
    // everything before the file's last dot.
    [[nodiscard]] const QString &windowSetupPath() const { return m_windowSetupPath; }
    [[nodiscard]] const QString &userScriptPath() const { return m_userScriptPath; }
    // The metadata, the spectrum kinds sorted for display and the package's grid layouts.
    [[nodiscard]] const UiInfo::DataDescription &description() const { return m_description; }

    // One empty store per variant, in the metadata's variant order, each kept to kStoreLimit.
    [[nodiscard]] const std::vector<std::shared_ptr<Datastore>> &stores() const { return m_stores; }
    // The variants' titles, in the stores' order.
    [[nodiscard]] const QStringList &storeTitles() const { return m_storeTitles; }
    // The first block variant's store, shown first; -1 (no store shown) without one.
    [[nodiscard]] int selectedStore() const { return m_selectedStore; }

    // A comment store on the setup's data folder, knowing its variants and opmode names; null
    // without a data folder. Existing comments are not read: the stores hold only this run.
    [[nodiscard]] std::unique_ptr<CommentMap> makeCommentMap() const;

private:
    QString m_title;
    QString m_windowSetupPath;
    QString m_userScriptPath;
    UiInfo::DataDescription m_description;
    QString m_dataFolder;
    std::vector<std::shared_ptr<Datastore>> m_stores;
    QStringList m_storeTitles;
    int m_selectedStore = -1;
};
