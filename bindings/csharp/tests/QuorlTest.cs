// The C# binding against the real library on a real OpenGL context (Mesa
// through surfaceless EGL), and a check by reflection of how every import is
// declared: Mono on x86-64 reads only the low byte of a bool result whatever
// the declaration says, so running alone cannot catch a missing I1.
//   mcs -out:quorl_cs_test.exe Quorl.cs tests/Egl.cs tests/QuorlTest.cs && mono quorl_cs_test.exe
// Exit status: the number of failed checks.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using Quorl;
using static Quorl.Api;

// Deliberately wrong: what the reflection check must reject.
static class WrongImports
{
    [DllImport("Quorl", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
    [return: MarshalAs(UnmanagedType.I1)]
    public static extern bool QuorlInit();

    [DllImport("Quorl", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
    public static extern bool QuorlShutdown();

    [DllImport("Quorl", CallingConvention = CallingConvention.Cdecl)]
    public static extern uint QuorlZeroHandle();
}

static class Program
{
    const int W = 600, H = 520;        // 2 x 2 blocks: 512 and 88 wide, 512 and 8 high
    const int Stride = W * 4 + 36;     // rows padded
    const int Offset = 20;             // the image starts inside the buffer
    static int failures;

    static void Check(bool ok, string what)
    {
        if (!ok) {
            ++failures;
            Console.WriteLine("FAILED: " + what);
        }
    }

    // Every problem of the imports of one class, one line each.
    static List<string> ImportProblems(Type type)
    {
        var problems = new List<string>();
        foreach (MethodInfo m in type.GetMethods(BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static)) {
            if ((m.Attributes & MethodAttributes.PinvokeImpl) == 0)
                continue;
            var dll = (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false).FirstOrDefault();
            if (dll == null) {
                problems.Add(m.Name + ": no DllImportAttribute visible");
                continue;
            }
            if (dll.CallingConvention != CallingConvention.Cdecl)
                problems.Add(m.Name + ": " + dll.CallingConvention + ", not Cdecl");
            if (!dll.ExactSpelling)
                problems.Add(m.Name + ": not ExactSpelling");
            if (m.ReturnType == typeof(bool)) {
                var ma = (MarshalAsAttribute)m.ReturnParameter
                             .GetCustomAttributes(typeof(MarshalAsAttribute), false).FirstOrDefault();
                if (ma == null || ma.Value != UnmanagedType.I1)
                    problems.Add(m.Name + ": bool result not marshalled as I1");
            }
        }
        return problems;
    }

    static void ReflectionChecks()
    {
        var own = ImportProblems(typeof(Api));
        Check(own.Count == 0, "Quorl.Api imports: " + string.Join("; ", own));
        int imports = typeof(Api).GetMethods().Count(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0);
        Check(imports == 14, "Quorl.Api has " + imports + " imports, want 14");
        var wrong = ImportProblems(typeof(WrongImports));
        string[] want = {"QuorlInit: StdCall, not Cdecl", "QuorlShutdown: bool result not marshalled as I1",
                         "QuorlZeroHandle: not ExactSpelling"};
        Check(want.All(wrong.Contains) && wrong.Count == want.Length,
              "the wrong imports gave: " + string.Join("; ", wrong));
    }

    static byte[] Pattern(int seed)
    {
        var px = new byte[Offset + H * Stride + 16];
        for (int i = 0; i < px.Length; ++i)
            px[i] = 0x77;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                int i = Offset + y * Stride + x * 4;
                px[i] = (byte)x;
                px[i + 1] = (byte)y;
                px[i + 2] = (byte)((x >> 8) | ((y >> 8) << 2) | (seed << 4));
                px[i + 3] = 255;
            }
        return px;
    }

    static byte[] Frame()
    {
        var rgba = new byte[W * H * 4];
        Egl.glPixelStorei(0x0D05, 1);
        Egl.glReadPixels(0, 0, W, H, 0x1908, 0x1401, rgba);
        return rgba;
    }

    static void Draw(uint img)
    {
        Egl.glClearColor(0, 0, 0, 0);
        Egl.glClear(0x4000);
        QuorlDraw(img);
    }

    // Every pixel of the frame against the host's buffer: image row y is
    // frame row H - 1 - y, BGRA read back as RGBA.
    static void CheckFrame(byte[] px, string what)
    {
        byte[] f = Frame();
        int bad = 0;
        string first = "";
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                int s = Offset + y * Stride + x * 4, d = ((H - 1 - y) * W + x) * 4;
                if (f[d] != px[s + 2] || f[d + 1] != px[s + 1] || f[d + 2] != px[s] || f[d + 3] != px[s + 3]) {
                    if (bad++ == 0)
                        first = string.Format(" first at x={0} y={1}: RGBA {2},{3},{4},{5}", x, y, f[d],
                                              f[d + 1], f[d + 2], f[d + 3]);
                }
            }
        Check(bad == 0, what + ": " + bad + " pixels differ;" + first);
        Check(Egl.glGetError() == 0, what + ": a GL error");
    }

    static bool FrameEmpty()
    {
        return Frame().All(b => b == 0);
    }

    static void Pixels()
    {
        Check(QuorlInit(), "QuorlInit");
        Check(QuorlZeroHandle() == 0, "QuorlZeroHandle");
        uint img = QuorlCreate(W, H);
        Check(img == 1, "QuorlCreate gave " + img);
        Check(QuorlGetHBlocks(img) == 2 && QuorlGetVBlocks(img) == 2, "a 2 x 2 grid");
        uint bx, by, bw, bh;
        Check(QuorlGetBlockDem(img, 1, 1, out bx, out by, out bw, out bh) && bx == 512 && by == 512 && bw == 88 &&
              bh == 8, "block (1, 1) is 88 x 8 at (512, 512)");
        QuorlScale(img, 1f, 1f, 0);

        // The managed-array path: pinned for each call.
        byte[] px = Pattern(0);
        Check(UploadImage(img, px, Offset, Stride), "UploadImage(byte[])");
        Draw(img);
        CheckFrame(px, "byte[] upload");

        // The IntPtr path, from unmanaged memory.
        byte[] px2 = Pattern(1);
        IntPtr mem = Marshal.AllocHGlobal(px2.Length);
        try {
            Marshal.Copy(px2, 0, mem, px2.Length);
            Check(UploadImage(img, IntPtr.Add(mem, Offset), Stride), "UploadImage(IntPtr)");
            Draw(img);
            CheckFrame(px2, "IntPtr upload");

            // Floats and the byte: an absolute scale of the image's own size
            // draws it as it is; opacity 0 draws nothing.
            QuorlTranslate(img, 0f, 0f, 0f);
            QuorlRotate(img, 0f, 0f, 0f);
            QuorlScale(img, W, H, 1);
            QuorlAlpha(img, 0);
            Draw(img);
            Check(FrameEmpty(), "alpha 0 drew something");
            QuorlAlpha(img, 255);
            QuorlScale(img, 0.5f, 0.5f, 0);
            Draw(img);
            byte[] f = Frame();
            Check(f[((H / 2 + 1) * W + 1) * 4 + 3] == 0 && f[(1 * W + 1) * 4 + 3] == 255,
                  "half scale fills the bottom-left quarter only");
            QuorlScale(img, 1f, 1f, 0);

            // The errors: each would replace block (0, 0) were it accepted.
            uint unknown = img + 7;
            Check(QuorlGetHBlocks(unknown) == 0 && QuorlGetVBlocks(unknown) == 0, "blocks of an unknown handle");
            uint sx = 0xDEADBEEF, sy = sx, sw = sx, sh = sx;
            var dems = new[] {new[] {unknown, 0u, 0u}, new[] {img, 2u, 0u}, new[] {img, 0u, 2u},
                              new[] {img, uint.MaxValue, 0u}};
            foreach (var d in dems) {
                bool r = QuorlGetBlockDem(d[0], d[1], d[2], out sx, out sy, out sw, out sh);
                Check(!r, string.Format("QuorlGetBlockDem({0}, {1}, {2}) is false", d[0], d[1], d[2]));
            }
            Marshal.Copy(Pattern(2), 0, mem, px2.Length);
            IntPtr first = IntPtr.Add(mem, Offset);
            var sets = new[] {
                Tuple.Create("unknown handle", unknown, 0u, 0u, first, Stride),
                Tuple.Create("row outside", img, 2u, 0u, first, Stride),
                Tuple.Create("column outside", img, 0u, 2u, first, Stride),
                Tuple.Create("null pixels", img, 0u, 0u, IntPtr.Zero, Stride),
                Tuple.Create("stride below block width * 4", img, 0u, 0u, first, 512 * 4 - 1),
                Tuple.Create("stride 0", img, 0u, 0u, first, 0),
                Tuple.Create("negative stride", img, 0u, 0u, first, -Stride),
            };
            foreach (var s in sets)
                Check(!QuorlSetBlockPtr(s.Item2, s.Item3, s.Item4, s.Item5, s.Item6),
                      "QuorlSetBlockPtr refuses: " + s.Item1);
            // The managed overload refuses what would read past the array.
            byte[] other = Pattern(2);
            Check(!QuorlSetBlockPtr(img, 1, 1, other, other.Length - 4, Stride), "a block past the array's end");
            Check(!QuorlSetBlockPtr(img, 0, 0, (byte[])null, 0, Stride), "a null array");
            Check(!QuorlSetBlockPtr(img, 0, 0, other, -1, Stride), "a negative offset");
            Check(!UploadImage(unknown, other, Offset, Stride), "UploadImage of an unknown handle");
            Draw(unknown);
            Check(FrameEmpty(), "an unknown handle drew something");
            Draw(img);
            CheckFrame(px2, "after the refused calls");
        } finally {
            Marshal.FreeHGlobal(mem);
        }
        QuorlDestroy(img);
        Check(QuorlShutdown(), "QuorlShutdown");
        Check(QuorlCreate(4, 4) == 0, "QuorlCreate without an instance");
        Check(QuorlShutdown(), "QuorlShutdown twice");
    }

    static int Main()
    {
        ReflectionChecks();
        string error = Egl.MakeContext(W, H, W, H);
        if (error != null) {
            Console.WriteLine("FAILED: no OpenGL context: " + error);
            return 1;
        }
        Console.WriteLine("OpenGL: " + Egl.Renderer());
        Pixels();
        Console.WriteLine(failures == 0 ? "C#: all checks passed" : "C#: " + failures + " checks failed");
        return failures;
    }
}
