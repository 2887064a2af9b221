#pragma once

// What the hosts give their scripts: the log function, userdata views of value vectors, require
// from the instrument package, and the conversion of script values to C++.

#include "toval/pack_loader.h"

extern "C" {
#include <lua.h>
}

#include <boost/numeric/ublas/vector.hpp>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

#include <memory>

namespace LuaUtils {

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

// Pushes a print(...) that logs its line (the arguments as tostring gives them, joined by tabs)
// at level 6 through a logger named loggerName, under the log limit of the run as the log
// function is.
void pushPrintFunction(lua_State *L, const QString &loggerName);

// Pushes a userdata giving scripts read and write access to values by name (nv.name).
NamedVectorData *pushNamedVector(lua_State *L, const NameIndex *names, Values *values);

// Pushes a userdata giving scripts read and write access to values by index from 0 (v[i]).
VectorData *pushVector(lua_State *L, Values *values);

// Pushes a require function that loads modules from the package, each once, relative to the
// folder of the module that requires them. Module paths may not leave the package.
void pushRequire(lua_State *L, const std::shared_ptr<Toval::PackLoader> &pack);

// Pushes a require function beside the one at index shared (made by pushRequire), over the same
// package, for code that must not decide when the globals of shared's modules are written: a
// module that shared has loaded is taken as it is, any other is loaded once by this function
// itself, with the table at index globals as its globals. It returns a second result: true when
// the module is shared's. False, and nothing pushed, when shared is no require function.
bool pushRequireBeside(lua_State *L, int shared, int globals);

// nil gives an invalid QVariant, booleans bool, numbers double, strings QString; a value with
// __tostring gives its text; any other value a QByteArray "<type: 0xaddress>".
QVariant toVariant(lua_State *L, int index);

} // namespace LuaUtils
