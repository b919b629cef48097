"""A headless desktop OpenGL context through Mesa's surfaceless EGL, with a
pbuffer of the frame's size as the default framebuffer (ctypes only)."""

import ctypes
from ctypes import POINTER, c_char_p, c_float, c_int, c_uint, c_void_p

EGL_PLATFORM_SURFACELESS_MESA = 0x31DD
EGL_SURFACE_TYPE, EGL_PBUFFER_BIT = 0x3033, 0x0001
EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT = 0x3040, 0x0008
EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE, EGL_ALPHA_SIZE = 0x3024, 0x3023, 0x3022, 0x3021
EGL_WIDTH, EGL_HEIGHT, EGL_NONE = 0x3057, 0x3056, 0x3038
EGL_OPENGL_API = 0x30A2

GL_PROJECTION, GL_MODELVIEW = 0x1701, 0x1700
GL_COLOR_BUFFER_BIT = 0x4000
GL_RGBA, GL_UNSIGNED_BYTE = 0x1908, 0x1401
GL_PACK_ALIGNMENT = 0x0D05
GL_RENDERER, GL_VERSION = 0x1F01, 0x1F02
GL_TEXTURE_BINDING_2D = 0x8069


def _fn(lib, name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype, f.argtypes = restype, list(argtypes)
    return f


class Context:
    """A width x height frame; the projection maps units (default: the
    frame's own size) onto it, y up."""

    def __init__(self, width, height, units=None):
        egl = ctypes.CDLL("libEGL.so.1")
        gl = ctypes.CDLL("libGL.so.1")
        get_proc = _fn(egl, "eglGetProcAddress", c_void_p, c_char_p)
        addr = get_proc(b"eglGetPlatformDisplayEXT")
        if not addr:
            raise RuntimeError("EGL has no eglGetPlatformDisplayEXT")
        get_display = ctypes.CFUNCTYPE(c_void_p, c_uint, c_void_p, c_void_p)(addr)
        dpy = get_display(EGL_PLATFORM_SURFACELESS_MESA, None, None)
        initialize = _fn(egl, "eglInitialize", c_uint, c_void_p, POINTER(c_int), POINTER(c_int))
        if not dpy or not initialize(dpy, None, None):
            raise RuntimeError("no surfaceless EGL display (Mesa's EGL is needed)")
        attribs = (c_int * 13)(EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                               EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                               EGL_NONE)
        config, count = c_void_p(), c_int()
        choose = _fn(egl, "eglChooseConfig", c_uint, c_void_p, POINTER(c_int), POINTER(c_void_p), c_int,
                     POINTER(c_int))
        if not choose(dpy, attribs, ctypes.byref(config), 1, ctypes.byref(count)) or count.value < 1:
            raise RuntimeError("no EGL configuration for desktop OpenGL with a pbuffer")
        pbuf = (c_int * 5)(EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE)
        surface = _fn(egl, "eglCreatePbufferSurface", c_void_p, c_void_p, c_void_p, POINTER(c_int))(
            dpy, config, pbuf)
        if not _fn(egl, "eglBindAPI", c_uint, c_uint)(EGL_OPENGL_API):
            raise RuntimeError("EGL cannot bind desktop OpenGL")
        ctx = _fn(egl, "eglCreateContext", c_void_p, c_void_p, c_void_p, c_void_p, POINTER(c_int))(
            dpy, config, None, None)
        make_current = _fn(egl, "eglMakeCurrent", c_uint, c_void_p, c_void_p, c_void_p, c_void_p)
        if not surface or not ctx or not make_current(dpy, surface, surface, ctx):
            raise RuntimeError("eglCreateContext/eglMakeCurrent failed")
        self._keep = (egl, gl, dpy, surface, ctx)
        self.width, self.height = width, height

        self.glViewport = _fn(gl, "glViewport", None, c_int, c_int, c_int, c_int)
        self.glMatrixMode = _fn(gl, "glMatrixMode", None, c_uint)
        self.glLoadIdentity = _fn(gl, "glLoadIdentity", None)
        self.glOrtho = _fn(gl, "glOrtho", None, *(ctypes.c_double,) * 6)
        self.glClearColor = _fn(gl, "glClearColor", None, c_float, c_float, c_float, c_float)
        self.glClear = _fn(gl, "glClear", None, c_uint)
        self.glPixelStorei = _fn(gl, "glPixelStorei", None, c_uint, c_int)
        self.glReadPixels = _fn(gl, "glReadPixels", None, c_int, c_int, c_int, c_int, c_uint, c_uint, c_void_p)
        self.glGetString = _fn(gl, "glGetString", c_char_p, c_uint)
        self.glGetError = _fn(gl, "glGetError", c_uint)
        self.glGetIntegerv = _fn(gl, "glGetIntegerv", None, c_uint, POINTER(c_int))

        self.glViewport(0, 0, width, height)
        self.glMatrixMode(GL_PROJECTION)
        self.glLoadIdentity()
        uw, uh = units or (width, height)
        self.glOrtho(0.0, uw, 0.0, uh, -1.0, 1.0)
        self.glMatrixMode(GL_MODELVIEW)
        self.glLoadIdentity()

    def renderer(self):
        return "%s / %s" % (self.glGetString(GL_RENDERER).decode(), self.glGetString(GL_VERSION).decode())

    def clear(self):
        self.glClearColor(0.0, 0.0, 0.0, 0.0)
        self.glClear(GL_COLOR_BUFFER_BIT)

    def read(self):
        """The frame as bytes, bottom row first, RGBA."""
        buf = ctypes.create_string_buffer(self.width * self.height * 4)
        self.glPixelStorei(GL_PACK_ALIGNMENT, 1)
        self.glReadPixels(0, 0, self.width, self.height, GL_RGBA, GL_UNSIGNED_BYTE, buf)
        return buf.raw

    def bound_texture(self):
        v = c_int()
        self.glGetIntegerv(GL_TEXTURE_BINDING_2D, ctypes.byref(v))
        return v.value
