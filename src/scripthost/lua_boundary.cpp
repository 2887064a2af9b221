#include "scripthost/lua_boundary.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <dlfcn.h>

namespace LuaUtils {
namespace {

struct Registry
{
    std::mutex mutex;
    // A deque: entries stay where they are as more come, so boundedFunction may point at them.
    std::deque<BoundedFunction> entries;                       // guarded by mutex
    std::unordered_map<lua_CFunction, std::size_t> byFunction; // guarded by mutex
};

// Made on first use: the hosts register from static objects of their own.
Registry &registry()
{
    static Registry instance;
    return instance;
}

void add(Registry &r, const BoundedFunction &entry)
{
    if (r.byFunction.emplace(entry.function, r.entries.size()).second) {
        r.entries.push_back(entry);
    }
}

// The shared object (the Lua library) that holds the address, or null.
const char *objectOf(const void *address)
{
    Dl_info info{};
    return ::dladdr(address, &info) != 0 ? info.dli_fname : nullptr;
}

bool isLuaLibraryFunction(lua_CFunction function)
{
    static const char *const library = objectOf(reinterpret_cast<const void *>(&lua_newstate));
    const char *object = objectOf(reinterpret_cast<const void *>(function));
    return library && object && std::strcmp(library, object) == 0;
}

} // namespace

BoundedFunctions::BoundedFunctions(std::initializer_list<BoundedFunction> functions)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    for (const BoundedFunction &entry : functions) {
        add(r, entry);
    }
}

void registerBoundedFunction(const BoundedFunction &function)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    add(r, function);
}

bool registerLibraryFunction(const char *name, lua_CFunction function, const char *bound)
{
    if (!function || !isLuaLibraryFunction(function)) {
        return false;
    }
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    add(r, {name, function, bound});
    return true;
}

const BoundedFunction *boundedFunction(lua_CFunction function)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.byFunction.find(function);
    return it == r.byFunction.end() ? nullptr : &r.entries[it->second];
}

std::vector<BoundedFunction> boundedFunctions()
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    return {r.entries.begin(), r.entries.end()};
}

} // namespace LuaUtils
