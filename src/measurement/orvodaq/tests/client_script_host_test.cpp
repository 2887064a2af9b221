#include "measurement/orvodaq/client_script_host.h"

#include "support/qt_print.h"
#include "toval/logger.h"

#include <boost/numeric/ublas/vector.hpp>
#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <QStringList>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using Spectrometer::ClientScriptHost;

// A client's interpreter as the helper makes it, without a package or an instrument, and the
// lines it logs.
class ClientScriptHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_listener = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            m_log << QStringLiteral("%1 %2: %3").arg(entry.level).arg(entry.source, entry.message);
        });
        m_host.setParameterNames(
            {QStringLiteral("temp"), QStringLiteral("flow"), QStringLiteral("voltage")});
        m_host.setOwnerName(QStringLiteral("remote client 10.0.0.5"));
    }

    QString run(const QByteArray &code)
    {
        return m_host.runScript(code, "=remote", 60s).toList().value(0).toString();
    }

    ClientScriptHost m_host{nullptr};
    QStringList m_log;
    boost::signals2::scoped_connection m_listener;
};

TEST_F(ClientScriptHostTest, KeptBytesCountWhatTheClientsCodeLeftInTheState)
{
    m_host.initEmpty(true);
    EXPECT_LT(m_host.keptBytes(), 4096);
    run("kept = string.rep('x', 2^20)");
    // The string's bytes, and at most a quarter more for the state's own growth.
    EXPECT_GE(m_host.keptBytes(), std::int64_t(1) << 20);
    EXPECT_LT(m_host.keptBytes(), (std::int64_t(5) << 20) / 4);
    run("kept = nil");
    EXPECT_LT(m_host.keptBytes(), 64 * 1024);
}

// The line of a hook switched off for its budget names the client that set it, with the hook as
// the client's API version calls it.
TEST_F(ClientScriptHostTest, AnOverrunningHooksLineNamesTheClient)
{
    const struct
    {
        bool apiVersion2;
        const char *hook;
    } cases[] = {{true, "tessaro.on_raw_record"}, {false, "process_parameters"}};
    boost::numeric::ublas::vector<double> values(3, 1.0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hook);
        m_host.initEmpty(c.apiVersion2);
        m_host.setHookBudget(100ms);
        run(QByteArray(c.hook) + " = function() while true do end end");
        m_log.clear();
        m_host.onRawRecord(values);
        EXPECT_EQ(m_log,
                  QStringList(QStringLiteral("3 script: Script hook %1 (set by remote client "
                                             "10.0.0.5) exceeded its time budget of 100 ms "
                                             "and was switched off")
                                  .arg(QLatin1String(c.hook))));
        EXPECT_TRUE(m_host.hooksSet().isEmpty());
    }
}

} // namespace
