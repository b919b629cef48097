// The benchmarks' runner. Natively it is Google Benchmark; the Windows build
// has no Google Benchmark to link, so a small runner with the same State
// interface (the subset used here) stands in. Both print one line per
// benchmark for scripts/bench.sh:
//   RESULT <tab> name <tab> real ns <tab> cpu ns <tab> iterations <tab> k=v,k=v
// With repetitions, the figures are the median over them; repetitions of the
// different benchmarks are interleaved so that drift hits all alike.
#ifndef QUORL_BENCH_HARNESS_H
#define QUORL_BENCH_HARNESS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#if defined(QUORL_BENCH_GOOGLE)
#include <benchmark/benchmark.h>
#endif

namespace qbench {

#if defined(QUORL_BENCH_GOOGLE)
using State = benchmark::State;
#else
class State {
  public:
    // The loop variable is never used; GCC must not say so.
#if defined(__GNUC__)
    struct __attribute__((unused)) Value {};
#else
    struct Value {};
#endif
    struct Iterator {
        State* state;
        std::int64_t left;
        bool operator!=(const Iterator&) const
        {
            if (left > 0)
                return true;
            state->Finish();
            return false;
        }
        void operator++() { --left; }
        Value operator*() const { return {}; }
    };

    explicit State(std::int64_t iterations) : max_(iterations) {}
    Iterator begin();
    Iterator end()
    {
        return {this, 0};
    }
    void PauseTiming();
    void ResumeTiming();
    void SkipWithError(const char* message);
    bool error_occurred() const
    {
        return !error_.empty();
    }
    std::int64_t iterations() const
    {
        return max_;
    }

    std::map<std::string, double> counters;

    // Filled by the run: seconds of real and this thread's CPU time.
    double real = 0;
    double cpu = 0;
    std::string error_;

  private:
    void Finish();
    std::int64_t max_;
    bool running_ = false;
    double realStart_ = 0;
    double cpuStart_ = 0;
};
#endif

using BenchFn = std::function<void(State&)>;

void Register(const std::string& name, BenchFn fn);

// Options given as --name=value; `fallback` when absent.
std::string Option(const std::string& name, const std::string& fallback);
double NumberOption(const std::string& name, double fallback);

// Reads the options (--name=value) given to the program.
void ParseOptions(int argc, char** argv);

// Runs every registered benchmark (options --reps, --min-time and --filter:
// a substring, or natively a regular expression) and prints the lines.
int RunAll(const char* program);

// Keeps a value from being optimised away.
void Keep(std::uint64_t value);

} // namespace qbench

#endif
