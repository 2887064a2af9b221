#pragma once

// The Orvo driver of the test package on a simulated board, for the tests that follow a board's
// result through the driver's measurement step to the record it emits.

#include "measurement/dravik/sim/board_simulator.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "measurement/orvodaq/tests/orvodaq_test_support.h"
#include "measurement/runtime/abstract_instrument.h"
#include "toval/logger.h"
#include "toval/pack_loader.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStringList>

#include <memory>
#include <mutex>

namespace OrvoDaqTest {

inline constexpr int kStepTicksIndex = 6;    // "ticks" of the fixture
inline constexpr int kStepIntervalIndex = 5; // "interval" of the fixture

// Messages of the driver's "instrument" logger.
class InstrumentLog
{
public:
    InstrumentLog()
    {
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.source.startsWith(QLatin1String("instrument"))) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_messages.append(entry.message);
            }
        });
    }
    ~InstrumentLog() { m_connection.disconnect(); }

    QStringList startingWith(const QString &prefix) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList found;
        for (const QString &m : m_messages) {
            if (m.startsWith(prefix)) {
                found.append(m);
            }
        }
        return found;
    }

private:
    boost::signals2::connection m_connection;
    mutable std::mutex m_mutex;
    QStringList m_messages;
};

// Whether the spy has seen count records; a loaded machine is given 5 s in all.
inline bool waitForRecords(QSignalSpy &spy, int count)
{
    QElapsedTimer timer;
    timer.start();
    while (spy.size() < count) {
        const int left = 5000 - int(timer.elapsed());
        if (left <= 0 || !spy.wait(left)) {
            return spy.size() >= count;
        }
    }
    return true;
}

// The record of the spy's i-th measuredRecord signal.
inline Spectrometer::RawRecordPointer emitted(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<Spectrometer::RawRecordPointer>();
}

// The fixture's instrument on a simulated board whose clock gives 500 ticks per second
// (32 kHz / 64), so that a result every 20 ms advances the board's counter by 10.
class OrvoStepOnBoard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Spectrometer::registerMeasurementMetaTypes();
        auto pack = Toval::openPack(kFixture);
        pack->name = QStringLiteral("orvo");
        m_pack = pack;
        const Spectrometer::GvtnLoader loader(pack);
        m_settings = loader.settings;
        m_settings.tickFrequency = 500.0;
        m_metadata = std::make_shared<Spectrometer::RecordMetadata>(loader.metadata);

        Dravik::BoardSettings board;
        board.clockFrequency = 32'000;
        board.resultPeriodMs = 20;
        m_board = std::make_unique<Dravik::BoardSimulator>(board);
    }

    std::unique_ptr<Spectrometer::OrvoDaqInstrument> makeDriver()
    {
        auto driver =
            std::make_unique<Spectrometer::OrvoDaqInstrument>(m_settings, m_metadata, m_pack);
        driver->setConfiguration(
            {{QStringLiteral("serial_port"), m_board->slavePath()},
             {QStringLiteral("sequence"),
              QVariantList{QVariant(QVariantList{QStringLiteral("ions"), 3600})}}},
            false, {});
        QCoreApplication::processEvents();
        return driver;
    }

    // The board's answers are awaited, however late a loaded machine lets them come.
    Dravik::ScopedDeviceTimeouts m_patience;
    std::shared_ptr<Toval::PackLoader> m_pack;
    Spectrometer::OrvoDaqSettings m_settings;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    std::unique_ptr<Dravik::BoardSimulator> m_board;
    InstrumentLog m_log;
};

} // namespace OrvoDaqTest
