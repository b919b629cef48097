// The coordinate code the tiled checks draw with: every level-0 pixel its
// own colour, no channel dark (a translucent pixel over black stays well
// apart from the black of a crack, from the background and from twice its
// own blend), and neighbours far apart in red or green (37 steps: still told
// apart when halved by a translucent blend). A check's coarser level takes
// the colour of its pixel's top-left level-0 pixel.
#ifndef QUORL_VIEW_CODED_H
#define QUORL_VIEW_CODED_H

namespace qcheck {

struct Rgb {
    int r, g, b;
};

inline Rgb Code(unsigned int x, unsigned int y)
{
    return {int(32 + x * 37 % 223), int(32 + y * 37 % 223), int(32 + (x / 223) * 9 + y / 223)};
}

// Writes Code(x, y) at `bgra` as an opaque BGRA pixel.
inline void PutCoded(unsigned char* bgra, unsigned int x, unsigned int y)
{
    const Rgb c = Code(x, y);
    bgra[0] = static_cast<unsigned char>(c.b);
    bgra[1] = static_cast<unsigned char>(c.g);
    bgra[2] = static_cast<unsigned char>(c.r);
    bgra[3] = 255;
}

} // namespace qcheck

#endif
