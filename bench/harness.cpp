/*
 * Runs registered benchmark functions and prints their times per iteration, through Google
 * Benchmark or through a small runner of its own, chosen at compile time. Options must be parsed
 * before RunAll, which reads them from a shared map, and benchmarks registered before it too. In
 * the small runner a State times the loop inside the function, RunOnce collects its totals, and
 * RunAll first settles an iteration count per benchmark, then repeats and reports medians.
 */
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace qbench {

namespace {

std::map<std::string, std::string>& Options()
{
    static std::map<std::string, std::string> options;
    return options;
}

} // namespace

void ParseOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) != 0)
            continue;
        // A bare --name counts as 1. In --reps=3 the sign is at index 6, so the 4 characters from
        // index 2 are the name and the rest is the value.
        const std::size_t eq = a.find('=');
        if (eq == std::string::npos)
            Options()[a.substr(2)] = "1";
        else
            Options()[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
}

namespace {

void PrintLine(const std::string& name, double realNs, double cpuNs, std::int64_t iterations,
               const std::map<std::string, double>& counters)
{
    std::printf("RESULT\t%s\t%.1f\t%.1f\t%lld\t", name.c_str(), realNs, cpuNs,
                static_cast<long long>(iterations));
    bool first = true;
    for (const auto& c : counters) {
        std::printf("%s%s=%.6g", first ? "" : ",", c.first.c_str(), c.second);
        first = false;
    }
    std::printf("\n");
    // Flushed per line, so that finished results are out even if a later benchmark ends the
    // process.
    std::fflush(stdout);
}

} // namespace

std::string Option(const std::string& name, const std::string& fallback)
{
    const auto it = Options().find(name);
    return it == Options().end() ? fallback : it->second;
}

double NumberOption(const std::string& name, double fallback)
{
    // An option given with an empty value also takes the fallback; other text must start with a
    // number, or std::stod throws.
    const std::string v = Option(name, "");
    return v.empty() ? fallback : std::stod(v);
}

// Volatile, so the read and the write in Keep must both happen and the value has to be computed.
volatile std::uint64_t g_sink;

void Keep(std::uint64_t value)
{
    g_sink = g_sink + value;
}

#if defined(QUORL_BENCH_GOOGLE)

namespace {

class LineReporter : public benchmark::BenchmarkReporter {
  public:
    explicit LineReporter(bool medianOnly) : medianOnly_(medianOnly) {}
    // Prints no header of its own; returning true lets the run go on.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Several repetitions also yield aggregates such as the mean and deviation, which
            // would print as extra lines under the same name.
            if (medianOnly_ && run.aggregate_name != "median")
                continue;
            if (run.error_occurred) {
                std::fprintf(stderr, "%s: %s\n", run.run_name.function_name.c_str(),
                             run.error_message.c_str());
                continue;
            }
            // The multiplier is units per second: for microseconds 1e9 / 1e6 makes 1000 ns per
            // unit.
            const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            std::map<std::string, double> counters;
            for (const auto& c : run.counters)
                counters[c.first] = c.second.value;
            PrintLine(run.run_name.function_name, run.GetAdjustedRealTime() * toNs,
                      run.GetAdjustedCPUTime() * toNs, run.iterations, counters);
        }
    }

  private:
    bool medianOnly_;
};

} // namespace

void Register(const std::string& name, BenchFn fn)
{
    benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) {
        fn(s);
    })->Unit(benchmark::kMicrosecond);
}

int RunAll(const char* program)
{
    const int reps = static_cast<int>(NumberOption("reps", 5));
    std::vector<std::string> args = {
        program,
        "--benchmark_repetitions=" + std::to_string(reps),
        "--benchmark_min_time=" + Option("min-time", "0.3"),
        "--benchmark_report_aggregates_only=true",
        "--benchmark_enable_random_interleaving=true",
    };
    if (!Option("filter", "").empty())
        args.push_back("--benchmark_filter=" + Option("filter", ""));
    // Taken only once args is complete, since another push_back could move the strings these
    // pointers point into.
    std::vector<char*> ptrs;
    for (std::string& a : args)
        ptrs.push_back(&a[0]);
    int n = static_cast<int>(ptrs.size());
    benchmark::Initialize(&n, ptrs.data());
    // A single repetition has no median aggregate, so its plain run is printed instead.
    LineReporter reporter(reps > 1);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

#else

namespace {

struct Entry {
    std::string name;
    BenchFn fn;
    std::int64_t iterations = 1;
    // Seconds per iteration, one value for each successful run that counts.
    std::vector<double> real, cpu;
    std::map<std::string, double> counters;
    std::string error;
};

// RunAll keeps pointers into this vector, so nothing may be registered while it runs.
std::vector<Entry>& Entries()
{
    static std::vector<Entry> entries;
    return entries;
}

double Now()
{
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double ThreadCpu()
{
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    auto secs = [](const FILETIME& f) {
        // FILETIME counts units of 100 ns in two 32-bit halves: 10,000,000 units make 1 second.
        return double((std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7;
    };
    return secs(kernel) + secs(user);
#else
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
#endif
}

// Uses a new State per run, so no time carries over. On an error the outputs stay untouched; on
// success the counters replace those of the run before, so the last run's are printed.
bool RunOnce(Entry& e, std::int64_t iterations, double* real, double* cpu)
{
    State s(iterations);
    e.fn(s);
    if (s.error_occurred()) {
        e.error = s.error_;
        return false;
    }
    *real = s.real;
    *cpu = s.cpu;
    e.counters = s.counters;
    return true;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // With an even count this is the upper of the middle two: index 2 of 4.
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

// Called once by the range-for, so set-up before the loop stays untimed. The iterator takes its
// own copy of the count, and a count of 0 ends the loop before its body runs.
State::Iterator State::begin()
{
    running_ = true;
    realStart_ = Now();
    cpuStart_ = ThreadCpu();
    return {this, max_};
}

void State::PauseTiming()
{
    // Lets Finish follow a pause without adding the same stretch twice.
    if (!running_)
        return;
    real += Now() - realStart_;
    cpu += ThreadCpu() - cpuStart_;
    running_ = false;
}

// Overwrites both start times, so the stretch before must already have been added by PauseTiming.
void State::ResumeTiming()
{
    running_ = true;
    realStart_ = Now();
    cpuStart_ = ThreadCpu();
}

// Reached from the iterator's comparison once no iterations are left, so clean-up after the loop
// is not timed.
void State::Finish()
{
    PauseTiming();
}

void State::SkipWithError(const char* message)
{
    // Must not be empty: error_occurred tests just for text.
    error_ = message;
    max_ = 0;
}

void Register(const std::string& name, BenchFn fn)
{
    Entry e;
    e.name = name;
    e.fn = std::move(fn);
    Entries().push_back(std::move(e));
}

int RunAll(const char* /*program*/)
{
    const int reps = static_cast<int>(NumberOption("reps", 5));
    const double minTime = NumberOption("min-time", 0.3);
    const std::string filter = Option("filter", "");
    std::vector<Entry*> chosen;
    for (Entry& e : Entries())
        if (filter.empty() || e.name.find(filter) != std::string::npos)
            chosen.push_back(&e);

    // Iterations as Google Benchmark picks them: grow until one run lasts
    // the minimum time.
    for (Entry* e : chosen) {
        std::int64_t n = 1;
        for (;;) {
            double real = 0, cpu = 0;
            if (!RunOnce(*e, n, &real, &cpu))
                break;
            if (real >= minTime || n >= 1000000000) {
                e->real.push_back(real / double(n));
                e->cpu.push_back(cpu / double(n));
                break;
            }
            // Aims 40% past the minimum, at most tenfold at a time. With 0.3 s wanted, a run of
            // 0.01 s at n = 1 asks for about 42 but gets 10; 0.1 s at n = 10 then leads to about
            // 42. The n + 1 keeps n growing where 1 * 1.4 would truncate to 1.
            const double grow = real > 0 ? 1.4 * minTime / real : 10.0;
            n = std::max(n + 1, std::min(n * 10, std::int64_t(double(n) * grow)));
        }
        e->iterations = n;
    }
    // Starts at 1 because the run that settled the count is already the first repetition.
    for (int r = 1; r < reps; ++r)
        for (Entry* e : chosen) {
            double real = 0, cpu = 0;
            if (e->error.empty() && RunOnce(*e, e->iterations, &real, &cpu)) {
                e->real.push_back(real / double(e->iterations));
                e->cpu.push_back(cpu / double(e->iterations));
            }
        }
    for (Entry* e : chosen) {
        // One failed repetition drops the whole benchmark, even if earlier ones gave figures.
        if (!e->error.empty()) {
            std::fprintf(stderr, "%s: %s\n", e->name.c_str(), e->error.c_str());
            continue;
        }
        PrintLine(e->name, Median(e->real) * 1e9, Median(e->cpu) * 1e9, e->iterations, e->counters);
    }
    return 0;
}

#endif

} // namespace qbench
