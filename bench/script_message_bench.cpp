// What a helper's messages cost to pack and read: the bounded CBOR form the channel uses beside
// QDataStream's form of the same values (the form it replaced), on the messages that travel most:
// a raw record's values, a megabyte of text, and a nested table as a copy carries it.
#include "helperprocess/script_process.h"

#include <benchmark/benchmark.h>

#include <QDataStream>
#include <QIODevice>
#include <QVariantMap>

namespace {

QVariantList rawRecord()
{
    QVariantList values;
    for (int i = 0; i < 100; ++i) {
        values.append(i * 0.37 - 12.5);
    }
    return {QStringLiteral("raw"), values};
}

QVariantList megabyteText()
{
    return {QStringLiteral("log"), 6, QString(1 << 20, QLatin1Char('x'))};
}

// A copy of a table of 20 rows of 10 named numbers, as a copy is formed.
QVariantList nestedTable()
{
    QVariantList rows;
    for (int r = 0; r < 20; ++r) {
        QVariantList pairs;
        for (int c = 0; c < 10; ++c) {
            pairs << QByteArray("field") + QByteArray::number(c) << r * 10.0 + c;
        }
        rows << double(r + 1)
             << QVariantMap{{QStringLiteral("t"), pairs}, {QStringLiteral("i"), r + 1}};
    }
    const QVariantMap table{{QStringLiteral("t"), rows}, {QStringLiteral("i"), 0}};
    return {QStringLiteral("reply"), true, table};
}

QVariantList messageOf(int kind)
{
    return kind == 0 ? rawRecord() : kind == 1 ? megabyteText() : nestedTable();
}

QByteArray streamPack(const QVariantList &values)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_15);
    stream << values;
    return bytes;
}

QVariantList streamUnpack(const QByteArray &bytes)
{
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_5_15);
    QVariantList values;
    stream >> values;
    return values;
}

void BM_PackCbor(benchmark::State &bench)
{
    const QVariantList message = messageOf(int(bench.range(0)));
    for (auto _ : bench) {
        benchmark::DoNotOptimize(HelperProcess::packMessage(message));
    }
}

void BM_PackDataStream(benchmark::State &bench)
{
    const QVariantList message = messageOf(int(bench.range(0)));
    for (auto _ : bench) {
        benchmark::DoNotOptimize(streamPack(message));
    }
}

void BM_UnpackCbor(benchmark::State &bench)
{
    const QByteArray bytes = HelperProcess::packMessage(messageOf(int(bench.range(0))));
    for (auto _ : bench) {
        benchmark::DoNotOptimize(HelperProcess::unpackMessage(bytes));
    }
}

void BM_UnpackDataStream(benchmark::State &bench)
{
    const QByteArray bytes = streamPack(messageOf(int(bench.range(0))));
    for (auto _ : bench) {
        benchmark::DoNotOptimize(streamUnpack(bytes));
    }
}

// 0: raw record, 1: a megabyte of text, 2: a nested table.
BENCHMARK(BM_PackCbor)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackDataStream)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnpackCbor)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnpackDataStream)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
