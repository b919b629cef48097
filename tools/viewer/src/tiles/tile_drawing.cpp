#include "tiles/tile_drawing.h"

#include <algorithm>
#include <cmath>

#include <quorl/quorl.h>

#include "drawing/frame.h"
#include "system_gl.h"

namespace qview {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr GLenum kFirstPlane = GL_CLIP_PLANE2;

int AtLeastPow2(int v)
{
    int p = 1;
    while (p < v && p < (1 << 30))
        p <<= 1;
    return p;
}

// The smallest power of two that `bound` is below 2^24 times: every
// multiple of it up to `bound` is a float exactly.
double GridFor(double bound)
{
    int e = 0;
    std::frexp(bound, &e); // bound < 2^e
    return std::ldexp(1.0, e - 24);
}

double Round(double v, double grid)
{
    return std::nearbyint(v / grid) * grid;
}

// Everything a level's tiles are drawn with: the matrix from the level's
// pixels (relative to the anchor, y up) to the frame, and the anchor.
struct LevelFrame {
    double m[16];
    double ax, ay; // the anchor: a pixel corner of the level near the frame centre
};

// Every value OpenGL forms for a tile of the level that reaches into the
// frame stays below this: a corner lies at most a tile's span outside the
// frame, the anchor inside it, and the projection adds half the viewport.
double LevelBound(const TilePlacement& p, double sx, double sy)
{
    // Bounded by the largest tile of any grid.
    const double span = kTileSide * (std::fabs(p.a) + std::fabs(p.b)) * std::max(sx, sy);
    return 2.0 * (std::max(p.viewportW, p.viewportH) + span);
}

LevelFrame FrameOf(const TilePlacement& p, const TileGrid& grid, unsigned int level, double dx,
                   double dy)
{
    const double sx = grid.scaleX(level), sy = grid.scaleY(level);
    const double g = GridFor(LevelBound(p, sx, sy));
    const double cx = p.cx + dx, cy = p.cy + dy;
    // The level pixel corner nearest the frame centre: tiles about it have
    // small integer translations, whose products with the matrix are exact.
    const double fx = p.frameW / 2.0 - cx, fy = p.frameH / 2.0 - cy;
    const double zz = p.a * p.a + p.b * p.b;
    const double vx = (p.a * fx + p.b * fy) / zz, vy = (-p.b * fx + p.a * fy) / zz;
    // Back from the shown image to the stored one: the orientation's matrix
    // is orthogonal, its transpose undoes it.
    const int* o = p.orient;
    const double ux = o[0] * vx + o[2] * vy, uy = o[1] * vx + o[3] * vy;
    constexpr double kFar = 1 << 30;
    LevelFrame f;
    f.ax = std::clamp(std::nearbyint((ux + p.imgW / 2.0) / sx), -kFar, kFar);
    f.ay = std::clamp(std::nearbyint((p.imgH / 2.0 - uy) / sy), -kFar, kFar);
    const double qx = f.ax * sx - p.imgW / 2.0, qy = p.imgH / 2.0 - f.ay * sy;
    // Where the stored image's x and y (up) axes go in the frame: the turn
    // of the shown image's axes they become. With entries 0 and +-1 in the
    // orientation's matrix every term is +-a or +-b: no rounding.
    const double xx = p.a * o[0] - p.b * o[2], xy = p.b * o[0] + p.a * o[2];
    const double yx = p.a * o[1] - p.b * o[3], yy = p.b * o[1] + p.a * o[3];
    std::fill(std::begin(f.m), std::end(f.m), 0.0);
    f.m[0] = Round(xx * sx, g);
    f.m[1] = Round(xy * sx, g);
    f.m[4] = Round(yx * sy, g);
    f.m[5] = Round(yy * sy, g);
    f.m[10] = 1.0;
    f.m[12] = Round(cx + xx * qx + yx * qy, g);
    f.m[13] = Round(cy + xy * qx + yy * qy, g);
    f.m[15] = 1.0;
    return f;
}

// The orientation's quarter turns and mirror as FramePoint places the
// stored pixels (and so as the non-tiled path and the tile requests do):
// the images of the stored x and y (up) axes in the shown image. cos and
// sin of a quarter turn miss 0 by a last bit; rounded they are exact.
void OrientationMatrix(int orientation, int o[4])
{
    View unit;
    unit.cx = unit.cy = 0.0;
    unit.orientation = orientation;
    double x[2], y[2];
    FramePoint(unit, 0, 0, 1.0, 0.0, &x[0], &x[1]);
    FramePoint(unit, 0, 0, 0.0, -1.0, &y[0], &y[1]);
    o[0] = int(std::lround(x[0]));
    o[1] = int(std::lround(y[0]));
    o[2] = int(std::lround(x[1]));
    o[3] = int(std::lround(y[1]));
}

bool Whole(const TilePiece& piece, const TileRect& b)
{
    return piece.texels.x0 <= 0.0 && piece.texels.y0 <= 0.0 && piece.texels.x1 >= b.w &&
           piece.texels.y1 >= b.h;
}

// The part of the tile a stand-in shows, as planes in the level's matrix'
// object space (OpenGL keeps them in eye space from then on). None along
// the tile's own edges: a plane there would cut on its own rounding, off
// the exact edge the neighbouring tiles meet.
void ClipTo(const TilePiece& piece, const TileRect& b, const LevelFrame& f)
{
    const double x0 = b.x + piece.texels.x0 - f.ax, x1 = b.x + piece.texels.x1 - f.ax;
    const double y0 = f.ay - (b.y + piece.texels.y0), y1 = f.ay - (b.y + piece.texels.y1);
    const double planes[4][4] = {{1, 0, 0, -x0}, {-1, 0, 0, x1}, {0, -1, 0, y0}, {0, 1, 0, -y1}};
    const bool inside[4] = {piece.texels.x0 > 0.0, piece.texels.x1<b.w, piece.texels.y0> 0.0,
                            piece.texels.y1 < b.h};
    for (int i = 0; i < 4; ++i) {
        if (!inside[i])
            continue;
        glClipPlane(GLenum(kFirstPlane + i), planes[i]);
        glEnable(GLenum(kFirstPlane + i));
    }
}

void Unclip()
{
    for (int i = 0; i < 4; ++i)
        glDisable(GLenum(kFirstPlane + i));
}

} // namespace

double TilePlacement::zoom() const
{
    return std::hypot(a, b);
}

double TilePlacement::angle() const
{
    return std::atan2(b, a) * 180.0 / kPi;
}

TilePlacement PlaceTiles(const View& v, const TileGrid& grid, unsigned int finest, int frameW,
                         int frameH)
{
    TilePlacement p;
    if (!(v.zoom > 0.0 && std::isfinite(v.zoom)) || grid.levels() == 0 || frameW <= 0 ||
        frameH <= 0)
        return p;
    finest = std::min(finest, grid.levels() - 1);
    p.imgW = grid.level(0).width;
    p.imgH = grid.level(0).height;
    p.frameW = frameW;
    p.frameH = frameH;
    p.cx = v.cx;
    p.cy = v.cy;
    p.finest = finest;
    OrientationMatrix(v.orientation, p.orient);
    const double t = v.angle * kPi / 180.0;
    p.a = v.zoom * std::cos(t);
    p.b = v.zoom * std::sin(t);
    // Rounded for the finest level; a coarser level of any power of two
    // times its scale (the next octave or several further) then has its
    // matrix on its own (coarser) grid exactly, and every level lines up
    // with the others. A pyramid whose level sizes
    // round up has scales a little off powers of two: its coarser levels
    // are rounded on their own, a grid step apart at most.
    const double sx = grid.scaleX(finest);
    // As far as a tile of the finest level reaches out of the frame, turned
    // too (its diagonal), up to a zoom of 2: no more than that, since the
    // larger viewport makes the rounding below coarser.
    const double reach = std::ceil(1.5 * grid.side() * v.zoom * std::max(sx, grid.scaleY(finest)));
    p.margin = int(std::min(reach, 3.0 * kTileSide));
    p.viewportW = AtLeastPow2(frameW + 2 * p.margin);
    p.viewportH = AtLeastPow2(frameH + 2 * p.margin);
    const double pow2 = std::ldexp(1.0, int(std::lround(std::log2(sx))));
    const double g = GridFor(LevelBound(p, sx, grid.scaleY(finest))) / pow2;
    p.a = Round(p.a, g);
    p.b = Round(p.b, g);
    // A zoom below the grid's step rounds to nothing: nothing to draw then.
    p.valid = p.a != 0.0 || p.b != 0.0;
    return p;
}

void SetUpTileFrame(const TilePlacement& p)
{
    GLint most[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, most);
    // Past the driver's limit the frame's own size serves (rounding again,
    // and clipping).
    if (p.viewportW > most[0] || p.viewportH > most[1]) {
        SetUpFrame(p.frameW, p.frameH);
        return;
    }
    const int m = p.margin;
    glViewport(-m, -m, p.viewportW, p.viewportH);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-m, p.viewportW - m, -m, p.viewportH - m, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

std::size_t DrawTileLayer(const TilePlacement& p, const TileGrid& grid, const TileLayer& layer)
{
    if (!p.valid)
        return 0;
    const unsigned char alpha = static_cast<unsigned char>(std::clamp(layer.alpha, 0, 255));
    const bool covers = layer.opaqueTexels && alpha == 255;
    // Covering, a stand-in tile once for all its parts: their bounding box,
    // grown by a frame pixel (see tile_drawing.h).
    std::vector<TilePiece> merged;
    merged.reserve(layer.pieces.size());
    std::vector<const TilePiece*> order;
    order.reserve(layer.pieces.size());
    for (const TilePiece& piece : layer.pieces) {
        if (piece.handle == 0 || !grid.valid(piece.key))
            continue;
        if (!covers || Whole(piece, grid.bounds(piece.key))) {
            order.push_back(&piece);
            continue;
        }
        const auto same = std::find_if(merged.begin(), merged.end(),
                                       [&piece](const TilePiece& m) { return m.key == piece.key; });
        if (same == merged.end()) {
            merged.push_back(piece);
            continue;
        }
        AreaRect& t = same->texels;
        t = {std::min(t.x0, piece.texels.x0), std::min(t.y0, piece.texels.y0),
             std::max(t.x1, piece.texels.x1), std::max(t.y1, piece.texels.y1)};
    }
    // Stand-ins first, coarsest first, then the whole tiles over them.
    std::stable_sort(merged.begin(), merged.end(), [](const TilePiece& x, const TilePiece& y) {
        return x.key.level > y.key.level;
    });
    const std::size_t wholes = order.size();
    const double zoom = p.zoom();
    for (TilePiece& m : merged) {
        const TileRect b = grid.bounds(m.key);
        const double gx = 1.0 / (zoom * grid.scaleX(m.key.level)),
                     gy = 1.0 / (zoom * grid.scaleY(m.key.level));
        AreaRect& t = m.texels;
        t = {std::max(0.0, t.x0 - gx), std::max(0.0, t.y0 - gy), std::min(double(b.w), t.x1 + gx),
             std::min(double(b.h), t.y1 + gy)};
        // A plane across one of the tile's own edges moves that edge by its
        // rounding where it cuts it: where the part reaches an edge, the
        // planes across it are left out (the part drawn to the tile's far
        // edge that way, under finer tiles).
        const bool top = t.y0 <= 0.0, bottom = t.y1 >= b.h;
        const bool left = t.x0 <= 0.0, right = t.x1 >= b.w;
        if (top || bottom) {
            t.x0 = 0.0;
            t.x1 = b.w;
        }
        if (left || right) {
            t.y0 = 0.0;
            t.y1 = b.h;
        }
        order.push_back(&m);
    }
    std::rotate(order.begin(), order.begin() + std::ptrdiff_t(wholes), order.end());
    glMatrixMode(GL_MODELVIEW);
    unsigned int loaded = grid.levels(); // none yet
    LevelFrame f{};
    for (const TilePiece* piece : order) {
        if (piece->key.level != loaded) {
            loaded = piece->key.level;
            f = FrameOf(p, grid, loaded, layer.dx, layer.dy);
            glLoadMatrixd(f.m);
        }
        const TileRect b = grid.bounds(piece->key);
        const bool clip = !Whole(*piece, b);
        if (clip)
            ClipTo(*piece, b, f);
        // The library puts the tile's bottom-left corner at the translation
        // plus its height: its top-left then lands on the tile's own pixel
        // corner, in whole pixels from the anchor.
        QuorlRotate(piece->handle, 0.0f, 0.0f, 0.0f);
        QuorlScale(piece->handle, 1.0f, 1.0f, 0);
        QuorlTranslate(piece->handle, float(b.x - f.ax), float(f.ay - b.y - b.h), 0.0f);
        QuorlAlpha(piece->handle, alpha);
        QuorlDraw(piece->handle);
        if (clip)
            Unclip();
    }
    glLoadIdentity();
    return order.size();
}

void DrawTileFrame(const TilePlacement& p, const TileGrid& grid, const std::uint8_t background[3],
                   const std::vector<TileLayer>& layers)
{
    SetUpTileFrame(p);
    glClearColor(background[0] / 255.0f, background[1] / 255.0f, background[2] / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    for (const TileLayer& l : layers)
        DrawTileLayer(p, grid, l);
    SetUpFrame(p.frameW, p.frameH);
}

} // namespace qview
