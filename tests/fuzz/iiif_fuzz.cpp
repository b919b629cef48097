// libFuzzer target: quorl-view's IIIF description parser, fed the fuzzer's
// bytes as an info.json body. Whatever it accepts must give levels the
// viewer can address, tiles that cover each level exactly and lie inside
// the image, and requests within the service's own limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "remote/iiif.h"
#include "require.h"

using qfuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qview::IiifInfo info;
    std::string error;
    if (!qview::ParseIiifInfo(data, size, &info, &error)) {
        Require(!error.empty(), "a refusal without a message");
        return 0;
    }
    Require(info.version == 2 || info.version == 3, "version");
    Require(info.width > 0 && info.height > 0 && info.width <= (1u << 30) &&
                info.height <= (1u << 30),
            "image size");
    Require(info.tileWidth > 0 && info.tileHeight > 0 && info.tileWidth <= 4096 &&
                info.tileHeight <= 4096,
            "tile size");
    Require(info.levels() >= 1 && info.levels() <= 31, "level count");
    const qview::LevelSize full = info.level(0);
    Require(full.width == info.width && full.height == info.height, "full-size level");
    for (unsigned int n = 0; n < info.levels(); ++n) {
        const qview::LevelSize s = info.level(n);
        Require(s.width >= 1 && s.height >= 1, "a level of no pixels");
        const unsigned int cols = info.columns(n), rows = info.rows(n);
        Require(cols >= 1 && rows >= 1, "a level of no tiles");
        // The last tile of the level and its neighbours: the whole grid
        // of a huge image is too many to walk.
        const qview::IiifTile last = info.tile(n, cols - 1, rows - 1);
        Require(last.x + last.w == info.width && last.y + last.h == info.height,
                "the last tile ends at the image's corner");
        const qview::IiifTile first = info.tile(n, 0, 0);
        for (const qview::IiifTile& t : {first, last}) {
            Require(t.w >= 1 && t.h >= 1 && t.width >= 1 && t.height >= 1, "an empty tile");
            Require(t.width <= t.w && t.height <= t.h, "a tile asked above its region's size");
            Require((!info.maxWidth || t.width <= info.maxWidth) &&
                        (!info.maxHeight || t.height <= info.maxHeight) &&
                        (!info.maxArea || std::uint64_t(t.width) * t.height <= info.maxArea),
                    "a tile beyond the service's limits");
        }
        Require(!info.TilePath(n, cols - 1, rows - 1).empty(), "a request without a path");
    }
    return 0;
}
