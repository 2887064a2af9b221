#include "measurement/orvodaq/client_script_host.h"

extern "C" {
#include <lua.h>
}

#include <algorithm>
#include <utility>

namespace Spectrometer {

namespace {

int collectAll(lua_State *L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

} // namespace

ClientScriptHost::ClientScriptHost(std::shared_ptr<Toval::PackLoader> pack)
    : m_script(std::move(pack))
{
}

void ClientScriptHost::setOwnerName(const QString &name)
{
    m_script.m_hooks.setOwnerName(name);
}

void ClientScriptHost::initEmpty(bool apiVersion2, std::size_t ceiling)
{
    m_script.initBare(apiVersion2, ceiling);
    m_emptyBytes = liveBytes();
}

std::int64_t ClientScriptHost::keptBytes()
{
    if (!m_script.luaState()) {
        return 0;
    }
    return std::max<std::int64_t>(0, liveBytes() - m_emptyBytes);
}

std::int64_t ClientScriptHost::liveBytes()
{
    lua_State *L = m_script.luaState();
    const auto collected = [L] {
        // Protected: Lua raises the errors of finalisers from inside the collection.
        if (lua_cpcall(L, &collectAll, nullptr) != 0) {
            lua_pop(L, 1);
        }
        return std::int64_t(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
    };
    // The state's own buffers (that of concatenations, the string table) shrink a step at each
    // collection, not at once: a script that joined 1 MB strings leaves them 250 KB larger after
    // one collection, 60 KB after two. Counted as data, that would pile up run after run on a
    // client that keeps nothing. A collection that frees less than 1 KB shows the live data; one
    // step frees a quarter of the rest, so 12 reach that from the largest string a run may make.
    std::int64_t live = collected();
    for (int step = 0; step < 12; ++step) {
        const std::int64_t next = collected();
        const bool settled = live - next < 1024;
        live = next;
        if (settled) {
            break;
        }
    }
    return live;
}

} // namespace Spectrometer
