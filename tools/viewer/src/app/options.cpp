/*
 * Turns the argument list into an Options and, for a snapshot, works out a frame size and the
 * layers to draw. ParseOptions walks the arguments once, filling a local Options, and checks what
 * depends on the whole line (the single image, a URL in a build without HTTP, what --info was
 * given) after the loop. The number parsers accept a string only if all of it parses, and leave
 * the wording of the message to their caller. SnapshotViews expects the frame size in the options
 * to be final, since fitting and centring are worked out from it.
 */
#include "app/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sources/image.h"
#include "sources/pattern.h"
#if defined(QUORL_VIEW_HAVE_REMOTE)
#include "remote/http.h"
#endif

namespace qview {

namespace {

// Takes the string only when strtod uses it up to the end and the result is finite, so 1.5x, inf
// and nan are refused. *out is left alone on failure.
bool ParseDouble(const std::string& s, double* out)
{
    // strtod converts nothing in an empty string and stops at its terminator, which the test below
    // would take for a complete number, 0.
    if (s.empty())
        return false;
    char* end = nullptr;
    // The library sets errno on a range error but doesn't clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool ParseUnsigned(const std::string& s, unsigned long max, unsigned long* out)
{
    // strtoul skips leading blanks and takes a sign, turning -1 into the largest unsigned long;
    // wanting a digit first shuts all of that out.
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

// --header's value: the header itself, or @FILE with one a line. Messages
// name the file or the header's name, never a value.
bool AddHeaders(const std::string& v, std::vector<std::string>* out, std::string* error)
{
    // Gathered apart from *out, so a file that fails part of the way adds none of its headers.
    std::vector<std::string> lines;
    if (!v.empty() && v[0] == '@') {
        std::FILE* f = OpenFile(v.substr(1), "rb");
        if (!f) {
            *error = "--header: cannot read '" + v.substr(1) + "'";
            return false;
        }
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536)
            text.append(buf, n);
        std::fclose(f);
        std::size_t at = 0;
        // Takes LF and CRLF line ends, skips blank lines and needs no newline at the end: "A:
        // 1\r\n\r\nB: 2" gives "A: 1" and "B: 2". The last line ends at text.size(), which puts at
        // one past it and stops the loop.
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                lines.push_back(line);
            at = end + 1;
        }
        if (lines.empty()) {
            *error = "--header: no header in '" + v.substr(1) + "'";
            return false;
        }
    } else
        lines.push_back(v);
#if defined(QUORL_VIEW_HAVE_REMOTE)
    for (const std::string& h : lines) {
        std::string why;
        if (!ValidHeader(h, &why)) {
            *error = "--header: " + why;
            return false;
        }
    }
#endif
    out->insert(out->end(), lines.begin(), lines.end());
    return true;
}

bool SplitPair(const std::string& s, char sep, std::string* a, std::string* b)
{
    // Splits at the first separator only: 1x2x3 gives 1 and 2x3, and the second is then refused as
    // a number.
    const std::size_t at = s.find(sep);
    if (at == std::string::npos)
        return false;
    *a = s.substr(0, at);
    *b = s.substr(at + 1);
    return true;
}

} // namespace

// Parses WxH with a small or a capital x. Zero passes (0x5 gives 0 and 5), so a caller that can't
// use it has to check, as --size and --default-size do. *w and *h change only if both halves
// parse.
bool ParseSize(const std::string& s, unsigned int* w, unsigned int* h)
{
    std::string a, b;
    unsigned long x, y;
    if (!SplitPair(s, 'x', &a, &b) && !SplitPair(s, 'X', &a, &b))
        return false;
    if (!ParseUnsigned(a, 0xFFFFFFFFul, &x) || !ParseUnsigned(b, 0xFFFFFFFFul, &y))
        return false;
    *w = unsigned(x);
    *h = unsigned(y);
    return true;
}

// The value is widened to 64 bits before the shift, as unsigned long has 32 on Windows, where 8192
// MiB would shift out to 0. 512 gives 536870912 bytes.
bool ParseTextureBudget(const std::string& text, std::uint64_t* bytes)
{
    unsigned long mib;
    if (!ParseUnsigned(text, 1ul << 20, &mib) || mib < 8)
        return false;
    *bytes = std::uint64_t(mib) << 20;
    return true;
}

// One string literal, so the caller has nothing to free. It repeats limits and defaults held
// elsewhere, such as 1280x800 and the 1024 MiB of cache in Options, kSnapshotCap and the bounds
// tested in ParseOptions; a change to one of those has to be made here too.
const char* UsageText()
{
    return "usage:\n"
           "  quorl-view [IMAGE]                 show IMAGE (or the generated default) in a "
           "window\n"
           "  quorl-view --snapshot OUT.png [--size WxH] [--zoom F] [--rotate DEG] [--alpha A]\n"
           "             [--at X,Y] [--demo] [--level N] [IMAGE]\n"
           "                                     draw one frame without a window, write a PNG\n"
           "  quorl-view --info IMAGE|WxH        print the block layout\n"
           "  quorl-view --play SCRIPT [IMAGE]   run a scripted session in the window and\n"
           "                                     print its frame times\n"
           "\n"
           "  IMAGE       on Linux JPEG, PNG, TIFF, WebP, GIF and what else libvips reads,\n"
           "              streamed in bands of 512 rows; BMP, TGA, PSD, PNM (and every format\n"
           "              on Windows) decoded whole; on Linux also an http:// or https://\n"
           "              URL of an IIIF Image service (2 or 3: its info.json or base URI)\n"
           "              or of a Deep Zoom .dzi\n"
           "  --size WxH  window size (default 1280x800) or snapshot size (default: the\n"
           "              image's, scaled down to fit 2048x2048)\n"
           "  --zoom F    frame pixels per image pixel, 0.0001 to 10000; without it the\n"
           "              (turned) image is fitted\n"
           "  --rotate D  degrees, counter-clockwise, about the image centre\n"
           "  --alpha A   opacity 0..255 (default 255)\n"
           "  --at X,Y    image point (pixels from its top-left corner) at the frame centre\n"
           "  --demo      draw a turned, translucent, smaller copy over the fitted image\n"
           "  --default-size WxH  size of the generated default image (10000x7000)\n"
           "  --level N   draw pyramid level N only (0: full size, each next one half);\n"
           "              without it the two levels around the zoom are blended\n"
           "  --texture-budget MIB  texture memory a tiled image may use, 8 or more\n"
           "              (default 512)\n"
           "  --cache DIR keep the tile store of a streamed file too large for the\n"
           "              texture budget in DIR, for the next open of the same file\n"
           "              (default: a temporary folder, removed at exit); for a URL, the\n"
           "              tiles fetched, for the next session\n"
           "  --cache-size MIB  fetched tiles kept in --cache at most (default 1024);\n"
           "              the least recently used go first\n"
           "  --header 'Name: value'  sent with every request for a URL (repeatable;\n"
           "              @FILE reads one a line from FILE); its value is never printed\n"
           "  --cacert FILE  a CA (PEM) trusted besides the system's for https URLs\n"
           "  --quiet     no progress bar or timings\n"
           "\n"
           "window keys: drag pans, wheel zooms about the cursor, double click zooms in\n"
           "(Shift: out), R / Shift+R turn by 15 degrees, [ and ] opacity, arrows pan,\n"
           "F or Home fits, 1 is 1:1 (turn and opacity kept), 0 resets zoom, turn and\n"
           "opacity, + and - zoom, N the overview (click or drag on it to go there),\n"
           "C prints the view as a command and a --play line (and copies the command),\n"
           "P saves the frame as quorl-view-NNNN.png, F11 full screen, H or F1 shows\n"
           "the keys over the picture, S the scale bar (where the file gives a pixel's\n"
           "size), Esc quits\n"
           "\n"
           "exit status: 0 done, 1 no OpenGL, a write failed or nothing drawn in 10 s,\n"
           "2 bad command line, 3 no such file, 4 unreadable file, 5 not an image or\n"
           "damaged, 6 too large, 7 OpenGL could not make a texture; for a URL: 3 its\n"
           "description not found, 4 the server not answering, refusing or failing TLS,\n"
           "5 its description not valid\n";
}

bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error)
{
    // Filled here and copied to *out at the very end, so a refused command line leaves the
    // caller's Options as they were.
    Options o;
    // These two sizes have no initializer in Options, unlike its other numbers.
    o.defaultW = kDefaultWidth;
    o.defaultH = kDefaultHeight;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Fetches the argument after the option and moves i onto it, so the loop doesn't read it
        // as an option itself. That is why --rotate -15 works: the value is taken whatever it
        // begins with.
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) {
                *error = a + " needs a value";
                return false;
            }
            *v = args[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            // Parsing goes on after --help, so a later mistake is still reported; of several mode
            // options the last one wins.
            o.mode = Mode::Help;
        } else if (a == "--snapshot") {
            if (!value(&o.output))
                return false;
            o.mode = Mode::Snapshot;
        } else if (a == "--info") {
            o.mode = Mode::Info;
        } else if (a == "--size") {
            unsigned int w, h;
            if (!value(&v))
                return false;
            // The upper bound also keeps the casts to int below in range. w and h are read only
            // once ParseSize has set them, as || stops at the first failure.
            if (!ParseSize(v, &w, &h) || w < 1 || h < 1 || w > 16384 || h > 16384) {
                *error = "--size wants WxH, 1 to 16384 each, not '" + v + "'";
                return false;
            }
            o.frameW = int(w);
            o.frameH = int(h);
            o.haveSize = true;
        } else if (a == "--zoom") {
            if (!value(&v))
                return false;
            // Refused, not clamped: a snapshot at another zoom than the one
            // asked for would look like a fault of the drawing.
            if (!ParseDouble(v, &o.zoom) || !(o.zoom >= kMinZoom && o.zoom <= kMaxZoom)) {
                *error = "--zoom wants a number from 0.0001 to 10000, not '" + v + "'";
                return false;
            }
            o.haveZoom = true;
        } else if (a == "--rotate") {
            if (!value(&v))
                return false;
            // The remainder taken below keeps the angle's sign: 725 becomes 5 and -370 becomes
            // -10.
            if (!ParseDouble(v, &o.rotate)) {
                *error = "--rotate wants degrees, not '" + v + "'";
                return false;
            }
            // Exact for any double; turned into radians as it came, a huge
            // angle overflows to infinity and nothing is drawn.
            o.rotate = std::fmod(o.rotate, 360.0);
        } else if (a == "--alpha") {
            unsigned long al;
            if (!value(&v))
                return false;
            if (!ParseUnsigned(v, 255, &al)) {
                *error = "--alpha wants 0 to 255, not '" + v + "'";
                return false;
            }
            o.alpha = int(al);
        } else if (a == "--at") {
            std::string x, y;
            if (!value(&v))
                return false;
            if (!SplitPair(v, ',', &x, &y) || !ParseDouble(x, &o.atX) || !ParseDouble(y, &o.atY)) {
                *error = "--at wants X,Y, not '" + v + "'";
                return false;
            }
            o.haveAt = true;
        } else if (a == "--demo") {
            o.demo = true;
        } else if (a == "--default-size") {
            if (!value(&v))
                return false;
            if (!ParseSize(v, &o.defaultW, &o.defaultH) || o.defaultW < 1 || o.defaultH < 1) {
                *error = "--default-size wants WxH, not '" + v + "'";
                return false;
            }
        } else if (a == "--level") {
            unsigned long n;
            if (!value(&v))
                return false;
            // 40 is the highest number taken, not the image's last level, which isn't known yet.
            // Without the option level stays -1, which pins nothing.
            if (!ParseUnsigned(v, 40, &n)) {
                *error = "--level wants 0 (full size) or more, not '" + v + "'";
                return false;
            }
            o.level = int(n);
        } else if (a == "--texture-budget") {
            if (!value(&v))
                return false;
            if (!ParseTextureBudget(v, &o.textureBudget)) {
                *error = "--texture-budget wants MiB, 8 to 1048576, not '" + v + "'";
                return false;
            }
        } else if (a == "--play") {
            if (!value(&o.script))
                return false;
            o.mode = Mode::Play;
        } else if (a == "--cache") {
            if (!value(&o.cache))
                return false;
        } else if (a == "--cache-size") {
            unsigned long mib;
            if (!value(&v) || !ParseUnsigned(v, 1ul << 20, &mib) || mib == 0) {
                *error = "--cache-size wants MiB from 1 to 1048576";
                return false;
            }
            o.cacheBytes = std::uint64_t(mib) << 20;
        } else if (a == "--header") {
            // Whichever call fails has already set *error. Repeated options add up, as AddHeaders
            // appends to the list.
            if (!value(&v) || !AddHeaders(v, &o.headers, error))
                return false;
        } else if (a == "--cacert") {
            if (!value(&o.caFile))
                return false;
            // Opened only to find out now whether the file can be read; what is kept is its name.
            std::FILE* f = OpenFile(o.caFile, "rb");
            if (!f) {
                *error = "--cacert: cannot read '" + o.caFile + "'";
                return false;
            }
            std::fclose(f);
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            *error = "unknown option " + a;
            return false;
        } else {
            // A lone - comes here too, as the test for an unknown option wants more than one
            // character.
            positional.push_back(a);
        }
    }
    if (positional.size() > 1) {
        *error = "one image at most";
        return false;
    }
    if (!positional.empty())
        o.image = positional[0];
#if !defined(QUORL_VIEW_HAVE_REMOTE)
    const auto StartsUrl = [](const std::string& a) {
        std::string head = a.substr(0, 8);
        for (char& c : head)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return head.compare(0, 7, "http://") == 0 || head.compare(0, 8, "https://") == 0;
    };
    // This build has no HTTP client (the Windows ones: Debian has no
    // libcurl for mingw-w64).
    if (StartsUrl(o.image)) {
        *error = "URLs are not supported by this build of quorl-view; give a file";
        return false;
    }
#endif
    if (o.mode == Mode::Info) {
        if (o.image.empty()) {
            *error = "--info needs an image or a size WxH";
            return false;
        }
        // A name like 800x600 is a size unless such a file is there.
        if (ParseSize(o.image, &o.infoW, &o.infoH)) {
            // A file that opens wins over the size. infoW and infoH are filled by now in either
            // case, so infoSize is what tells the two apart.
            if (std::FILE* f = OpenFile(o.image, "rb"))
                std::fclose(f);
            else
                o.infoSize = true;
        }
    }
    *out = o;
    return true;
}

// 10000x7000 gives k = 0.2048 and becomes 2048x1434. An image within the cap keeps its size, as k
// stops at 1, and a side that rounds to 0, such as the 10 of 100000x10, is raised to 1.
void SnapshotSize(unsigned int shownW, unsigned int shownH, int* frameW, int* frameH)
{
    const double k = std::min(1.0, double(kSnapshotCap) / std::max(shownW, shownH));
    *frameW = std::max(1, int(std::lround(shownW * k)));
    *frameH = std::max(1, int(std::lround(shownH * k)));
}

std::vector<View> SnapshotViews(const Options& o, unsigned int storedW, unsigned int storedH,
                                int orientation)
{
    unsigned int imgW, imgH;
    ShownSize(orientation, storedW, storedH, &imgW, &imgH);
    const double fw = o.frameW, fh = o.frameH;
    View v;
    if (o.haveZoom) {
        v = ResetView(fw, fh);
        v.zoom = o.zoom;
    } else {
        v = FitView(imgW, imgH, fw, fh, o.rotate);
    }
    // Set before LookAt, so that it is handed a view with its zoom and turn in place.
    v.angle = o.rotate;
    v.alpha = o.alpha;
    if (o.haveAt)
        LookAt(&v, imgW, imgH, o.atX, o.atY, fw, fh);
    std::vector<View> views{v};
    if (o.demo) {
        View copy = FitView(imgW, imgH, fw, fh);
        copy.fitted = false; // a zoom of its own, through QuorlScale's relative mode
        copy.zoom *= 0.55;
        // Stays 20 degrees ahead of the first layer; --rotate 350 makes it 370, which isn't
        // reduced again.
        copy.angle = o.rotate + 20.0;
        copy.alpha = 170;
        views.push_back(copy);
    }
    // Done last, so that the added copy gets the orientation too.
    for (View& each : views)
        each.orientation = orientation;
    return views;
}

} // namespace qview
