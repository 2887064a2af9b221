/*
 * Runs a record pool through holding, reuse and release on a second thread, with every stored
 * number derived from one index k, so a record overwritten too early shows another k's values. The
 * helper that fills records and the one that checks them must agree on time, remainder and
 * contents.
 */
#include "measurement/dataproc/sample_record_pool.h"

#include "measurement/dataproc/dataproc.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <thread>
#include <vector>

namespace Spectrometer {
namespace {

namespace pt = boost::posix_time;

const pt::ptime kPoolTime0(boost::gregorian::date(2024, 3, 5));

// Fills a record as a processor would: every vector sized and written.
FullRecordPointer makeFilledSampleRecord(SampleRecordPool &pool, int k)
{
    FullRecordPointer record = pool.make(kPoolTime0 + pt::seconds(k), 0, k % 3);
    RecordData &data = *record->data;
    for (auto *v : {&data.volt, &data.params, &data.cur, &data.curvar, &data.rawcur}) {
        // Old elements need not survive the resize, because the fill writes all four.
        v->resize(4, false);
        std::fill(v->begin(), v->end(), double(k));
    }
    return record;
}

void expectPoolSample(const FullRecord &record, int k)
{
    SCOPED_TRACE(k);
    EXPECT_EQ(*record.head, *sampleRecordHead(kPoolTime0 + pt::seconds(k), 0, k % 3));
    EXPECT_EQ(record.data->cur(3), double(k));
    EXPECT_EQ(record.data->params(0), double(k));
}

TEST(SampleRecordPool, RecordsStillHeldKeepTheirContents)
{
    SampleRecordPool pool;
    std::vector<FullRecordPointer> kept;
    std::vector<RecordHeadPointer> keptHeads;
    std::vector<RecordDataPointer> keptData;
    for (int k = 0; k < 1000; ++k) {
        // This handle ends with each pass, so where k % 7 is 3 to 6 nothing holds the record and
        // it is released among the kept ones.
        FullRecordPointer record = makeFilledSampleRecord(pool, k);
        // Each way a consumer may hold on to a record: the record, its head alone, its data alone.
        if (k % 7 == 0) {
            kept.push_back(record);
        } else if (k % 7 == 1) {
            keptHeads.push_back(record->head);
        } else if (k % 7 == 2) {
            keptData.push_back(record->data);
        }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Entry i was made at k = 7i, so kept[2] must still hold 14.
        expectPoolSample(*kept[i], int(i) * 7);
    }
    for (std::size_t i = 0; i < keptHeads.size(); ++i) {
        // Heads were kept at k = 7i + 1: entry 2 belongs to k = 15, remainder 0.
        EXPECT_EQ(*keptHeads[i], *sampleRecordHead(kPoolTime0 + pt::seconds(int(i) * 7 + 1), 0,
                                                   (int(i) * 7 + 1) % 3));
    }
    for (std::size_t i = 0; i < keptData.size(); ++i) {
        EXPECT_EQ(keptData[i]->cur(0), double(i * 7 + 2));
    }
}

TEST(SampleRecordPool, ReleasedRecordsComeBackClean)
{
    SampleRecordPool pool;
    // Kept only to compare addresses; an owning pointer would stop the record from being released.
    const FullRecord *first = nullptr;
    {
        FullRecordPointer record = makeFilledSampleRecord(pool, 1);
        // Dirties state that the filling helper leaves alone, so a leftover can only come from
        // this use.
        record->data->provisional = true;
        record->data->flags.push_back(std::make_shared<RecordFlag>(QStringLiteral("note")));
        record->head->beginUtcOffset = pt::hours(2);
        first = record.get();
    }
    // The ring comes round to the released record again.
    bool reused = false;
    for (int k = 2; k < 1000 && !reused; ++k) {
        // Taken straight from the pool, unfilled, to see the record as the pool hands it out.
        FullRecordPointer record = pool.make(kPoolTime0 + pt::seconds(k), 0, k % 3);
        if (record.get() == first) {
            reused = true;
            EXPECT_FALSE(record->data->provisional);
            EXPECT_TRUE(record->data->flags.empty());
            EXPECT_EQ(*record->head, *sampleRecordHead(kPoolTime0 + pt::seconds(k), 0, k % 3));
        }
    }
    // Without this the test would pass unchecked if the address never came back.
    EXPECT_TRUE(reused);
}

// Consumers on other threads release records while the processor makes new ones.
TEST(SampleRecordPool, RecordsReleasedOnAnotherThreadAreNotOverwrittenEarly)
{
    SampleRecordPool pool;
    std::vector<FullRecordPointer> batch;
    for (int round = 0; round < 50; ++round) {
        std::vector<FullRecordPointer> handedOver;
        handedOver.swap(batch);
        std::thread consumer([records = std::move(handedOver), round]() mutable {
            for (std::size_t i = 0; i < records.size(); ++i) {
                // The batch comes from the previous round: in round 3, record 5 has k = 85. Round
                // 0 hands over an empty batch, so its negative base is never used.
                expectPoolSample(*records[i], round * 40 - 40 + int(i));
                records[i].reset();
            }
        });
        for (int k = 0; k < 40; ++k) {
            batch.push_back(makeFilledSampleRecord(pool, round * 40 + k));
        }
        // Joined before the next round, so one consumer runs at a time.
        consumer.join();
    }
}

} // namespace
} // namespace Spectrometer
