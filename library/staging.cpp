/*
 * Copies a block of 4-byte pixels into a texture-sized buffer, exchanging bytes 0 and 2 of each
 * pixel and setting the texels to the right of and below the block to one fill byte. The row walk
 * is written once, as a template that takes its copy and fill steps from a kernel struct, so the
 * kernels differ in speed but not in the bytes they write. StageBlock picks the widest kernel the
 * build and processor offer and hands it to StageBlockWith, which selects the matching template
 * instance. SetBlockPtr runs this before ExtendBlockEdges, which then overwrites part of the fill.
 * Sizes are not checked here; the caller must pass a buffer of texWidth * texHeight pixels.
 */
#include "staging.h"

#include <cstdint>
#include <cstring>

// SSE2 is part of every x86-64 and the baseline of the 32-bit build. The AVX2
// path is one function built for a wider target than the rest, chosen after
// asking the processor and the system at run time; MSVC takes any intrinsic
// anywhere, GCC and clang need the function marked for the target.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define QUORL_STAGING_SSE2 1
#include <emmintrin.h>
#if (defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)) &&           \
    !defined(_M_ARM64EC) && (defined(__GNUC__) || defined(__clang__) || defined(_MSC_VER))
// Defined only inside the SSE2 branch, so the AVX2 kernel can count on the 128-bit intrinsics for
// its tail. It says the path is compiled in, not that the processor can run it.
#define QUORL_STAGING_AVX2 1
#include <immintrin.h>
#if defined(_MSC_VER) && defined(__clang__)
// clang-cl's <immintrin.h> declares only what the command line enables; the
// parts the AVX2 kernel uses, each after the one it builds on.
// clang-format off
#include <tmmintrin.h>
#include <avxintrin.h>
#include <avx2intrin.h>
// clang-format on
#endif
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#endif
#endif

namespace ArdoQuorl {

namespace {

constexpr std::size_t kBytesPerPixel = 4;

// ---- Portable: also the tail of every vector path -------------------------

inline void CopySwapPortable(unsigned char* dst, const unsigned char* src, std::size_t pixels)
{
    // Source and destination must be separate buffers: done in place, dst[0] would overwrite the
    // byte that dst[2] reads afterwards. Bytes 10 20 30 40 come out as 30 20 10 40.
    for (std::size_t i = 0; i < pixels; ++i, dst += kBytesPerPixel, src += kBytesPerPixel) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = src[3];
    }
}

// Writes the same value to all four bytes of a pixel, alpha included. A count of 0 writes nothing,
// which the vector kernels rely on when no tail is left.
inline void FillPortable(unsigned char* dst, std::size_t pixels, unsigned char fill)
{
    std::memset(dst, fill, pixels * kBytesPerPixel);
}

// The shape Stage expects of a kernel: static CopySwap and Fill, both counting in pixels rather
// than bytes.
struct PortableKernel {
    static void CopySwap(unsigned char* dst, const unsigned char* src, std::size_t pixels)
    {
        CopySwapPortable(dst, src, pixels);
    }
    static void Fill(unsigned char* dst, std::size_t pixels, unsigned char fill)
    {
        FillPortable(dst, pixels, fill);
    }
};

// ---- SSE2 ----------------------------------------------------------------

#if defined(QUORL_STAGING_SSE2)

// Without a byte shuffle: swapping the 16-bit halves of each pixel puts red
// where blue was and back; the mask takes only those two bytes from it.
inline __m128i SwapRedBlue4(__m128i x, __m128i redBlue)
{
    // 0xB1 exchanges neighbouring 16-bit words, in the low and the high half of the register:
    // pixel bytes 1 2 3 4 become 3 4 1 2.
    const __m128i halves = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
    // A select without a blend instruction: where the mask is set, x ^ (x ^ halves) gives halves,
    // elsewhere x stays. Bytes 1 2 3 4 thus end as 3 2 1 4.
    return _mm_xor_si128(x, _mm_and_si128(_mm_xor_si128(x, halves), redBlue));
}

// Loads and stores are the unaligned kind, since neither the host's rows nor the staging rows are
// required to start on a 16-byte boundary.
struct Sse2Kernel {
    static void CopySwap(unsigned char* dst, const unsigned char* src, std::size_t pixels)
    {
        const __m128i redBlue = _mm_set1_epi32(0x00FF00FF);
        std::size_t i = 0;
        // Written as i + 16 <= pixels because pixels - 16 would wrap for short rows. A row of 23
        // pixels takes one round here, one round of 4 below, and leaves 3 for the portable tail.
        for (; i + 16 <= pixels; i += 16, dst += 64, src += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), SwapRedBlue4(a, redBlue));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), SwapRedBlue4(b, redBlue));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), SwapRedBlue4(c, redBlue));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), SwapRedBlue4(d, redBlue));
        }
        for (; i + 4 <= pixels; i += 4, dst += 16, src += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), SwapRedBlue4(a, redBlue));
        }
        // At most 3 pixels are left. Another full vector would read past the row, and on the last
        // row past the host's buffer.
        CopySwapPortable(dst, src, pixels - i);
    }

    static void Fill(unsigned char* dst, std::size_t pixels, unsigned char fill)
    {
        const __m128i v = _mm_set1_epi8(static_cast<char>(fill));
        std::size_t i = 0;
        for (; i + 4 <= pixels; i += 4, dst += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        FillPortable(dst, pixels - i, fill);
    }
};

#endif

// ---- AVX2 ----------------------------------------------------------------

#if defined(QUORL_STAGING_AVX2)

#if defined(__GNUC__) || defined(__clang__)
#define QUORL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QUORL_TARGET_AVX2
#endif

// Must run only after CpuHasAvx2 has said yes. Each member carries the target mark itself, so the
// rest of the source stays at the baseline instruction set.
struct Avx2Kernel {
    QUORL_TARGET_AVX2 static void CopySwap(unsigned char* dst, const unsigned char* src,
                                           std::size_t pixels)
    {
        // The 256-bit byte shuffle works within each 128-bit lane, so the 16 indices appear twice
        // and count from 0 again in the upper half.
        const __m256i order =
            _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5,
                             4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
        std::size_t i = 0;
        // Steps of 32, 8, 4 and then single pixels: a row of 47 splits into 32 + 8 + 4 + 3.
        for (; i + 32 <= pixels; i += 32, dst += 128, src += 128) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64));
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 96));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_shuffle_epi8(a, order));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32),
                                _mm256_shuffle_epi8(b, order));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64),
                                _mm256_shuffle_epi8(c, order));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 96),
                                _mm256_shuffle_epi8(d, order));
        }
        for (; i + 8 <= pixels; i += 8, dst += 32, src += 32) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_shuffle_epi8(a, order));
        }
        // Fewer than 8 pixels remain, so one step of 4 is enough and no loop is needed. The lower
        // half of the shuffle order serves the 128-bit form unchanged.
        if (i + 4 <= pixels) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                             _mm_shuffle_epi8(a, _mm256_castsi256_si128(order)));
            i += 4;
            dst += 16;
            src += 16;
        }
        CopySwapPortable(dst, src, pixels - i);
    }

    QUORL_TARGET_AVX2 static void Fill(unsigned char* dst, std::size_t pixels, unsigned char fill)
    {
        const __m256i v = _mm256_set1_epi8(static_cast<char>(fill));
        std::size_t i = 0;
        for (; i + 8 <= pixels; i += 8, dst += 32)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
        if (i + 4 <= pixels) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(v));
            i += 4;
            dst += 16;
        }
        FillPortable(dst, pixels - i, fill);
    }
};

#endif

template <typename Kernel>
void Stage(unsigned char* dst, unsigned int texWidth, unsigned int texHeight,
           const unsigned char* src, std::size_t stride, unsigned int width, unsigned int height,
           unsigned char fill)
{
    const std::size_t pitch = std::size_t(texWidth) * kBytesPerPixel;
    const std::size_t line = std::size_t(width) * kBytesPerPixel;
    // A host stride wider than the block must take the other branch, as the bytes between its rows
    // do not belong to the block.
    if (width == texWidth && stride == line) {
        // Both sides gapless: one run, no per-row work at all.
        Kernel::CopySwap(dst, src, std::size_t(width) * height);
    } else {
        const std::size_t pad = texWidth - width;
        unsigned char* row = dst;
        for (unsigned int y = 0; y < height; ++y, row += pitch, src += stride) {
            Kernel::CopySwap(row, src, width);
            if (pad != 0)
                Kernel::Fill(row + line, pad, fill);
        }
    }
    // Rows below the block are filled over their full width, in one run because the texture rows
    // are contiguous.
    if (texHeight > height)
        std::memset(dst + pitch * height, fill, pitch * (texHeight - height));
}

#if defined(QUORL_STAGING_AVX2) && defined(_MSC_VER)
// CPUID says what the processor has; the ymm registers are usable only if the
// system also saves them on a switch, which XCR0 says (bits 1 and 2: SSE and
// AVX state). Reading XCR0 faults unless OSXSAVE says XGETBV is enabled.
#if defined(__clang__)
// Some clang-cl releases refuse _xgetbv outside a function built for XSAVE.
__attribute__((target("xsave")))
#endif
bool CpuHasAvx2()
{
    int info[4];
    __cpuid(info, 0);
    // Leaf 0 returns the highest supported leaf in EAX; leaf 7, read below, means nothing on a
    // processor that stops earlier.
    if (info[0] < 7)
        return false;
    __cpuid(info, 1);
    // Both bits are in ECX of leaf 1. This test has to come before _xgetbv, which faults without
    // OSXSAVE.
    const int osxsave = 1 << 27, avx = 1 << 28;
    if ((info[2] & (osxsave | avx)) != (osxsave | avx))
        return false;
    if ((_xgetbv(0) & 0x6) != 0x6)
        return false;
    __cpuidex(info, 7, 0);
    // AVX2 is bit 5 of EBX in leaf 7, subleaf 0.
    return (info[1] & (1 << 5)) != 0;
}
#else
bool CpuHasAvx2()
{
#if defined(QUORL_STAGING_AVX2)
    // GCC's and clang's run-time checks also ask XCR0 whether the system
    // saves the ymm registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    // Keeps the function present in builds without the AVX2 kernel, so StagingKernelAvailable
    // needs no conditional of its own for it.
    return false;
#endif
}
#endif

} // namespace

// True when the kernel is both compiled in and runnable here. SSE2 needs no run-time question,
// since a build that contains it already requires it.
bool StagingKernelAvailable(StagingKernel kernel)
{
    switch (kernel) {
    case StagingKernel::Portable:
        return true;
    case StagingKernel::Sse2:
#if defined(QUORL_STAGING_SSE2)
        return true;
#else
        return false;
#endif
    case StagingKernel::Avx2: {
        // A function-local static: the processor is asked on the first call only, and C++ makes
        // that initialisation thread-safe.
        static const bool has = CpuHasAvx2();
        return has;
    }
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return false;
}

// Tries the widest kernel first and keeps the answer for the life of the process, so staging a
// block does not repeat the detection.
StagingKernel BestStagingKernel()
{
    static const StagingKernel best =
        StagingKernelAvailable(StagingKernel::Avx2)   ? StagingKernel::Avx2
        : StagingKernelAvailable(StagingKernel::Sse2) ? StagingKernel::Sse2
                                                      : StagingKernel::Portable;
    return best;
}

const char* StagingKernelName(StagingKernel kernel)
{
    switch (kernel) {
    case StagingKernel::Portable:
        return "portable";
    case StagingKernel::Sse2:
        return "sse2";
    case StagingKernel::Avx2:
        return "avx2";
    }
    return "?";
}

// Does not ask the processor: a caller naming Avx2 must have checked StagingKernelAvailable first,
// or the process may stop on an illegal instruction.
void StageBlockWith(StagingKernel kernel, unsigned char* dst, unsigned int texWidth,
                    unsigned int texHeight, const unsigned char* src, std::size_t stride,
                    unsigned int width, unsigned int height, unsigned char fill)
{
    switch (kernel) {
#if defined(QUORL_STAGING_AVX2)
    case StagingKernel::Avx2:
        Stage<Avx2Kernel>(dst, texWidth, texHeight, src, stride, width, height, fill);
        return;
#endif
#if defined(QUORL_STAGING_SSE2)
    case StagingKernel::Sse2:
        Stage<Sse2Kernel>(dst, texWidth, texHeight, src, stride, width, height, fill);
        return;
#endif
    // Also takes a kernel this build does not contain, which gives the same bytes more slowly.
    default:
        Stage<PortableKernel>(dst, texWidth, texHeight, src, stride, width, height, fill);
        return;
    }
}

void StageBlock(unsigned char* dst, unsigned int texWidth, unsigned int texHeight,
                const unsigned char* src, std::size_t stride, unsigned int width,
                unsigned int height, unsigned char fill)
{
    StageBlockWith(BestStagingKernel(), dst, texWidth, texHeight, src, stride, width, height, fill);
}

} // namespace ArdoQuorl
