/*
 * Turns a Lua value into nested QVariants and builds the value again from them, possibly in
 * another state. Copier walks the value depth first, counting values and string bytes against the
 * limits and numbering each table as it meets it; push reads the same forms and keeps the tables
 * it makes under those numbers, so shared and cyclic references come out as one table again.
 * Functions pass through the caller's two callbacks as numbers.
 */
#include "scripthost/script_value.h"

#include "scripthost/lua_protected.h"

#include <QVariantList>
#include <QVariantMap>

#include <unordered_map>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace LuaUtils {

namespace {

// A copy's forms: a table {"t": [key, value, ...], "i": its number}, a table copied before in the
// same copy {"r": number}, a function {"f": reference}, any other value {"o": type name}.
const QString kTable = QStringLiteral("t");
const QString kTableId = QStringLiteral("i");
const QString kSeen = QStringLiteral("r");
const QString kFunction = QStringLiteral("f");
const QString kOther = QStringLiteral("o");

class Copier
{
public:
    Copier(lua_State *L, const std::function<qint64(lua_State *)> &functionRef,
           const CopyLimits &limits)
        : m_L(L), m_functionRef(functionRef), m_limits(limits)
    {
    }

    QVariant copy(int index, int depth)
    {
        lua_State *L = m_L;
        index = index < 0 ? lua_gettop(L) + index + 1 : index;
        // Counts keys, values and repeated references alike: {a = 1} takes three, the table, its
        // key and its value. The limits throw a C++ exception because a Lua error could jump past
        // the lists being filled without destroying them.
        if (++m_values > m_limits.maxValues) {
            throw LuaError(QStringLiteral("value too large to copy (more than %1 values)")
                               .arg(m_limits.maxValues));
        }
        switch (lua_type(L, index)) {
        case LUA_TNIL:
            return QVariant();
        case LUA_TBOOLEAN:
            return bool(lua_toboolean(L, index));
        case LUA_TNUMBER:
            return double(lua_tonumber(L, index));
        case LUA_TSTRING: {
            size_t length = 0;
            // Reached for real strings only. On a number lua_tolstring would change the stack slot
            // into a string, and a key changed so would confuse lua_next in copyTable.
            const char *bytes = lua_tolstring(L, index, &length);
            m_bytes += qint64(length);
            if (m_bytes > m_limits.maxStringBytes) {
                throw LuaError(QStringLiteral("value too large to copy (more than %1 MB of text)")
                                   .arg(m_limits.maxStringBytes >> 20));
            }
            return QByteArray(bytes, int(length));
        }
        case LUA_TTABLE:
            return copyTable(index, depth);
        case LUA_TFUNCTION: {
            // functionRef may leave values on the stack; restoring the top drops them with the
            // pushed function, so that the walk in copyTable finds its key and value where it left
            // them.
            const int top = lua_gettop(L);
            lua_pushvalue(L, index);
            const qint64 reference = m_functionRef(L);
            lua_settop(L, top);
            if (reference < 0) {
                return QVariant();
            }
            return QVariantMap{{kFunction, reference}};
        }
        default:
            return QVariantMap{{kOther, QByteArray(luaL_typename(L, index))}};
        }
    }

private:
    QVariant copyTable(int index, int depth)
    {
        lua_State *L = m_L;
        const void *table = lua_topointer(L, index);
        const auto known = m_tables.find(table);
        if (known != m_tables.end()) {
            return QVariantMap{{kSeen, known->second}};
        }
        // The outermost table has depth 0, so with maxDepth 64 the depths 0 to 63 may be tables,
        // and the innermost one's plain values sit at 64, which push still accepts.
        if (depth >= m_limits.maxDepth) {
            throw LuaError(QStringLiteral("value too large to copy (tables nested more than %1 "
                                          "deep)")
                               .arg(m_limits.maxDepth));
        }
        // Numbered before its contents are walked, so that a table inside itself is found in
        // m_tables and the recursion ends. For t = {} with t.me = t the copy is {"t": ["me", {"r":
        // 0}], "i": 0}.
        const int id = int(m_tables.size());
        m_tables.emplace(table, id);
        QVariantList pairs;
        lua_pushnil(L);
        while (lua_next(L, index) != 0) {
            const int top = lua_gettop(L);
            pairs.append(copy(top - 1, depth + 1));
            pairs.append(copy(top, depth + 1));
            // Drops the value and keeps the key, from which lua_next goes on.
            lua_settop(L, top - 1);
        }
        return QVariantMap{{kTable, pairs}, {kTableId, id}};
    }

    lua_State *m_L;
    const std::function<qint64(lua_State *)> &m_functionRef;
    CopyLimits m_limits;
    int m_values = 0;
    qint64 m_bytes = 0;
    std::unordered_map<const void *, int> m_tables;
};

// Pushes copies in a state where every allocation may raise: it touches the copy only through
// pointers into it, so that nothing needs destroying when Lua unwinds.
void push(lua_State *L, const QVariant &copy,
          const std::function<void(lua_State *, qint64)> &pushFunction, int tables, int depth,
          int maxDepth)
{
    if (depth > maxDepth) {
        luaL_error(L, "copy nested too deep");
    }
    // Asked for at each level, since every table being built holds its own slots while its
    // contents are pushed: the table, a key and a value.
    luaL_checkstack(L, 4, "copy nested too deep");
    switch (int(copy.userType())) {
    case QMetaType::UnknownType:
        lua_pushnil(L);
        return;
    case QMetaType::Bool:
        lua_pushboolean(L, *static_cast<const bool *>(copy.constData()));
        return;
    case QMetaType::Double:
        lua_pushnumber(L, *static_cast<const double *>(copy.constData()));
        return;
    case QMetaType::QByteArray: {
        const auto *bytes = static_cast<const QByteArray *>(copy.constData());
        lua_pushlstring(L, bytes->constData(), size_t(bytes->size()));
        return;
    }
    case QMetaType::QVariantMap:
        break;
    default:
        luaL_error(L, "copy of no known form");
        return;
    }
    const auto *map = static_cast<const QVariantMap *>(copy.constData());
    const auto at = [map](const QString &key) -> const QVariant * {
        const auto found = map->constFind(key);
        return found == map->constEnd() ? nullptr : &found.value();
    };
    // A script's own keys cannot be mistaken for a form: they sit in the list of pairs, not in the
    // map. {f = 1} arrives as {"t": ["f", 1], "i": 0} and is read as a table.
    if (const QVariant *table = at(kTable)) {
        const QVariant *id = at(kTableId);
        lua_newtable(L);
        // Stored under its number before it is filled, because a pair inside may already refer
        // back to it.
        if (id) {
            lua_pushvalue(L, -1);
            lua_rawseti(L, tables, int(id->toInt()));
        }
        const auto *pairs = static_cast<const QVariantList *>(table->constData());
        if (table->userType() != QMetaType::QVariantList) {
            luaL_error(L, "copy of no known form");
        }
        for (int i = 0; i + 1 < pairs->size(); i += 2) {
            push(L, pairs->at(i), pushFunction, tables, depth + 1, maxDepth);
            push(L, pairs->at(i + 1), pushFunction, tables, depth + 1, maxDepth);
            // A key can arrive as nil, for instance a function that functionRef gave a negative
            // number. Lua raises an error for a nil key, so the pair is left out.
            if (lua_isnil(L, -2)) {
                lua_pop(L, 2);
                continue;
            }
            lua_rawset(L, -3);
        }
        return;
    }
    if (const QVariant *seen = at(kSeen)) {
        // Finds the table only because push goes through the pairs in the order copyTable wrote
        // them, so the full form comes before any reference to it.
        lua_rawgeti(L, tables, int(seen->toInt()));
        return;
    }
    if (const QVariant *function = at(kFunction)) {
        pushFunction(L, function->toLongLong());
        return;
    }
    if (const QVariant *other = at(kOther)) {
        const auto *name = static_cast<const QByteArray *>(other->constData());
        if (other->userType() != QMetaType::QByteArray) {
            luaL_error(L, "copy of no known form");
        }
        // A userdata or a thread comes out as a plain string with its type's name, such as
        // "userdata".
        lua_pushfstring(L, "%s", name->constData());
        return;
    }
    luaL_error(L, "copy of no known form");
}

} // namespace

QVariant copyValue(lua_State *L, int index, const std::function<qint64(lua_State *)> &functionRef,
                   const CopyLimits &limits)
{
    // Room for every level at once, taken before any C++ object exists: nothing below raises.
    luaL_checkstack(L, 3 * limits.maxDepth + 8, "value nested too deep to copy");
    Copier copier(L, functionRef, limits);
    return copier.copy(index, 0);
}

void pushCopy(lua_State *L, const QVariant &copy,
              const std::function<void(lua_State *, qint64)> &pushFunction,
              const CopyLimits &limits)
{
    // Kept at a fixed absolute index while push recurses above it; removing it at the end leaves
    // just the finished value on the stack top.
    lua_newtable(L); // the tables made so far, by their numbers
    const int tables = lua_gettop(L);
    push(L, copy, pushFunction, tables, 0, limits.maxDepth);
    lua_remove(L, tables);
}

} // namespace LuaUtils
