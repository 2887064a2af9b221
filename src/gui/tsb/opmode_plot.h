#pragma once

// A thin strip with one bar per record from its begin to its end, coloured by the record's
// operating mode; in flag mode only the records that carry one flag are coloured.

#include "gui/tsb/plot.h"
#include "gui/tsb/core/record_columns.h"

#include "records/record_flag.h"

#include <QBrush>
#include <QPen>
#include <QVector>

#include <cstdint>
#include <memory>
#include <vector>

class UiInfo;

namespace Tsb {

class OpmodePlot final : public Plot
{
    Q_OBJECT

public:
    enum Mode
    {
        OpmodeMode = 0,
        FlagMode = 1
    };

    explicit OpmodePlot(QWidget *parent = nullptr);

    void setUiInfo(std::shared_ptr<UiInfo> uiInfo);
    // Both redraw through the view, which calls requestFullRedraw.
    void setMode(Mode mode) { m_mode = mode; }
    [[nodiscard]] Mode mode() const { return m_mode; }
    void setFlag(const Spectrometer::RecordFlag &flag) { m_flag = flag; }
    [[nodiscard]] const Spectrometer::RecordFlag &flag() const { return m_flag; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

    void setDatastore(QObject *datastore) override;

public slots:
    // Rebuilds the pens and brushes from the opmode colours of the UI configuration.
    void reloadSetup();

protected:
    void drawRange(QPainter *painter, int x0, int x1) override;
    // Any change: spectra too, whose provisional flag empties the bar.
    PixelInterval dirtyRange(int index, const std::shared_ptr<Record> &record, int flags) override;
    PixelInterval batchDirtyRange(const QVector<int> &indices, int flags) override;

private:
    // What the strip draws of one record.
    struct StripRecord
    {
        std::int64_t beginUs = 0;
        std::int64_t endUs = 0;
        int opmode = -1;
        // The record has data and is not marked to skip: a full bar in opmode mode.
        bool full = false;
    };

    // What a redraw needs to know of kBlockSize entries in a row to pass them by when they all
    // land on one quarter column with looks already drawn there.
    struct StripBlock
    {
        std::int64_t minBeginUs = 0;
        std::int64_t maxBeginUs = 0;
        std::int64_t minEndUs = 0;
        std::int64_t maxEndUs = 0;
        // Bit 2 * opmode + full for every entry; 0 when an opmode lies outside [0, 32).
        std::uint64_t looks = 0;
    };
    static constexpr std::size_t kBlockSize = 16;

    static StripRecord stripRecordOf(const Record &record);
    // Brings m_blocks in step with the entries.
    void updateBlocks(const std::vector<StripRecord> &strip);

    RecordColumns<StripRecord> m_strip;
    std::vector<StripBlock> m_blocks;
    QVector<QPen> m_opmodePens;
    QVector<QBrush> m_opmodeBrushes;
    QPen m_unflaggedPen{Qt::NoPen};
    QBrush m_unflaggedBrush{QColor(238, 238, 236)};
    int m_stripHeight = 0;
    std::shared_ptr<UiInfo> m_uiInfo;
    Mode m_mode = OpmodeMode;
    Spectrometer::RecordFlag m_flag;
};

} // namespace Tsb
