// The library's own benchmarks, natively (Google Benchmark) and as a 32-bit
// Windows program under Wine (the small runner in harness.cpp). Every figure
// is meant to be read against a baseline from the same run:
//   staging/*   one block's staging against memcpy of the texture's bytes
//   upload/*    a whole image through QuorlSetBlockPtr against the driver's
//               own upload of the same textures from the same host image
//   texture/*   one block's upload, and what the pixel-store save and
//               restore add to it
//   draw/*      QuorlDraw against a hand-written loop of the same GL calls
//   create/*, blockdem/*   grid set-up and look-up against the grid's size
#include <quorl/quorl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hand_gl.h"
#include "harness.h"
#include "platform.h"
#include "staging.h"

namespace {

using ArdoQuorl::StageBlockWith;
using ArdoQuorl::StagingKernel;
using qbench::Register;
using qbench::State;

constexpr unsigned char kFill = 0x40;
constexpr unsigned int kBlock = 512;

unsigned int Pow2(unsigned int v)
{
    unsigned int p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

std::vector<unsigned char> Pattern(std::size_t bytes, std::uint32_t seed)
{
    std::vector<unsigned char> v(bytes);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
        x = x * 1664525u + 1013904223u;
        std::memcpy(&v[i], &x, 4);
    }
    return v;
}

// The staging as it was first written, three passes over the texture: fill
// all, copy the rows, exchange red and blue in every texel. For comparison.
void ThreePassStage(unsigned char* dst, unsigned int texW, unsigned int texH,
                    const unsigned char* src, std::size_t stride, unsigned int w, unsigned int h)
{
    const std::size_t pitch = std::size_t(texW) * 4;
    std::memset(dst, kFill, pitch * texH);
    for (unsigned int i = 0; i < h; ++i)
        std::memcpy(dst + i * pitch, src + i * stride, std::size_t(w) * 4);
    unsigned char* p = dst;
    for (std::size_t i = 0, n = std::size_t(texW) * texH; i < n; ++i, p += 4) {
        const unsigned char b = p[0];
        p[0] = p[2];
        p[2] = b;
    }
}

// ---- Staging of one block ------------------------------------------------

void RegisterStaging()
{
    struct Shape {
        unsigned int w, h;
    };
    for (const Shape sh : {Shape{512, 512}, Shape{276, 188}, Shape{1, 512}}) {
        const unsigned int tw = Pow2(sh.w), th = Pow2(sh.h);
        const std::size_t bytes = std::size_t(tw) * th * 4;
        const std::string prefix =
            "staging/" + std::to_string(sh.w) + "x" + std::to_string(sh.h) + "/";
        // The block's rows back to back, as a block-sized host buffer has them.
        auto tight =
            std::make_shared<std::vector<unsigned char>>(Pattern(std::size_t(sh.w) * sh.h * 4, 1));
        auto texSized = std::make_shared<std::vector<unsigned char>>(Pattern(bytes, 2));
        auto dst = std::make_shared<std::vector<unsigned char>>(bytes, 0);
        const std::size_t tightStride = std::size_t(sh.w) * 4;

        Register(prefix + "memcpy", [=](State& s) {
            for (auto _ : s) {
                std::memcpy(dst->data(), texSized->data(), bytes);
                qbench::Keep((*dst)[bytes / 2]);
            }
        });
        for (StagingKernel k :
             {StagingKernel::Portable, StagingKernel::Sse2, StagingKernel::Avx2}) {
            if (!ArdoQuorl::StagingKernelAvailable(k))
                continue;
            const std::string tag =
                k == ArdoQuorl::BestStagingKernel()
                    ? "one-pass"
                    : std::string("one-pass-") + ArdoQuorl::StagingKernelName(k);
            Register(prefix + tag, [=](State& s) {
                for (auto _ : s) {
                    StageBlockWith(k, dst->data(), tw, th, tight->data(), tightStride, sh.w, sh.h,
                                   kFill);
                    qbench::Keep((*dst)[bytes / 2]);
                }
            });
        }
        Register(prefix + "three-pass", [=](State& s) {
            for (auto _ : s) {
                ThreePassStage(dst->data(), tw, th, tight->data(), tightStride, sh.w, sh.h);
                qbench::Keep((*dst)[bytes / 2]);
            }
        });
        // The block as one of an 8192-wide image's: each row on its own lines
        // (and, 32 KiB apart, its own page).
        Register(prefix + "one-pass-wide-stride", [=](State& s) {
            const std::size_t stride = 8192 * 4;
            std::vector<unsigned char> image = Pattern(stride * (sh.h - 1) + sh.w * 4, 3);
            for (auto _ : s) {
                ArdoQuorl::StageBlock(dst->data(), tw, th, image.data(), stride, sh.w, sh.h, kFill);
                qbench::Keep((*dst)[bytes / 2]);
            }
        });
    }

    // What the one allocation per upload can cost: staging into pages the
    // process has never touched, into new[] memory as the library has it,
    // and into one buffer used again and again.
    const unsigned int w = 512, h = 512;
    const std::size_t bytes = std::size_t(w) * h * 4;
    auto src = std::make_shared<std::vector<unsigned char>>(Pattern(bytes, 4));
    auto dst = std::make_shared<std::vector<unsigned char>>(bytes, 0);
    auto faults = [](State& s, std::uint64_t before) {
        s.counters["faults"] = double(qbench::PageFaults() - before) / double(s.iterations());
    };
    Register("staging/512x512/reused-buffer", [=](State& s) {
        const std::uint64_t before = qbench::PageFaults();
        for (auto _ : s) {
            ArdoQuorl::StageBlock(dst->data(), w, h, src->data(), w * 4, w, h, kFill);
            qbench::Keep((*dst)[bytes / 2]);
        }
        faults(s, before);
    });
    Register("staging/512x512/new-per-upload", [=](State& s) {
        const std::uint64_t before = qbench::PageFaults();
        for (auto _ : s) {
            std::unique_ptr<unsigned char[]> p(new unsigned char[bytes]);
            ArdoQuorl::StageBlock(p.get(), w, h, src->data(), w * 4, w, h, kFill);
            qbench::Keep(p[bytes / 2]);
        }
        faults(s, before);
    });
    Register("staging/512x512/fresh-pages", [=](State& s) {
        const std::uint64_t before = qbench::PageFaults();
        for (auto _ : s) {
            unsigned char* p = static_cast<unsigned char*>(qbench::FreshPages(bytes));
            ArdoQuorl::StageBlock(p, w, h, src->data(), w * 4, w, h, kFill);
            qbench::Keep(p[bytes / 2]);
            qbench::ReleasePages(p, bytes);
        }
        faults(s, before);
    });
}

// ---- Whole-image upload ----------------------------------------------------

struct HostImage {
    unsigned int side = 0;
    std::vector<unsigned char> pixels;
    std::size_t stride() const { return std::size_t(side) * 4; }
    const unsigned char* Block(unsigned int r, unsigned int c) const
    {
        return pixels.data() + std::size_t(r) * kBlock * stride() + std::size_t(c) * kBlock * 4;
    }
};

// One texture per block as the library makes it, but with the driver reading
// the host image itself (or, for the floor, one ready texture image).
void DriverUpload(const HostImage& img, std::vector<GLuint>& names, GLenum format,
                  const unsigned char* ready, bool allocate = false)
{
    const unsigned int n = img.side / kBlock;
    for (unsigned int r = 0; r < n; ++r)
        for (unsigned int c = 0; c < n; ++c) {
            // The library's one allocation per upload, pages touched but no
            // pixel work: what the allocation alone adds to the driver's upload.
            std::unique_ptr<unsigned char[]> staging;
            if (allocate) {
                const std::size_t bytes = std::size_t(kBlock) * kBlock * 4;
                staging.reset(new unsigned char[bytes]);
                for (std::size_t i = 0; i < bytes; i += 4096)
                    staging[i] = 0x40;
                qbench::Keep(staging[bytes - 4096]);
            }
            const GLuint name =
                qbench::HandUpload(kBlock, kBlock, format, ready ? 0 : GLint(img.side),
                                   ready ? ready : img.Block(r, c));
            GLuint& slot = names[std::size_t(r) * n + c];
            if (slot != 0)
                glDeleteTextures(1, &slot);
            slot = name;
        }
}

void RegisterUpload(std::shared_ptr<HostImage> img)
{
    const unsigned int n = img->side / kBlock;
    const double blocks = double(n) * n;
    auto perBlock = [blocks](State& s, std::uint64_t before) {
        s.counters["faults_per_block"] =
            double(qbench::PageFaults() - before) / (blocks * double(s.iterations()));
    };
    Register("upload/quorl", [=](State& s) {
        const unsigned int h = QuorlCreate(img->side, img->side);
        const std::uint64_t before = qbench::PageFaults();
        for (auto _ : s) {
            for (unsigned int r = 0; r < n; ++r)
                for (unsigned int c = 0; c < n; ++c)
                    QuorlSetBlockPtr(h, r, c, img->Block(r, c), int(img->stride()));
            glFinish();
        }
        perBlock(s, before);
        QuorlDestroy(h);
    });
    auto driver = [=](GLenum format, bool floor, bool allocate = false) {
        return [=](State& s) {
            std::vector<GLuint> names(std::size_t(n) * n, 0);
            std::vector<unsigned char> ready;
            if (floor)
                ready = Pattern(std::size_t(kBlock) * kBlock * 4, 5);
            const std::uint64_t before = qbench::PageFaults();
            for (auto _ : s) {
                DriverUpload(*img, names, format, floor ? ready.data() : nullptr, allocate);
                glFinish();
            }
            perBlock(s, before);
            glDeleteTextures(GLsizei(names.size()), names.data());
        };
    };
    Register("upload/driver-bgra", driver(GL_BGRA, false));
    Register("upload/driver-rgba", driver(GL_RGBA, false));
    Register("upload/driver-floor", driver(GL_RGBA, true));
    Register("upload/driver-bgra-with-allocation", driver(GL_BGRA, false, true));
}

// ---- One texture, and the pixel-store save and restore --------------------

// One block uploaded again and again (each texture replacing the last):
// through QuorlSetBlockPtr, by hand with the library's calls from ready
// texture bytes, the same without the save and restore of the host's pixel
// store, and that save and restore alone.
void RegisterTexture()
{
    struct Shape {
        unsigned int w, h;
    };
    for (const Shape sh : {Shape{512, 512}, Shape{64, 64}, Shape{1, 1}}) {
        const std::string prefix =
            "texture/" + std::to_string(sh.w) + "x" + std::to_string(sh.h) + "/";
        const auto tight =
            std::make_shared<std::vector<unsigned char>>(Pattern(std::size_t(sh.w) * sh.h * 4, 8));
        Register(prefix + "quorl", [=](State& s) {
            const unsigned int h = QuorlCreate(sh.w, sh.h);
            for (auto _ : s)
                QuorlSetBlockPtr(h, 0, 0, tight->data(), int(sh.w * 4));
            QuorlDestroy(h);
        });
        const GLsizei tw = GLsizei(Pow2(sh.w)), th = GLsizei(Pow2(sh.h));
        const auto ready = std::make_shared<std::vector<unsigned char>>(
            Pattern(std::size_t(tw) * std::size_t(th) * 4, 9));
        auto hand = [=](bool saveRestore) {
            return [=](State& s) {
                GLuint previous = 0;
                for (auto _ : s) {
                    const GLuint name =
                        qbench::HandUpload(tw, th, GL_RGBA, 0, ready->data(), saveRestore);
                    if (previous != 0)
                        glDeleteTextures(1, &previous);
                    previous = name;
                }
                glDeleteTextures(1, &previous);
            };
        };
        Register(prefix + "hand", hand(true));
        Register(prefix + "hand-without-save-restore", hand(false));
    }
    Register("texture/save-restore", [](State& s) {
        for (auto _ : s) {
            qbench::SavePixelStore(0);
            qbench::RestorePixelStore();
        }
    });
}

// ---- Drawing ---------------------------------------------------------------

#if !defined(_WIN32)

struct DrawnImage {
    unsigned int handle = 0;
    unsigned int width = 0, height = 0;
    std::vector<qbench::HandBlock> blocks;
};

void RegisterDraw(unsigned int blocksPerSide)
{
    // Every block's texture made from the same 512 x 512 pixels: what is
    // drawn does not matter here, only that each block has a real texture.
    auto img = std::make_shared<DrawnImage>();
    img->width = img->height = blocksPerSide * kBlock;
    auto ensure = [img]() {
        if (img->handle != 0)
            return;
        const std::vector<unsigned char> px = Pattern(std::size_t(kBlock) * kBlock * 4, 6);
        img->handle = QuorlCreate(img->width, img->height);
        for (unsigned int r = 0; r < QuorlGetVBlocks(img->handle); ++r)
            for (unsigned int c = 0; c < QuorlGetHBlocks(img->handle); ++c) {
                unsigned int x, y, w, h;
                QuorlGetBlockDem(img->handle, r, c, &x, &y, &w, &h);
                QuorlSetBlockPtr(img->handle, r, c, px.data(), int(kBlock * 4));
                GLint name = 0;
                glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
                img->blocks.push_back({GLuint(name), x, y, w, h, Pow2(w), Pow2(h)});
            }
    };
    struct View {
        const char* name;
        int w, h;
    };
    // A small target for the CPU cost of the calls; a full-screen one for
    // the frame time (llvmpipe's rasterising included).
    for (const View v : {View{"cpu", 64, 64}, View{"frame-1920x1080", 1920, 1080}}) {
        const std::string suffix = std::string("/") + v.name;
        auto run = [=](bool library) {
            return [=](State& s) {
                ensure();
                qbench::Framebuffer fb(v.w, v.h);
                QuorlScale(img->handle, float(v.w), float(v.h), 1);
                const float sx = static_cast<float>(double(v.w) / double(img->width));
                const float sy = static_cast<float>(double(v.h) / double(img->height));
                for (auto _ : s) {
                    glClear(GL_COLOR_BUFFER_BIT);
                    if (library)
                        QuorlDraw(img->handle);
                    else
                        qbench::HandDraw(img->blocks, img->height, sx, sy);
                    glFinish();
                }
            };
        };
        Register("draw/quorl" + suffix, run(true));
        Register("draw/hand-loop" + suffix, run(false));
    }
}

#endif

// ---- Grid ------------------------------------------------------------------

void RegisterGrid()
{
    for (unsigned int perSide : {32u, 128u, 512u, 2048u}) {
        const unsigned int side = perSide * kBlock;
        const double blocks = double(perSide) * perSide;
        const std::string tag = std::to_string(unsigned(blocks));
        Register("create/" + tag, [=](State& s) {
            const std::uint64_t before = qbench::PageFaults();
            for (auto _ : s) {
                const unsigned int h = QuorlCreate(side, side);
                QuorlDestroy(h);
                qbench::Keep(h);
            }
            s.counters["blocks"] = blocks;
            s.counters["faults"] = double(qbench::PageFaults() - before) / double(s.iterations());
        });
        // The same block every time (the look-up's own cost), and blocks
        // all over the grid (what the grid's memory adds once it outgrows
        // the caches).
        Register("blockdem-same/" + tag, [=](State& s) {
            const unsigned int h = QuorlCreate(side, side);
            for (auto _ : s) {
                unsigned int x, y, w, ht;
                QuorlGetBlockDem(h, perSide / 2, perSide / 2, &x, &y, &w, &ht);
                qbench::Keep(x + y);
            }
            QuorlDestroy(h);
        });
        Register("blockdem/" + tag, [=](State& s) {
            const unsigned int h = QuorlCreate(side, side);
            std::uint32_t rnd = 12345;
            for (auto _ : s) {
                rnd ^= rnd << 13;
                rnd ^= rnd >> 17;
                rnd ^= rnd << 5;
                unsigned int x, y, w, ht;
                QuorlGetBlockDem(h, rnd % perSide, (rnd >> 11) % perSide, &x, &y, &w, &ht);
                qbench::Keep(x + y);
            }
            QuorlDestroy(h);
        });
    }
}

} // namespace

int main(int argc, char** argv)
{
    qbench::ParseOptions(argc, argv);
    std::string error;
    if (!QuorlInit() || !qbench::MakeGlContext(&error)) {
        std::fprintf(stderr, "no OpenGL context: %s\n", error.c_str());
        return 1;
    }
    std::printf("INFO\trenderer\t%s\n", qbench::GlRenderer().c_str());
    std::printf("INFO\tkernel\t%s\n", ArdoQuorl::StagingKernelName(ArdoQuorl::BestStagingKernel()));

    // A side that is a multiple of 512, so that the driver's textures are
    // the library's exactly.
    auto img = std::make_shared<HostImage>();
    img->side = unsigned(qbench::NumberOption("image", 8192)) / kBlock * kBlock;
    img->pixels = Pattern(std::size_t(img->side) * img->side * 4, 7);

    RegisterStaging();
    RegisterUpload(img);
    RegisterTexture();
#if !defined(_WIN32)
    RegisterDraw(unsigned(qbench::NumberOption("draw-blocks", 32)));
#endif
    RegisterGrid();
    qbench::RunAll(argv[0]);
    QuorlShutdown();
    return 0;
}
