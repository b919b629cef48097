// Runs call sequences against the loaded library in the current GL context
// and checks every result and every GL effect against the model: results and
// outputs, the exact textures made and deleted (through the recording layer),
// that each texture is alive exactly while a block holds it (glIsTexture),
// the GL error state, debug reports, and that nothing is left after shutdown.
#ifndef QUORL_MODEL_RUNNER_H
#define QUORL_MODEL_RUNNER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "generator.h"
#include "model.h"
#include "quorl_api.h"

namespace qmodel {

struct RunOptions {
    bool checkReports = true; // capture stderr around each call (not under libFuzzer)
    bool checkPixels = true;  // read every new texture back
};

struct Outcome {
    bool ok = true;
    std::size_t index = 0; // the failing call; calls.size() for the final shutdown
    std::string what;
    std::vector<std::string> notes; // per call: what the model said it returns
};

class HostPixels;
class ReportTap;

class Runner {
  public:
    Runner(const qtest::QuorlApi& api, RunOptions options = {});
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // From a fresh library state (no instance), then QuorlShutdown and the
    // final checks.
    Outcome Run(const std::vector<Call>& calls);

    // As Run, but each call is drawn from `gen` in view of the state reached;
    // `calls` receives the sequence (stopping at the source's end).
    Outcome RunGenerated(Generator& gen, Source& src, std::size_t steps, std::vector<Call>* calls);

    // The shortest sequence found that still fails the same way.
    std::vector<Call> Shrink(std::vector<Call> calls, const Outcome& failure,
                             std::size_t maxRuns = 3000);

    // Replayable text: one call per line, with what the model says it returns.
    static std::string Describe(const std::vector<Call>& calls, const Outcome& outcome);

    std::size_t executed() const { return executed_; }
    // How often each hard state was reached, over every run so far.
    std::string TallyText() const;

  private:
    void Begin();
    bool Step(const Call& call, Outcome* out);
    bool Finish(Outcome* out);
    void Tally(const Call& call, const Expect& e, bool released, bool hadInstance);
    bool Fail(Outcome* out, std::size_t index, const std::string& what);
    template <typename Fails>
    void ShrinkChunks(std::vector<Call>& calls, Fails& fails, std::size_t& runs,
                      std::size_t maxRuns);

    const qtest::QuorlApi& api_;
    RunOptions options_;
    std::unique_ptr<HostPixels> pixels_;
    std::unique_ptr<ReportTap> tap_;
    Model model_;
    std::set<std::uint32_t> live_; // names made by the library and not yet deleted
    std::set<std::uint32_t> ever_; // every name it made in this run
    std::size_t index_ = 0;
    std::size_t executed_ = 0;
    std::map<std::string, std::size_t> tally_;
};

} // namespace qmodel

#endif
