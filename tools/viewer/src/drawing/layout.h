// What the library says about a registered image's block grid, and the
// texture memory its power-of-two rule makes of it: for --info and the
// upload's report. No OpenGL needed.
#ifndef QUORL_VIEW_LAYOUT_H
#define QUORL_VIEW_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace qview {

// The block grid of a registered image as the library reports it, with the
// texture sizes the library's power-of-two rule gives each block.
struct Layout {
    unsigned int width = 0, height = 0;
    unsigned int columns = 0, rows = 0;
    unsigned int fullBlocks = 0, partialBlocks = 0;
    std::uint64_t imageBytes = 0;   // width * height * 4
    std::uint64_t textureBytes = 0; // sum of the textures' texel bytes
    struct TextureSize {
        unsigned int width, height, count;
    };
    std::vector<TextureSize> textures; // distinct sizes, most frequent first
};

// Asks the library (QuorlGetHBlocks, QuorlGetVBlocks, QuorlGetBlockDem); no
// OpenGL needed. False for an unknown handle.
bool DescribeGrid(unsigned int handle, Layout* out);
std::string FormatLayout(const Layout& l);

} // namespace qview

#endif
