/*
 * Turns a script's text into a list of checked commands, plays them on the host's view frame by
 * frame, and sums up the frame times. LoadScript reads the file and hands its text to ParseScript,
 * which cuts it into lines and has ParseLine fill one PlayCommand for each. Player::Step then
 * takes these in order. Its place in the script is kept between calls in next_ and frame_, and a
 * settle holds that place until Settled is called. PlayStats stands apart: it keeps the times the
 * host gives it and formats them at the end.
 */
#include "app/play.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sources/image.h"

namespace qview {

namespace {

// The whole word or nothing: strtod takes the "3" of "3e" or "3x" alone.
bool ParseNumber(const std::string& s, double* out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // strtod also accepts "inf" and "nan", which isfinite turns away. ERANGE covers values too
    // large and too small alike, so "1e-400" is refused rather than read as zero.
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool ParseWhole(const std::string& s, long max, int* out)
{
    // Nine digits reach 999999999 at most, so v cannot overflow even a 32-bit long. Leading zeros
    // count towards the nine.
    if (s.empty() || s.size() > 9)
        return false;
    long v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9')
            return false;
        v = v * 10 + (ch - '0');
    }
    // Zero is refused, so a parsed frame count can be divided by in Player::Step.
    if (v < 1 || v > max)
        return false;
    *out = int(v);
    return true;
}

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i]))
            ++i;
        // Blanks at the end of the line leave start at the line's end, and no empty word is added
        // for them.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string Trimmed(const std::string& s)
{
    std::size_t a = 0, b = s.size();
    while (a < b && IsBlank(s[a]))
        ++a;
    while (b > a && IsBlank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

std::string Shortest(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// One line's command, or false with the reason (no line number yet).
bool ParseLine(const std::string& line, PlayCommand* c, std::string* why)
{
    // w[0] exists only because ParseScript skips blank lines before calling this. ParseScript also
    // ignores the result and goes by *why being non-empty, so each path that returns false has to
    // set it.
    const std::vector<std::string> w = Words(line);
    const std::string& op = w[0];
    const std::size_t args = w.size() - 1;
    auto number = [&](const std::string& s, double* v) {
        if (ParseNumber(s, v))
            return true;
        *why = "'" + s + "' is not a finite number";
        return false;
    };
    auto coordinate = [&](const std::string& s, double* v) {
        if (!number(s, v))
            return false;
        if (std::fabs(*v) <= kMaxPlayCoordinate)
            return true;
        *why = "'" + s + "' is beyond " + Shortest(kMaxPlayCoordinate);
        return false;
    };
    auto frames = [&](const std::string& s) {
        if (ParseWhole(s, kMaxPlayFrames, &c->frames))
            return true;
        *why = "FRAMES must be a whole number from 1 to " + std::to_string(kMaxPlayFrames) +
               ", not '" + s + "'";
        return false;
    };

    if (op == "size") {
        c->op = PlayCommand::Op::Size;
        if (args != 1) {
            *why = "size takes WxH";
            return false;
        }
        const std::string& s = w[1];
        const std::size_t x = s.find_first_of("xX");
        // The npos test must come first, since the substr calls rely on a real position. "640x480"
        // splits into "640" and "480"; "640x" leaves an empty height and "1x2x3" leaves "2x3",
        // both refused by ParseWhole.
        if (x == std::string::npos || !ParseWhole(s.substr(0, x), kMaxPlaySide, &c->w) ||
            !ParseWhole(s.substr(x + 1), kMaxPlaySide, &c->h)) {
            *why = "size wants WxH with sides from 1 to " + std::to_string(kMaxPlaySide) +
                   ", not '" + s + "'";
            return false;
        }
        return true;
    }
    if (op == "view") {
        c->op = PlayCommand::Op::View;
        if (args != 3 && args != 4) {
            *why = "view takes ZOOM X Y [DEG]";
            return false;
        }
        if (!number(w[1], &c->zoom) || !coordinate(w[2], &c->x) || !coordinate(w[3], &c->y))
            return false;
        c->degrees = 0.0;
        if (args == 4 && !number(w[4], &c->degrees))
            return false;
        // fmod keeps the sign: 725 becomes 5 and -450 becomes -90.
        c->degrees = std::fmod(c->degrees, 360.0); // as --rotate: no overflow in radians
        if (!(c->zoom >= kMinZoom && c->zoom <= kMaxZoom)) {
            *why = "ZOOM must be from " + Shortest(kMinZoom) + " to " + Shortest(kMaxZoom) +
                   ", not " + w[1];
            return false;
        }
        return true;
    }
    if (op == "pan") {
        c->op = PlayCommand::Op::Pan;
        if (args != 3) {
            *why = "pan takes DX DY FRAMES";
            return false;
        }
        // Evaluation stops at the first bad word, so the message names the leftmost one.
        return coordinate(w[1], &c->dx) && coordinate(w[2], &c->dy) && frames(w[3]);
    }
    if (op == "zoom") {
        c->op = PlayCommand::Op::Zoom;
        if (args != 2) {
            *why = "zoom takes FACTOR FRAMES";
            return false;
        }
        if (!number(w[1], &c->factor) || !frames(w[2]))
            return false;
        // Beyond these not even the whole zoom range would be enough.
        const double lo = kMinZoom / kMaxZoom, hi = kMaxZoom / kMinZoom;
        if (!(c->factor >= lo && c->factor <= hi)) {
            *why = "FACTOR must be from " + Shortest(lo) + " to " + Shortest(hi) + ", not " + w[1];
            return false;
        }
        return true;
    }
    if (op == "settle") {
        c->op = PlayCommand::Op::Settle;
        if (args != 0) {
            *why = "settle takes nothing";
            return false;
        }
        return true;
    }
    if (op == "snap") {
        // The inner Trimmed drops leading blanks, so that cutting op.size() characters removes
        // exactly the command word. "  snap  my tour.png " gives "my tour.png"; the path is taken
        // from the line and not from the words, which keeps runs of spaces inside it.
        c->op = PlayCommand::Op::Snap;
        // Everything after the word: file names may hold spaces.
        c->path = Trimmed(Trimmed(line).substr(op.size()));
        if (c->path.empty()) {
            *why = "snap needs a file name";
            return false;
        }
        return true;
    }
    *why = "unknown command '" + op + "'";
    return false;
}

} // namespace

bool ParseScript(const std::string& text, Script* out, std::string* error)
{
    Script script;
    std::size_t at = 0;
    // Editors on Windows may start the file with a byte-order mark.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    // Skipped lines are counted too: the continue below still runs ++number, so messages give the
    // line as an editor shows it.
    for (int number = 1; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        // For a last line without a newline this lands one past the text's size, which ends the
        // loop. A newline at the very end starts no extra line.
        at = end + 1;
        // IsBlank does not count '\r', so one left here would stick to the last word, and "60\r"
        // would be refused as a number.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string trimmed = Trimmed(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        std::string why;
        PlayCommand c;
        c.line = number;
        // A NUL would cut a snap's file name short where the host opens it.
        if (line.find('\0') != std::string::npos)
            why = "holds a NUL byte";
        else
            ParseLine(line, &c, &why);
        // A command that failed part way may be half filled; returning here drops it along with
        // the local script.
        if (!why.empty()) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        script.commands.push_back(std::move(c));
    }
    *out = std::move(script);
    return true;
}

int LoadScript(const std::string& path, Script* out, std::string* error)
{
    constexpr int kBadScript = 2;
    std::FILE* f = OpenFile(path, "rb");
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return int(LoadError::Missing);
    }
    std::string text;
    char buf[64 * 1024];
    std::size_t n;
    // Reading stops once the limit is passed, so an oversized file costs at most the limit plus
    // one 64 KiB buffer of text. A file of exactly the limit is still accepted.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxScriptBytes)
        text.append(buf, n);
    // The error flag belongs to the stream, so it has to be read before fclose. It is tested ahead
    // of the size and the parse so that a partly read script is never run.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *error = path + ": cannot be read";
        return int(LoadError::Unreadable);
    }
    if (text.size() > kMaxScriptBytes) {
        *error = path + ": larger than " + std::to_string(kMaxScriptBytes / (1024 * 1024)) +
                 " MiB, too large for a script";
        return kBadScript;
    }
    if (!ParseScript(text, out, error)) {
        *error = path + ": " + *error;
        return kBadScript;
    }
    return 0;
}

Player::Player(Script script) : script_(std::move(script)) {}

PlayAction Player::Step(View* v, int* frameW, int* frameH, unsigned int shownW, unsigned int shownH)
{
    PlayAction a;
    // Size and View only break out of the switch, so the loop goes straight on to the next
    // command. Several of them in a row take effect within one call, up to the first command that
    // returns an action.
    while (next_ < script_.commands.size()) {
        const PlayCommand& c = script_.commands[next_];
        line_ = c.line;
        switch (c.op) {
        case PlayCommand::Op::Size:
            if (v->fitted) {
                // FitView gives a new View from the sizes and the angle, so opacity and
                // orientation are carried over by hand before it replaces *v.
                View fit = FitView(shownW, shownH, c.w, c.h, v->angle);
                fit.alpha = v->alpha;
                fit.orientation = v->orientation;
                *v = fit;
            } else {
                // The frame's centre moves by half the change in size: from 800 to 1000 wide, the
                // view shifts by 100. This needs the old *frameW and *frameH, which are therefore
                // overwritten only afterwards.
                PanBy(v, (c.w - *frameW) / 2.0, (c.h - *frameH) / 2.0);
            }
            *frameW = c.w;
            *frameH = c.h;
            ++next_;
            break;
        case PlayCommand::Op::View:
            v->zoom = c.zoom;
            // Zeroing the angle first makes DEG absolute: two views of 30 degrees in a row both
            // end at 30, not at 60.
            v->angle = 0.0;
            RotateBy(v, c.degrees);
            v->fitted = false;
            LookAt(v, shownW, shownH, c.x, c.y, *frameW, *frameH);
            ++next_;
            break;
        case PlayCommand::Op::Pan:
        case PlayCommand::Op::Zoom: {
            // The start is noted on the first frame only; the later frames of the same command are
            // all measured from it.
            if (frame_ == 0) {
                startX_ = v->cx;
                startY_ = v->cy;
                startZoom_ = v->zoom;
            }
            ++frame_;
            // k / n is exactly 1 on the last frame: the totals are hit, not
            // approached by a sum of rounded steps.
            const double t = double(frame_) / c.frames;
            if (c.op == PlayCommand::Op::Pan) {
                // PanBy takes a shift, so the current centre is subtracted from the target. For
                // "pan 90 0 3" the targets are startX_ plus 30, 60 and 90. The script's y runs
                // down and cy runs up, hence the minus before c.dy.
                PanBy(v, startX_ + c.dx * t - v->cx, startY_ - c.dy * t - v->cy);
                v->fitted = false;
            } else {
                // Equal ratios rather than equal differences: "zoom 8 3" aims at 2, 4 and 8 times
                // the starting zoom. ZoomAbout is given the ratio from the present zoom to that
                // target.
                const double want = startZoom_ * std::pow(c.factor, t);
                ZoomAbout(v, want / v->zoom, *frameW / 2.0, *frameH / 2.0);
            }
            // Moving on together with the last frame makes done() true as soon as a final pan or
            // zoom hands out its last Draw. frame_ must return to 0 for the next such command to
            // note its own start.
            if (frame_ == c.frames) {
                frame_ = 0;
                ++next_;
            }
            a.kind = PlayAction::Kind::Draw;
            a.moving = true;
            return a;
        }
        case PlayCommand::Op::Settle:
            // next_ stays where it is; only Settled moves it on.
            settling_ = true;
            a.kind = PlayAction::Kind::Settle;
            return a;
        case PlayCommand::Op::Snap:
            ++next_;
            a.kind = PlayAction::Kind::Snap;
            a.path = c.path;
            return a;
        }
    }
    return a;
}

void Player::Settled()
{
    // Without a settle under way this does nothing, so a stray or repeated call cannot skip a
    // command.
    if (!settling_)
        return;
    settling_ = false;
    ++next_;
}

void PlayStats::AddFrame(double seconds, bool standIn, bool moving, bool uploaded)
{
    // The lists are nested: a moving frame without uploads is stored in all three, one with
    // uploads in the first two.
    seconds_.push_back(seconds);
    if (moving)
        moving_.push_back(seconds);
    if (moving && !uploaded)
        movingQuiet_.push_back(seconds);
    if (standIn)
        ++standIns_;
    if (standIn && moving)
        ++movingStandIns_;
}

namespace {

// "median 4.1 p99 9.8 max 12.0" in milliseconds, by nearest rank: the
// ceil(p * n / 100)-th smallest, in whole numbers so that no product rounds
// past a rank. "median - p99 - max -" without any.
std::string Times(std::vector<double> sorted)
{
    // The vector is the function's own copy, so the callers' lists stay in the order the frames
    // were drawn.
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n == 0)
        return "median - p99 - max -";
    auto rank = [&](std::size_t percent) {
        // With 150 frames, p99 gives (14850 + 99) / 100 = 149, the 149th smallest. With 4 frames
        // the median is the 2nd smallest; the middle two are not averaged.
        const std::size_t r = (percent * n + 99) / 100;
        return sorted[std::max<std::size_t>(r, 1) - 1] * 1000.0;
    };
    char buf[96];
    std::snprintf(buf, sizeof buf, "median %.1f p99 %.1f max %.1f", rank(50), rank(99),
                  sorted.back() * 1000.0);
    return buf;
}

} // namespace

std::string PlayStats::Summary() const
{
    char buf[320];
    // The string returned by Times lives until the whole call ends, so its c_str() is valid while
    // snprintf reads it.
    std::snprintf(
        buf, sizeof buf,
        "play: %llu frames, frame ms %s, tiles loaded %llu, uploads %llu, evictions "
        "%llu, peak texture %.1f MiB, frames with stand-ins %llu",
        static_cast<unsigned long long>(seconds_.size()), Times(seconds_).c_str(),
        static_cast<unsigned long long>(tilesLoaded), static_cast<unsigned long long>(uploads),
        static_cast<unsigned long long>(evictions), double(peakTextureBytes) / (1024.0 * 1024.0),
        static_cast<unsigned long long>(standIns_));
    return buf;
}

std::string PlayStats::MovingSummary() const
{
    if (moving_.empty())
        return "";
    // The frames without uploads are already part of the first count, so the two numbers are not
    // to be added.
    return "play: " + std::to_string(moving_.size()) + " moving frames (pans and zooms), ms " +
           Times(moving_) + "; " + std::to_string(movingStandIns_) + " with stand-ins; " +
           std::to_string(movingQuiet_.size()) + " without uploads, ms " + Times(movingQuiet_);
}

} // namespace qview
