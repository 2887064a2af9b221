// The state file of an Orvo setup: Qt's INI text, written by the driver but open to hand edits
// and to whatever another program leaves under its name. Whatever the text, reading it and
// writing it back gives a file that reads back to the same settings, with the driver's values
// exactly as set.
#include "fuzz/fuzz_support.h"

#include "measurement/orvodaq/orvodaq_state_file.h"

#include <cmath>
#include <cstdlib>

using Spectrometer::OrvoDaqStateFile;

namespace {

bool sameNumber(const std::optional<double> &a, double b)
{
    return a && (*a == b || (std::isnan(*a) && std::isnan(b)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    OrvoDaqStateFile file = OrvoDaqStateFile::parse(Fuzz::bytes(data, size));
    // A key the text may hold, one in a section and one it cannot hold, with values of each kind.
    const std::pair<QString, double> set[] = {{QStringLiteral("flow_target"), 0.1},
                                              {QStringLiteral("pump/kp"), -1e-300},
                                              {QStringLiteral("new key \xC3\xA4"), std::nan("")}};
    for (const auto &[key, value] : set) {
        file.setNumber(key, value);
    }
    const QByteArray written = file.toBytes();
    const OrvoDaqStateFile reread = OrvoDaqStateFile::parse(written);
    if (reread.damagedLines() != 0 || reread.keys() != file.keys()) {
        std::abort();
    }
    for (const QString &key : file.keys()) {
        if (reread.text(key) != file.text(key)) {
            std::abort();
        }
    }
    for (const auto &[key, value] : set) {
        if (!sameNumber(reread.number(key), value)) {
            std::abort();
        }
    }
    // What was written is written again as it stands.
    if (reread.toBytes() != written) {
        std::abort();
    }
    return 0;
}
