#pragma once

// What the tests of the Orvo driver share: the package of the test data, its parameters'
// indices, validity bits written out and the driver's log lines.

#include "toval/logger.h"

#include <boost/signals2/connection.hpp>

#include <QBitArray>
#include <QLatin1Char>
#include <QString>
#include <QStringList>

#include <mutex>

namespace OrvoDaqTest {

// The Orvo package of the test data.
inline const QString kFixture = QStringLiteral(TESSARO_TEST_DATA_DIR "/orvo_package");

// One '1' or '0' per bit, first bit first.
inline QString bits(const QBitArray &a)
{
    QString text;
    for (int i = 0; i < a.size(); ++i) {
        text += a.testBit(i) ? QLatin1Char('1') : QLatin1Char('0');
    }
    return text;
}

// Parameters of the fixture's package, by their index among the diagnostic values.
constexpr int kHeaterIndex = 4;
constexpr int kFlowTargetIndex = 2;

// Collects the messages of the "instrument" logger.
class LogCapture
{
public:
    LogCapture()
    {
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.source.startsWith(QLatin1String("instrument"))) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_messages.append(entry.message);
            }
        });
    }
    ~LogCapture() { m_connection.disconnect(); }

    QStringList messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    int count(const QString &prefix) const
    {
        int n = 0;
        for (const QString &m : messages()) {
            n += m.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

private:
    boost::signals2::connection m_connection;
    mutable std::mutex m_mutex;
    QStringList m_messages;
};

} // namespace OrvoDaqTest
