/*
 * Gives scripts a log function, print, a require that reads modules from a pack, and userdata that
 * read and write C++ vectors, and turns Lua values into QVariants for the host. The push functions
 * build each closure or userdata; the closures find their C++ state in a box held as first
 * upvalue, the vectors hold plain pointers to the host's data. Bodies run through runGuarded
 * return a count of results, or kRaise with the error on top of the stack, and the calling C
 * function raises it afterwards. The require closures keep module status and results in upvalue
 * tables, so the order of upvalues must match the constants that read them.
 */
#include "scripthost/lua_library.h"

#include "toval/errors.h"
#include "toval/logger.h"
#include "scripthost/lua_boundary.h"
#include "scripthost/lua_limits.h"
#include "scripthost/lua_loading.h"
#include "scripthost/lua_protected.h"

extern "C" {
#include <lauxlib.h>
}

#include <QDir>

#include <new>
#include <utility>
#include <vector>

namespace LuaUtils {
namespace {

// Registry key of the metatable. luaL_checkudata tells the two kinds of vector apart by these
// names, so each must stay distinct from the other and from any other metatable name in the state.
constexpr char kNamedVectorMeta[] = "named_vector_2";
constexpr char kVectorMeta[] = "vector";

// Pushes a box holding T(args...) with a fresh metatable holding only __gc. The metatable is
// made first, so that once the value exists nothing can raise before its __gc is in place.
template <typename T, typename... Args> T *pushBox(lua_State *L, Args &&...args)
{
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &collectBox<T>);
    lua_setfield(L, -2, "__gc");
    T *value = newBox<T>(L, std::forward<Args>(args)...);
    // Moves the box below its metatable, so that lua_setmetatable pops the table and leaves the
    // box on top for the caller.
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    return value;
}

// ---- log function

int logFunction(lua_State *L)
{
    const int argc = lua_gettop(L);
    if (argc != 1 && argc != 2) {
        return luaL_error(L, "function accepts exacly one or two arguments");
    }
    std::size_t nameLength = 0;
    // With two arguments the level is at 1 and the message at 2; with one the message is at 1. So
    // argc is the message's index in both cases.
    const char *levelName = argc == 2 ? luaL_checklstring(L, 1, &nameLength) : nullptr;
    std::size_t messageLength = 0;
    const char *message = luaL_checklstring(L, argc, &messageLength);
    Box<Log::Logger> *box = boxAt<Log::Logger>(L, lua_upvalueindex(1));
    if (!box) {
        return luaL_error(L, "invalid argument");
    }
    // A line that is not admitted is dropped without an error. This comes before the level name is
    // looked up, so a wrong name goes unreported for such a line.
    if (!LogLimitScope::admitLine(messageLength)) {
        return 0;
    }

    const int results = runGuarded(L, [&] {
        int level = Log::levelNumber(Log::Level::Info);
        if (levelName) {
            const QString name = QString::fromUtf8(levelName, int(nameLength));
            level = Log::levelFromName(name);
            if (level < 0) {
                pushText(L, QStringLiteral("invalid log level: %1").arg(name));
                return kRaise;
            }
        }
        box->get()->log(level, QString::fromUtf8(message, int(messageLength)));
        return 0;
    });
    return returnOrRaise(L, results);
}

// print(...): the script's output goes to the log, never to the program's standard output. The
// arguments as the global tostring gives them, joined by tabs, as one line at level 6.
int printFunction(lua_State *L)
{
    const int argc = lua_gettop(L);
    Box<Log::Logger> *box = boxAt<Log::Logger>(L, lua_upvalueindex(1));
    if (!box) {
        return luaL_error(L, "invalid argument");
    }
    // Looked up at each call, so a script that replaces the global tostring changes what print
    // writes.
    lua_getglobal(L, "tostring");
    const int tostring = lua_gettop(L);
    luaL_Buffer buffer;
    // From here to luaL_pushresult the buffer may keep pieces on the stack, so each round must
    // leave the stack balanced: lua_call leaves one value and luaL_addvalue takes it. The absolute
    // index of tostring stays right however many pieces lie above it.
    luaL_buffinit(L, &buffer);
    for (int i = 1; i <= argc; ++i) {
        if (i > 1) {
            luaL_addchar(&buffer, '\t');
        }
        lua_pushvalue(L, tostring);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        // Numbers pass this test too; luaL_addvalue converts them.
        if (!lua_isstring(L, -1)) {
            return luaL_error(L, "'tostring' must return a string to 'print'");
        }
        luaL_addvalue(&buffer);
    }
    luaL_pushresult(&buffer);
    std::size_t length = 0;
    // Points into the string on top of the stack, which must stay there until the line has been
    // logged.
    const char *line = lua_tolstring(L, -1, &length);
    if (!LogLimitScope::admitLine(length)) {
        return 0;
    }
    const int results = runGuarded(L, [&] {
        box->get()->log(Log::Level::Info, QString::fromUtf8(line, int(length)));
        return 0;
    });
    return returnOrRaise(L, results);
}

// ---- vector userdata

void pushMetatable(lua_State *L, const char *name, lua_CFunction index, lua_CFunction newIndex)
{
    // Pushes the metatable in either case, but returns true only when it has just been created, so
    // the fields are set once per state.
    if (luaL_newmetatable(L, name)) {
        lua_pushcfunction(L, index);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, newIndex);
        lua_setfield(L, -2, "__newindex");
    }
}

// Must differ from kRaise and from any index of 0 or more, since callers tell the three outcomes
// apart by value.
constexpr int kNameAbsent = -2;

// Index of name in the hash, kNameAbsent when absent (or stored as negative); kRaise (with a
// message pushed) on failure.
int lookupName(lua_State *L, const NameIndex &names, const char *name, std::size_t length)
{
    return runGuarded(L, [&] {
        const int index = names.value(QByteArray(name, int(length)), -1);
        return index < 0 ? kNameAbsent : index;
    });
}

// Indices count from 0, unlike Lua's tables: with 3 values, 0 to 2 are in range and 3 and -1 are
// not. A null vector has no index in range.
bool inRange(const Values *values, lua_Integer index)
{
    return values && index >= 0 && std::size_t(index) < values->size();
}

// Reading is lenient: missing data, an unknown name or an index beyond the vector gives nil, where
// writing raises an error. A numeric key is converted to its string, so v[1] looks up the name
// "1".
int namedVectorIndex(lua_State *L)
{
    if (lua_gettop(L) != 2) {
        return luaL_error(L, "function accepts exacly two argument");
    }
    auto *data = static_cast<NamedVectorData *>(luaL_checkudata(L, 1, kNamedVectorMeta));
    std::size_t length = 0;
    const char *name = luaL_checklstring(L, 2, &length);
    if (!data || !name) {
        return luaL_error(L, "invalid argument");
    }
    if (!data->names || !data->values) {
        lua_pushnil(L);
        return 1;
    }
    const int index = lookupName(L, *data->names, name, length);
    if (index == kRaise) {
        return lua_error(L);
    }
    // A name may be known while its index lies beyond the vector's present size, so both are
    // checked.
    if (index == kNameAbsent || !inRange(data->values, index)) {
        lua_pushnil(L);
    } else {
        lua_pushnumber(L, data->values->data()[std::size_t(index)]);
    }
    return 1;
}

// Changes existing values and never adds a name or an element. An unknown name and a known name
// without a value in the vector give different errors.
int namedVectorNewIndex(lua_State *L)
{
    if (lua_gettop(L) != 3) {
        return luaL_error(L, "function accepts exacly three arguments");
    }
    auto *data = static_cast<NamedVectorData *>(luaL_checkudata(L, 1, kNamedVectorMeta));
    std::size_t length = 0;
    const char *name = luaL_checklstring(L, 2, &length);
    const lua_Number value = luaL_checknumber(L, 3);
    if (!data || !name) {
        return luaL_error(L, "invalid argument");
    }
    if (!data->names || !data->values) {
        return luaL_error(L, "value not available");
    }
    const int index = lookupName(L, *data->names, name, length);
    if (index == kRaise) {
        return lua_error(L);
    }
    if (index == kNameAbsent) {
        return luaL_error(L, "invalid parameter name");
    }
    if (!inRange(data->values, index)) {
        return luaL_error(L, "value not available");
    }
    data->values->data()[std::size_t(index)] = value;
    return 0;
}

// v[0] is the first element. An index out of range gives nil, but a key that cannot be converted
// to a number raises an error.
int vectorIndex(lua_State *L)
{
    if (lua_gettop(L) != 2) {
        return luaL_error(L, "function accepts exacly two arguments");
    }
    auto *data = static_cast<VectorData *>(luaL_checkudata(L, 1, kVectorMeta));
    const lua_Integer index = luaL_checkinteger(L, 2);
    if (!data) {
        return luaL_error(L, "invalid argument");
    }
    if (inRange(data->values, index)) {
        lua_pushnumber(L, data->values->data()[std::size_t(index)]);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

// Writing out of range raises an error instead of growing the vector, so v[3] = 1 fails on a
// vector of 3 values.
int vectorNewIndex(lua_State *L)
{
    if (lua_gettop(L) != 3) {
        return luaL_error(L, "function accepts exacly three arguments");
    }
    auto *data = static_cast<VectorData *>(luaL_checkudata(L, 1, kVectorMeta));
    const lua_Integer index = luaL_checkinteger(L, 2);
    const lua_Number value = luaL_checknumber(L, 3);
    if (!data) {
        return luaL_error(L, "invalid argument");
    }
    if (!inRange(data->values, index)) {
        return luaL_error(L, "value not available");
    }
    data->values->data()[std::size_t(index)] = value;
    return 0;
}

// ---- require

struct RequireState
{
    explicit RequireState(const std::shared_ptr<Toval::PackLoader> &p) : pack(p) {}

    // Shared ownership: the pack lives at least as long as a require closure that may still read
    // from it.
    std::shared_ptr<Toval::PackLoader> pack;
    std::vector<QString> folders; // folder of each require call in progress, innermost last
};

// Upvalues of the require closure; those of another's status and results, and of the modules'
// globals, only for a closure made by pushRequireBeside.
const int kRequireStateUpvalue = lua_upvalueindex(1);
// Three states by module path: nil when not loaded, false while its code runs, true once it has
// finished.
const int kStatusUpvalue = lua_upvalueindex(2);
const int kResultUpvalue = lua_upvalueindex(3);
const int kSharedStatusUpvalue = lua_upvalueindex(4);
const int kSharedResultUpvalue = lua_upvalueindex(5);
// In a closure made by pushRequire this index is past the last upvalue and reads as no value,
// which is how requireModule tells the two kinds apart.
const int kGlobalsUpvalue = lua_upvalueindex(6);

// An empty folder stays empty, as it stands for the top of the package; adding a slash would make
// the path absolute.
QString withSlash(const QString &folder)
{
    return folder.isEmpty() || folder.endsWith(QLatin1Char('/')) ? folder
                                                                 : folder + QLatin1Char('/');
}

// Resolves a folder against that of the innermost require in progress. From the host, "lib/a"
// gives "lib/"; inside that module, "b" stays in "lib/", "sub/c" gives "lib/sub/", and "/x/y"
// starts afresh with "/x/". Returns a copy, as the caller then pushes onto the same vector.
QString nextFolder(const std::vector<QString> &folders, const QString &folderPart)
{
    if (folders.empty()) {
        return withSlash(folderPart);
    }
    if (folderPart.isEmpty()) {
        return folders.back();
    }
    if (folderPart.startsWith(QLatin1Char('/'))) {
        return withSlash(folderPart);
    }
    return withSlash(folders.back() + folderPart);
}

// Pops the folder pushed by one require call however the call ends.
class FolderScope
{
public:
    FolderScope(std::vector<QString> &folders, QString folder) : m_folders(folders)
    {
        m_folders.push_back(std::move(folder));
    }
    // Removes the right entry because nested requires end before the one that started them.
    ~FolderScope() { m_folders.pop_back(); }
    FolderScope(const FolderScope &) = delete;
    FolderScope &operator=(const FolderScope &) = delete;

private:
    std::vector<QString> &m_folders; // owned by the require state, which outlives the call
};

// Returns 1 with the module's result; for a closure made by pushRequireBeside, 2, the second value
// telling whether the module came from the other require; or kRaise with the error on top.
int requireModule(lua_State *L, RequireState &state, const char *argument, std::size_t length)
{
    const QString text = QString::fromUtf8(argument, int(length));
    // "lib/a" splits into "lib/" and "a". Without a slash lastSlash is -1, so the folder part is
    // empty and the file part is the whole text.
    const int lastSlash = text.lastIndexOf(QLatin1Char('/'));
    const QString folderPart = text.left(lastSlash + 1);
    const QString filePart = text.mid(lastSlash + 1);

    // The module's own requires may grow the folder stack, so keep no reference into it.
    FolderScope folderScope(state.folders, nextFolder(state.folders, folderPart));
    // Cleaning comes before the check and the key, so that spellings such as "lib/../a" and "a"
    // name one module and it is loaded once.
    const QString modulePath = QDir::cleanPath(state.folders.back() + filePart);
    if (!Toval::isConfinedPath(modulePath)) {
        pushText(
            L,
            QStringLiteral("module path '%1' is outside the instrument package").arg(modulePath));
        return kRaise;
    }
    const QByteArray key = modulePath.toUtf8();
    const bool beside = lua_istable(L, kGlobalsUpvalue);

    if (beside) {
        // A module the other require has loaded is its, whoever asks.
        pushBytes(L, key);
        lua_rawget(L, kSharedStatusUpvalue);
        // Both nil and false count as not shared: a module the other require is still loading is
        // loaded here separately.
        const bool shared = lua_toboolean(L, -1);
        lua_pop(L, 1);
        if (shared) {
            pushBytes(L, key);
            lua_rawget(L, kSharedResultUpvalue);
            lua_pushboolean(L, 1);
            return 2;
        }
    }
    pushBytes(L, key);
    lua_rawget(L, kStatusUpvalue);
    if (lua_isboolean(L, -1)) {
        const bool loaded = lua_toboolean(L, -1);
        lua_pop(L, 1);
        // False means the module's code is still running further up: when a requires b and b
        // requires a, the second look-up of a ends here.
        if (!loaded) {
            pushText(L, QStringLiteral("cyclic require detected for '%1'").arg(modulePath));
            return kRaise;
        }
        // A module that returned nothing has no entry here and gives nil again; its status, not
        // its result, shows that it was loaded.
        pushBytes(L, key);
        lua_rawget(L, kResultUpvalue);
        if (beside) {
            lua_pushboolean(L, 0);
            return 2;
        }
        return 1;
    }
    lua_pop(L, 1);

    // Read before the status is set to false: if reading throws, no mark stays behind that a later
    // require would take for a cycle.
    const QByteArray code = state.pack->readFile(modulePath);

    pushBytes(L, key);
    lua_pushboolean(L, 0);
    lua_rawset(L, kStatusUpvalue);

    // The leading "=" makes Lua show the name as it stands in messages, not as [string "..."].
    const QByteArray chunkName = "=instrument/" + modulePath.toLatin1();
    int status = loadText(L, code.constData(), std::size_t(code.size()), chunkName.constData());
    if (status == 0) {
        if (beside) {
            // The chunk's environment becomes the given table, so globals that the module sets go
            // there, and functions it creates inherit it.
            lua_pushvalue(L, kGlobalsUpvalue);
            lua_setfenv(L, -2);
        }
        // Protected, so that an error in the module comes back as a status, its mark is cleared
        // below and the folder is popped. One result is kept: nil if the module returns none, the
        // first if it returns several.
        status = lua_pcall(L, 0, 1, 0);
    }
    pushBytes(L, key);
    if (status != 0) {
        // Forgotten, so that a later require tries again.
        lua_pushnil(L);
        lua_rawset(L, kStatusUpvalue);
        return kRaise; // the error value is on top
    }
    lua_pushboolean(L, 1);
    lua_rawset(L, kStatusUpvalue);
    pushBytes(L, key);
    // Copies the result from below the key; lua_rawset pops key and copy, and the original stays
    // on top as the return value.
    lua_pushvalue(L, -2);
    lua_rawset(L, kResultUpvalue);
    if (beside) {
        lua_pushboolean(L, 0);
        return 2;
    }
    return 1;
}

int requireFunction(lua_State *L)
{
    if (lua_gettop(L) != 1) {
        return luaL_error(L, "function accepts exacly one argument");
    }
    std::size_t length = 0;
    const char *argument = luaL_checklstring(L, 1, &length);
    Box<RequireState> *box = boxAt<RequireState>(L, kRequireStateUpvalue);
    if (!box) {
        return luaL_error(L, "invalid argument");
    }
    const int results =
        runGuarded(L, [&] { return requireModule(L, *box->get(), argument, length); });
    return returnOrRaise(L, results);
}

constexpr char kLookUp[] = "one look-up of the name or index";

// The functions of this file on the boundary of budgeted states (lua_boundary.h).
const BoundedFunctions kFunctions{
    {"log", &logFunction, "one line, under the run's log limit"},
    {"print", &printFunction,
     "linear in its arguments (tostring of each); one line, under the "
     "run's log limit"},
    {"require", &requireFunction, "reads one package file, once; its code runs under the budget"},
    {"named_vector_2.__index", &namedVectorIndex, kLookUp},
    {"named_vector_2.__newindex", &namedVectorNewIndex, kLookUp},
    {"vector.__index", &vectorIndex, kLookUp},
    {"vector.__newindex", &vectorNewIndex, kLookUp},
};

} // namespace

// Leaves one closure on the stack. Each call makes its own logger, which the closure's upvalue
// keeps alive until Lua collects it.
void pushLogFunction(lua_State *L, const QString &loggerName)
{
    pushBox<Log::Logger>(L, Log::rootLogger(), loggerName);
    lua_pushcclosure(L, &logFunction, 1);
}

void pushPrintFunction(lua_State *L, const QString &loggerName)
{
    pushBox<Log::Logger>(L, Log::rootLogger(), loggerName);
    lua_pushcclosure(L, &printFunction, 1);
}

// The userdata borrows both pointers and frees neither: they must stay valid as long as a script
// can reach it, or be set to null through the returned pointer, after which reads give nil and
// writes raise an error. That pointer is itself valid only until Lua collects the userdata.
NamedVectorData *pushNamedVector(lua_State *L, const NameIndex *names, Values *values)
{
    // The metatable has no __gc, so no destructor runs; the type must not come to own anything.
    auto *data = new (lua_newuserdata(L, sizeof(NamedVectorData))) NamedVectorData;
    data->names = names;
    data->values = values;
    pushMetatable(L, kNamedVectorMeta, &namedVectorIndex, &namedVectorNewIndex);
    lua_setmetatable(L, -2);
    return data;
}

// As with pushNamedVector, the values are borrowed, and a null pointer makes the vector read as
// nil throughout.
VectorData *pushVector(lua_State *L, Values *values)
{
    auto *data = new (lua_newuserdata(L, sizeof(VectorData))) VectorData;
    data->values = values;
    pushMetatable(L, kVectorMeta, &vectorIndex, &vectorNewIndex);
    lua_setmetatable(L, -2);
    return data;
}

// Each closure has its own tables and folder stack, so a module required through two of them is
// loaded and run twice.
void pushRequire(lua_State *L, const std::shared_ptr<Toval::PackLoader> &pack)
{
    pushBox<RequireState>(L, pack);
    lua_newtable(L); // module path -> false while loading, true once loaded
    lua_newtable(L); // module path -> result
    lua_pushcclosure(L, &requireFunction, 3);
}

// Pushes a require that gives out modules the shared one has finished loading, and loads others
// itself with globals as their environment. Returns false and leaves the stack as it was when
// shared is not a require closure or globals is not a table.
bool pushRequireBeside(lua_State *L, int shared, int globals)
{
    // The pushes below would shift relative indices, so they are made absolute: with 5 values on
    // the stack, -2 becomes 4. Pseudo-indices stay as they are.
    shared = shared < 0 && shared > LUA_REGISTRYINDEX ? lua_gettop(L) + shared + 1 : shared;
    globals = globals < 0 && globals > LUA_REGISTRYINDEX ? lua_gettop(L) + globals + 1 : globals;
    // lua_getupvalue stands last because it pushes a value; when an earlier test fails, nothing
    // has to be popped.
    if (lua_tocfunction(L, shared) != &requireFunction || !lua_istable(L, globals) ||
        !lua_getupvalue(L, shared, 1)) {
        return false;
    }
    Box<RequireState> *box = boxAt<RequireState>(L, -1);
    lua_pop(L, 1);
    if (!box) {
        return false;
    }
    pushBox<RequireState>(L, box->get()->pack);
    lua_newtable(L);
    lua_newtable(L);
    // These are the shared closure's own tables, not copies, so modules it loads later are found
    // too. If it was itself made here, the modules it takes from another require are not among
    // them.
    lua_getupvalue(L, shared, 2);
    lua_getupvalue(L, shared, 3);
    lua_pushvalue(L, globals);
    lua_pushcclosure(L, &requireFunction, 6);
    return true;
}

// Leaves the stack as it found it. A __tostring metamethod comes before the value's type; if it
// returns something that is neither string nor number, the result is an empty string.
QVariant toVariant(lua_State *L, int index)
{
    if (index < 0 && index > LUA_REGISTRYINDEX) {
        index = lua_gettop(L) + index + 1;
    }
    if (luaL_getmetafield(L, index, "__tostring")) {
        lua_pushvalue(L, index);
        // Protected: a failing __tostring must not unwind through the caller's C++ frames.
        if (lua_pcall(L, 1, 1, 0) == 0) {
            std::size_t length = 0;
            const char *text = lua_tolstring(L, -1, &length);
            const QString result = text ? QString::fromUtf8(text, int(length)) : QString();
            lua_pop(L, 1);
            return result;
        }
        lua_pop(L, 1); // the error; the value is then described by its type
    }
    switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
        return {};
    case LUA_TBOOLEAN:
        return bool(lua_toboolean(L, index));
    case LUA_TNUMBER:
        return double(lua_tonumber(L, index));
    case LUA_TSTRING: {
        std::size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        return QString::fromUtf8(text, int(length));
    }
    default:
        break;
    }
    // Other types are described by type and address, as in "<table: 0xff>" for address 255. This
    // is a QByteArray, whereas Lua strings become QStrings.
    const auto address = reinterpret_cast<quintptr>(lua_topointer(L, index));
    return QByteArray("<") + luaL_typename(L, index) + ": 0x" + QByteArray::number(address, 16) +
           ">";
}

} // namespace LuaUtils
