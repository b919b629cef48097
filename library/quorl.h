// Image manager, handle pool, image records and their block grid.
//
// Layering: the exports (exports.cpp) reach the single ImageManager; the
// manager finds the image record by handle; the record does the work and is
// the only code that talks to OpenGL.
#ifndef QUORL_QUORL_H
#define QUORL_QUORL_H

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace ArdoQuorl {

struct SVec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    SVec3() = default;
    SVec3(float ax, float ay, float az) : x(ax), y(ay), z(az) {}

    SVec3& Set(float ax, float ay, float az)
    {
        x = ax;
        y = ay;
        z = az;
        return *this;
    }
};

// One block of an image and the texture that holds its pixels. The texture
// name is copied as a plain number; only FreeTextures ever deletes it.
struct SBlockInfo {
    unsigned int texture = 0; // 0: no texture yet
    unsigned int x = 0;       // left edge, pixels
    unsigned int y = 0;       // first row, counted from the image's first row
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int texWidth = 0;  // power of two >= width
    unsigned int texHeight = 0; // power of two >= height
};

// The public header quotes this size as the memory cost of a block.
static_assert(sizeof(SBlockInfo) == 28, "block record size changed: update quorl.h");

struct SImageInfo {
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int nHBlocks = 0;
    unsigned int nVBlocks = 0;
    bool hPartial = false;
    bool vPartial = false;
    std::vector<SBlockInfo> blocks; // row by row: blocks[r * nHBlocks + c]
    SVec3 translate;
    SVec3 rotate; // degrees about x, y, z
    SVec3 scale{1.0f, 1.0f, 1.0f};
    std::uint8_t alpha = 255;

    bool GetBlockDem(unsigned int row, unsigned int col, unsigned int* x, unsigned int* y,
                     unsigned int* width, unsigned int* height) const;

    // Makes the block's texture from host pixels (BGRA, rows `stride` bytes
    // apart). False when refused (then no GL call is made) or when OpenGL
    // gave no texture or raised an error making it; the block is unchanged
    // whenever the result is false.
    bool SetBlockPtr(unsigned int row, unsigned int col, const unsigned char* pixels, int stride);

    // Deletes every texture the blocks hold and sets their names to 0.
    void FreeTextures();

    void Draw() const;
    // The block's quad, its corners relative to the image's top-left corner.
    void DrawBlock(const SBlockInfo& block) const;
};

// Repeats a staged block's last column and row once into the fill beside and
// below it, where the texture has room (width, height >= 1).
void ExtendBlockEdges(unsigned char* texels, unsigned int texWidth, unsigned int texHeight,
                      unsigned int width, unsigned int height);

// Exchanges bytes 0 and 2 of `width` * `height` consecutive 4-byte pixels.
void SwapRedBlue(unsigned char* pixels, unsigned int width, unsigned int height);

class HandlePool {
  public:
    // Hands out the lowest free handle (never 0).
    unsigned int Acquire();
    void Release(unsigned int handle);

    std::set<unsigned int> used; // handed out and not yet released
    unsigned int next = 1;       // what the next Acquire hands out; never in `used`
};

class ImageManager {
  public:
    ImageManager() = default;
    ~ImageManager();
    ImageManager(const ImageManager&) = delete;
    ImageManager& operator=(const ImageManager&) = delete;

    // 0 only when the grid cannot be held in memory: then no handle is used.
    unsigned int Create(unsigned int width, unsigned int height);
    void Destroy(unsigned int handle);
    unsigned int GetHBlocks(unsigned int handle) const;
    unsigned int GetVBlocks(unsigned int handle) const;
    bool GetBlockDem(unsigned int handle, unsigned int row, unsigned int col, unsigned int* x,
                     unsigned int* y, unsigned int* width, unsigned int* height) const;
    bool SetBlockPtr(unsigned int handle, unsigned int row, unsigned int col,
                     const unsigned char* pixels, int stride);
    void Translate(unsigned int handle, float x, float y, float z);
    void Rotate(unsigned int handle, float x, float y, float z);
    void Scale(unsigned int handle, float x, float y, bool absolute);
    void Alpha(unsigned int handle, std::uint8_t alpha);
    void Draw(unsigned int handle) const;
    void FreeAllTextures();

    // Smallest power of two >= value; 0 and 1 give 1. Values above 2^31 have
    // no 32-bit answer and give 0.
    static unsigned int NextPow2(unsigned int value);

    // Lays out the record of a width x height image. `ok` is false when the
    // grid is too large to be held; the record then has no blocks.
    SImageInfo BuildGrid(unsigned int width, unsigned int height, bool* ok = nullptr) const;

    // Record under `handle`, or null. Never inserts.
    const SImageInfo* Find(unsigned int handle) const;
    SImageInfo* Find(unsigned int handle);

    // A record stays here after Destroy releases its handle, until Create
    // hands the handle out again; records go only with the manager.
    std::map<unsigned int, SImageInfo> images;
    const unsigned int maxBlockWidth = 512;
    const unsigned int maxBlockHeight = 512;
    HandlePool handles; // destroyed before `images`
};

} // namespace ArdoQuorl

#endif
