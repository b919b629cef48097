/*
 * Loads the library named by QUORL_TEST_LIBRARY and resolves its exports into one process-wide
 * table. LoadQuorl opens the module and passes each pointer through Bind, which looks the name up
 * with Sym; once all lookups have succeeded, later calls return the same table at once.
 * QuorlSymbol and QuorlModule read the module handle from that table, so they give null until
 * LoadQuorl has opened the library.
 */
#include "quorl_api.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef QUORL_TEST_LIBRARY
#error "QUORL_TEST_LIBRARY must name the library under test"
#endif

namespace qtest {

namespace {
QuorlApi g_api{};
bool g_loaded = false;

void* Sym(const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(g_api.module), name));
#else
    return dlsym(g_api.module, name);
#endif
}

// Writes the message only while it is empty, so the first missing export is the one reported.
// LoadQuorl therefore clears the string before binding.
template <typename T> bool Bind(T& fn, const char* name, std::string* error)
{
    fn = reinterpret_cast<T>(Sym(name));
    if (!fn && error->empty())
        *error = std::string("missing export ") + name;
    return fn != nullptr;
}
} // namespace

const QuorlApi* LoadQuorl(std::string* error)
{
    if (g_loaded)
        return &g_api;
#if defined(_WIN32)
    g_api.module = reinterpret_cast<void*>(LoadLibraryA(QUORL_TEST_LIBRARY));
#else
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    g_api.module = dlopen(QUORL_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
#endif
    if (!g_api.module) {
        *error = std::string("cannot load ") + QUORL_TEST_LIBRARY;
        return nullptr;
    }
    error->clear();
    // The &= operator does not short-circuit, so the remaining pointers are still bound after one
    // lookup fails.
    bool ok = true;
    ok &= Bind(g_api.Init, "QuorlInit", error);
    ok &= Bind(g_api.Shutdown, "QuorlShutdown", error);
    ok &= Bind(g_api.ZeroHandle, "QuorlZeroHandle", error);
    ok &= Bind(g_api.Create, "QuorlCreate", error);
    ok &= Bind(g_api.Destroy, "QuorlDestroy", error);
    ok &= Bind(g_api.GetHBlocks, "QuorlGetHBlocks", error);
    ok &= Bind(g_api.GetVBlocks, "QuorlGetVBlocks", error);
    ok &= Bind(g_api.GetBlockDem, "QuorlGetBlockDem", error);
    ok &= Bind(g_api.SetBlockPtr, "QuorlSetBlockPtr", error);
    ok &= Bind(g_api.Translate, "QuorlTranslate", error);
    ok &= Bind(g_api.Rotate, "QuorlRotate", error);
    ok &= Bind(g_api.Scale, "QuorlScale", error);
    ok &= Bind(g_api.Alpha, "QuorlAlpha", error);
    ok &= Bind(g_api.Draw, "QuorlDraw", error);
    if (!ok)
        return nullptr;
    g_loaded = true;
    return &g_api;
}

void* QuorlSymbol(const char* name)
{
    return g_api.module ? Sym(name) : nullptr;
}

void* QuorlModule()
{
    return g_api.module;
}

} // namespace qtest
