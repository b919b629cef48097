"""The quorl package against the real library and a real OpenGL context
(Mesa through surfaceless EGL). Run with the interpreter the package is
installed for:  python3 -m unittest discover -s bindings/python/tests
QUORL_LIBRARY names the library when it is not beside the installed module."""

import ctypes
import os
import subprocess
import sys
import unittest

import numpy as np

import quorl
from egl_context import Context

# 2 x 2 blocks: a 512-pixel block and a narrow one each way, so a seam, a
# swapped block or a swapped channel shows.
W, H = 600, 520
STRIDE = W * 4 + 36  # rows padded: the stride is not width * 4
OFFSET = 20  # the image starts inside the host's buffer, not at its start


def pattern(width, height, seed=0):
    """B, G from the low bits of x and y, R from their high bits and the seed:
    every pixel of the frame differs from its neighbours and from its mirror."""
    y, x = np.mgrid[0:height, 0:width]
    px = np.empty((height, width, 4), np.uint8)
    px[..., 0] = x & 0xFF
    px[..., 1] = y & 0xFF
    px[..., 2] = ((x >> 8) | ((y >> 8) << 2) | (seed << 4)) & 0xFF
    px[..., 3] = 255
    return px


def host_buffer(px):
    """The image in a bytearray at OFFSET with rows STRIDE apart (padding
    bytes 0x77), and a NumPy view of those bytes (no copy)."""
    h, w, _ = px.shape
    buf = bytearray(b"\x77" * (OFFSET + h * STRIDE + 16))
    view = np.ndarray((h, w, 4), np.uint8, buffer=buf, offset=OFFSET, strides=(STRIDE, 4, 1))
    view[...] = px
    return buf, view


class QuorlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q = quorl.load()
        cls.gl = Context(W, H)
        print("OpenGL: %s" % cls.gl.renderer(), file=sys.stderr)
        print("library: %s" % cls.q.path, file=sys.stderr)

    def setUp(self):
        self.assertTrue(self.q.QuorlInit())
        self.gl.clear()

    def tearDown(self):
        self.assertTrue(self.q.QuorlShutdown())

    def frame(self):
        """The frame as H x W x 4 BGRA, first image row first."""
        rgba = np.frombuffer(self.gl.read(), np.uint8).reshape(H, W, 4)[::-1]
        return rgba[..., [2, 1, 0, 3]]

    def assertFrameShows(self, px):
        got = self.frame()
        bad = np.argwhere((got != px).any(axis=2))
        if len(bad):
            y, x = bad[0]
            self.fail("%d pixels differ; first at x=%d y=%d: got BGRA %s, want %s"
                      % (len(bad), x, y, list(got[y, x]), list(px[y, x])))
        self.assertEqual(self.gl.glGetError(), 0)

    def draw(self, img):
        self.gl.clear()
        self.q.QuorlDraw(img)

    def new_image(self):
        img = self.q.QuorlCreate(W, H)
        self.assertNotEqual(img, 0)
        self.q.QuorlScale(img, 1.0, 1.0, 0)
        return img

    def test_raw_calls_draw_every_pixel(self):
        """The 14 functions as the C header has them, pointers computed by hand."""
        q = self.q
        px = pattern(W, H)
        buf, _ = host_buffer(px)
        raw = (ctypes.c_ubyte * len(buf)).from_buffer(buf)
        base = ctypes.addressof(raw)
        self.assertEqual(q.QuorlZeroHandle(), 0)
        img = self.new_image()
        self.assertEqual((q.QuorlGetHBlocks(img), q.QuorlGetVBlocks(img)), (2, 2))
        seen = []
        for row in range(2):
            for col in range(2):
                x, y, bw, bh = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
                self.assertIs(q.QuorlGetBlockDem(img, row, col, x, y, bw, bh), True)
                seen.append((x.value, y.value, bw.value, bh.value))
                ptr = base + OFFSET + y.value * STRIDE + x.value * 4
                self.assertIs(q.QuorlSetBlockPtr(img, row, col, ptr, STRIDE), True)
        self.assertEqual(seen, [(0, 0, 512, 512), (512, 0, 88, 512), (0, 512, 512, 8), (512, 512, 88, 8)])
        self.draw(img)
        self.assertFrameShows(px)

        # Placement and opacity reach the library as floats and a byte: half
        # the scale draws the image into the bottom-left quarter, alpha 0
        # draws nothing.
        q.QuorlScale(img, 0.5, 0.5, 0)
        self.draw(img)
        got = self.frame()
        self.assertTrue((got[H // 2:, : W // 2, 3] == 255).all())
        self.assertTrue((got[: H // 2 - 1] == 0).all())
        q.QuorlScale(img, float(W), float(H), 1)
        q.QuorlTranslate(img, 0.0, 0.0, 0.0)
        q.QuorlRotate(img, 0.0, 0.0, 0.0)
        q.QuorlAlpha(img, 0)
        self.draw(img)
        self.assertTrue((self.frame() == 0).all())
        q.QuorlAlpha(img, 255)
        self.draw(img)
        self.assertFrameShows(px)
        del raw
        q.QuorlDestroy(img)

    def test_upload_array_points_into_the_array(self):
        """A view into a padded buffer at an offset uploads without a copy:
        every pointer handed over lies in the host's own buffer."""
        px = pattern(W, H, seed=1)
        buf, view = host_buffer(px)
        base = ctypes.addressof((ctypes.c_ubyte * len(buf)).from_buffer(buf))
        self.assertTrue(np.shares_memory(view, np.frombuffer(buf, np.uint8)))
        img = self.new_image()

        calls = []
        real = self.q.QuorlSetBlockPtr

        def recording(handle, row, col, ptr, stride):
            calls.append((row, col, ptr, stride))
            return real(handle, row, col, ptr, stride)

        self.q.QuorlSetBlockPtr = recording
        try:
            self.assertIs(self.q.upload_array(img, view), True)
        finally:
            self.q.QuorlSetBlockPtr = real
        want = [(r, c, base + OFFSET + y * STRIDE + x * 4, STRIDE)
                for r, c, x, y, _, _ in self.q.blocks(img)]
        self.assertEqual(calls, want)
        self.draw(img)
        self.assertFrameShows(px)

        # A crop of a larger array is a view with the parent's row stride.
        big = pattern(W + 30, H + 10, seed=2)
        crop = big[7 : 7 + H, 11 : 11 + W]
        self.assertFalse(crop.flags.c_contiguous)
        self.assertIs(self.q.upload_array(img, crop), True)
        self.draw(img)
        self.assertFrameShows(crop)

    def test_refusals_leave_the_textures_alone(self):
        """What the library would misread is refused before any upload: the
        image still shows what it showed."""
        px = pattern(W, H, seed=3)
        img = self.new_image()
        self.assertIs(self.q.upload_array(img, px), True)
        other = pattern(W, H, seed=4)
        wide = pattern(2 * W, H, seed=4)
        cases = [
            ("a list", TypeError, other.tolist()),
            ("uint16", TypeError, other.astype(np.uint16)),
            ("float32", TypeError, other.astype(np.float32)),
            ("3 channels", ValueError, np.ascontiguousarray(other[..., :3])),
            ("2 dimensions", ValueError, other[..., 0]),
            ("channels reversed", ValueError, other[..., ::-1]),
            ("every other pixel", ValueError, wide[:, ::2]),
            ("rows bottom up", ValueError, other[::-1]),
            ("rows overlapping", ValueError,
             np.lib.stride_tricks.as_strided(other, (H, W, 4), (W * 2, 4, 1))),
            ("too small", ValueError, other[:-1]),
            ("too wide", ValueError, wide),
        ]
        for name, error, arr in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    self.q.upload_array(img, arr)
        self.draw(img)
        self.assertFrameShows(px)
        # Unknown handles and empty images have no blocks to take pixels.
        self.assertIs(self.q.upload_array(99, px), False)
        empty = self.q.QuorlCreate(0, 5)
        self.assertIs(self.q.upload_array(empty, np.zeros((5, 0, 4), np.uint8)), False)

    def test_error_results(self):
        """Every refused call gives False or 0, writes nothing, draws nothing."""
        q = self.q
        px = pattern(W, H, seed=5)
        buf, view = host_buffer(px)
        raw = (ctypes.c_ubyte * len(buf)).from_buffer(buf)
        first = ctypes.addressof(raw) + OFFSET
        img = self.new_image()
        self.assertIs(q.upload_array(img, view), True)
        unknown = img + 7

        for name, handle in (("unknown", unknown), ("zero", q.QuorlZeroHandle())):
            with self.subTest(handle=name):
                self.assertEqual(q.QuorlGetHBlocks(handle), 0)
                self.assertEqual(q.QuorlGetVBlocks(handle), 0)
                q.QuorlDestroy(handle)
                self.draw(handle)
                self.assertTrue((self.frame() == 0).all())

        sentinel = 0xDEADBEEF
        for name, handle, row, col in (
            ("unknown handle", unknown, 0, 0),
            ("row outside", img, 2, 0),
            ("column outside", img, 0, 2),
            ("row 2**32 - 1", img, 2**32 - 1, 0),
        ):
            with self.subTest(name):
                out = [ctypes.c_uint(sentinel) for _ in range(4)]
                self.assertIs(q.QuorlGetBlockDem(handle, row, col, *out), False)
                self.assertEqual([o.value for o in out], [sentinel] * 4)
                self.assertIsNone(q.block_dem(handle, row, col))

        # Each would replace block (0, 0) with other pixels were it accepted.
        for name, handle, row, col, ptr, stride in (
            ("unknown handle", unknown, 0, 0, first, STRIDE),
            ("row outside", img, 2, 0, first, STRIDE),
            ("column outside", img, 0, 2, first, STRIDE),
            ("null pixels", img, 0, 0, None, STRIDE),
            ("stride below block width * 4", img, 0, 0, first, 512 * 4 - 1),
            ("stride 0", img, 0, 0, first, 0),
            ("negative stride", img, 0, 0, first, -STRIDE),
        ):
            with self.subTest(name):
                view[...] = pattern(W, H, seed=6)
                self.assertIs(q.QuorlSetBlockPtr(handle, row, col, ptr, stride), False)
                self.assertEqual(self.gl.glGetError(), 0)
        # Every block still shows the first upload.
        self.draw(img)
        self.assertFrameShows(px)
        # The last column's block is 88 wide: its own width bounds the stride.
        self.assertIs(q.QuorlSetBlockPtr(img, 0, 1, first + 512 * 4, 88 * 4), True)
        del raw

    def test_without_an_instance(self):
        q = self.q
        self.assertTrue(q.QuorlShutdown())
        self.assertEqual(q.QuorlCreate(4, 4), 0)
        self.assertEqual(q.QuorlGetHBlocks(1), 0)
        self.assertIs(q.QuorlSetBlockPtr(1, 0, 0, bytes(64), 16), False)
        self.assertIs(q.QuorlInit(), True)


class LoadingTest(unittest.TestCase):
    """Where load() looks, run in fresh interpreters so that each sees its
    own environment."""

    def run_python(self, code, **env):
        e = dict(os.environ)
        e.pop("QUORL_LIBRARY", None)
        e.update(env)
        here = os.path.dirname(os.path.abspath(__file__))
        return subprocess.run([sys.executable, "-c", code], env=e, cwd=here,
                              capture_output=True, text=True)

    def test_quorl_library_names_the_file(self):
        r = self.run_python("import quorl; quorl.load()", QUORL_LIBRARY="/nonexistent/libQuorl.so.1")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("/nonexistent/libQuorl.so.1", r.stderr)
        self.assertIn("Quorl library not found", r.stderr)

    def test_beside_the_module_or_system(self):
        r = self.run_python("import quorl; print(quorl.load().path)")
        beside = os.environ.get("QUORL_TEST_BESIDE")
        if beside is None:
            self.skipTest("QUORL_TEST_BESIDE not set: no copy beside the installed module to find")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.basename(os.path.dirname(r.stdout.strip())), "quorl")
        self.assertTrue(os.path.samefile(r.stdout.strip(), beside))

    def test_not_a_quorl_library(self):
        r = self.run_python("import quorl; quorl.load()", QUORL_LIBRARY="libm.so.6")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("has no export QuorlInit", r.stderr)


if __name__ == "__main__":
    unittest.main()
