#pragma once

// How the current data is presented: the loaded metadata and spectrum kinds, their colours and
// titles, variable-grid layouts, named UI variables and requests between views.

#include "data/store/tango_colors.h"
#include "data/store/var_grid_layout.h"

#include "spectra/spectrum_info.h"
#include "spectra/unit.h"

#include "records/record_metadata.h"

#include <QColor>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

#include <memory>

namespace Toval {
class PackLoader;
}

// Shared by the main window, every record view and the time-series browser (one instance, held
// by std::shared_ptr). GUI thread only. Spectrum kinds as map keys compare by identity.
class UiInfo : public QObject
{
    Q_OBJECT

public:
    using SpectrumKind = SpectMath::SpectrumInfoPointer;

    struct DataDescription
    {
        // Empty when nothing is loaded.
        std::shared_ptr<Spectrometer::RecordMetadata> metadata;
        // In the caller's order (callers sort them with sortedSpectra).
        QVector<SpectrumKind> spectra;
        // Empty in the viewer.
        QVector<std::shared_ptr<VarGridLayout>> varGridLayouts;
    };

    explicit UiInfo(QObject *parent = nullptr);

    // Stores the description and rebuilds.
    void setDataDescription(const DataDescription &description);
    // An empty description (no metadata, kinds or layouts), then a rebuild.
    void clearDataDescription();
    // Recomputes kinds by hash, opmode colours, spectrum colours and display names; emits
    // configUpdated.
    void rebuild();

    // Replaces the kind's colour and emits configUpdated.
    void setSpectrumColor(const SpectrumKind &kind, const QColor &color);
    // An empty text removes the comment. Emits nothing: the caller rebuilds.
    void setSpectrumComment(const SpectrumKind &kind, const QString &comment);
    void clearSpectrumComments();
    // The display name, followed by a space and the comment when the kind has one.
    [[nodiscard]] QString spectrumTitle(const SpectrumKind &kind) const;

    // A valid value different from the stored one is stored, an invalid one removes the entry;
    // variableChanged follows any change, and only a change.
    void setVariable(const QString &name, const QVariant &value);

    // A copy stably sorted by name, inverter name, then hash.
    static QVector<SpectrumKind> sortedSpectra(const QVector<SpectrumKind> &kinds);
    // The described kinds, sorted the same way.
    [[nodiscard]] QVector<SpectrumKind> sortedSpectra() const;

    // Reads var_grid_layouts.yaml of the package; no file gives no layouts. Throws
    // Spectrometer::ConfigurationError for unknown variables, values, rows and columns, and the
    // node errors for missing keys and wrong types.
    static QVector<std::shared_ptr<VarGridLayout>>
    loadVarGridLayouts(const std::shared_ptr<Spectrometer::RecordMetadata> &metadata,
                       const std::shared_ptr<Toval::PackLoader> &pack);

    // The standard unit dictionary.
    QMap<QString, SpectMath::Unit> units;
    DataDescription description;
    // One per opmode index of the metadata.
    QVector<QColor> opmodeColors;
    QMap<QString, QVariant> variables;
    QMap<QString, SpectrumKind> spectraByHash;
    // Entries survive a rebuild while their kind is still described.
    QMap<SpectrumKind, QColor> spectrumColors;
    // Rebuilt every time.
    QMap<SpectrumKind, QString> spectrumNames;
    QMap<SpectrumKind, QString> spectrumComments;
    // Preferred colour by spectrum name.
    QMap<QString, QColor> defaultSpectrumColors;
    QList<QColor> palette;
    QList<QColor> negPalette;
    QList<QColor> posPalette;

signals:
    // Emitted by views on this object; UiInfo itself never emits the three requests.
    void requestVariableScatterplot(QString varName);
    void requestElectrometerScatterplot(int elmIndex);
    void requestFlagPlot(QString flagData);
    // The description or a colour changed: views re-read their setup.
    void configUpdated();
    void variableChanged(QString name, QVariant value);

private:
    void rebuildOpmodeColors();
    void rebuildSpectrumColors();
    void rebuildSpectrumNames();
};
