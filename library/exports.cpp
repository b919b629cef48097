// The 14 exported functions. Each looks at the single instance and hands its
// arguments unchanged to the manager operation of the same name. Nothing may
// unwind into the host: the standard library signals want of memory with an
// exception, which ends here as the export's failure result.

#include <new>

#include "quorl.h"
#include <quorl/quorl.h>

using ArdoQuorl::ImageManager;

// Null means no instance. Every export that needs the manager tests this first, and no lock
// protects it.
ImageManager* g_manager = nullptr;

// The body carries its own return, so the failure value is used only when something throws. It
// expands to a complete try statement, which is why its uses need no semicolon.
#define QUORL_GUARD(failure, body)                                                                 \
    try {                                                                                          \
        body;                                                                                      \
    } catch (...) {                                                                                \
        return failure;                                                                            \
    }

extern "C" {

QUORL_API bool QUORL_CALL QuorlInit(void)
{
    // The nothrow form yields null instead of throwing when the allocation fails, so the pointer
    // stays null and a later call can try again.
    if (!g_manager)
        g_manager = new (std::nothrow) ImageManager;
    return g_manager != nullptr;
}

QUORL_API bool QUORL_CALL QuorlShutdown(void)
{
    // The global is cleared before the delete, so it never points at a manager being torn down.
    // Deleting null does nothing, which makes repeated calls harmless.
    ImageManager* manager = g_manager;
    g_manager = nullptr;
    delete manager;
    return true;
}

QUORL_API unsigned int QUORL_CALL QuorlZeroHandle(void)
{
    return 0;
}

QUORL_API unsigned int QUORL_CALL QuorlCreate(unsigned int width, unsigned int height)
{
    if (!g_manager)
        return 0;
    // Building the block grid can run out of memory; the exception then becomes handle 0.
    QUORL_GUARD(0u, return g_manager->Create(width, height))
}

QUORL_API void QUORL_CALL QuorlDestroy(unsigned int handle)
{
    if (g_manager)
        g_manager->Destroy(handle);
}

QUORL_API unsigned int QUORL_CALL QuorlGetHBlocks(unsigned int handle)
{
    // Zero without an instance makes a host's loop over the columns run no times.
    return g_manager ? g_manager->GetHBlocks(handle) : 0u;
}

QUORL_API unsigned int QUORL_CALL QuorlGetVBlocks(unsigned int handle)
{
    return g_manager ? g_manager->GetVBlocks(handle) : 0u;
}

QUORL_API bool QUORL_CALL QuorlGetBlockDem(unsigned int handle, unsigned int row, unsigned int col,
                                           unsigned int* x, unsigned int* y, unsigned int* width,
                                           unsigned int* height)
{
    // Without an instance the four output pointers are not touched, so callers must check the
    // result before reading them.
    return g_manager ? g_manager->GetBlockDem(handle, row, col, x, y, width, height) : false;
}

QUORL_API bool QUORL_CALL QuorlSetBlockPtr(unsigned int handle, unsigned int row, unsigned int col,
                                           const unsigned char* pixels, int stride)
{
    if (!g_manager)
        return false;
    // An exception during the upload is reported as false, like a refused argument.
    QUORL_GUARD(false, return g_manager->SetBlockPtr(handle, row, col, pixels, stride))
}

QUORL_API void QUORL_CALL QuorlTranslate(unsigned int handle, float x, float y, float z)
{
    if (g_manager)
        g_manager->Translate(handle, x, y, z);
}

QUORL_API void QUORL_CALL QuorlRotate(unsigned int handle, float x, float y, float z)
{
    if (g_manager)
        g_manager->Rotate(handle, x, y, z);
}

QUORL_API void QUORL_CALL QuorlScale(unsigned int handle, float x, float y, unsigned char absolute)
{
    // Any nonzero byte selects absolute scaling: 1 and 255 act alike.
    if (g_manager)
        g_manager->Scale(handle, x, y, absolute != 0);
}

QUORL_API void QUORL_CALL QuorlAlpha(unsigned int handle, unsigned char alpha)
{
    if (g_manager)
        g_manager->Alpha(handle, alpha);
}

QUORL_API void QUORL_CALL QuorlDraw(unsigned int handle)
{
    // With no instance the call ends here, before any OpenGL work.
    if (g_manager)
        g_manager->Draw(handle);
}

} // extern "C"
