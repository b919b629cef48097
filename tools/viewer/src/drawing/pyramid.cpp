/*
 * Builds the coarser levels of an image while its bands arrive and passes their blocks to an
 * upload callback. AddBand enters at level 0; Band uploads a block row, reduces it into the next
 * level's pending buffer and calls itself there once that row is complete, so one band can finish
 * rows on several levels. Preview uploads unfinished rows from the same buffers without advancing
 * them. Create or CreateDetached must come first, and bands must follow from top to bottom,
 * because the pending positions only count forward.
 */
#include "drawing/pyramid.h"

#include <algorithm>

#include <quorl/quorl.h>

namespace qview {

unsigned int Pow2(unsigned int v)
{
    unsigned int p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

void Reduce2x2(const std::uint8_t* src, std::size_t srcStride, unsigned int width,
               unsigned int rows, std::uint8_t* dst, std::size_t dstStride)
{
    const unsigned int outW = (width + 1) / 2, outH = (rows + 1) / 2;
    for (unsigned int j = 0; j < outH; ++j) {
        const std::uint8_t* a = src + std::size_t(2 * j) * srcStride;
        // An odd last row pairs with itself: the mean of one row.
        const std::uint8_t* b = 2 * j + 1 < rows ? a + srcStride : a;
        std::uint8_t* d = dst + std::size_t(j) * dstStride;
        for (unsigned int i = 0; i < outW; ++i, d += 4) {
            // An odd last column pairs with itself: for width 5, i = 2 gives x0 = x1 = 4.
            const unsigned int x0 = 2 * i, x1 = std::min(2 * i + 1, width - 1);
            const std::uint8_t* p[4] = {a + x0 * 4, a + x1 * 4, b + x0 * 4, b + x1 * 4};
            const unsigned int al = unsigned(p[0][3]) + p[1][3] + p[2][3] + p[3][3];
            if (al == 4 * 255) {
                for (int c = 0; c < 3; ++c)
                    d[c] = std::uint8_t((unsigned(p[0][c]) + p[1][c] + p[2][c] + p[3][c] + 2) >> 2);
                d[3] = 255;
            } else if (al == 0) {
                // Nothing shows; the plain mean keeps the colour for filtering.
                for (int c = 0; c < 3; ++c)
                    d[c] = std::uint8_t((unsigned(p[0][c]) + p[1][c] + p[2][c] + p[3][c] + 2) >> 2);
                d[3] = 0;
            } else {
                // Weighted by alpha, or a transparent pixel's colour bleeds in.
                for (int c = 0; c < 3; ++c) {
                    // The sum is at most 4 * 255 * 255, well within 32 bits. One opaque pixel of
                    // value 200 beside three clear ones gives (51000 + 127) / 255 = 200, with
                    // alpha (255 + 2) >> 2 = 64.
                    const unsigned int s =
                        unsigned(p[0][c]) * p[0][3] + unsigned(p[1][c]) * p[1][3] +
                        unsigned(p[2][c]) * p[2][3] + unsigned(p[3][c]) * p[3][3];
                    d[c] = std::uint8_t((s + al / 2) / al);
                }
                d[3] = std::uint8_t((al + 2) >> 2);
            }
        }
    }
}

std::vector<Level> Pyramid::Sizes(unsigned int w, unsigned int h)
{
    std::vector<Level> out;
    out.push_back({0, w, h});
    // 1300 x 700 gives 650 x 350 and then 325 x 175, three levels in all; an image that fits in
    // one block has level 0 alone.
    while (w > kBlock || h > kBlock) {
        // Halved rounding up, without w + 1 (which wraps to 0 at the top).
        w = w / 2 + w % 2;
        h = h / 2 + h % 2;
        out.push_back({0, w, h});
    }
    return out;
}

void Pyramid::CreateDetached(unsigned int w, unsigned int h, Upload upload)
{
    // These lists share the level number as index, so they are sized together.
    levels_ = Sizes(w, h);
    pending_.assign(levels_.size(), {});
    rowsIn_.assign(levels_.size(), 0);
    upload_ = std::move(upload);
    translucent_ = false;
}

bool Pyramid::Create(unsigned int w, unsigned int h)
{
    CreateDetached(w, h, nullptr);
    for (Level& l : levels_) {
        l.handle = QuorlCreate(l.width, l.height);
        if (!l.handle) {
            Destroy();
            return false;
        }
    }
    // The callback keeps this object's address, so the Pyramid has to stay in place while bands
    // arrive.
    upload_ = [this](unsigned int level, unsigned int row, unsigned int col, const std::uint8_t* px,
                     int stride) {
        return QuorlSetBlockPtr(levels_[level].handle, row, col, px, stride);
    };
    return true;
}

std::size_t Pyramid::finest() const
{
    std::size_t l = 0;
    while (l < levels_.size() && levels_[l].dropped)
        ++l;
    return l;
}

void Pyramid::SkipFinerThan(std::size_t level)
{
    for (std::size_t l = 0; l < level && l < levels_.size(); ++l)
        levels_[l].dropped = true;
}

void Pyramid::Destroy()
{
    // Handles are zeroed so that a second call destroys nothing twice. The sizes in levels_ stay
    // readable, while the cleared pending_ makes Preview return 0.
    for (Level& l : levels_) {
        if (l.handle)
            QuorlDestroy(l.handle);
        l.handle = 0;
    }
    pending_.clear();
}

std::uint64_t Pyramid::textureBytes(std::size_t level) const
{
    const Level& l = levels_[level];
    std::uint64_t total = 0;
    // Edge blocks count at their padded size: a last column 276 wide is charged as 512. A dropped
    // level is counted as if it had its textures.
    for (unsigned int y = 0; y < l.height; y += kBlock)
        for (unsigned int x = 0; x < l.width; x += kBlock)
            total += std::uint64_t(Pow2(std::min(kBlock, l.width - x))) *
                     Pow2(std::min(kBlock, l.height - y)) * 4;
    return total;
}

bool AllOpaque(const std::uint8_t* bgra, std::size_t stride, unsigned int width, unsigned int rows)
{
    for (unsigned int r = 0; r < rows; ++r) {
        const std::uint8_t* a = bgra + stride * r + 3;
        // ANDed over a row, this stays 255 only if each alpha is 255; the early exit is per row,
        // not per pixel.
        std::uint8_t all = 255;
        for (unsigned int x = 0; x < width; ++x)
            all &= a[std::size_t(x) * 4];
        if (all != 255)
            return false;
    }
    return true;
}

bool Pyramid::AddBand(const std::uint8_t* rows, std::size_t stride, unsigned int y, unsigned int h)
{
    // One non-opaque pixel settles it for the whole image, so later bands skip the scan.
    if (!translucent_)
        translucent_ = !AllOpaque(rows, stride, levels_[0].width, h);
    return Band(0, rows, stride, y, h);
}

bool Pyramid::Band(std::size_t level, const std::uint8_t* rows, std::size_t stride, unsigned int y,
                   unsigned int h)
{
    Level& l = levels_[level];
    // One refused block costs the level all its textures, but the reduction below still runs,
    // since the coarser levels are made from these rows.
    if (!l.dropped && !UploadRow(level, y, rows, stride)) {
        if (l.handle)
            QuorlDestroy(l.handle);
        l.handle = 0;
        l.dropped = true;
    }
    rowsIn_[level] = y + h;
    if (level + 1 >= levels_.size())
        return finest() < levels_.size();

    // Block rows of level n give half as many rows of level n+1; its own
    // block row is handed on once 512 rows (or its last rows) are in.
    const Level& next = levels_[level + 1];
    Pending& p = pending_[level + 1];
    const std::size_t nextStride = std::size_t(next.width) * 4;
    // Only a level's last band can have an odd h, so rounding up adds no row midway. For height
    // 1300, bands of 512, 512 and 276 give level 1 256, 256 and 138 rows: the first two are handed
    // on together, the third at once, as 650 - 512 = 138.
    const unsigned int made = (h + 1) / 2;
    Reduce2x2(rows, stride, l.width, h, PendingRows(level + 1) + std::size_t(p.filled) * nextStride,
              nextStride);
    p.filled += made;
    const unsigned int want = std::min(kBlock, next.height - p.y);
    if (p.filled < want)
        return finest() < levels_.size();
    // Saved before p.y moves on to the next block row. The buffer keeps its rows during the call
    // below, as deeper levels write only to their own.
    const unsigned int at = p.y;
    p.y += want;
    p.filled = 0;
    return Band(level + 1, p.rows.data(), nextStride, at, want);
}

bool Pyramid::UploadRow(std::size_t level, unsigned int y, const std::uint8_t* rows,
                        std::size_t stride)
{
    // y must be a multiple of kBlock for this to be the row's number. Blocks are pointers into the
    // full-width rows, hence the whole row's stride.
    const unsigned int row = y / kBlock;
    for (unsigned int x = 0, col = 0; x < levels_[level].width; x += kBlock, ++col)
        if (!upload_(unsigned(level), row, col, rows + std::size_t(x) * 4, int(stride)))
            return false;
    return true;
}

std::uint8_t* Pyramid::PendingRows(std::size_t level)
{
    Pending& p = pending_[level];
    const Level& l = levels_[level];
    if (p.rows.empty())
        p.rows.resize(std::size_t(l.width) * 4 * std::min(kBlock, l.height));
    return p.rows.data();
}

double Pyramid::Preview(std::size_t from, std::size_t to)
{
    if (levels_.empty() || pending_.size() != levels_.size())
        return 0.0;
    to = std::min(to, levels_.size() - 1);
    // Rows known of the finer level's unfinished block row: its pending rows
    // and, below level 1, what its own finer level's unfinished rows reduce
    // to. Level 0 arrives in whole block rows: nothing of it is unfinished.
    unsigned int finerKnown = 0;
    // Starts at level 1 even when `from` is coarser, as each level's provisional rows come from
    // the level before. With 256 rows pending on level 1 and none further down, level 2 gets 128
    // and level 3 gets 64.
    for (std::size_t l = 1; l <= to; ++l) {
        Pending& p = pending_[l];
        const Level& lv = levels_[l];
        const unsigned int want = p.y < lv.height ? std::min(kBlock, lv.height - p.y) : 0;
        const std::size_t stride = std::size_t(lv.width) * 4;
        unsigned int known = std::min(p.filled, want);
        if (finerKnown > 0 && known < want) {
            // Below the rows reduced for good: overwritten when the real ones
            // come.
            const Level& finer = levels_[l - 1];
            Reduce2x2(pending_[l - 1].rows.data(), std::size_t(finer.width) * 4, finer.width,
                      finerKnown, PendingRows(l) + std::size_t(known) * stride, stride);
            known = std::min(want, known + (finerKnown + 1) / 2);
        }
        finerKnown = known;
        // Nothing is uploaded again unless more rows are known than at the last upload.
        if (l < from || lv.dropped || known == 0 || p.y + known <= rowsIn_[l])
            continue;
        // A refused block is left to the upload of the finished row.
        UploadRow(l, p.y, p.rows.data(), stride);
        rowsIn_[l] = p.y + known;
    }
    double covered = -1.0;
    for (std::size_t l = from; l <= to; ++l) {
        const Level& lv = levels_[l];
        if (lv.dropped || lv.height == 0)
            continue;
        // Scaled to full-size rows: 256 rows of a 650-row level cover 512 of a 1300-row image. The
        // level that reaches least far decides; -1 means none has counted yet, which ends as 0.
        const double rows = double(rowsIn_[l]) * levels_[0].height / lv.height;
        covered = covered < 0.0 ? rows : std::min(covered, rows);
    }
    return std::max(covered, 0.0);
}

} // namespace qview
