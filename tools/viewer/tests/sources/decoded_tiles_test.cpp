// The decoded tiles kept between neighbouring regions: within their bound,
// the least recently used going first, a use making a tile recent again.
#include <gtest/gtest.h>

#include <memory>

#include "sources/decoded_tiles.h"

namespace {

using qview::DecodedTile;
using qview::DecodedTiles;

std::shared_ptr<const DecodedTile> Sized(std::size_t bytes)
{
    auto t = std::make_shared<DecodedTile>();
    t->bgra.resize(bytes);
    return t;
}

TEST(DecodedTiles, TheLeastRecentlyUsedGoFirstWithinTheBound)
{
    DecodedTiles tiles(300);
    const DecodedTiles::Key a{0, 0, 0}, b{0, 1, 0}, c{0, 2, 0}, d{1, 0, 0};
    tiles.Keep(a, Sized(100));
    tiles.Keep(b, Sized(100));
    tiles.Keep(c, Sized(100));
    ASSERT_NE(nullptr, tiles.Find(a)); // a is now the most recent: b goes next
    tiles.Keep(d, Sized(100));
    EXPECT_EQ(nullptr, tiles.Find(b));
    EXPECT_NE(nullptr, tiles.Find(a));
    EXPECT_NE(nullptr, tiles.Find(c));
    EXPECT_NE(nullptr, tiles.Find(d));
    EXPECT_EQ(300u, tiles.bytes());

    // Kept twice: the first stays, counted once; nothing is not kept.
    const auto first = tiles.Find(d);
    tiles.Keep(d, Sized(100));
    tiles.Keep({5, 5, 5}, nullptr);
    EXPECT_EQ(first, tiles.Find(d));
    EXPECT_EQ(3u, tiles.size());

    // One larger than the bound stays alone.
    tiles.Keep({2, 0, 0}, Sized(1000));
    EXPECT_EQ(1u, tiles.size());
    EXPECT_EQ(1000u, tiles.bytes());
}

} // namespace
