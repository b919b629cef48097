// libFuzzer target: the viewer's tile store index parser on arbitrary bytes.
// An index read back from a cache folder is untrusted, so every input must
// give a clean refusal or an index that is whole: re-encoded it is the same
// bytes, and each tile lies inside the data it claims. The checksum is made
// right before the second parse, or the fuzzer would hardly ever get past it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/tile_store_index.h"

namespace {

void Check(const std::vector<std::uint8_t>& bytes)
{
    qview::TileStoreIndex index;
    std::string why;
    if (!qview::ParseIndex(bytes.data(), bytes.size(), &index, &why))
        return;
    if (qview::EncodeIndex(index) != bytes) {
        std::printf("accepted index does not encode back to its bytes\n");
        std::abort();
    }
    for (std::size_t n = 0; n < index.tiles.size(); ++n)
        for (const qview::TileEntry& t : index.tiles[n])
            if (t.offset > index.dataBytes || t.bytes > index.dataBytes - t.offset) {
                std::printf("accepted a tile outside the data\n");
                std::abort();
            }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> bytes(data, data + size);
    Check(bytes);
    if (size >= 16) {
        const std::uint64_t sum = qview::IndexChecksum(bytes.data(), size - 8);
        for (int i = 0; i < 8; ++i)
            bytes[size - 8 + std::size_t(i)] = std::uint8_t(sum >> (8 * i));
        Check(bytes);
    }
    return 0;
}
