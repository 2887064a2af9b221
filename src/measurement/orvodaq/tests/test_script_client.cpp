// The helper of clients' code with two C functions of the kind no budget inside the state can
// end: one that never returns, and one that allocates outside Lua's allocator without end; and
// one that sends the driver a message of its own making, as a helper that breaks the protocol.

#include "measurement/orvodaq/client_script_runner.h"
#include "helperprocess/script_process.h"

#include <QStringList>
#include <QVariantList>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <lua.h>
}

namespace {

int neverReturns(lua_State *)
{
    for (;;) {
        const timespec pause{1, 0};
        ::nanosleep(&pause, nullptr);
    }
}

int allocatesForever(lua_State *)
{
    for (;;) {
        // A megabyte every 10 ms, touched, never freed; past the process's bound the
        // allocation fails and the loop goes on.
        if (void *block = std::malloc(1 << 20)) {
            std::memset(block, 1, 1 << 20);
        }
        const timespec pause{0, 10000000};
        ::nanosleep(&pause, nullptr);
    }
}

// send_message(kind, number): a "done" of the right shape with that number, else the kind and the
// number alone; framed as the channel frames its messages.
int sendMessage(lua_State *L)
{
    const QString kind = QString::fromUtf8(lua_tostring(L, 1));
    const qulonglong number = qulonglong(lua_tonumber(L, 2));
    QVariantList message{kind, number};
    if (kind == QLatin1String("done")) {
        message += QVariantList{false, QVariant(), QStringList(), qint64(-1), false, QStringList()};
    }
    const QByteArray bytes = HelperProcess::packMessage(message);
    const quint32 size = quint32(bytes.size());
    const unsigned char length[4] = {uchar(size >> 24), uchar(size >> 16), uchar(size >> 8),
                                     uchar(size)};
    if (::write(HelperProcess::ScriptProcess::kChannelFd, length, 4) != 4 ||
        ::write(HelperProcess::ScriptProcess::kChannelFd, bytes.constData(), size_t(size)) !=
            ssize_t(size)) {
        return 0;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    return Spectrometer::clientScriptHelperMain(argc, argv, [](lua_State *L) {
        lua_pushcfunction(L, &neverReturns);
        lua_setglobal(L, "never_returns");
        lua_pushcfunction(L, &allocatesForever);
        lua_setglobal(L, "allocates_forever");
        lua_pushcfunction(L, &sendMessage);
        lua_setglobal(L, "send_message");
    });
}
