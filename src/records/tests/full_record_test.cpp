/*
 * Checks the defaults of record heads and data, the value equality of heads, and the passage of
 * record pointers between threads. For the last, a sender on the test's thread emits to a receiver
 * living on another thread, through queued connections made by name. The test waits for both
 * deliveries, stops the thread and only then reads what the receiver stored.
 */
#include "records/full_record.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QMetaType>
#include <QObject>
#include <QSignalSpy>
#include <QThread>

namespace Spectrometer {
namespace {

TEST(RecordHead, DefaultHasUnsetIndexesZeroOffsetsAndUnsetTimes)
{
    const RecordHead head;
    EXPECT_EQ(head.variant, -1);
    EXPECT_EQ(head.opmode, -1);
    EXPECT_EQ(head.beginUtcOffset.total_microseconds(), 0);
    EXPECT_EQ(head.endUtcOffset.total_microseconds(), 0);
    EXPECT_TRUE(head.beginTime.is_not_a_date_time());
    EXPECT_TRUE(head.endTime.is_not_a_date_time());
    EXPECT_FALSE(head.perSample);
}

TEST(RecordHead, EqualityComparesEveryFieldAndMatchesMissingEnds)
{
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    // The end time stays unset on purpose: every case but "end" then compares two missing ends,
    // which boost itself calls unequal.
    RecordHead base;
    base.beginTime = time_from_string("2024-03-05 10:00:00");
    base.variant = 1;
    base.opmode = 2;

    struct Case
    {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing. Each changes at
        // most one field of a copy of the base, so a failure points to the comparison of that
        // field.
        void (*change)(RecordHead &);
        bool equal;
    };
    // "end" and "begin" each pair a set time with an unset one, which must differ. A new field in
    // RecordHead that takes part in equality needs a case here.
    const Case cases[] = {
        {"unchanged_with_missing_end", [](RecordHead &) {}, true},
        {"end", [](RecordHead &h) { h.endTime = h.beginTime; }, false},
        {"begin", [](RecordHead &h) { h.beginTime = ptime(); }, false},
        {"begin_offset", [](RecordHead &h) { h.beginUtcOffset = boost::posix_time::hours(2); },
         false},
        {"end_offset", [](RecordHead &h) { h.endUtcOffset = boost::posix_time::hours(2); }, false},
        {"variant", [](RecordHead &h) { h.variant = 0; }, false},
        {"opmode", [](RecordHead &h) { h.opmode = 0; }, false},
        {"per_sample_flag", [](RecordHead &h) { h.perSample = true; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordHead other = base;
        c.change(other);
        EXPECT_EQ(other == base, c.equal);
        // The operands are swapped compared with the line above, so both operators and both orders
        // are covered.
        EXPECT_EQ(base != other, !c.equal);
    }
}

TEST(RecordData, DefaultIsEmptyFinalAndUnflagged)
{
    const RecordData data;
    EXPECT_EQ(data.volt.size(), 0u);
    EXPECT_EQ(data.params.size(), 0u);
    EXPECT_EQ(data.cur.size(), 0u);
    EXPECT_EQ(data.curvar.size(), 0u);
    EXPECT_EQ(data.rawcur.size(), 0u);
    EXPECT_FALSE(data.provisional);
    EXPECT_TRUE(data.flags.empty());

    const FullRecord record;
    EXPECT_EQ(record.head, nullptr);
    EXPECT_EQ(record.data, nullptr);
}

// Stands in for a data processor and a consumer on another thread; the connections are made by
// name, as the meta-object system resolves queued argument types by their registered names.
class RecordSender : public QObject
{
    Q_OBJECT

signals:
    void fullRecord(Spectrometer::FullRecordPointer record);
    void head(Spectrometer::RecordHeadPointer head);
};

// Its slots run on the thread it was moved to. Each stores the pointer before emitting received(),
// so a counted signal means that the pointer is in place.
class RecordReceiver : public QObject
{
    Q_OBJECT

public:
    FullRecordPointer lastRecord;
    RecordHeadPointer lastHead;

signals:
    void received();

public slots:
    void takeRecord(Spectrometer::FullRecordPointer record)
    {
        lastRecord = record;
        emit received();
    }
    void takeHead(Spectrometer::RecordHeadPointer head)
    {
        lastHead = head;
        emit received();
    }
};

TEST(RecordMetaTypes, RegisteredPointersTravelThroughQueuedConnections)
{
    // Must come before the connections: a queued call has to copy its arguments, and Qt finds out
    // how from the registered type name.
    registerRecordMetaTypes();
    EXPECT_NE(QMetaType::type("Spectrometer::FullRecordPointer"), QMetaType::UnknownType);
    EXPECT_NE(QMetaType::type("Spectrometer::RecordHeadPointer"), QMetaType::UnknownType);

    // Locals are destroyed in reverse order, the receiver before the thread, so the thread must
    // have finished by the end of the test.
    QThread thread;
    RecordSender sender;
    RecordReceiver receiver;
    receiver.moveToThread(&thread);
    thread.start();

    // Names in SIGNAL and SLOT are matched as text at run time, so they carry the namespace
    // exactly as registered. A mismatch still compiles and only yields an invalid connection,
    // hence the assertion.
    ASSERT_TRUE(QObject::connect(&sender, SIGNAL(fullRecord(Spectrometer::FullRecordPointer)),
                                 &receiver, SLOT(takeRecord(Spectrometer::FullRecordPointer)),
                                 Qt::QueuedConnection));
    ASSERT_TRUE(QObject::connect(&sender, SIGNAL(head(Spectrometer::RecordHeadPointer)), &receiver,
                                 SLOT(takeHead(Spectrometer::RecordHeadPointer)),
                                 Qt::QueuedConnection));
    QSignalSpy spy(&receiver, &RecordReceiver::received);

    auto record = std::make_shared<FullRecord>();
    record->head = std::make_shared<RecordHead>();
    record->head->opmode = 2;
    record->data = std::make_shared<RecordData>();
    record->data->flags.push_back(std::make_shared<RecordFlag>());
    emit sender.fullRecord(record);
    emit sender.head(record->head);

    // Both deliveries may already be counted before the first wait, so the count is tested first.
    // A wait that sees no signal for 5 seconds returns false and ends the loop, leaving the count
    // check below to fail instead of hanging.
    while (spy.count() < 2 && spy.wait(5000)) {
    }
    thread.quit();
    // Once the thread has been joined, no slot can still be writing, so the receiver's fields can
    // be read here without a lock.
    thread.wait();

    ASSERT_EQ(spy.count(), 2);
    // Compares pointers, not contents: the queued call copies the shared pointer, and both threads
    // refer to the same record. That is why a record must not be changed after it is emitted.
    EXPECT_EQ(receiver.lastRecord, record);
    EXPECT_EQ(receiver.lastHead, record->head);
    EXPECT_EQ(receiver.lastRecord->head->opmode, 2);
}

} // namespace
} // namespace Spectrometer

#include "full_record_test.moc"
