// The library as a host sees it: loaded at run time (dlopen / LoadLibrary)
// and reached through explicitly typed cdecl function pointers, so the
// tests exercise the shipped binary and its export table.
#ifndef QUORL_TEST_QUORL_API_H
#define QUORL_TEST_QUORL_API_H

#include <string>

#if defined(_WIN32)
#define QT_CDECL __cdecl
#else
#define QT_CDECL
#endif

namespace qtest {

struct QuorlApi {
    bool(QT_CDECL* Init)(void);
    bool(QT_CDECL* Shutdown)(void);
    unsigned int(QT_CDECL* ZeroHandle)(void);
    unsigned int(QT_CDECL* Create)(unsigned int, unsigned int);
    void(QT_CDECL* Destroy)(unsigned int);
    unsigned int(QT_CDECL* GetHBlocks)(unsigned int);
    unsigned int(QT_CDECL* GetVBlocks)(unsigned int);
    bool(QT_CDECL* GetBlockDem)(unsigned int, unsigned int, unsigned int, unsigned int*,
                                unsigned int*, unsigned int*, unsigned int*);
    bool(QT_CDECL* SetBlockPtr)(unsigned int, unsigned int, unsigned int, const unsigned char*,
                                int);
    void(QT_CDECL* Translate)(unsigned int, float, float, float);
    void(QT_CDECL* Rotate)(unsigned int, float, float, float);
    void(QT_CDECL* Scale)(unsigned int, float, float, unsigned char);
    void(QT_CDECL* Alpha)(unsigned int, unsigned char);
    void(QT_CDECL* Draw)(unsigned int);

    void* module = nullptr;
};

// Loads the library once per process; null (with a message) on failure.
const QuorlApi* LoadQuorl(std::string* error);
// Raw address of an export by name, for the calling-convention checks.
void* QuorlSymbol(const char* name);
// Address of the module as loaded (for patching its import table).
void* QuorlModule();

} // namespace qtest

#endif
