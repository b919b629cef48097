// A headless desktop OpenGL context through Mesa's surfaceless EGL, with a
// pbuffer as the frame, for the C# tests.
using System;
using System.Runtime.InteropServices;

static class Egl
{
    const string E = "libEGL.so.1", G = "libGL.so.1";
    [DllImport(E)] static extern IntPtr eglGetProcAddress(string name);
    [DllImport(E)] static extern uint eglInitialize(IntPtr dpy, IntPtr major, IntPtr minor);
    [DllImport(E)] static extern uint eglChooseConfig(IntPtr dpy, int[] attribs, out IntPtr config, int size, out int count);
    [DllImport(E)] static extern IntPtr eglCreatePbufferSurface(IntPtr dpy, IntPtr config, int[] attribs);
    [DllImport(E)] static extern uint eglBindAPI(uint api);
    [DllImport(E)] static extern IntPtr eglCreateContext(IntPtr dpy, IntPtr config, IntPtr share, IntPtr attribs);
    [DllImport(E)] static extern uint eglMakeCurrent(IntPtr dpy, IntPtr draw, IntPtr read, IntPtr ctx);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate IntPtr GetPlatformDisplay(uint platform, IntPtr native, IntPtr attribs);

    [DllImport(G)] public static extern void glViewport(int x, int y, int w, int h);
    [DllImport(G)] public static extern void glMatrixMode(uint mode);
    [DllImport(G)] public static extern void glLoadIdentity();
    [DllImport(G)] public static extern void glOrtho(double l, double r, double b, double t, double n, double f);
    [DllImport(G)] public static extern void glClearColor(float r, float g, float b, float a);
    [DllImport(G)] public static extern void glClear(uint mask);
    [DllImport(G)] public static extern void glPixelStorei(uint name, int value);
    [DllImport(G)] public static extern void glReadPixels(int x, int y, int w, int h, uint format, uint type, byte[] data);
    [DllImport(G)] public static extern uint glGetError();
    [DllImport(G)] static extern IntPtr glGetString(uint name);

    // A width x height pbuffer current, the projection mapping unitsX x unitsY
    // onto it, y up; null, or why not.
    public static string MakeContext(int width, int height, double unitsX, double unitsY)
    {
        IntPtr proc = eglGetProcAddress("eglGetPlatformDisplayEXT");
        if (proc == IntPtr.Zero)
            return "EGL has no eglGetPlatformDisplayEXT";
        var getDisplay = (GetPlatformDisplay)Marshal.GetDelegateForFunctionPointer(proc, typeof(GetPlatformDisplay));
        IntPtr dpy = getDisplay(0x31DD, IntPtr.Zero, IntPtr.Zero); // EGL_PLATFORM_SURFACELESS_MESA
        if (dpy == IntPtr.Zero || eglInitialize(dpy, IntPtr.Zero, IntPtr.Zero) == 0)
            return "no surfaceless EGL display (Mesa's EGL is needed)";
        int[] attribs = {0x3033, 0x0001, 0x3040, 0x0008, 0x3024, 8, 0x3023, 8, 0x3022, 8, 0x3021, 8, 0x3038};
        IntPtr config;
        int count;
        if (eglChooseConfig(dpy, attribs, out config, 1, out count) == 0 || count < 1)
            return "no EGL configuration for desktop OpenGL with a pbuffer";
        IntPtr surface = eglCreatePbufferSurface(dpy, config, new[] {0x3057, width, 0x3056, height, 0x3038});
        if (eglBindAPI(0x30A2) == 0)
            return "EGL cannot bind desktop OpenGL";
        IntPtr ctx = eglCreateContext(dpy, config, IntPtr.Zero, IntPtr.Zero);
        if (surface == IntPtr.Zero || ctx == IntPtr.Zero || eglMakeCurrent(dpy, surface, surface, ctx) == 0)
            return "eglCreateContext/eglMakeCurrent failed";
        glViewport(0, 0, width, height);
        glMatrixMode(0x1701);
        glLoadIdentity();
        glOrtho(0, unitsX, 0, unitsY, -1, 1);
        glMatrixMode(0x1700);
        glLoadIdentity();
        return null;
    }

    public static string Renderer()
    {
        return Marshal.PtrToStringAnsi(glGetString(0x1F01)) + " / " + Marshal.PtrToStringAnsi(glGetString(0x1F02));
    }
}
