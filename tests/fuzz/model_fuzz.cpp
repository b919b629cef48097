// libFuzzer target: the fuzzer's bytes choose the calls (through the same
// generator as the seeded model test), and every result and GL effect is
// checked against the model. A disagreement is shrunk, printed as a replay
// on standard output, and ends the process so that the input is kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl_context.h"
#include "gl_recorder.h"
#include "quorl_api.h"
#include "runner.h"

namespace {
qmodel::Runner* g_runner = nullptr;
constexpr std::size_t kMaxSteps = 400;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string error;
    const qtest::QuorlApi* api = qtest::LoadQuorl(&error);
    if (!api || !qtest::EnsureGlContext(&error) || !qtest::InstallGlRecorder(&error)) {
        std::printf("fuzz setup: %s\n", error.c_str());
        std::exit(2);
    }
    // Reports are not read back here: the fuzzer's own output shares the
    // stream, and a crash report must never end up in a capture file.
    g_runner = new qmodel::Runner(*api, qmodel::RunOptions{false, true});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qmodel::GeneratorOptions options;
    // Huge grids only from inputs that ask twice: they cost ~200 MB and a
    // second or more under the sanitizers.
    options.hugeImages = size >= 2 && data[0] == 0xFF && data[1] == 0xFF;
    qmodel::Generator gen(options);
    qmodel::BytesSource src(data, size);
    std::vector<qmodel::Call> calls;
    const qmodel::Outcome o = g_runner->RunGenerated(gen, src, kMaxSteps, &calls);
    if (!o.ok) {
        const std::vector<qmodel::Call> small = g_runner->Shrink(calls, o, 1000);
        const qmodel::Outcome again = g_runner->Run(small);
        std::printf("model disagreement at call %zu: %s\nreplay:\n%s", o.index, o.what.c_str(),
                    qmodel::Runner::Describe(small, again.ok ? o : again).c_str());
        std::fflush(stdout);
        std::abort();
    }
    return 0;
}
