// Staging of one block: the texture image handed to glTexImage2D, made from
// the host's BGRA rows in a single pass over the staging memory.
#ifndef QUORL_STAGING_H
#define QUORL_STAGING_H

#include <cstddef>

namespace ArdoQuorl {

// Code paths for the per-pixel work. Portable is plain C++ and runs anywhere;
// the others exist only on x86 and are picked when the processor has them.
enum class StagingKernel { Portable, Sse2, Avx2 };

// Whether `kernel` is compiled in and the processor running us can execute it.
bool StagingKernelAvailable(StagingKernel kernel);

// The fastest available kernel (decided once, on first use).
StagingKernel BestStagingKernel();

const char* StagingKernelName(StagingKernel kernel);

// Writes a texWidth x texHeight texture image to `dst` (rows texWidth * 4
// bytes apart, no gaps): the width x height block read from `src` (rows
// `stride` bytes apart) with bytes 0 and 2 of every pixel exchanged, and
// `fill` in all four bytes of every texel outside the block. Every byte of
// `dst` is written exactly once; `src` is read only within the block.
// Requires width <= texWidth, height <= texHeight, stride >= width * 4.
void StageBlock(unsigned char* dst, unsigned int texWidth, unsigned int texHeight,
                const unsigned char* src, std::size_t stride, unsigned int width,
                unsigned int height, unsigned char fill);

// The same through a chosen kernel, which must be available.
void StageBlockWith(StagingKernel kernel, unsigned char* dst, unsigned int texWidth,
                    unsigned int texHeight, const unsigned char* src, std::size_t stride,
                    unsigned int width, unsigned int height, unsigned char fill);

} // namespace ArdoQuorl

#endif
