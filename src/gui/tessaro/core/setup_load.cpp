#include "gui/tessaro/core/setup_load.h"

#include "data/store/comment_map.h"
#include "data/store/datastore.h"
#include "records/record_metadata.h"
#include "setup/measurement_setup.h"
#include "setup/setup_file.h"
#include "toval/errors.h"
#include "toval/time_text.h"

#include <QFileInfo>
#include <QThread>

#include <memory>
#include <utility>

std::shared_ptr<Spectrometer::MeasurementSetup> SetupLoad::openSetup(const QString &filename,
                                                                     bool simulate)
{
    return std::make_shared<Spectrometer::MeasurementSetup>(filename, simulate);
}

SetupLoad::Opened SetupLoad::open(const QString &filename, bool simulate, QThread *owner)
{
    Opened opened;
    try {
        opened.setup = openSetup(filename, simulate);
        opened.setup->handOverTo(owner);
        opened.load = std::make_unique<SetupLoad>(filename, *opened.setup);
        // The stores are the only objects the description makes; the window shares them.
        for (const std::shared_ptr<Datastore> &store : opened.load->m_stores) {
            store->moveToThread(owner);
        }
    } catch (const std::exception &e) {
        opened.failure = Toval::errorText(e);
        // A disk that fails to answer is no missing file: the failure says what it was.
        opened.fileExists = Spectrometer::setupFileMayExist(filename);
    }
    return opened;
}

namespace {

// The window's own copy of the description the components share. The window reads it through
// changeable pointers, and a range-for or operator[] on a list shared with a copy gives that list
// a storage of its own: a write, which must never meet the components' threads reading the same
// list. The variables are copied too, for their texts.
std::shared_ptr<Spectrometer::RecordMetadata>
windowCopyOf(const std::shared_ptr<const Spectrometer::RecordMetadata> &shared)
{
    if (!shared) {
        return nullptr;
    }
    auto copy = std::make_shared<Spectrometer::RecordMetadata>(*shared);
    for (std::shared_ptr<Spectrometer::SystemVariable> &variable : copy->parameters) {
        if (variable) {
            variable = std::make_shared<Spectrometer::SystemVariable>(*variable);
        }
    }
    return copy;
}

} // namespace

SetupLoad::SetupLoad(const QString &filename, const Spectrometer::MeasurementSetup &setup)
    : SetupLoad(filename, windowCopyOf(setup.recordMetadata()), setup.spectrumInfos(),
                setup.instrumentPackage(), setup.dataFolder())
{
}

SetupLoad::SetupLoad(const QString &filename,
                     std::shared_ptr<Spectrometer::RecordMetadata> metadata,
                     const QVector<SpectMath::SpectrumInfoPointer> &spectra,
                     const std::shared_ptr<Toval::PackLoader> &package, QString dataFolder)
    : m_dataFolder(std::move(dataFolder))
{
    const QFileInfo file(filename);
    m_title = capitalizeFirst(file.baseName());
    const QString folder = file.path();
    const QString baseName = file.completeBaseName();
    m_windowSetupPath = QStringLiteral("%1/%2.windowsetup").arg(folder, baseName);
    m_userScriptPath = QStringLiteral("%1/%2.measurement.lua").arg(folder, baseName);

    m_description.metadata = std::move(metadata);
    m_description.spectra = UiInfo::sortedSpectra(spectra);
    m_description.varGridLayouts = UiInfo::loadVarGridLayouts(m_description.metadata, package);

    const auto &described = m_description.metadata;
    if (!described || described->variants.size() < 2) {
        throw Spectrometer::ConfigurationError(
            QStringLiteral("Possible software bug: At least raw data and block averages "
                           "should be produced."));
    }

    for (const Spectrometer::DataprocVariant &variant : described->variants) {
        auto store = std::make_shared<Datastore>();
        store->maxRecords = kStoreLimit;
        m_stores.push_back(std::move(store));
        m_storeTitles << variant.title;
        if (m_selectedStore < 0 && variant.block) {
            m_selectedStore = static_cast<int>(m_stores.size()) - 1;
        }
    }
}

std::unique_ptr<CommentMap> SetupLoad::makeCommentMap() const
{
    if (m_dataFolder.isEmpty()) {
        return nullptr;
    }
    const auto &metadata = *m_description.metadata;
    auto comments = std::make_unique<CommentMap>();
    comments->setFolder(m_dataFolder);
    comments->setVariants(metadata.variants);
    QHash<int, QString> opmodeNames;
    for (const Spectrometer::OpmodeInfo &opmode : metadata.opmodes) {
        opmodeNames.insert(opmode.index, opmode.name);
    }
    comments->setOpmodeNames(opmodeNames);
    return comments;
}
