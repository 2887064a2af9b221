#pragma once

// Synthetic day files written by the measurement program's own data-file writer, for the reader's
// tests and benchmark: 30 electrometers, 12 parameters, the sequence "ions 120 s, particles 120 s,
// offset 60 s" and two spectrum kinds of 20 points for ions and for particles. Every number is
// one that the writer's 6-digit cells give back exactly, so what is read can be compared with
// what was written.

#include "records/records.h"
#include "spectra/spectrum.h"
#include "spectra/spectrum_info.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

namespace DayFiles {

constexpr int kElectrometers = 30;
constexpr int kParameters = 12;
constexpr int kPointsPerKind = 20;

struct Options
{
    QString folder;
    // "block" (one record per opmode period), or "<n>s" for records of n seconds.
    QString variant = QStringLiteral("10s");
    // Local midnight of the first day; the data are written in UTC+02:00.
    boost::posix_time::ptime firstDay{boost::gregorian::date(2024, 3, 1)};
    // Length of the data written; a whole number of days gives whole day files.
    std::int64_t seconds = 86400;
    bool spectra = true;
    bool diagnostics = false;
    bool currents = false;
    // Every n-th record carries a flag (0: none).
    int flagEvery = 97;
    // Electrometer groups in the header; without them the writer leaves the key out.
    bool electrometerGroups = true;
    // Parameters beyond the twelve are named extra_1, extra_2, ...; writing into a folder that
    // holds files of another count continues them with a new header block.
    int parameters = kParameters;
    // What was written is kept in Result::records (for tests; a month is far too much).
    bool keepRecords = false;
};

struct WrittenRecord
{
    Spectrometer::FullRecord record;
    // Empty for the offset opmode and when no spectra are written.
    SpectMath::SpectrumPointerList spectra;
};

struct Result
{
    std::int64_t records = 0;
    std::int64_t spectra = 0;
    // Sorted by name, as the viewer reads them.
    QStringList files;
    std::int64_t bytes = 0;
    std::vector<WrittenRecord> kept;
};

std::shared_ptr<Spectrometer::RecordMetadata> makeMetadata(bool electrometerGroups = true,
                                                           int parameters = kParameters);
// "ions pos", "ions neg" (mobility scale) and "particles pos", "particles neg" (radius scale).
QList<SpectMath::SpectrumInfoPointer> makeKinds();

// Writes the files; throws Toval::TextError when the folder cannot be made or a file failed.
Result writeDayFiles(const Options &options);

} // namespace DayFiles
