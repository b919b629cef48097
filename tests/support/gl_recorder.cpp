/*
 * Stands between the library and OpenGL: each hook logs its arguments through Rec and passes the
 * call on to the real function. The log, the recording flag and one armed failure are plain
 * globals without locking, so GL calls and the test's control calls belong on one thread. On
 * Windows InstallGlRecorder must run before any hook, because it fills the real_ pointers the
 * hooks call; elsewhere each hook looks up its target on first use.
 */
#include "gl_recorder.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "quorl_api.h"
#include "system_gl.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace qtest {

namespace {
bool g_recording = false;
std::vector<GlCall> g_calls;
// Empty means that nothing is armed.
std::string g_failCall;       // entry point whose next call fails
GLenum g_failError = 0;       // the error it raises instead of running
GLenum g_pendingInjected = 0; // raised, not yet read by glGetError

// Arguments are kept as double, which holds every 32-bit GL integer, enum and float exactly, so a
// test can cast a texture name back without loss.
void Rec(const char* name, std::initializer_list<double> args)
{
    if (g_recording)
        g_calls.push_back(GlCall{name, std::vector<double>(args)});
}
} // namespace

std::string GlCall::ToString() const
{
    std::string s = name + "(";
    char buf[32];
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Nine significant digits are enough to tell any two floats apart. Integers print without
        // a decimal point, so a bind of texture 5 reads glBindTexture(3553, 5).
        std::snprintf(buf, sizeof buf, "%s%.9g", i ? ", " : "", args[i]);
        s += buf;
    }
    return s + ")";
}

void StartGlRecording()
{
    // Calls left from an earlier recording are dropped, so starting twice restarts the log and
    // does not nest.
    g_calls.clear();
    g_recording = true;
}

std::vector<GlCall> StopGlRecording()
{
    g_recording = false;
    std::vector<GlCall> out;
    // The swap hands the log over without copying and leaves g_calls empty; a second stop
    // therefore returns an empty list.
    out.swap(g_calls);
    return out;
}

void FailNextGlCall(const std::string& name, unsigned int error)
{
    // There is one slot: arming again before the failure has fired replaces the earlier one.
    g_failCall = name;
    g_failError = GLenum(error);
}

std::string Describe(const std::vector<GlCall>& calls)
{
    std::string s;
    for (const GlCall& c : calls)
        s += "  " + c.ToString() + "\n";
    return s.empty() ? "  (no GL calls)\n" : s;
}

std::vector<GlCall> OnlyNamed(const std::vector<GlCall>& calls, const std::string& name)
{
    std::vector<GlCall> out;
    for (const GlCall& c : calls)
        if (c.name == name)
            out.push_back(c);
    return out;
}

// True when the call is to fail: the real entry point is not run and the
// armed error is raised in its place.
bool Injected(const char* name)
{
    // A call with another name leaves the failure armed, so it waits for the entry point it was
    // meant for.
    if (g_failCall.empty() || g_failCall != name)
        return false;
    // Disarmed before returning, so just one call fails and a retry reaches OpenGL.
    g_failCall.clear();
    g_pendingInjected = g_failError;
    return true;
}

GLenum TakeInjectedError()
{
    // Zero is GL_NO_ERROR, which tells the glGetError hook to ask the real implementation.
    const GLenum e = g_pendingInjected;
    g_pendingInjected = 0;
    return e;
}

} // namespace qtest

using qtest::Rec;

#if defined(_WIN32)
// Declares the pointer to the real function, then opens the hook's definition; the braces after
// each QT_HOOK use are its body. The pointer stays null until InstallGlRecorder stores the address
// taken from the import table.
#define QT_HOOK(ret, name, params)                                                                 \
    static ret(APIENTRY* real_##name) params = nullptr;                                            \
    static ret APIENTRY hook_##name params
#define QT_REAL(name) real_##name
#else
// Here the hook carries the GL function's own name with C linkage, so the dynamic linker can bind
// the library's references to it.
#define QT_HOOK(ret, name, params)                                                                 \
    static ret(*real_##name) params = nullptr;                                                     \
    extern "C" ret name params
#define QT_REAL(name) NextGl(real_##name, #name)
template <typename F> static F NextGl(F& slot, const char* name)
{
    // RTLD_NEXT searches the objects loaded after this one. A plain lookup by name could find the
    // hook itself and recurse without end. The result is cached in the slot, so the search runs
    // once per function.
    if (!slot)
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot;
}
#endif

QT_HOOK(void, glDeleteTextures, (GLsizei n, const GLuint* textures))
{
    // Just the first name of the array is logged, next to the count: deleting names 7 and 8 in one
    // call gives the arguments 2, 7. With no names or a null array the second argument is 0.
    Rec("glDeleteTextures", {double(n), double(n > 0 && textures ? textures[0] : 0)});
    QT_REAL(glDeleteTextures)(n, textures);
}
QT_HOOK(void, glGenTextures, (GLsizei n, GLuint* textures))
{
    // Forwarded first, unlike the other calls: the names exist only once the real function has
    // written them.
    QT_REAL(glGenTextures)(n, textures);
    Rec("glGenTextures", {double(n), double(n > 0 && textures ? textures[0] : 0)});
}
QT_HOOK(void, glBindTexture, (GLenum target, GLuint texture))
{
    Rec("glBindTexture", {double(target), double(texture)});
    QT_REAL(glBindTexture)(target, texture);
}
QT_HOOK(void, glTexParameterf, (GLenum target, GLenum pname, GLfloat param))
{
    Rec("glTexParameterf", {double(target), double(pname), double(param)});
    QT_REAL(glTexParameterf)(target, pname, param);
}
QT_HOOK(void, glTexImage2D,
        (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height,
         GLint border, GLenum format, GLenum type, const GLvoid* pixels))
{
    // The pixel pointer is logged as 1 or 0, since its address would differ from run to run; this
    // still tells an upload from an allocation without data.
    Rec("glTexImage2D",
        {double(target), double(level), double(internalformat), double(width), double(height),
         double(border), double(format), double(type), pixels ? 1.0 : 0.0});
    // Tested after Rec, so the failed call still appears in the log although OpenGL never sees it.
    if (qtest::Injected("glTexImage2D"))
        return;
    QT_REAL(glTexImage2D)
    (target, level, internalformat, width, height, border, format, type, pixels);
}
QT_HOOK(GLenum, glGetError, (void))
{
    // An injected error is reported first and the real glGetError is not called that time, so an
    // error pending in OpenGL stays there for the next query.
    GLenum e = qtest::TakeInjectedError();
    if (e == 0)
        e = QT_REAL(glGetError)();
    Rec("glGetError", {double(e)});
    return e;
}
QT_HOOK(void, glPushClientAttrib, (GLbitfield mask))
{
    Rec("glPushClientAttrib", {double(mask)});
    // When the failure fires, nothing is pushed on the real client attribute stack, as with a
    // genuine stack error.
    if (qtest::Injected("glPushClientAttrib"))
        return;
    QT_REAL(glPushClientAttrib)(mask);
}
QT_HOOK(void, glPopClientAttrib, (void))
{
    Rec("glPopClientAttrib", {});
    QT_REAL(glPopClientAttrib)();
}
QT_HOOK(void, glPixelStorei, (GLenum pname, GLint param))
{
    Rec("glPixelStorei", {double(pname), double(param)});
    QT_REAL(glPixelStorei)(pname, param);
}
QT_HOOK(void, glPushMatrix, (void))
{
    Rec("glPushMatrix", {});
    QT_REAL(glPushMatrix)();
}
QT_HOOK(void, glPopMatrix, (void))
{
    Rec("glPopMatrix", {});
    QT_REAL(glPopMatrix)();
}
QT_HOOK(void, glEnable, (GLenum cap))
{
    Rec("glEnable", {double(cap)});
    QT_REAL(glEnable)(cap);
}
QT_HOOK(void, glDisable, (GLenum cap))
{
    Rec("glDisable", {double(cap)});
    QT_REAL(glDisable)(cap);
}
QT_HOOK(void, glBlendFunc, (GLenum sfactor, GLenum dfactor))
{
    Rec("glBlendFunc", {double(sfactor), double(dfactor)});
    QT_REAL(glBlendFunc)(sfactor, dfactor);
}
QT_HOOK(void, glColor4ub, (GLubyte r, GLubyte g, GLubyte b, GLubyte a))
{
    Rec("glColor4ub", {double(r), double(g), double(b), double(a)});
    QT_REAL(glColor4ub)(r, g, b, a);
}
QT_HOOK(void, glTexEnvi, (GLenum target, GLenum pname, GLint param))
{
    Rec("glTexEnvi", {double(target), double(pname), double(param)});
    QT_REAL(glTexEnvi)(target, pname, param);
}
QT_HOOK(void, glRotatef, (GLfloat angle, GLfloat x, GLfloat y, GLfloat z))
{
    Rec("glRotatef", {double(angle), double(x), double(y), double(z)});
    QT_REAL(glRotatef)(angle, x, y, z);
}
QT_HOOK(void, glTranslatef, (GLfloat x, GLfloat y, GLfloat z))
{
    Rec("glTranslatef", {double(x), double(y), double(z)});
    QT_REAL(glTranslatef)(x, y, z);
}
QT_HOOK(void, glBegin, (GLenum mode))
{
    Rec("glBegin", {double(mode)});
    QT_REAL(glBegin)(mode);
}
QT_HOOK(void, glEnd, (void))
{
    Rec("glEnd", {});
    QT_REAL(glEnd)();
}
QT_HOOK(void, glNormal3f, (GLfloat x, GLfloat y, GLfloat z))
{
    Rec("glNormal3f", {double(x), double(y), double(z)});
    QT_REAL(glNormal3f)(x, y, z);
}
QT_HOOK(void, glTexCoord2f, (GLfloat s, GLfloat t))
{
    Rec("glTexCoord2f", {double(s), double(t)});
    QT_REAL(glTexCoord2f)(s, t);
}
QT_HOOK(void, glVertex3f, (GLfloat x, GLfloat y, GLfloat z))
{
    Rec("glVertex3f", {double(x), double(y), double(z)});
    QT_REAL(glVertex3f)(x, y, z);
}

#if defined(_WIN32)

namespace {
struct HookEntry {
    const char* name;
    void* hook;
    // Address of the hook's real_ pointer, through which the installer stores the original
    // function.
    void** real;
};
// Builds the entry from one token, so the name compared with the import table cannot differ from
// the hook it selects.
#define QT_ENTRY(name)                                                                             \
    {                                                                                              \
#name, reinterpret_cast < void*>(&hook_##name), reinterpret_cast < void**>(&real_##name)   \
    }
const HookEntry kHooks[] = {
    QT_ENTRY(glDeleteTextures),  QT_ENTRY(glGenTextures), QT_ENTRY(glBindTexture),
    QT_ENTRY(glTexParameterf),   QT_ENTRY(glTexImage2D),  QT_ENTRY(glGetError),
    QT_ENTRY(glPushMatrix),      QT_ENTRY(glPopMatrix),   QT_ENTRY(glEnable),
    QT_ENTRY(glDisable),         QT_ENTRY(glBlendFunc),   QT_ENTRY(glColor4ub),
    QT_ENTRY(glTexEnvi),         QT_ENTRY(glRotatef),     QT_ENTRY(glTranslatef),
    QT_ENTRY(glBegin),           QT_ENTRY(glEnd),         QT_ENTRY(glNormal3f),
    QT_ENTRY(glTexCoord2f),      QT_ENTRY(glVertex3f),    QT_ENTRY(glPushClientAttrib),
    QT_ENTRY(glPopClientAttrib), QT_ENTRY(glPixelStorei),
};
// Guards against patching twice: a second pass would read the hooks from the table as the real
// functions, and each hook would then call itself.
bool g_installed = false;
} // namespace

bool qtest::InstallGlRecorder(std::string* error)
{
    if (g_installed)
        return true;
    // The module handle is the address the image is loaded at; the offsets in its headers are
    // relative to it.
    auto* base = static_cast<BYTE*>(QuorlModule());
    if (!base) {
        *error = "library not loaded";
        return false;
    }
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int patched = 0;
    // The import descriptors end with a zeroed entry, hence the test on Name.
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         imp->Name != 0; ++imp) {
        if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), "opengl32.dll") != 0)
            continue;
        auto* thunk = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        // The loader overwrites the FirstThunk table with function addresses, while
        // OriginalFirstThunk keeps the names. The two run in parallel, so both pointers advance
        // together.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
        for (; names->u1.AddressOfData != 0; ++names, ++thunk) {
            // An import by ordinal carries no name to match against kHooks.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                *error = "OpenGL imported by ordinal";
                return false;
            }
            const char* fn = reinterpret_cast<const char*>(
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
            const HookEntry* entry = nullptr;
            for (const HookEntry& h : kHooks)
                if (std::strcmp(h.name, fn) == 0)
                    entry = &h;
            // An unknown function is refused, because its calls would otherwise go missing from
            // the recordings unnoticed.
            if (!entry) {
                *error = std::string("library calls an unrecorded GL function: ") + fn;
                return false;
            }
            *entry->real = reinterpret_cast<void*>(thunk->u1.Function);
            DWORD old = 0;
            // The import table may be mapped read-only, so the slot is made writable for the store
            // and then given back its former protection.
            VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, PAGE_READWRITE, &old);
            thunk->u1.Function = reinterpret_cast<DWORD_PTR>(entry->hook);
            VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, old, &old);
            ++patched;
        }
    }
    // With nothing patched, every recording would be empty and tests that expect no calls would
    // pass for the wrong reason.
    if (patched == 0) {
        *error = "library imports nothing from OPENGL32.dll";
        return false;
    }
    g_installed = true;
    return true;
}

#else

bool qtest::InstallGlRecorder(std::string* error)
{
    // The executable's own definitions take precedence for the library's
    // references; check that forwarding reaches a real implementation.
    if (!dlsym(RTLD_NEXT, "glBindTexture")) {
        *error = "no OpenGL library after the test executable";
        return false;
    }
    return true;
}

#endif
