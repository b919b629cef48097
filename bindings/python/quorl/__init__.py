"""quorl - Python binding of the Quorl image tiling library (ctypes).

USAGE

    import numpy as np, quorl

    q = quorl.load()                       # finds libQuorl.so.1 / Quorl.dll
    q.QuorlInit()
    img = q.QuorlCreate(w, h)              # no GL needed yet
    pixels = np.zeros((h, w, 4), np.uint8) # B, G, R, A; any view with
                                           # adjacent BGRA pixels will do
    # ...with the OpenGL context current:
    q.upload_array(img, pixels)            # every block, without a copy
    q.QuorlScale(img, 800.0, 600.0, 1)     # fit into 800 x 600 units
    ...each frame:  q.QuorlDraw(img)
    q.QuorlDestroy(img)
    q.QuorlShutdown()

THE 14 FUNCTIONS
    Every export of quorl.h is an attribute of the Library under its C name,
    with argtypes and restype set (PROTOTYPES below): bool results come back
    as Python bools, handles as ints, and a pointer argument is never cut to
    32 bits. The C rules hold unchanged: results are the whole of the error
    reporting (0, False or nothing happening), and QuorlSetBlockPtr,
    QuorlDraw, QuorlDestroy and QuorlShutdown need the context holding the
    textures current. ctypes does not check ranges: a handle or row given
    as -1 reaches the library as 0xFFFFFFFF, a stride above 2**31 - 1 wraps.
    Library.block_dem and Library.upload_array are the checked helpers.

FINDING THE LIBRARY (load(), first match wins)
    1. the path in the environment variable QUORL_LIBRARY;
    2. the library beside this file (quorl/libQuorl.so.1 or quorl/Quorl.dll;
       copy it there before `pip install` to have it installed along);
    3. the system's search: libQuorl.so.1 through the dynamic loader
       (LD_LIBRARY_PATH, ldconfig), Quorl.dll through the DLL search path.
    On Windows the folder of the library chosen is added with
    os.add_dll_directory. The DLL must match the interpreter: a 64-bit
    Python loads only the 64-bit Quorl.dll, a 32-bit one the 32-bit DLL
    (whose exports are cdecl: ctypes.CDLL, never WinDLL).
"""

import ctypes
import os
import sys
from ctypes import POINTER, c_bool, c_float, c_int, c_ubyte, c_uint, c_void_p

__all__ = ["Library", "load", "PROTOTYPES", "VERSION", "LIBRARY_NAMES"]

# The header's QUORL_VERSION_MAJOR, _MINOR and _PATCH.
VERSION = (1, 0, 0)

_uint_p = POINTER(c_uint)

# name: (restype, argtypes), in the header's order. None as restype is void.
PROTOTYPES = {
    "QuorlInit": (c_bool, ()),
    "QuorlShutdown": (c_bool, ()),
    "QuorlZeroHandle": (c_uint, ()),
    "QuorlCreate": (c_uint, (c_uint, c_uint)),
    "QuorlDestroy": (None, (c_uint,)),
    "QuorlGetHBlocks": (c_uint, (c_uint,)),
    "QuorlGetVBlocks": (c_uint, (c_uint,)),
    "QuorlGetBlockDem": (c_bool, (c_uint, c_uint, c_uint, _uint_p, _uint_p, _uint_p, _uint_p)),
    "QuorlSetBlockPtr": (c_bool, (c_uint, c_uint, c_uint, c_void_p, c_int)),
    "QuorlTranslate": (None, (c_uint, c_float, c_float, c_float)),
    "QuorlRotate": (None, (c_uint, c_float, c_float, c_float)),
    "QuorlScale": (None, (c_uint, c_float, c_float, c_ubyte)),
    "QuorlAlpha": (None, (c_uint, c_ubyte)),
    "QuorlDraw": (None, (c_uint,)),
}

if sys.platform == "win32":
    LIBRARY_NAMES = ("Quorl.dll",)
elif sys.platform == "darwin":
    LIBRARY_NAMES = ("libQuorl.1.dylib", "libQuorl.dylib")
else:
    # The soname: present wherever the runtime package is, with or without
    # the development symlink.
    LIBRARY_NAMES = ("libQuorl.so.1", "libQuorl.so")

_INT_MAX = 2**31 - 1
_UINT_MAX = 2**32 - 1


class Library:
    """One loaded copy of the library, its 14 functions as attributes."""

    def __init__(self, path):
        self.path = path
        if sys.platform == "win32" and os.path.dirname(path):
            # Keeps the folder searched for as long as the library is used.
            self._dll_directory = os.add_dll_directory(os.path.dirname(os.path.abspath(path)))
        # CDLL is cdecl, which every export is (32-bit Windows included).
        self._dll = ctypes.CDLL(path)
        for name, (restype, argtypes) in PROTOTYPES.items():
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                raise OSError("%s has no export %s: not a Quorl %d library" % (path, name, VERSION[0]))
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)

    def block_dem(self, handle, row, col):
        """(x, y, width, height) of the block in row and col, or None when
        QuorlGetBlockDem returns False."""
        for v in (handle, row, col):
            if not 0 <= v <= _UINT_MAX:
                return None
        x, y, w, h = c_uint(), c_uint(), c_uint(), c_uint()
        if not self.QuorlGetBlockDem(handle, row, col, x, y, w, h):
            return None
        return x.value, y.value, w.value, h.value

    def blocks(self, handle):
        """Yields (row, col, x, y, width, height) for every block, row by row."""
        for row in range(self.QuorlGetVBlocks(handle)):
            for col in range(self.QuorlGetHBlocks(handle)):
                dem = self.block_dem(handle, row, col)
                if dem is not None:
                    yield (row, col) + dem

    def upload_array(self, handle, array):
        """Hands every block of a NumPy H x W x 4 uint8 array (B, G, R, A) to
        QuorlSetBlockPtr, pointing into the array's own memory: no copy is
        made, so any view (a crop, rows of a larger buffer) uploads as it
        stands. Needs the OpenGL context current, as QuorlSetBlockPtr does.

        Raises TypeError or ValueError, before any upload, for what the
        library would misread: not an ndarray, a dtype other than uint8, not
        3 dimensions of 4 channels, pixels or channels not adjacent (a
        column step or a negative row step), rows overlapping or more than
        2**31 - 1 bytes apart, or a size other than the image's.
        Returns True when every block's texture was made; False when the
        handle has no blocks (unknown, or an image with a side of 0) or a
        block's upload failed (the later blocks are still tried)."""
        import numpy as np

        if not isinstance(array, np.ndarray):
            raise TypeError("upload_array needs a numpy.ndarray, got %s" % type(array).__name__)
        if array.dtype != np.uint8:
            raise TypeError("upload_array needs dtype uint8 (B, G, R, A bytes), got %s" % array.dtype)
        if array.ndim != 3 or array.shape[2] != 4:
            raise ValueError("upload_array needs shape (height, width, 4), got %s" % (array.shape,))
        height, width = array.shape[0], array.shape[1]
        row_step, pixel_step, channel_step = array.strides
        if array.size == 0:
            # No byte is read: the steps of an empty array mean nothing.
            row_step, pixel_step, channel_step = width * 4, 4, 1
        if channel_step != 1 or pixel_step != 4:
            raise ValueError(
                "the pixels of a row must be adjacent 4-byte BGRA values (strides %s, want (stride, 4, 1))"
                % (array.strides,)
            )
        # One row is all the library reads of a one-row image, whatever its step.
        stride = row_step if height > 1 else width * 4
        if stride < width * 4:
            raise ValueError(
                "rows must follow each other at least width * 4 = %d bytes apart, downwards (row stride %d)"
                % (width * 4, row_step)
            )
        if stride > _INT_MAX:
            raise ValueError("row stride %d does not fit the library's int" % stride)

        grid = list(self.blocks(handle))
        if not grid:
            return False
        last = grid[-1]
        image_size = (last[3] + last[5], last[2] + last[4])  # (height, width)
        if image_size != (height, width):
            raise ValueError(
                "the array is %d x %d pixels, the image %d x %d"
                % (width, height, image_size[1], image_size[0])
            )

        base = array.ctypes.data
        ok = True
        for row, col, x, y, _, _ in grid:
            ok = bool(self.QuorlSetBlockPtr(handle, row, col, base + y * stride + x * 4, stride)) and ok
        return ok


def _candidates():
    env = os.environ.get("QUORL_LIBRARY")
    if env:
        # Named on purpose: no fallback that would hide a wrong path.
        return [env], True
    here = os.path.dirname(os.path.abspath(__file__))
    beside = [os.path.join(here, n) for n in LIBRARY_NAMES]
    return [p for p in beside if os.path.exists(p)] + list(LIBRARY_NAMES), False


def load(path=None):
    """Loads the library from path, or from where the module docstring says.
    Raises OSError naming every place tried when none holds the library."""
    if path is not None:
        return Library(path)
    paths, explicit = _candidates()
    errors = []
    for p in paths:
        try:
            return Library(p)
        except OSError as e:
            errors.append("%s: %s" % (p, e))
            if explicit:
                break
    raise OSError("Quorl library not found (QUORL_LIBRARY, beside the quorl module, the system's search):\n  "
                  + "\n  ".join(errors))
