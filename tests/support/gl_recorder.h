// A recording layer between the library and OpenGL: every GL entry point the
// library calls is interposed, logged while a recording runs, and forwarded
// to the real implementation, so a test both renders and sees the calls.
//
// Natively the test executable defines the entry points itself and forwards
// with dlsym(RTLD_NEXT); under Windows the library's import table entries for
// OPENGL32.dll are pointed at the hooks.
#ifndef QUORL_TEST_GL_RECORDER_H
#define QUORL_TEST_GL_RECORDER_H

#include <string>
#include <vector>

namespace qtest {

struct GlCall {
    std::string name;
    std::vector<double> args;
    std::string ToString() const;
};

// Wires the hooks up for the loaded library. False, with a reason, when the
// library calls a GL entry point the layer does not know.
bool InstallGlRecorder(std::string* error);

// The next call of entry point `name` (glTexImage2D or glPushClientAttrib)
// made by the library does not reach OpenGL and raises `error` instead, as a
// driver out of memory would.
void FailNextGlCall(const std::string& name, unsigned int error);

// Internal to the layer: consumes an armed failure / the raised error.
bool Injected(const char* name);
unsigned int TakeInjectedError();

void StartGlRecording();
std::vector<GlCall> StopGlRecording();

std::string Describe(const std::vector<GlCall>& calls);
std::vector<GlCall> OnlyNamed(const std::vector<GlCall>& calls, const std::string& name);

// RAII recording of one stretch of library calls.
class GlRecording {
  public:
    GlRecording() { StartGlRecording(); }
    ~GlRecording()
    {
        if (!stopped_)
            StopGlRecording();
    }
    std::vector<GlCall> Stop()
    {
        stopped_ = true;
        return StopGlRecording();
    }

  private:
    bool stopped_ = false;
};

} // namespace qtest

#endif
