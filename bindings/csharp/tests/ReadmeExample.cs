// Runs the README's C# example (compiled along with this file) with a
// context of its own current, then checks that the whole 800 x 600-unit
// frame is the example's opaque red: every block uploaded and drawn.
using System;
using System.Reflection;

static class ReadmeExample
{
    static int Main()
    {
        string error = Egl.MakeContext(80, 60, 800, 600);
        if (error != null) {
            Console.WriteLine("FAILED: no OpenGL context: " + error);
            return 1;
        }
        Egl.glClearColor(0, 0, 0, 0);
        Egl.glClear(0x4000);
        typeof(Example).GetMethod("Main", BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic)
            .Invoke(null, null);
        var rgba = new byte[80 * 60 * 4];
        Egl.glPixelStorei(0x0D05, 1);
        Egl.glReadPixels(0, 0, 80, 60, 0x1908, 0x1401, rgba);
        int bad = 0;
        for (int i = 0; i < rgba.Length; i += 4)
            if (rgba[i] != 255 || rgba[i + 1] != 0 || rgba[i + 2] != 0 || rgba[i + 3] != 255)
                ++bad;
        if (bad != 0) {
            Console.WriteLine("FAILED: README's C# example: " + bad + " of 4800 pixels are not opaque red");
            return 1;
        }
        Console.WriteLine("README's C# example: drew the whole frame red");
        return 0;
    }
}
