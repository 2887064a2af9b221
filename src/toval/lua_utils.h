#pragma once

// Functions shared by the Lua 5.1 script hosts: the script log function, userdata views of
// value vectors, require from the instrument package, running chunks and converting values.
// Every C function registered here turns C++ exceptions into Lua errors before raising, so
// no exception crosses lua_pcall or lua_resume.

#include "toval/pack_loader.h"

extern "C" {
#include <lua.h>
}

#include <boost/numeric/ublas/vector.hpp>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

#include <chrono>
#include <exception>
#include <memory>

namespace LuaUtils {

// A script failed; the message is Lua's error text (with a traceback when the host has one).
class LuaError : public std::exception
{
public:
    explicit LuaError(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override;

private:
    QString m_message;
    QByteArray m_utf8;
};

using Values = boost::numeric::ublas::vector<double>;
using NameIndex = QHash<QByteArray, int>;

// Contents of a "named_vector_2" userdata. Neither pointer is owned; either may be null. The
// host may change both between script calls, and what they point to must stay unchanged while
// a script runs.
struct NamedVectorData
{
    const NameIndex *names = nullptr;
    Values *values = nullptr;
};

// Contents of a "vector" userdata; the pointer is not owned and may be null.
struct VectorData
{
    Values *values = nullptr;
};

// Pushes the script log function: log([level name,] message), logging through a logger named
// loggerName under the root logger.
void pushLogFunction(lua_State *L, const QString &loggerName);

// Pushes a userdata giving scripts read and write access to values by name (nv.name).
NamedVectorData *pushNamedVector(lua_State *L, const NameIndex *names, Values *values);

// Pushes a userdata giving scripts read and write access to values by index from 0 (v[i]).
VectorData *pushVector(lua_State *L, Values *values);

// Pushes a require function that loads modules from the package, each once, relative to the
// folder of the module that requires them. Module paths may not leave the package.
void pushRequire(lua_State *L, std::shared_ptr<Toval::PackLoader> pack);

// Pushes debug.traceback when the debug library is present; false (nothing pushed) otherwise.
bool pushTraceback(lua_State *L);

// Runs script text and returns a QVariantList of its results; an invalid QVariant for a null
// state or null code. Throws LuaError; the stack is left as it was. The chunk is named
// "script" when chunkName is empty.
QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName);

// The same under a time budget: once the budget is spent the script ends with the error
// "script exceeded its time budget of ...". Meant for chunks sent by remote clients. The
// hook is per Lua thread; coroutines created by the chunk inherit it.
QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName,
                  std::chrono::milliseconds budget);

// nil gives an invalid QVariant, booleans bool, numbers double, strings QString; a value with
// __tostring gives its text; any other value a QByteArray "<type: 0xaddress>".
QVariant toVariant(lua_State *L, int index);

// Drops the globals that read files outside the package (dofile, loadfile).
void removeUnsafeGlobals(lua_State *L);

} // namespace LuaUtils
