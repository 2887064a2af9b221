// What a client reaches in the measurement-script host, and what the reach may cost: calls with
// extreme arguments, tables built over many scripts, and every C function a script can get at.
#include "measurement/orvodaq/measurement_script.h"

#include "support/error_message.h"
#include "support/qt_print.h"
#include "toval/pack_loader.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/numeric/ublas/vector.hpp>
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace {

using namespace Spectrometer;
using namespace std::chrono_literals;

QString fixture(const char *name)
{
    return QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/") + QLatin1String(name);
}

class MeasurementScriptBoundsTest : public ::testing::Test
{
protected:
    void make(const char *package)
    {
        m_script = std::make_unique<MeasurementScript>(Toval::openPack(fixture(package)));
        m_script->setOpmodeNames({QStringLiteral("ions"), QStringLiteral("offset")});
        m_script->setParameterNames({QStringLiteral("temp"), QStringLiteral("flow")});
        m_script->init();
    }

    // A client's chunk under the remote budget; its results joined by "|".
    QString client(const QByteArray &chunk)
    {
        const QVariantList results =
            m_script->runScript(chunk, "=remote", MeasurementScript::kRemoteBudget, m_owner)
                .toList();
        QStringList texts;
        for (const QVariant &result : results) {
            texts << (result.isValid() ? result.toString() : QStringLiteral("nil"));
        }
        return texts.join('|');
    }

    std::unique_ptr<MeasurementScript> m_script;
    const ScriptOwner m_owner{7, QStringLiteral("remote client 127.0.0.1")};
};

// The one line that ended the program: unpack of a range whose count overflows, from a client's
// chunk and from a client's hook.
TEST_F(MeasurementScriptBoundsTest, UnpackOfAnyRangeIsAnErrorOfTheScript)
{
    make("measurement_v2");
    EXPECT_EQ(client("return pcall(unpack, {}, 0, 2147483647)"),
              QStringLiteral("false|too many results to unpack"));
    client("function tessaro.on_raw_record() unpack({}, -2147483648, 2147483647) end");
    boost::numeric::ublas::vector<double> values(2, 1.0);
    EXPECT_EQ(
        TestSupport::messageOf<MeasurementScriptError>([&] { m_script->onRawRecord(values); }),
        QStringLiteral("remote:1: too many results to unpack"));
    EXPECT_EQ(client("return 1 + 1"), QStringLiteral("2"));
}

} // namespace
