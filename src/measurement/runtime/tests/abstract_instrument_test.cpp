/*
 * Checks the behaviour of the instrument base class on its own, the merging of state values and
 * the registration of the measurement meta types. The base class is instantiated directly, its
 * meta object is compared with a fixed list, and its ids are drawn from two threads at once. The
 * id counter is shared between instances, so the expected ids start from one drawn in the test and
 * not from a constant.
 */
#include "measurement/runtime/abstract_instrument.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaType>
#include <QThread>

#include <algorithm>
#include <vector>

#include "support/qt_print.h"

using namespace Spectrometer;

TEST(AbstractInstrument, MetaObjectListsSignalsAndSlotsInInterfaceOrder)
{
    const QMetaObject &meta = AbstractInstrument::staticMetaObject;
    const char *expected[] = {
        "stateChanged(Spectrometer::InstrumentState)",
        "sequenceStatusChanged(Spectrometer::OpmodeStatus)",
        "measuredRecord(Spectrometer::RawRecordPointer)",
        "gotPackedRecord(Spectrometer::PackedRawRecordPointer)",
        "streamBreak()",
        "newStateValues(Spectrometer::StateValueList)",
        "newDeviceLogEntry(Log::Entry)",
        // After the interface's own: the reason the status bar shows while connecting.
        "connectionFailed(QString)",
        "start()",
        "stop()",
        "setOffsetDisabled(bool)",
        "forceOffset()",
        "measureSingleMode(QString,int)",
        "measureSingleMode(QString)",
        "measureSequence()",
        "requestVariable(QString,QVariant)",
    };
    // methodOffset() counts the methods inherited from parent meta objects, so the difference is
    // what this class declares itself. The assert also keeps the loop inside both lists.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), int(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        EXPECT_EQ(method.methodSignature(), QByteArray(expected[i])) << "index " << i;
        // Qt's moc places signals ahead of slots, and the first eight entries are the signals.
        // Adding a signal moves this boundary.
        EXPECT_EQ(method.methodType(), i < 8 ? QMetaMethod::Signal : QMetaMethod::Slot);
    }
}

TEST(AbstractInstrument, BaseChangesNothingAndAcceptsEveryConfiguration)
{
    AbstractInstrument instrument;
    EXPECT_EQ(instrument.state(), InstrumentState::Stopped);
    EXPECT_TRUE(instrument.configuration().isEmpty());
    const QVariantMap map{{QStringLiteral("a"), 1}};
    EXPECT_TRUE(instrument.setConfiguration(map, true, QVariantMap{{QStringLiteral("b"), 2}}));
    EXPECT_TRUE(instrument.configuration().isEmpty());
    EXPECT_EQ(instrument.scriptable(), nullptr) << "the base runs no scripts";
}

TEST(AbstractInstrument, IdsAreUniqueAcrossThreads)
{
    AbstractInstrument first;
    AbstractInstrument second;
    std::vector<int> a;
    std::vector<int> b;
    // Drawn before the threads start. If newId() gives 7 here, the two threads together must
    // receive 8 to 2007.
    const int base = first.newId() + 1;
    QThread *threadA = QThread::create([&] {
        for (int i = 0; i < 1000; ++i) {
            a.push_back(first.newId());
        }
    });
    QThread *threadB = QThread::create([&] {
        for (int i = 0; i < 1000; ++i) {
            b.push_back(second.newId());
        }
    });
    threadA->start();
    threadB->start();
    // Each vector is filled by one thread, so no lock is needed, but both threads must end before
    // the vectors are read and the QThread objects deleted.
    threadA->wait();
    threadB->wait();
    delete threadA;
    delete threadB;
    std::vector<int> all(a);
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 2000u);
    // In the sorted list a duplicate or a gap shifts a value away from its position.
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(all[std::size_t(i)], base + i);
    }
}

TEST(MergeStateValues, LastValueWinsAndInvalidValuesRemove)
{
    const auto t = boost::posix_time::time_from_string("2024-03-05 10:00:00");
    std::map<QString, StateValue> current;
    current[QStringLiteral("b")] = StateValue{QStringLiteral("b"), 5, QString(), t};
    // Applied in order: "a" is added, the invalid QVariant removes the "b" seeded above, and the
    // second "a" replaces the first. Only "a" is left, yet both names count as touched.
    const StateValueList batch{
        {QStringLiteral("a"), 1, QStringLiteral("int"), t},
        {QStringLiteral("b"), QVariant(), QString(), t},
        {QStringLiteral("a"), 2, QString(), t + boost::posix_time::seconds(1)},
    };
    const std::set<QString> touched = mergeStateValues(current, batch);
    EXPECT_EQ(touched, (std::set<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    ASSERT_EQ(current.size(), 1u);
    const StateValue &a = current.at(QStringLiteral("a"));
    EXPECT_EQ(a.value, QVariant(2));
    // The empty type shows that the later entry replaces the whole StateValue; "int" is not
    // carried over.
    EXPECT_TRUE(a.type.isEmpty());
    EXPECT_EQ(a.time, t + boost::posix_time::seconds(1));

    // Removing a name that is absent touches it and changes nothing.
    EXPECT_EQ(mergeStateValues(current, {{QStringLiteral("c"), QVariant(), QString(), t}}),
              std::set<QString>{QStringLiteral("c")});
    EXPECT_EQ(current.size(), 1u);
}

TEST(MeasurementMetaTypes, AreRegisteredUnderTheirNames)
{
    registerMeasurementMetaTypes();
    for (const char *name :
         {"Spectrometer::OpmodeStatus", "Spectrometer::InstrumentState",
          "Spectrometer::RawRecordPointer", "Spectrometer::PackedRawRecordPointer",
          "Spectrometer::StateValueList"}) {
        EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType)) << name;
    }
}
