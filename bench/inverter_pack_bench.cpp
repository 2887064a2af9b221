// Reading inverter packs: a pack of one large inverter matrix, read through the pack reader
// beside parsing the same file from memory, so that the share of the zip reading shows; and a
// pack of 1.4 MB whose one inverter file inflates to 1.4 GB of comment, the size of pack that
// held the GUI thread for half a minute.

#include "spectra/inverter_loader.h"

#include "support/crafted_zip.h"

#include <benchmark/benchmark.h>

#include <private/qzipwriter_p.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <zlib.h>

#include <random>

namespace {

// A square inverter of n signals over n mobilities with 17-digit entries, the text a matrix
// written by a numerical tool has.
QByteArray largeInverter(int n)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    QByteArray text = "format: 1\nname: large pos\nyunit: 1/cm^3\nopmode: ions\n"
                      "instrument_matrix:\n  rows: " +
                      QByteArray::number(n) + "\n  cols: " + QByteArray::number(n) + "\n  data:\n";
    for (int i = 0; i < n; ++i) {
        text += "  - [";
        for (int j = 0; j < n; ++j) {
            text += QByteArray::number(value(random), 'g', 17);
            text += j + 1 < n ? ", " : "]\n";
        }
    }
    text += "xpoints: {type: mobility, unit: cm^2/s/V, points: [";
    for (int i = 0; i < n; ++i) {
        text += QByteArray::number(0.01 + i * 0.01, 'g', 17);
        text += i + 1 < n ? ", " : "]}\n";
    }
    return text;
}

struct PackFixture
{
    explicit PackFixture(int n) : inverter(largeInverter(n))
    {
        pack = dir.filePath(QStringLiteral("large.kvip"));
        QZipWriter zip(pack);
        zip.setCompressionPolicy(QZipWriter::AlwaysCompress);
        zip.addFile(QStringLiteral("large.inverter"), inverter);
        zip.close();
    }
    QTemporaryDir dir;
    QByteArray inverter;
    QString pack;
};

void BM_ReadInverterPack(benchmark::State &state)
{
    const PackFixture fixture(int(state.range(0)));
    for (auto _ : state) {
        QStringList errors;
        const SpectMath::InverterMap map = SpectMath::readInverterPack(
            fixture.pack, QString(), SpectMath::standardUnits(), &errors);
        if (map.size() != 1 || !errors.isEmpty()) {
            state.SkipWithError("the pack did not load");
        }
    }
    state.counters["yaml_bytes"] = double(fixture.inverter.size());
}
BENCHMARK(BM_ReadInverterPack)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_ParseInverterFile(benchmark::State &state)
{
    const PackFixture fixture(int(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(SpectMath::parseInverterFile(
            fixture.inverter, QStringLiteral("large.inverter"), SpectMath::standardUnits()));
    }
}
BENCHMARK(BM_ParseInverterFile)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

// kMinimal followed by a comment line of spaces, deflated chunk by chunk so that the 1.4 GB are
// never held; the zip around it is honest about sizes and CRC.
QByteArray bombPack(qint64 spaces)
{
    const QByteArray head =
        "format: 1\nname: big pos\nyunit: 1/cm^3\nopmode: ions\n"
        "instrument_matrix: {rows: 2, cols: 2, data: [[1.0, 0.0], [0.0, 1.0]]}\n"
        "xpoints: {type: mobility, unit: cm^2/s/V, points: [0.1, 1.0]}\n#";
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    QByteArray out;
    QByteArray buffer(1 << 20, '\0');
    uLong crc = crc32(0L, Z_NULL, 0);
    const QByteArray chunk(1 << 24, ' ');
    const auto feed = [&](const QByteArray &bytes, int flush) {
        crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size()));
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
        stream.avail_in = uInt(bytes.size());
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, flush);
            out.append(buffer.constData(), buffer.size() - int(stream.avail_out));
        } while (stream.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    qint64 left = spaces;
    while (left > 0) {
        const QByteArray part = left >= chunk.size() ? chunk : chunk.left(int(left));
        left -= part.size();
        feed(part, Z_NO_FLUSH);
    }
    feed(QByteArray("\n"), Z_FINISH);
    deflateEnd(&stream);
    TestSupport::CraftedEntry entry;
    entry.name = "big.inverter";
    entry.data = out;
    entry.crc = quint32(crc);
    entry.centralCompressed = entry.localCompressed = quint32(out.size());
    entry.centralSize = entry.localSize = quint32(head.size() + spaces + 1);
    return TestSupport::craftZip(entry);
}

// Refused from its directory by the size it says it holds, before anything is inflated.
void BM_ReadBombPack(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString pack = dir.filePath(QStringLiteral("big.kvip"));
    {
        QFile file(pack);
        file.open(QIODevice::WriteOnly);
        file.write(bombPack(qint64(88) << 24));
    }
    for (auto _ : state) {
        QStringList errors;
        benchmark::DoNotOptimize(
            SpectMath::readInverterPack(pack, QString(), SpectMath::standardUnits(), &errors));
    }
    state.counters["pack_bytes"] = double(QFileInfo(pack).size());
}
BENCHMARK(BM_ReadBombPack)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
