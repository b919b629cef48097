// The library against the reference model: fixed seeds of generated call
// sequences, replay of a printed sequence, and the harness itself shown to
// catch and shrink faults planted in a wrapper around the real exports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gl_context.h"
#include "runner.h"

namespace {

using qmodel::Call;
using qmodel::Outcome;
using qmodel::Runner;

constexpr unsigned kDefaultSeeds = 40;
constexpr std::size_t kSteps = 300;

unsigned EnvNumber(const char* name, unsigned fallback)
{
    const char* v = std::getenv(name);
    // An unset or empty variable gives the fallback; text that is not a number reads as 0.
    return v && *v ? unsigned(std::strtoul(v, nullptr, 0)) : fallback;
}

const qtest::QuorlApi& Api()
{
    std::string error;
    const qtest::QuorlApi* api = qtest::LoadQuorl(&error);
    // Without the library there is nothing to compare, so the whole run stops.
    if (!api)
        std::abort();
    return *api;
}

// Runs `seed` and, on failure, shrinks it and says how to replay it.
std::string RunSeed(Runner& runner, std::uint64_t seed, std::size_t steps,
                    qmodel::GeneratorOptions options = {}, std::size_t* shrunkSize = nullptr)
{
    qmodel::Generator gen(options);
    qmodel::SeededSource src(seed);
    std::vector<Call> calls;
    const Outcome first = runner.RunGenerated(gen, src, steps, &calls);
    if (first.ok)
        return "";
    const std::vector<Call> small = runner.Shrink(calls, first);
    // The shorter list may fail at another call with another message, so it is run again to
    // describe its own failure. Should it pass this time, the first outcome is shown.
    const Outcome again = runner.Run(small);
    if (shrunkSize)
        *shrunkSize = small.size();
    return "seed " + std::to_string(seed) + ", call " + std::to_string(first.index) + ": " +
           first.what + "\nshrunk from " + std::to_string(calls.size()) + " to " +
           std::to_string(small.size()) +
           " calls; save the lines below to a file and run with QUORL_MODEL_REPLAY=<file> "
           "--gtest_filter=Model.Replay\n" +
           Runner::Describe(small, again.ok ? first : again);
}

TEST(Model, FixedSeedsAgreeWithTheLibrary)
{
    Runner runner(Api());
    const unsigned first = EnvNumber("QUORL_MODEL_FIRST_SEED", 1);
    const unsigned seeds = EnvNumber("QUORL_MODEL_SEEDS", kDefaultSeeds);
    const std::size_t steps = EnvNumber("QUORL_MODEL_STEPS", kSteps);
    // The first failing seed ends the test, as ASSERT_TRUE returns.
    for (unsigned s = first; s < first + seeds; ++s) {
        const std::string failure = RunSeed(runner, s, steps);
        ASSERT_TRUE(failure.empty()) << failure;
    }
    std::printf("%u seeds x %zu steps: %zu calls carried out\n%s", seeds, steps, runner.executed(),
                runner.TallyText().c_str());
}

TEST(Model, Replay)
{
    const char* path = std::getenv("QUORL_MODEL_REPLAY");
    if (!path || !*path)
        GTEST_SKIP() << "set QUORL_MODEL_REPLAY to a file of calls";
    std::ifstream in(path);
    ASSERT_TRUE(in) << "cannot read " << path;
    std::vector<Call> calls;
    for (std::string line; std::getline(in, line);) {
        Call c;
        // Lines that do not parse are passed over, so blank lines and comments can stay in the
        // file.
        if (qmodel::Parse(line, &c))
            calls.push_back(c);
    }
    Runner runner(Api());
    const Outcome o = runner.Run(calls);
    EXPECT_TRUE(o.ok) << Runner::Describe(calls, o);
}

TEST(Model, PrintedCallsParseBackExactly)
{
    qmodel::Model model;
    qmodel::Generator gen;
    qmodel::SeededSource src(7);
    for (int i = 0; i < 3000; ++i) {
        const Call c = gen.Next(model, src);
        // Only the model runs here. Applying the call gives the generator records and handles to
        // choose from; uploads are not committed, so no textures build up.
        model.Apply(c);
        Call back;
        ASSERT_TRUE(qmodel::Parse(qmodel::Format(c) + "  // -> 1", &back)) << qmodel::Format(c);
        EXPECT_EQ(qmodel::Format(back), qmodel::Format(c));
        // Compares bits because NaN never equals itself and -0.0f equals 0.0f.
        EXPECT_EQ(std::memcmp(&back.x, &c.x, sizeof c.x), 0) << qmodel::Format(c);
    }
}

// ---- The harness finds planted faults --------------------------------------

// Faults planted in front of the real exports; each must be caught and shrunk
// to a handful of calls.
const qtest::QuorlApi* g_real = nullptr;

// The model expects the record's textures to be deleted, while the library never hears of the
// call.
void DestroyKeepsTextures(unsigned int) {}
void DrawNothing(unsigned int) {}
bool RefuseWideStrides(unsigned int h, unsigned int r, unsigned int c, const unsigned char* px,
                       int stride)
{
    // A full block needs 512 * 4 = 2048 bytes a row and the generator pads by at most 64, so only
    // its deliberately large strides set this fault off.
    return stride > 4096 ? false : g_real->SetBlockPtr(h, r, c, px, stride);
}
void AbsoluteScaleIgnored(unsigned int h, float x, float y, unsigned char absolute)
{
    // Relative scaling still gets through, so only a call with a nonzero byte can reveal the
    // fault.
    if (!absolute)
        g_real->Scale(h, x, y, absolute);
}

TEST(Model, PlantedFaultsAreCaughtAndShrunk)
{
    // Set before the runs, because two of the wrappers call through it.
    g_real = &Api();
    struct Mutant {
        const char* name;
        void (*plant)(qtest::QuorlApi&);
    } mutants[] = {
        {"destroy keeps textures", [](qtest::QuorlApi& a) { a.Destroy = DestroyKeepsTextures; }},
        {"draw draws nothing", [](qtest::QuorlApi& a) { a.Draw = DrawNothing; }},
        {"wide strides refused", [](qtest::QuorlApi& a) { a.SetBlockPtr = RefuseWideStrides; }},
        {"absolute scale ignored", [](qtest::QuorlApi& a) { a.Scale = AbsoluteScaleIgnored; }},
    };
    for (const Mutant& m : mutants) {
        SCOPED_TRACE(m.name);
        // A copy of the table, so the planted fault does not reach the next mutant or the real
        // exports.
        qtest::QuorlApi api = Api();
        m.plant(api);
        Runner runner(api, qmodel::RunOptions{true, false});
        std::string failure;
        std::size_t size = 0;
        // Stops at the first seed that exposes the fault; size then holds the length of its shrunk
        // sequence.
        for (unsigned seed = 1; seed <= 20 && failure.empty(); ++seed)
            failure = RunSeed(runner, seed, kSteps, {}, &size);
        ASSERT_FALSE(failure.empty()) << "not caught";
        EXPECT_LE(size, 6u) << failure;
    }
    // Goes through the unaltered table, so that images left by the failing runs do not carry over
    // into later tests.
    Api().Shutdown();
}

} // namespace
