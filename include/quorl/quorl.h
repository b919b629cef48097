/*
 * quorl/quorl.h - public interface of the Quorl image tiling library.
 *
 * Quorl shows images far larger than one OpenGL texture through plain
 * OpenGL 1.1. Each image is cut into blocks of at most 512 x 512 pixels;
 * every block gets its own texture whose sides are powers of two, and the
 * grid is drawn as textured quads with the image's own translation,
 * rotation, scale and opacity. The library keeps no pixels: once a block's
 * texture is made, only its name is kept.
 *
 * USAGE
 *
 *     QuorlInit();
 *     unsigned int img = QuorlCreate(w, h);          // no GL needed yet
 *     for (unsigned int r = 0; r < QuorlGetVBlocks(img); ++r)
 *         for (unsigned int c = 0; c < QuorlGetHBlocks(img); ++c) {
 *             unsigned int x, y, bw, bh;
 *             QuorlGetBlockDem(img, r, c, &x, &y, &bw, &bh);
 *             QuorlSetBlockPtr(img, r, c, pixels + y * stride + x * 4, stride);
 *         }
 *     QuorlScale(img, 800.0f, 600.0f, 1);            // fit into 800 x 600 units
 *     ...each frame:  QuorlDraw(img);
 *     QuorlDestroy(img);
 *     QuorlShutdown();
 *
 * PIXELS
 *     4 bytes per pixel in memory order blue, green, red, alpha; rows follow
 *     each other `stride` bytes apart (stride > 0, at least 4 x block width).
 *     The host's memory is only read, and only during QuorlSetBlockPtr.
 *
 * COORDINATES
 *     Drawing works in the units of the matrix current at QuorlDraw; one
 *     image pixel is scale.x by scale.y units. The y axis points up: the
 *     image's first pixel row is drawn at its top, and the translation places
 *     its bottom-left corner. Angles are in degrees.
 *
 * THREADS AND THE OPENGL CONTEXT
 *     The library starts no threads and takes no locks: make all calls from
 *     one thread at a time. QuorlSetBlockPtr, QuorlDraw, QuorlDestroy and
 *     QuorlShutdown call OpenGL; make them on the thread whose context holds
 *     the image's textures (the one current during the upload, or one that
 *     shares its texture objects), with that context current. Every other
 *     function makes no OpenGL call and needs no context. The library never
 *     creates, selects or shares a context. Call QuorlShutdown before
 *     unloading the library: unloading deletes nothing by itself.
 *
 * ERRORS
 *     Results are the whole of the error reporting: 0, false or nothing
 *     happening, for a missing instance (before QuorlInit or after
 *     QuorlShutdown), an unknown handle or a refused argument. Builds with
 *     debug assertions also write a report (condition, source file, line) to
 *     the standard error stream for broken contracts and OpenGL errors; a
 *     report never changes a result.
 *
 * HANDLES
 *     An image handle is an unsigned 32-bit number; 0 stands for no image.
 *     Each call to QuorlCreate hands out the lowest free handle, starting at 1.
 *     After QuorlDestroy the image's textures are gone but its record stays
 *     reachable under the handle until QuorlCreate hands that handle out again.
 *
 * Requires C99 (for bool) or C++. Link Quorl.dll through its import library,
 * or load it with LoadLibrary and GetProcAddress: every export is undecorated
 * and has C linkage, and bool results are one byte (the low byte of the
 * result register).
 *   32-bit Windows (i686): every export is cdecl (the caller removes the
 *     arguments) and each argument takes one 32-bit stack slot, floats as
 *     32-bit floats, unsigned char in the low byte of its slot.
 *   64-bit Windows (x86-64): the one Microsoft x64 convention (QUORL_CALL
 *     expands to __cdecl, which x64 compilers ignore); a 32-bit argument is
 *     read from the low half of its register or stack slot only.
 *   Linux: the platform's C convention (System V on x86-64).
 * On 64-bit processes the only size limit is the 2^32 - 1 blocks below and
 * the memory available (see QuorlCreate).
 */
#ifndef QUORL_H
#define QUORL_H

/* The library's version. CMake takes the project version from these lines. */
#define QUORL_VERSION_MAJOR 1
#define QUORL_VERSION_MINOR 0
#define QUORL_VERSION_PATCH 0

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define QUORL_CALL __cdecl
#if defined(QUORL_STATIC)
#define QUORL_API
#elif defined(QUORL_BUILDING)
#define QUORL_API __declspec(dllexport)
#else
#define QUORL_API __declspec(dllimport)
#endif
#else
#define QUORL_CALL
#if defined(__GNUC__) || defined(__clang__)
#define QUORL_API __attribute__((visibility("default")))
#else
#define QUORL_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library instance ------------------------------------------------- */

/* Creates the library instance if there is none. An existing instance stays
 * as it is, with all its images.
 * Returns true when an instance exists after the call; false only when it
 * could not be made for want of memory (a later call tries again).
 * No OpenGL call. */
QUORL_API bool QUORL_CALL QuorlInit(void);

/* Deletes every texture still held by any image, then all images, and ends
 * the instance. A later QuorlInit starts again from handle 1.
 * Returns true, also when there is no instance (then nothing happens).
 * GL: the context holding the textures must be current. */
QUORL_API bool QUORL_CALL QuorlShutdown(void);

/* Returns 0, the handle that stands for no image. Never looks at the
 * instance. No OpenGL call. */
QUORL_API unsigned int QUORL_CALL QuorlZeroHandle(void);

/* ---- Images and their block grid -------------------------------------- */

/* Registers an image of width x height pixels and cuts it into blocks of at
 * most 512 x 512 (see QuorlGetBlockDem). Any size is accepted; an image with
 * a side of 0 has no blocks.
 * Returns the new handle (1 or more), or 0 without an instance, or 0 when the
 * grid cannot be held in memory (no handle is used up then).
 * Memory: 28 bytes of block record per block, on 32 and 64 bits, besides the
 * textures. Grids of more than 2^32 - 1 blocks are refused (0xFFFFFFFF x
 * 0xFFFFFFFF pixels, say); 32-bit processes refuse more than 76,695,844
 * blocks (a 2 GiB array) and in practice whatever they cannot allocate in one
 * piece; 64-bit processes hold any grid up to 2^32 - 1 blocks that memory
 * allows (76,695,845 blocks or more take 2 GiB and up). 100000 x 100000
 * pixels is 38,416 blocks (1.03 MiB of records); 0xFFFFFFFF x 1 is 8,388,608
 * blocks (224 MiB).
 * GL: none, except when the handle handed out still has the record of an
 * image destroyed earlier and that record received textures after its
 * QuorlDestroy; those are deleted (so the context holding them should be
 * current). */
QUORL_API unsigned int QUORL_CALL QuorlCreate(unsigned int width, unsigned int height);

/* Deletes the image's textures and frees its handle for a later QuorlCreate.
 * Its record (size, grid, placement) stays reachable under the handle until
 * the handle is handed out again. Unknown handles: nothing happens.
 * GL: deletes textures; the context holding them must be current. */
QUORL_API void QUORL_CALL QuorlDestroy(unsigned int handle);

/* Number of block columns / block rows of the image.
 * Returns 0 without an instance or for an unknown handle. No OpenGL call. */
QUORL_API unsigned int QUORL_CALL QuorlGetHBlocks(unsigned int handle);
QUORL_API unsigned int QUORL_CALL QuorlGetVBlocks(unsigned int handle);

/* Writes the pixel rectangle of the block in `row` and `col` (row first):
 * its origin in the image (x, y; y counts rows from the image's first row)
 * and its size. Blocks are 512 x 512 except in the last column and row,
 * which take the rest. All four pointers must be valid.
 * Returns true when the block exists; false (outputs untouched) without an
 * instance, for an unknown handle, or a row or column outside the grid.
 * No OpenGL call. */
QUORL_API bool QUORL_CALL QuorlGetBlockDem(unsigned int handle, unsigned int row, unsigned int col,
                                           unsigned int* x, unsigned int* y, unsigned int* width,
                                           unsigned int* height);

/* ---- Pixels ----------------------------------------------------------- */

/* Makes the texture of one block from the host's pixels. `pixels` points to
 * the block's first pixel (its top-left, BGRA); row i of the block starts at
 * pixels + i * stride bytes, and only its first width * 4 bytes are read.
 * The texture has the block's power-of-two size; filters are GL_NEAREST and
 * both wrap modes GL_CLAMP. Texels beside the block's last column and below
 * its last row repeat that column and row once (so a fragment exactly on the
 * image's right or bottom edge shows the edge pixel); the rest of the texels
 * outside the block are (64, 64, 64, 64). A block that already had a texture
 * gets a new one and the old one is deleted.
 * Returns true when the texture was made. Returns false, with no OpenGL
 * call and the block unchanged: without an instance, for an unknown handle,
 * a row or column outside the grid, null `pixels`, a stride below 1 or below
 * width * 4, a buffer whose last byte would lie beyond the end of the
 * address space, or when the staging memory cannot be had. Returns false
 * with the block keeping its previous texture (or none) when OpenGL gives no
 * texture name (no context current) or raises an error while making the
 * texture (out of texture memory, say; the new texture is deleted).
 * GL: a context must be current, with one free entry on its client attribute
 * stack; not inside glBegin/glEnd. The host's pixel-unpack settings (row
 * length, skips, alignment, byte order) do not matter: they are saved, set
 * for the upload and restored. Errors the host left pending are cleared
 * (they do not change the result).
 * Leaves the new texture bound to GL_TEXTURE_2D (after a failure: texture 0
 * or the host's binding) and every GL error flag clear; changes no other
 * state. */
QUORL_API bool QUORL_CALL QuorlSetBlockPtr(unsigned int handle, unsigned int row, unsigned int col,
                                           const unsigned char* pixels, int stride);

/* ---- Placement (stored only; used by the next QuorlDraw) ---------------- */

/* Each replaces the image's setting; nothing accumulates and nothing is
 * validated. Without an instance or for an unknown handle nothing happens.
 * No OpenGL call. */

/* Where the image's bottom-left corner lies, inside the rotated frame.
 * Default (0, 0, 0). */
QUORL_API void QUORL_CALL QuorlTranslate(unsigned int handle, float x, float y, float z);

/* Angles in degrees about x, y and z; the image turns about z first, then
 * y, then x, about the origin of the current matrix. Default (0, 0, 0). */
QUORL_API void QUORL_CALL QuorlRotate(unsigned int handle, float x, float y, float z);

/* absolute == 0: x and y are units per pixel (negative mirrors, 0 collapses).
 * absolute != 0: x and y are the drawn size of the whole image in units;
 * values below 1 count as 1. Default 1 unit per pixel. */
QUORL_API void QUORL_CALL QuorlScale(unsigned int handle, float x, float y, unsigned char absolute);

/* Opacity of the whole image, multiplied into each pixel's alpha:
 * 0 transparent, 255 (default) opaque. */
QUORL_API void QUORL_CALL QuorlAlpha(unsigned int handle, unsigned char alpha);

/* ---- Drawing ---------------------------------------------------------- */

/* Draws the image now, one textured quad per block, with its placement.
 * Without an instance, for an unknown handle or an image with a side of 0,
 * it returns without any OpenGL call.
 * Neighbouring blocks share their edges exactly: no seam shows and no pixel
 * is blended twice, at any placement.
 * GL needs: the context holding the textures current; the matrix mode that
 * is to carry the placement (as a rule GL_MODELVIEW) selected, with room for
 * one more entry on its stack; not inside glBegin/glEnd.
 * GL leaves: the matrix as on entry; GL_BLEND enabled with
 * (GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA); GL_TEXTURE_2D disabled;
 * GL_TEXTURE_ENV_MODE GL_MODULATE; colour (255, 255, 255, alpha); the last
 * block's texture bound; normal (0, 0, 1). Errors are neither read nor
 * cleared. Nothing else changes. */
QUORL_API void QUORL_CALL QuorlDraw(unsigned int handle);

#ifdef __cplusplus
}
#endif

#endif /* QUORL_H */
