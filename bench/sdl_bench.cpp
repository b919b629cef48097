// The peer a host might use instead: SDL2's OpenGL renderer, the image as
// 512 x 512 streaming-free textures filled with SDL_UpdateTexture and drawn
// with SDL_RenderCopyEx per tile. Quorl runs in a second window of the same
// size with its own context, in the same process and the same run; each
// benchmark makes its window's context current first. Needs an X display.
#include <quorl/quorl.h>

#include <GL/gl.h>
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"

namespace {

using qbench::Register;
using qbench::State;

// Matches the library's largest block, so the same row and column name one SDL texture and one
// Quorl block, and both sides upload identical pieces.
constexpr int kTile = 512;
constexpr int kViewW = 1280;
constexpr int kViewH = 1024;

// The single source image both sides read: square, 4 bytes per pixel, rows packed without padding.
struct Host {
    int side = 0;
    std::vector<unsigned char> pixels;
    int stride() const { return side * 4; }
    // Rows of a tile stay stride() bytes apart, so uploads must pass the whole image's stride.
    // With side 8192 the stride is 32768, and Tile(1, 2) starts at 1 * 512 * 32768 + 2 * 512 * 4 =
    // 16781312 bytes. The std::size_t casts come first so the products are not computed in int.
    const unsigned char* Tile(int r, int c) const
    {
        return pixels.data() + std::size_t(r) * kTile * stride() + std::size_t(c) * kTile * 4;
    }
};

struct Peer {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    std::vector<SDL_Texture*> tiles;
    // Needs the renderer still alive. Clearing the list also marks the tiles as not uploaded,
    // which the frame benchmark tests.
    void Free()
    {
        for (SDL_Texture* t : tiles)
            SDL_DestroyTexture(t);
        tiles.clear();
    }
};

struct Own {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    unsigned int image = 0;
    // Projection is reset on each call, giving one unit per window pixel with y pointing up.
    // GL_MODELVIEW is left selected because QuorlDraw puts the placement on the current matrix.
    void MakeCurrent() const
    {
        SDL_GL_MakeCurrent(window, context);
        glViewport(0, 0, kViewW, kViewH);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, kViewW, 0, kViewH, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
    }
};

} // namespace

int main(int argc, char** argv)
{
    qbench::ParseOptions(argc, argv);
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1"); // its best: batching on
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    auto host = std::make_shared<Host>();
    // Rounds down to whole tiles, so no partial tile needs handling: 5000 becomes 9 * 512 = 4608,
    // while 8192 stays and gives n = 16.
    host->side = int(qbench::NumberOption("image", 8192)) / kTile * kTile;
    host->pixels.resize(std::size_t(host->side) * host->stride());
    // A fixed seed makes the pixels the same in every run; the unsigned multiplication wraps
    // modulo 2^32 by design.
    std::uint32_t x = 7;
    for (std::size_t i = 0; i + 4 <= host->pixels.size(); i += 4) {
        x = x * 1664525u + 1013904223u;
        std::memcpy(&host->pixels[i], &x, 4);
    }
    const int n = host->side / kTile;

    auto peer = std::make_shared<Peer>();
    peer->window = SDL_CreateWindow("SDL2 peer", 0, 0, kViewW, kViewH, SDL_WINDOW_OPENGL);
    peer->renderer =
        peer->window ? SDL_CreateRenderer(peer->window, -1, SDL_RENDERER_ACCELERATED) : nullptr;
    SDL_RendererInfo info{};
    // The driver hint is only a preference, so the renderer actually obtained is checked by name.
    // The null test must come first.
    if (!peer->renderer || SDL_GetRendererInfo(peer->renderer, &info) != 0 ||
        std::strcmp(info.name, "opengl") != 0) {
        std::fprintf(stderr, "no SDL OpenGL renderer: %s\n", SDL_GetError());
        return 1;
    }
    auto own = std::make_shared<Own>();
    own->window = SDL_CreateWindow("Quorl", 0, 0, kViewW, kViewH, SDL_WINDOW_OPENGL);
    own->context = own->window ? SDL_GL_CreateContext(own->window) : nullptr;
    if (!own->context || !QuorlInit()) {
        std::fprintf(stderr, "no GL context for Quorl: %s\n", SDL_GetError());
        return 1;
    }
    // glGetString answers for the current context, so one has to be selected before the query
    // below.
    own->MakeCurrent();
    std::printf("INFO\tpeer-renderer\t%s\n",
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)));

    // Window pixels per image pixel: with side 8192, sx is 0.15625 and sy 0.125, so a tile covers
    // 80 x 64.
    const float sx = float(kViewW) / float(host->side);
    const float sy = float(kViewH) / float(host->side);

    auto sdlUpload = [=] {
        // Dropping the old textures first makes every pass pay for creation as well as filling,
        // and keeps them from piling up.
        peer->Free();
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                // On little-endian machines this format lies in memory as blue, green, red, alpha,
                // the order Quorl reads too.
                SDL_Texture* t = SDL_CreateTexture(peer->renderer, SDL_PIXELFORMAT_ARGB8888,
                                                   SDL_TEXTUREACCESS_STATIC, kTile, kTile);
                SDL_UpdateTexture(t, nullptr, host->Tile(r, c), host->stride());
                peer->tiles.push_back(t);
            }
        SDL_RenderFlush(peer->renderer);
        glFinish();
    };
    auto ownUpload = [=] {
        own->MakeCurrent();
        // The handle is created once and kept; later passes replace each block's texture under it.
        if (own->image == 0)
            own->image = QuorlCreate(unsigned(host->side), unsigned(host->side));
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                QuorlSetBlockPtr(own->image, unsigned(r), unsigned(c), host->Tile(r, c),
                                 host->stride());
        glFinish();
    };

    Register("peer/sdl2/upload", [=](State& s) {
        for (auto _ : s)
            sdlUpload();
    });
    Register("peer/quorl/upload", [=](State& s) {
        for (auto _ : s)
            ownUpload();
    });
    Register("peer/sdl2/frame", [=](State& s) {
        // Lets this benchmark work when the upload benchmark has not run before it.
        if (peer->tiles.empty())
            sdlUpload();
        for (auto _ : s) {
            SDL_SetRenderDrawColor(peer->renderer, 0, 0, 0, 255);
            SDL_RenderClear(peer->renderer);
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c) {
                    // SDL's y axis points down, so row 0 lands at the top. With side 8192, row 1,
                    // column 2 goes to (160, 64).
                    const SDL_FRect dst{float(c) * kTile * sx, float(r) * kTile * sy, kTile * sx,
                                        kTile * sy};
                    SDL_RenderCopyExF(peer->renderer, peer->tiles[std::size_t(r) * n + c], nullptr,
                                      &dst, 0.0, nullptr, SDL_FLIP_NONE);
                }
            // Batched copies may still be queued in SDL; flushing hands them to OpenGL, and
            // glFinish then waits, so the timing covers the drawing itself.
            SDL_RenderFlush(peer->renderer);
            glFinish();
        }
    });
    Register("peer/quorl/frame", [=](State& s) {
        if (own->image == 0)
            ownUpload();
        // Needed even when the image exists, since an SDL benchmark may have left its own context
        // current.
        own->MakeCurrent();
        // Absolute scaling stretches the whole image over the view, the same coverage sx and sy
        // give the SDL tiles.
        QuorlScale(own->image, float(kViewW), float(kViewH), 1);
        for (auto _ : s) {
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            QuorlDraw(own->image);
            glFinish();
        }
    });

    qbench::RunAll(argv[0]);
    // Quorl's textures must be deleted in their own context, and the SDL textures before SDL_Quit.
    own->MakeCurrent();
    QuorlShutdown();
    peer->Free();
    SDL_Quit();
    return 0;
}
