/*
 * Turns a tile store index into bytes and back. Encoding appends the fields in a fixed order and
 * seals them with a checksum; parsing verifies that checksum first, then walks the same order with
 * a bounds-checked cursor. The level sizes are recomputed from the image size and compared with
 * the stored ones, and the tile entries are sorted by offset to show that they fill the data
 * without gap or overlap. A field added, moved or resized in the encoder therefore needs the same
 * change in the parser, and a new kTileStoreVersion.
 */
#include "store/tile_store_index.h"

#include <algorithm>
#include <cstring>

#include "drawing/pyramid.h"

namespace qview {

namespace {

constexpr std::uint32_t kOpaque = 1; // the flags' bit 0

// No terminating zero, so sizeof is exactly the 8 bytes written and compared.
constexpr std::uint8_t kMagic[8] = {'Q', 'V', 'T', 'I', 'L', 'E', 'S', 0x1A};
// The packed size in the index, not sizeof(TileEntry), which may include padding.
constexpr std::size_t kEntryBytes = 8 + 4;
// Past this a side's level sizes (halving rounding up) would overflow.
constexpr unsigned int kMaxSide = 0x7FFFFFFFu;

// Shifts put the lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03
// 02 01.
void Put32(std::vector<std::uint8_t>* out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(std::uint8_t(v >> (8 * i)));
}

void Put64(std::vector<std::uint8_t>* out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out->push_back(std::uint8_t(v >> (8 * i)));
}

// Reads forward and never past the end: every Get fails once the bytes run
// out, so a cut index is caught wherever it is cut.
struct Cursor {
    const std::uint8_t* p;
    std::size_t left;

    bool Get32(std::uint32_t* v)
    {
        // A failed read leaves both the cursor and *v as they were.
        if (left < 4)
            return false;
        *v = 0;
        for (int i = 0; i < 4; ++i)
            *v |= std::uint32_t(p[i]) << (8 * i);
        p += 4;
        left -= 4;
        return true;
    }
    bool Get64(std::uint64_t* v)
    {
        if (left < 8)
            return false;
        *v = 0;
        // Widened before the shift: a promoted byte is only an int, too narrow to shift by 32 or
        // more.
        for (int i = 0; i < 8; ++i)
            *v |= std::uint64_t(p[i]) << (8 * i);
        p += 8;
        left -= 8;
        return true;
    }
};

// Returns false so that a check can set the reason and leave in one statement; `why` may be null.
bool Fail(std::string* why, const char* text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

// The multiplication wraps modulo 2^64 by design. Zero bytes give the starting value.
std::uint64_t IndexChecksum(const std::uint8_t* bytes, std::size_t size)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

std::vector<std::uint8_t> EncodeIndex(const TileStoreIndex& index)
{
    std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
    Put32(&out, kTileStoreVersion);
    Put32(&out, std::uint32_t(index.key.path.size()));
    out.insert(out.end(), index.key.path.begin(), index.key.path.end());
    Put64(&out, index.key.size);
    // Signed times go through their unsigned bit pattern, so -1 is stored as eight FF bytes and
    // comes back as -1.
    Put64(&out, std::uint64_t(index.key.mtime));
    Put64(&out, index.key.device);
    Put64(&out, index.key.inode);
    Put64(&out, std::uint64_t(index.key.ctime));
    Put64(&out, index.key.sample);
    Put32(&out, index.width);
    Put32(&out, index.height);
    Put32(&out, std::uint32_t(index.levels.size()));
    Put64(&out, index.dataBytes);
    Put32(&out, index.opaque ? kOpaque : 0);
    for (std::size_t n = 0; n < index.levels.size(); ++n) {
        Put32(&out, index.levels[n].width);
        Put32(&out, index.levels[n].height);
        if (n < index.tiles.size())
            for (const TileEntry& t : index.tiles[n]) {
                Put64(&out, t.offset);
                Put32(&out, t.bytes);
            }
    }
    // The sum is computed before Put64 appends it, so it covers the magic and all fields but not
    // itself.
    Put64(&out, IndexChecksum(out.data(), out.size()));
    return out;
}

bool ParseIndex(const std::uint8_t* bytes, std::size_t size, TileStoreIndex* out, std::string* why)
{
    // The length test comes first: it keeps memcmp inside the buffer and the subtractions of 8
    // below from wrapping.
    if (size < sizeof kMagic + 8 || std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        return Fail(why, "not a tile store index");
    Cursor end{bytes + size - 8, 8};
    std::uint64_t sum = 0;
    end.Get64(&sum);
    if (sum != IndexChecksum(bytes, size - 8))
        return Fail(why, "index damaged (checksum)");

    // Leaves out the checksum, so its bytes can't be read as fields.
    Cursor c{bytes + sizeof kMagic, size - 8 - sizeof kMagic};
    TileStoreIndex idx;
    std::uint32_t version = 0, pathBytes = 0, levels = 0;
    std::uint64_t mtime = 0, ctime = 0;
    if (!c.Get32(&version))
        return Fail(why, "index cut short");
    // Tested before the other fields, whose layout may differ in another version.
    if (version != kTileStoreVersion)
        return Fail(why, "index of another store version");
    // Checked against what is left before the path is copied, since the cursor is moved by hand
    // here.
    if (!c.Get32(&pathBytes) || pathBytes > c.left)
        return Fail(why, "index cut short");
    idx.key.path.assign(reinterpret_cast<const char*>(c.p), pathBytes);
    c.p += pathBytes;
    c.left -= pathBytes;
    std::uint32_t w = 0, h = 0;
    std::uint32_t flags = 0;
    if (!c.Get64(&idx.key.size) || !c.Get64(&mtime) || !c.Get64(&idx.key.device) ||
        !c.Get64(&idx.key.inode) || !c.Get64(&ctime) || !c.Get64(&idx.key.sample) || !c.Get32(&w) ||
        !c.Get32(&h) || !c.Get32(&levels) || !c.Get64(&idx.dataBytes) || !c.Get32(&flags))
        return Fail(why, "index cut short");
    // Flags of 3, say, leave bit 1 set after the mask and are refused.
    if (flags & ~kOpaque)
        return Fail(why, "index has flags this viewer does not know");
    idx.opaque = (flags & kOpaque) != 0;
    idx.key.mtime = std::int64_t(mtime);
    idx.key.ctime = std::int64_t(ctime);
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide)
        return Fail(why, "index gives an impossible image size");
    idx.width = w;
    idx.height = h;

    const std::vector<Level> expect = Pyramid::Sizes(w, h);
    if (levels != expect.size())
        return Fail(why, "index has the wrong number of levels");
    // Every tile as (offset, bytes), to check that they partition the file.
    std::vector<TileEntry> all;
    for (const Level& lv : expect) {
        LevelSize ls;
        if (!c.Get32(&ls.width) || !c.Get32(&ls.height))
            return Fail(why, "index cut short");
        if (ls.width != lv.width || ls.height != lv.height)
            return Fail(why, "index has a level of the wrong size");
        // The product is formed in 64 bits, where two 32-bit counts can't overflow.
        const unsigned int cols = TileCount(ls.width), rows = TileCount(ls.height);
        // Counted before anything is allocated: a hostile size cannot ask for
        // more entries than the bytes hold.
        if (std::uint64_t(cols) * rows > c.left / kEntryBytes)
            return Fail(why, "index cut short");
        std::vector<TileEntry> tiles(std::size_t(cols) * rows);
        for (unsigned int r = 0; r < rows; ++r)
            for (unsigned int col = 0; col < cols; ++col) {
                TileEntry& t = tiles[std::size_t(r) * cols + col];
                // The results can be ignored: the count check above ensured the bytes for every
                // entry of this level.
                c.Get64(&t.offset);
                c.Get32(&t.bytes);
                // The last column or row holds what remains: a level one pixel wider than
                // kTileSide has a second column 1 pixel wide. TileCount keeps the subtraction from
                // wrapping.
                const std::uint32_t tw = std::min(kTileSide, ls.width - col * kTileSide);
                const std::uint32_t th = std::min(kTileSide, ls.height - r * kTileSide);
                if (t.bytes != tw * th * 4)
                    return Fail(why, "index has a tile of the wrong size");
                // Comparing with the space after the offset avoids adding offset and bytes, a sum
                // that could wrap.
                if (t.offset > idx.dataBytes || t.bytes > idx.dataBytes - t.offset)
                    return Fail(why, "index has a tile past the end of the data");
            }
        // Copied before `tiles` is moved from below.
        all.insert(all.end(), tiles.begin(), tiles.end());
        idx.levels.push_back(ls);
        idx.tiles.push_back(std::move(tiles));
    }
    if (c.left != 0)
        return Fail(why, "index has bytes past its end");

    std::sort(all.begin(), all.end(),
              [](const TileEntry& a, const TileEntry& b) { return a.offset < b.offset; });
    // `at` is where the next tile must start. With 16-byte tiles at 0 and 16 it goes 0, 16, 32; a
    // second tile at 8 overlaps, one at 20 leaves a gap. Two tiles at the same offset also count
    // as overlapping, as no tile is empty.
    std::uint64_t at = 0;
    for (const TileEntry& t : all) {
        if (t.offset != at)
            return Fail(why, t.offset < at ? "index has overlapping tiles"
                                           : "index leaves a gap in the data");
        at += t.bytes;
    }
    // Catches data left over after the last tile.
    if (at != idx.dataBytes)
        return Fail(why, "index does not cover the data");
    *out = std::move(idx);
    return true;
}

} // namespace qview
