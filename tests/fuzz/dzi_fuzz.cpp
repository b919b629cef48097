// libFuzzer target: the Deep Zoom description parser of quorl-view, fed the
// fuzzer's bytes as a .dzi file. Whatever it accepts must describe an image
// the tile source can address: sizes within bounds, an overlap below the
// tile size, tile files no wider than the bound, a plain suffix, and levels
// that halve down to 1 x 1.
#include <cstddef>
#include <cstdint>
#include <string>

#include "require.h"
#include "sources/dzi.h"

using qfuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qview::DziInfo info;
    std::string error;
    if (!qview::ParseDzi(data, size, &info, &error)) {
        Require(!error.empty(), "a refusal without a message");
        return 0;
    }
    Require(info.tileSize > 0 && info.overlap < info.tileSize &&
                info.tileSize + 2 * info.overlap <= qview::kMaxDziTileSide,
            "tile size and overlap");
    Require(info.width > 0 && info.height > 0 && info.width <= (1u << 30) &&
                info.height <= (1u << 30),
            "image size");
    Require(!info.format.empty() && info.format.find_first_of("/\\.") == std::string::npos,
            "format");
    const unsigned int levels = info.levels();
    Require(levels >= 1 && levels <= 31, "level count");
    qview::LevelSize previous = info.level(0);
    Require(previous.width == info.width && previous.height == info.height, "full-size level");
    for (unsigned int n = 1; n < levels; ++n) {
        const qview::LevelSize s = info.level(n);
        Require(s.width == (previous.width + 1) / 2 && s.height == (previous.height + 1) / 2,
                "levels halve rounding up");
        previous = s;
    }
    Require(previous.width == 1 && previous.height == 1, "the last level is 1 x 1");
    return 0;
}
