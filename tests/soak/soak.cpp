// Soak: many create / upload / draw / destroy cycles of random sizes in one
// process, printing resident memory and live textures at intervals. Fails
// when memory keeps growing after the warm-up or a texture outlives its
// block. Usage: quorl_soak [--cycles N] [--seed S] [--max-growth-kb K]
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "gl_context.h"
#include "gl_recorder.h"
#include "quorl_api.h"
#include "system_gl.h"

#if defined(_WIN32)
#include <psapi.h>
#else
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QUORL_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORL_SOAK_SANITIZED 1
#endif
#endif

namespace {

// Resident memory of this process in KiB, or 0 with the reason in `why`:
// without it the growth check would pass on readings of nothing.
std::uint64_t ResidentKb(std::string* why)
{
#if defined(_WIN32)
    // Through kernel32, so that no psapi.dll import is needed on any Windows.
    using Fn = BOOL(WINAPI*)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);
    static const Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
    if (!fn) {
        *why = "kernel32.dll has no K32GetProcessMemoryInfo";
        return 0;
    }
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!fn(GetCurrentProcess(), &pmc, sizeof pmc)) {
        *why = "K32GetProcessMemoryInfo failed, error " + std::to_string(GetLastError());
        return 0;
    }
    if (pmc.WorkingSetSize < 1024) {
        *why = "K32GetProcessMemoryInfo reports no working set";
        return 0;
    }
    return std::uint64_t(pmc.WorkingSetSize) / 1024;
#else
    unsigned long long size = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) {
        *why = std::string("cannot open /proc/self/statm: ") + std::strerror(errno);
        return 0;
    }
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (n != 2 || resident == 0) {
        *why = "/proc/self/statm holds no resident size";
        return 0;
    }
    return resident * std::uint64_t(sysconf(_SC_PAGESIZE)) / 1024;
#endif
}

struct Rng {
    std::uint64_t s;
    std::uint32_t Below(std::uint32_t n)
    {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return std::uint32_t((z ^ (z >> 31)) % n);
    }
};

// Names the library made and has not deleted, from the recording layer.
struct Textures {
    std::set<std::uint32_t> live;
    std::string error;

    void Take(const std::vector<qtest::GlCall>& calls)
    {
        for (const qtest::GlCall& c : calls) {
            if (c.name != "glGenTextures" && c.name != "glDeleteTextures")
                continue;
            const std::uint32_t name = std::uint32_t(c.args[1]);
            if (c.name == "glGenTextures" && !live.insert(name).second && error.empty())
                error = "name " + std::to_string(name) + " made twice";
            if (c.name == "glDeleteTextures" && live.erase(name) == 0 && error.empty())
                error = "name " + std::to_string(name) + " deleted but not alive";
        }
    }
    std::size_t AliveInGl() const
    {
        std::size_t n = 0;
        for (std::uint32_t name : live)
            n += glIsTexture(name) ? 1 : 0;
        return n;
    }
};

} // namespace

int main(int argc, char** argv)
{
    unsigned long cycles = 100000, seed = 1, maxGrowthKb = 8192;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const unsigned long v = std::strtoul(argv[i + 1], nullptr, 0);
        if (opt == "--cycles")
            cycles = v;
        else if (opt == "--seed")
            seed = v;
        else if (opt == "--max-growth-kb")
            maxGrowthKb = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    std::string error;
    const qtest::QuorlApi* api = qtest::LoadQuorl(&error);
    if (!api || !qtest::EnsureGlContext(&error) || !qtest::InstallGlRecorder(&error)) {
        std::fprintf(stderr, "setup: %s\n", error.c_str());
        return 2;
    }
    if (!api->Init())
        return 2;

    constexpr unsigned kMaxSide = 1100, kPad = 12;
    const int fullStride = int(kMaxSide * 4 + kPad);
    std::vector<std::uint8_t> host(std::size_t(fullStride) * kMaxSide);
    for (std::size_t i = 0; i < host.size(); ++i)
        host[i] = std::uint8_t(i * 131 + (i >> 11));

    Rng rng{seed};
    Textures tex;
    std::deque<unsigned int> alive; // a few images at a time, oldest first
    const unsigned long warmup = cycles / 10 > 200 ? cycles / 10 : 200;
    const unsigned long every = cycles / 20 ? cycles / 20 : 1;
    std::uint64_t warmKb = 0, peakKb = 0;
    std::size_t peakLive = 0;
    std::string memError;
    if (ResidentKb(&memError) == 0) {
        std::printf("FAIL: cannot read this process's resident memory: %s\n", memError.c_str());
        return 1;
    }
    std::printf("%10s %12s %14s\n", "cycle", "resident KB", "live textures");

    for (unsigned long cycle = 1; cycle <= cycles; ++cycle) {
        qtest::StartGlRecording();
        const std::uint32_t k = rng.Below(100);
        const unsigned side = k < 85 ? 256 : k < 97 ? 700 : kMaxSide;
        const unsigned w = 1 + rng.Below(side), h = 1 + rng.Below(side);
        const unsigned int img = api->Create(w, h);
        const int stride = rng.Below(2) ? int(w * 4) : fullStride;
        for (unsigned int r = 0; r < api->GetVBlocks(img); ++r)
            for (unsigned int c = 0; c < api->GetHBlocks(img); ++c) {
                unsigned int x = 0, y = 0, bw = 0, bh = 0;
                api->GetBlockDem(img, r, c, &x, &y, &bw, &bh);
                api->SetBlockPtr(img, r, c, host.data() + std::size_t(y) * stride + x * 4, stride);
            }
        if (rng.Below(5) == 0) // re-upload one block
            api->SetBlockPtr(img, 0, 0, host.data(), stride);
        api->Translate(img, float(rng.Below(100)), float(rng.Below(100)), 0);
        api->Rotate(img, 0, 0, float(rng.Below(360)));
        api->Scale(img, 16, 16, 1);
        api->Alpha(img, std::uint8_t(rng.Below(256)));
        api->Draw(img);
        alive.push_back(img);
        if (alive.size() > 3) {
            const unsigned int old = alive.front();
            alive.pop_front();
            api->Destroy(old);
            // Now and then the host uploads into the released record; the
            // next Create of that handle must delete what it received.
            if (rng.Below(10) == 0)
                api->SetBlockPtr(old, 0, 0, host.data(), fullStride);
        }
        tex.Take(qtest::StopGlRecording());
        // The end of a host's frame: without it llvmpipe keeps queueing the
        // draws, and what it holds for them grows for as long as we run.
        glFinish();
        if (!tex.error.empty()) {
            std::printf("cycle %lu: %s\n", cycle, tex.error.c_str());
            return 1;
        }
        if (tex.live.size() > peakLive)
            peakLive = tex.live.size();
        // Peaks, not single readings: a large image in flight is a passing
        // high point before the warm-up's end just as after it.
        const std::uint64_t kb = ResidentKb(&memError);
        if (kb == 0) {
            std::printf("cycle %lu: FAIL: cannot read this process's resident memory: %s\n", cycle,
                        memError.c_str());
            return 1;
        }
        std::uint64_t& peak = cycle <= warmup ? warmKb : peakKb;
        if (kb > peak)
            peak = kb;
        if (cycle % every == 0 || cycle == 1)
            std::printf("%10lu %12llu %14zu\n", cycle, (unsigned long long)kb, tex.live.size());
        std::fflush(stdout);
    }

    if (tex.AliveInGl() != tex.live.size()) {
        std::printf("GL knows %zu of the %zu textures blocks hold\n", tex.AliveInGl(),
                    tex.live.size());
        return 1;
    }
    qtest::StartGlRecording();
    for (unsigned int img : alive)
        api->Destroy(img);
    api->Shutdown();
    tex.Take(qtest::StopGlRecording());
    const std::size_t leftInGl = tex.AliveInGl();
    std::printf("after shutdown: %zu live textures (%zu alive in GL); peak %zu while running\n",
                tex.live.size(), leftInGl, peakLive);
    const long long growth = (long long)peakKb - (long long)warmKb;
    std::printf(
        "resident peak in the warm-up (%lu cycles): %llu KB, after it: %llu KB, growth %lld KB\n",
        warmup, (unsigned long long)warmKb, (unsigned long long)peakKb, growth);
    if (!tex.error.empty() || !tex.live.empty() || leftInGl != 0) {
        std::printf("FAIL: textures left behind %s\n", tex.error.c_str());
        return 1;
    }
#if defined(QUORL_SOAK_SANITIZED)
    (void)maxGrowthKb;
    std::printf("(sanitizer build: its quarantine holds freed memory; growth not judged)\n");
#else
    if (cycles > warmup && growth > (long long)maxGrowthKb) {
        std::printf("FAIL: resident memory grew by %lld KB after the warm-up (limit %lu KB)\n",
                    growth, maxGrowthKb);
        return 1;
    }
#endif
    std::printf("PASS\n");
    return 0;
}
