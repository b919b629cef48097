// Quorl.cs - C# binding of the Quorl image tiling library (P/Invoke).
//
// USAGE
//
//     using Quorl;
//     using static Quorl.Api;
//
//     QuorlInit();
//     uint img = QuorlCreate(w, h);                     // no GL needed yet
//     // ...with the OpenGL context current; pixels: byte[] of BGRA rows,
//     // `stride` bytes apart, the image's first pixel at `offset`:
//     UploadImage(img, pixels, offset, stride);         // every block
//     QuorlScale(img, 800f, 600f, 1);                   // fit into 800 x 600 units
//     ...each frame:  QuorlDraw(img);
//     QuorlDestroy(img);
//     QuorlShutdown();
//
// THE 14 IMPORTS
//     Declared exactly as quorl.h has them: CallingConvention.Cdecl (what
//     every export is; StdCall would leave the 32-bit stack 4 bytes off per
//     argument and often "work"), ExactSpelling (no A/W or decorated names
//     looked for), every bool result [return: MarshalAs(UnmanagedType.I1)]
//     (the library returns a one-byte bool; the default 4-byte BOOL reads
//     garbage in the upper bytes as true), handles as uint. Results are the
//     whole of the error reporting: 0, false or nothing happening.
//     QuorlSetBlockPtr, QuorlDraw, QuorlDestroy and QuorlShutdown need the
//     OpenGL context holding the textures current on the calling thread.
//
// PIXELS
//     QuorlSetBlockPtr(..., IntPtr, stride) reads memory you own (e.g.
//     Bitmap.LockBits' Scan0 of a Format32bppArgb bitmap, which is BGRA).
//     The byte[] overloads pin the array for the one call only (the library
//     reads the pixels during the call and keeps nothing) and return false,
//     without calling the library, when the block's rows would reach past
//     the array's end.
//
// WHICH LIBRARY IS LOADED
//     Windows: Quorl.dll beside the program. It must match the process: a
//     32-bit process loads only the 32-bit DLL, a 64-bit one the 64-bit DLL.
//     An AnyCPU program is 64-bit on 64-bit Windows unless "Prefer 32-bit" is
//     set (the default of older .NET Framework projects), so either build for
//     x86 or x64, or ship both DLLs in folders (x86\, x64\) and pick one with
//     Environment.Is64BitProcess before the first call (SetDllDirectory or
//     NativeLibrary.Load).
//     Linux: "Quorl" is found as libQuorl.so on the loader's path; the
//     runtime package ships only libQuorl.so.1 (libQuorl.so comes with the
//     development package). Without it, map the name: on Mono a
//     <dllmap dll="Quorl" target="libQuorl.so.1"/> in the program's .config,
//     on .NET Core 3 and later NativeLibrary.SetDllImportResolver loading
//     "libQuorl.so.1".
using System;
using System.Runtime.InteropServices;

namespace Quorl
{
    public static class Api
    {
        // The header's QUORL_VERSION_MAJOR, _MINOR and _PATCH.
        public const int VersionMajor = 1;
        public const int VersionMinor = 0;
        public const int VersionPatch = 0;

        public const string Library = "Quorl";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool QuorlInit();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool QuorlShutdown();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern uint QuorlZeroHandle();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern uint QuorlCreate(uint width, uint height);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void QuorlDestroy(uint handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern uint QuorlGetHBlocks(uint handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern uint QuorlGetVBlocks(uint handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool QuorlGetBlockDem(uint handle, uint row, uint col, out uint x,
                                                   out uint y, out uint width, out uint height);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool QuorlSetBlockPtr(uint handle, uint row, uint col, IntPtr pixels,
                                                   int stride);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void QuorlTranslate(uint handle, float x, float y, float z);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void QuorlRotate(uint handle, float x, float y, float z);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void QuorlScale(uint handle, float x, float y, byte absolute);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void QuorlAlpha(uint handle, byte alpha);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void QuorlDraw(uint handle);

        // One block from a managed array: `offset` is the index of the
        // block's top-left pixel, rows `stride` bytes apart. False, with no
        // library call, for a null array, a negative offset or when the
        // block's last row would end beyond the array; otherwise the
        // library's result.
        public static bool QuorlSetBlockPtr(uint handle, uint row, uint col, byte[] pixels,
                                            int offset, int stride)
        {
            uint x, y, width, height;
            if (pixels == null || offset < 0 || stride < 1 ||
                !QuorlGetBlockDem(handle, row, col, out x, out y, out width, out height))
                return false;
            long end = offset + (long)(height - 1) * stride + (long)width * 4;
            if (end > pixels.LongLength || offset >= pixels.Length)
                return false;
            GCHandle pin = GCHandle.Alloc(pixels, GCHandleType.Pinned);
            try {
                return QuorlSetBlockPtr(handle, row, col,
                                        Marshal.UnsafeAddrOfPinnedArrayElement(pixels, offset),
                                        stride);
            } finally {
                pin.Free();
            }
        }

        // Every block of an image whose first pixel is pixels[offset], rows
        // `stride` bytes apart (stride at least 4 x the image's width).
        // True when every block's texture was made; false when the image has
        // no blocks (unknown handle, or a side of 0) or any block failed,
        // the later blocks still tried.
        public static bool UploadImage(uint handle, byte[] pixels, int offset, int stride)
        {
            uint rows = QuorlGetVBlocks(handle), cols = QuorlGetHBlocks(handle);
            if (rows == 0 || cols == 0)
                return false;
            bool ok = true;
            for (uint r = 0; r < rows; ++r)
                for (uint c = 0; c < cols; ++c) {
                    uint x, y, w, h;
                    long first = QuorlGetBlockDem(handle, r, c, out x, out y, out w, out h)
                                     ? offset + (long)y * stride + (long)x * 4
                                     : -1;
                    ok &= first >= 0 && first <= int.MaxValue &&
                          QuorlSetBlockPtr(handle, r, c, pixels, (int)first, stride);
                }
            return ok;
        }

        // The same from memory you own: `pixels` points to the image's first
        // pixel. The library reads only inside the blocks' rows.
        public static bool UploadImage(uint handle, IntPtr pixels, int stride)
        {
            uint rows = QuorlGetVBlocks(handle), cols = QuorlGetHBlocks(handle);
            if (rows == 0 || cols == 0 || pixels == IntPtr.Zero)
                return false;
            bool ok = true;
            for (uint r = 0; r < rows; ++r)
                for (uint c = 0; c < cols; ++c) {
                    uint x, y, w, h;
                    IntPtr first;
                    ok &= QuorlGetBlockDem(handle, r, c, out x, out y, out w, out h) &&
                          Advance(pixels, (long)y * stride + (long)x * 4, out first) &&
                          QuorlSetBlockPtr(handle, r, c, first, stride);
                }
            return ok;
        }

        // new IntPtr(long) throws on 32 bits for addresses above 2 GiB (a
        // large-address-aware process has them); IntPtr.Add wraps as the
        // address arithmetic must.
        static bool Advance(IntPtr p, long bytes, out IntPtr result)
        {
            result = IntPtr.Zero;
            if (IntPtr.Size == 8) {
                result = new IntPtr(p.ToInt64() + bytes);
                return true;
            }
            if (bytes < int.MinValue || bytes > int.MaxValue)
                return false;
            result = IntPtr.Add(p, (int)bytes);
            return true;
        }
    }
}
