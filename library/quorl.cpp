#include "quorl.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "debug_report.h"
#include "errorcheck.h"
#include "gl_api.h"
#include "staging.h"

namespace ArdoQuorl {

namespace {
constexpr unsigned int kBytesPerPixel = 4;
constexpr unsigned char kFillByte = 0x40;
} // namespace

// ---- Handle pool -------------------------------------------------------

unsigned int HandlePool::Acquire()
{
    const unsigned int result = next;
    used.insert(result); // first, so a failed insert leaves the pool as it was
    do
        ++next;
    while (used.count(next) != 0);
    return result;
}

void HandlePool::Release(unsigned int handle)
{
    if (used.erase(handle) == 0)
        return;
    if (handle < next)
        next = handle;
}

// ---- Image manager -----------------------------------------------------

ImageManager::~ImageManager()
{
    FreeAllTextures();
}

unsigned int ImageManager::NextPow2(unsigned int value)
{
    if (value > 0x80000000u)
        return 0;
    unsigned int result = 1;
    while (result < value)
        result <<= 1;
    return result;
}

SImageInfo ImageManager::BuildGrid(unsigned int width, unsigned int height, bool* ok) const
{
    const unsigned int BW = maxBlockWidth;
    const unsigned int BH = maxBlockHeight;

    SImageInfo curImg;
    const unsigned int C = width / BW;
    const unsigned int RW = width % BW;
    const unsigned int R = height / BH;
    const unsigned int RH = height % BH;
    const bool hPartial = RW != 0;
    const bool vPartial = RH != 0;
    const unsigned int TW = NextPow2(RW);
    const unsigned int TH = NextPow2(RH);
    const unsigned int nH = C + (hPartial ? 1u : 0u);
    const unsigned int nV = R + (vPartial ? 1u : 0u);

    // The block count must fit the 32-bit counts the grid is addressed by,
    // and the array; anything larger is refused before allocating.
    const std::uint64_t count = std::uint64_t(nH) * nV;
    if (count > std::numeric_limits<unsigned int>::max() || count > curImg.blocks.max_size()) {
        if (ok)
            *ok = false;
        return curImg;
    }
    curImg.blocks.reserve(static_cast<std::size_t>(count));

    for (unsigned int r = 0; r < R; ++r) {
        for (unsigned int c = 0; c < C; ++c)
            curImg.blocks.push_back({0, c * BW, r * BH, BW, BH, BW, BH});
        if (hPartial)
            curImg.blocks.push_back({0, C * BW, r * BH, RW, BH, TW, BH});
    }
    if (vPartial) {
        for (unsigned int c = 0; c < C; ++c)
            curImg.blocks.push_back({0, c * BW, R * BH, BW, RH, BW, TH});
        if (hPartial)
            curImg.blocks.push_back({0, C * BW, R * BH, RW, RH, TW, TH});
    }

    curImg.width = width;
    curImg.height = height;
    curImg.nHBlocks = nH;
    curImg.nVBlocks = nV;
    curImg.hPartial = hPartial;
    curImg.vPartial = vPartial;

    QUORL_ASSERT(curImg.nHBlocks * curImg.nVBlocks == (unsigned int)curImg.blocks.size());
    if (ok)
        *ok = true;
    return curImg;
}

const SImageInfo* ImageManager::Find(unsigned int handle) const
{
    const auto it = images.find(handle);
    return it == images.end() ? nullptr : &it->second;
}

SImageInfo* ImageManager::Find(unsigned int handle)
{
    const auto it = images.find(handle);
    return it == images.end() ? nullptr : &it->second;
}

unsigned int ImageManager::Create(unsigned int width, unsigned int height)
{
    bool ok = false;
    SImageInfo record = BuildGrid(width, height, &ok);
    if (!ok)
        return 0;

    // Make room in the map before the handle is taken, so that running out
    // of memory at any step leaves the pool and every live record intact.
    const unsigned int h = handles.next;
    SImageInfo& slot = images.try_emplace(h).first->second;
    handles.Acquire();

    // A leftover record of a released handle may have received textures
    // since it was destroyed; they would be lost when it is overwritten.
    slot.FreeTextures();
    slot = std::move(record);
    return h;
}

void ImageManager::Destroy(unsigned int handle)
{
    SImageInfo* img = Find(handle);
    if (!img)
        return;
    img->FreeTextures();
    handles.Release(handle);
}

unsigned int ImageManager::GetHBlocks(unsigned int handle) const
{
    const SImageInfo* img = Find(handle);
    return img ? img->nHBlocks : 0;
}

unsigned int ImageManager::GetVBlocks(unsigned int handle) const
{
    const SImageInfo* img = Find(handle);
    return img ? img->nVBlocks : 0;
}

bool ImageManager::GetBlockDem(unsigned int handle, unsigned int row, unsigned int col,
                               unsigned int* x, unsigned int* y, unsigned int* width,
                               unsigned int* height) const
{
    const SImageInfo* img = Find(handle);
    return img ? img->GetBlockDem(row, col, x, y, width, height) : false;
}

bool ImageManager::SetBlockPtr(unsigned int handle, unsigned int row, unsigned int col,
                               const unsigned char* pixels, int stride)
{
    SImageInfo* img = Find(handle);
    return img ? img->SetBlockPtr(row, col, pixels, stride) : false;
}

void ImageManager::Translate(unsigned int handle, float x, float y, float z)
{
    if (SImageInfo* img = Find(handle))
        img->translate.Set(x, y, z);
}

void ImageManager::Rotate(unsigned int handle, float x, float y, float z)
{
    if (SImageInfo* img = Find(handle))
        img->rotate.Set(x, y, z);
}

void ImageManager::Scale(unsigned int handle, float x, float y, bool absolute)
{
    SImageInfo* img = Find(handle);
    if (!img)
        return;
    if (!absolute) {
        img->scale.x = x;
        img->scale.y = y;
        return;
    }
    if (x < 1.0f)
        x = 1.0f;
    if (y < 1.0f)
        y = 1.0f;
    img->scale.x = static_cast<float>(double(x) / double(img->width));
    img->scale.y = static_cast<float>(double(y) / double(img->height));
}

void ImageManager::Alpha(unsigned int handle, std::uint8_t alpha)
{
    if (SImageInfo* img = Find(handle))
        img->alpha = alpha;
}

void ImageManager::Draw(unsigned int handle) const
{
    if (const SImageInfo* img = Find(handle))
        img->Draw();
}

void ImageManager::FreeAllTextures()
{
    for (auto& entry : images)
        entry.second.FreeTextures();
}

// ---- Image record ------------------------------------------------------

bool SImageInfo::GetBlockDem(unsigned int row, unsigned int col, unsigned int* x, unsigned int* y,
                             unsigned int* width, unsigned int* height) const
{
    if (row >= nVBlocks || col >= nHBlocks)
        return false;
    const SBlockInfo& b = blocks[std::size_t(row) * nHBlocks + col];
    *width = b.width;
    *height = b.height;
    *x = b.x;
    *y = b.y;
    return true;
}

void SImageInfo::FreeTextures()
{
    for (SBlockInfo& b : blocks) {
        if (b.texture != 0) {
            const GLuint name = b.texture;
            glDeleteTextures(1, &name);
            b.texture = 0;
        }
    }
}

// Copies the block's last column into the texel column just right of it and
// its last row (with that column) into the texel row just below it, where the
// texture has room. A fragment whose centre lies exactly on the image's right
// or bottom edge is covered by the rasterisation rules and samples there; it
// must show the edge pixel, not the fill.
void ExtendBlockEdges(unsigned char* texels, unsigned int texWidth, unsigned int texHeight,
                      unsigned int width, unsigned int height)
{
    const std::size_t pitch = std::size_t(texWidth) * kBytesPerPixel;
    if (width < texWidth)
        for (unsigned int r = 0; r < height; ++r) {
            unsigned char* row = texels + r * pitch;
            std::memcpy(row + std::size_t(width) * kBytesPerPixel,
                        row + std::size_t(width - 1) * kBytesPerPixel, kBytesPerPixel);
        }
    if (height < texHeight) {
        const unsigned int texelsPerRow = width < texWidth ? width + 1 : width;
        std::memcpy(texels + height * pitch, texels + (height - 1) * pitch,
                    std::size_t(texelsPerRow) * kBytesPerPixel);
    }
}

void SwapRedBlue(unsigned char* pixels, unsigned int width, unsigned int height)
{
    const unsigned int n = width * height;
    for (unsigned int i = 0; i < n; ++i, pixels += kBytesPerPixel) {
        const unsigned char b = pixels[0];
        pixels[0] = pixels[2];
        pixels[2] = b;
    }
}

bool SImageInfo::SetBlockPtr(unsigned int row, unsigned int col, const unsigned char* pixels,
                             int stride)
{
    if (row >= nVBlocks || col >= nHBlocks || pixels == nullptr || stride < 1)
        return false;
    SBlockInfo& b = blocks[std::size_t(row) * nHBlocks + col];
    const unsigned int lineBytes = b.width * kBytesPerPixel;
    QUORL_ASSERT(lineBytes <= (unsigned int)stride);
    // Rows that overlap cannot be what the host meant; reading a full row
    // would run past the buffer it described.
    if (lineBytes > (unsigned int)stride)
        return false;
    // The last byte read must lie above `pixels` in the address space: on a
    // 32-bit process a stride near 2^31 would otherwise wrap the last rows'
    // addresses round to the bottom of memory.
    const std::uint64_t span = std::uint64_t(b.height - 1) * std::uint64_t(stride) + lineBytes - 1;
    const std::uintptr_t room =
        std::numeric_limits<std::uintptr_t>::max() - reinterpret_cast<std::uintptr_t>(pixels);
    if (span > room)
        return false;

    const std::size_t pitch = std::size_t(b.texWidth) * kBytesPerPixel;
    const std::size_t size = pitch * b.texHeight;
    std::unique_ptr<unsigned char[]> staging(new (std::nothrow) unsigned char[size]);
    if (!staging)
        return false;

    StageBlock(staging.get(), b.texWidth, b.texHeight, pixels, std::size_t(stride), b.width,
               b.height, kFillByte);
    ExtendBlockEdges(staging.get(), b.texWidth, b.texHeight, b.width, b.height);

    // Without a current context no name comes back; the block keeps what it
    // has rather than a 0 that would orphan its texture.
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0)
        return false;

    // Whatever the host left pending is its own: cleared here so that what
    // is read after the upload was raised by the upload.
    CheckGLError();

    // The staging rows are tightly packed; the host's unpack settings (a row
    // length for its own sub-image uploads, say) would make the driver read
    // past them. A failed push (a full client attribute stack) saved
    // nothing, so it must not be popped either.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    if (CheckGLError()) {
        glDeleteTextures(1, &name);
        return false;
    }
    glPixelStorei(GL_UNPACK_SWAP_BYTES, GL_FALSE);
    glPixelStorei(GL_UNPACK_LSB_FIRST, GL_FALSE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLfloat(GL_NEAREST));
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLfloat(GL_NEAREST));
    // Rasterisation may sample a hair outside [0, u] x [0, v] at a block's
    // edge; repeating would show the opposite edge or the padding there.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLfloat(GL_CLAMP));
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLfloat(GL_CLAMP));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(b.texWidth), GLsizei(b.texHeight), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, staging.get());
    glPopClientAttrib();

    // A texture the driver could not make (out of memory, a size beyond its
    // limit) would draw blank: the block keeps its previous texture.
    if (CheckGLError()) {
        glDeleteTextures(1, &name);
        return false;
    }

    // A re-upload replaces the block's texture; the old one would otherwise
    // be unreachable and never deleted.
    const GLuint previous = b.texture;
    b.texture = name;
    if (previous != 0 && previous != name)
        glDeleteTextures(1, &previous);
    return true;
}

void SImageInfo::Draw() const
{
    if (width == 0 || height == 0)
        return;
    if (std::uint64_t(nHBlocks) * nVBlocks != blocks.size())
        return;

    glPushMatrix();
    glEnable(GL_BLEND);
    glEnable(GL_TEXTURE_2D);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4ub(255, 255, 255, alpha);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glRotatef(rotate.x, 1.0f, 0.0f, 0.0f);
    glRotatef(rotate.y, 0.0f, 1.0f, 0.0f);
    glRotatef(rotate.z, 0.0f, 0.0f, 1.0f);
    glTranslatef(translate.x, static_cast<float>(double(height) * scale.y + translate.y),
                 translate.z);

    for (const SBlockInfo& b : blocks)
        DrawBlock(b);

    glDisable(GL_TEXTURE_2D);
    glPopMatrix();
}

void SImageInfo::DrawBlock(const SBlockInfo& b) const
{
    // Corners from the block's integer edges, relative to the image's
    // top-left corner, each rounded to float once: neighbouring blocks then
    // share exactly the same edge, so nothing cracks open between them and
    // no pixel is covered (and blended) twice.
    const double sx = scale.x;
    const double sy = scale.y;
    const float x0 = static_cast<float>(double(b.x) * sx);
    const float x1 = static_cast<float>((double(b.x) + double(b.width)) * sx);
    // Written as differences from 0 so the top row's edge is +0, not -0.
    const float y0 = static_cast<float>(0.0 - double(b.y) * sy);
    const float y1 = static_cast<float>(0.0 - (double(b.y) + double(b.height)) * sy);
    const float u = static_cast<float>(double(b.width) / double(b.texWidth));
    const float v = static_cast<float>(double(b.height) / double(b.texHeight));

    glBindTexture(GL_TEXTURE_2D, b.texture);
    glBegin(GL_QUADS);
    glNormal3f(0.0f, 0.0f, 1.0f);
    glTexCoord2f(0.0f, 0.0f);
    glVertex3f(x0, y0, 0.0f);
    glTexCoord2f(u, 0.0f);
    glVertex3f(x1, y0, 0.0f);
    glTexCoord2f(u, v);
    glVertex3f(x1, y1, 0.0f);
    glTexCoord2f(0.0f, v);
    glVertex3f(x0, y1, 0.0f);
    glEnd();
}

} // namespace ArdoQuorl
