// Coarser copies of a streamed image, built while its bands arrive, so that
// a zoomed-out view samples a level near its own scale instead of skipping
// pixels of the full one. Level 0 is the image; each next level halves it
// (every pixel the alpha-weighted mean of the 2 x 2 below it; an odd last row
// or column averages the pixels it has) down to one that fits in one block.
// Each level is a Quorl image of its own.
#ifndef QUORL_VIEW_PYRAMID_H
#define QUORL_VIEW_PYRAMID_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qview {

constexpr unsigned int kBlock = 512;

// Side of the power-of-two texture the library makes for a block side of `v`.
unsigned int Pow2(unsigned int v);

// Level n+1's rows from level n's: `rows` source rows of `width` pixels give
// (rows + 1) / 2 rows of (width + 1) / 2.
void Reduce2x2(const std::uint8_t* src, std::size_t srcStride, unsigned int width,
               unsigned int rows, std::uint8_t* dst, std::size_t dstStride);

// Every pixel of `rows` BGRA rows of `width` pixels has alpha 255.
bool AllOpaque(const std::uint8_t* bgra, std::size_t stride, unsigned int width, unsigned int rows);

struct Level {
    unsigned int handle = 0;
    unsigned int width = 0, height = 0;
    // Its textures did not fit and were given back; the level is still
    // reduced on, so the coarser ones are whole.
    bool dropped = false;
};

class Pyramid {
  public:
    // Hands one block of a level to its texture; QuorlSetBlockPtr unless a
    // test looks at the blocks itself.
    using Upload = std::function<bool(unsigned int level, unsigned int row, unsigned int col,
                                      const std::uint8_t* pixels, int stride)>;

    // The level sizes for an image of w x h (level 0 first).
    static std::vector<Level> Sizes(unsigned int w, unsigned int h);

    // Registers every level with the library. False (nothing left
    // registered) when it refuses one.
    bool Create(unsigned int w, unsigned int h);
    // Level sizes only, blocks going to `upload`: no library instance needed.
    void CreateDetached(unsigned int w, unsigned int h, Upload upload);

    // Level 0's block row starting at image row y (h rows: 512, or what is
    // left at the bottom), BGRA rows `stride` bytes apart. Uploads it and
    // every block of the coarser levels it completes. A level whose upload
    // fails is dropped (its textures freed for the coarser ones); false when
    // every level is.
    bool AddBand(const std::uint8_t* rows, std::size_t stride, unsigned int y, unsigned int h);

    // For a frame while the image still streams in: the block rows of levels
    // from..to that are still being reduced are uploaded as far as their rows
    // are known (the coarser levels otherwise lag far behind level 0: a block
    // row of level n waits for 512 * 2^n rows of the image). Returns how many
    // rows of the full-size image, from the top, every one of those levels
    // not dropped covers now; the rows below show nothing worth seeing
    // (blocks not uploaded yet) and are for the caller to hide.
    double Preview(std::size_t from, std::size_t to);

    // Levels finer than `level` get no textures (dropped from the start, still
    // reduced on): what is shown while the full image goes elsewhere.
    void SkipFinerThan(std::size_t level);
    // Destroys every level's image (their textures), with the context current.
    void Destroy();

    const std::vector<Level>& levels() const { return levels_; }
    // The finest level not dropped (levels().size() when none is left); a
    // coarser one may be dropped too.
    std::size_t finest() const;
    // Whether any pixel so far was not opaque.
    bool translucent() const { return translucent_; }
    std::uint64_t textureBytes(std::size_t level) const;

  private:
    bool Band(std::size_t level, const std::uint8_t* rows, std::size_t stride, unsigned int y,
              unsigned int h);
    // Every block of `level`'s block row at image row y, from `rows`; false
    // at the first the upload refuses.
    bool UploadRow(std::size_t level, unsigned int y, const std::uint8_t* rows, std::size_t stride);
    // The buffer of `level`'s block row being reduced, made on first use.
    std::uint8_t* PendingRows(std::size_t level);

    std::vector<Level> levels_;
    // Per coarser level: rows reduced so far of its current block row.
    struct Pending {
        std::vector<std::uint8_t> rows;
        unsigned int y = 0, filled = 0;
    };
    std::vector<Pending> pending_;
    std::vector<unsigned int> rowsIn_; // per level: rows uploaded, from the top
    Upload upload_;
    bool translucent_ = false;
};

} // namespace qview

#endif
