/*
 * Runs a sequence of calls on the library and on a model of it side by side, and stops at the
 * first difference. For each call the model first says what should happen, then the real call is
 * made with its GL traffic recorded, and then result, outputs, textures, pixels, GL errors and
 * reports are compared. Begin must come before the first step and Finish after the last, since the
 * model, the set of live texture names and the call index carry over from step to step. A failing
 * sequence can be cut down by replaying shorter variants of it, and then printed with the model's
 * answers beside the calls.
 */
#include "runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "gl_context.h"
#include "gl_recorder.h"
#include "guarded.h"
#include "reports.h"
#include "system_gl.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
// Both platforms offer the same four descriptor calls under different names, so ReportTap can be
// written once.
#define QM_DUP _dup
#define QM_DUP2 _dup2
#define QM_CLOSE _close
#define QM_FILENO _fileno
#else
#include <unistd.h>
#define QM_DUP dup
#define QM_DUP2 dup2
#define QM_CLOSE close
#define QM_FILENO fileno
#endif

namespace qmodel {

// ---- Host pixels -------------------------------------------------------

// One buffer for every upload, each block placed so that its last byte is
// the buffer's last: any read past what the block covers faults.
class HostPixels {
  public:
    // Room for a block of 512 x 512 pixels at the largest stride: 511 full strides, then a last
    // row of 512 * 4 = 2048 bytes.
    static constexpr std::size_t kSize = std::size_t(511) * kMaxBigStride + 2048;

    HostPixels() : buf_(kSize)
    {
        // The seed is fixed, so a replay uploads the same bytes. It must not be zero, because the
        // shifts and xors below would then yield nothing but zeros.
        std::uint32_t x = 0x12345678u;
        for (std::size_t i = 0; i < kSize; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            buf_.data()[i] = std::uint8_t(x);
        }
    }
    bool ok() const { return buf_.ok(); }
    // The last row counts with its pixels alone, not with a whole stride. A block 5 wide and 3
    // high at stride 32 needs 2 * 32 + 5 * 4 = 84 bytes. Height and stride must be at least 1, or
    // the unsigned arithmetic goes wrong.
    static std::size_t Needed(const Block& b, std::int32_t stride)
    {
        return std::size_t(b.height - 1) * std::size_t(stride) + std::size_t(b.width) * 4;
    }
    // Needed must not exceed kSize, or the pointer would lie before the buffer; Step skips such
    // calls first. The result can have any alignment, as it depends on stride and width.
    const std::uint8_t* For(const Block& b, std::int32_t stride) const
    {
        return buf_.data() + kSize - Needed(b, stride);
    }
    // For calls where the model expects no upload, and so gives no block to measure. The pointer
    // is still not null, so a refusal has to come from the other arguments.
    const std::uint8_t* Any() const { return buf_.data(); }

  private:
    qtest::GuardedBuffer buf_;
};

// ---- Debug reports -----------------------------------------------------

// The library writes reports to the standard error stream; while a run goes
// on, that stream goes to a file read after each call.
class ReportTap {
  public:
    ReportTap()
    {
#if defined(_WIN32)
        char dir[260] = ".";
        const char* tmp = std::getenv("TEMP");
        if (tmp && *tmp)
            std::snprintf(dir, sizeof dir, "%s", tmp);
        path_ = std::string(dir) + "\\quorl-reports-" + std::to_string(_getpid()) + ".txt";
#else
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorl-reports-" +
                std::to_string(getpid()) + ".txt";
#endif
        // The name holds just the process id, so two taps alive at once would share one file.
        // Opening with "wb" also empties what an earlier run left there.
        std::FILE* w = std::fopen(path_.c_str(), "wb");
        if (!w)
            return;
        // A second open gives the reader its own file position, so seeking in it does not move the
        // place where reports are written.
        read_ = std::fopen(path_.c_str(), "rb");
        if (!read_) {
            std::fclose(w);
            return;
        }
        // Text still buffered belongs to the old stream and has to leave before descriptor 2 is
        // switched.
        std::fflush(stderr);
        saved_ = QM_DUP(2);
        QM_DUP2(QM_FILENO(w), 2);
        // Descriptor 2 is now a duplicate and keeps the file open without w.
        std::fclose(w);
    }
    ~ReportTap()
    {
        // Flush while descriptor 2 still leads to the file, then put the old stream back. The file
        // is removed last, as Windows does not delete a file that is open.
        if (saved_ >= 0) {
            std::fflush(stderr);
            QM_DUP2(saved_, 2);
            QM_CLOSE(saved_);
        }
        if (read_)
            std::fclose(read_);
        std::remove(path_.c_str());
    }
    bool ok() const
    {
        // saved_ is set just when both opens succeeded and the old stream was duplicated; in the
        // early returns of the constructor it stays -1 and descriptor 2 is untouched.
        return saved_ >= 0;
    }

    // Conditions of the reports written since the last call.
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        if (!read_)
            return out;
        std::fflush(stderr);
        // Seeking also clears the end-of-file mark left by the previous Take, without which newly
        // written text might not be read.
        std::fseek(read_, long(pos_), SEEK_SET);
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, read_)) > 0;)
            pending_.append(chunk, n);
        pos_ = std::size_t(std::ftell(read_));
        const std::string prefix = "Quorl assertion failed: ";
        // Complete lines are taken out one by one; a last line without its newline stays in
        // pending_ until a later Take brings the rest.
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            // A stream in text mode on Windows ends lines with "\r\n".
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Search from the end, since the condition itself may contain ", file ". The line
            // "Quorl assertion failed: n > 0, file a.cpp" yields "n > 0". A line of another form
            // is kept with a mark, so that it shows up as a difference from the model's reports.
            const std::size_t file = line.rfind(", file ");
            if (line.compare(0, prefix.size(), prefix) == 0 && file != std::string::npos)
                out.push_back(line.substr(prefix.size(), file - prefix.size()));
            else
                out.push_back("(other output) " + line);
        }
        return out;
    }

  private:
    std::string path_;
    std::FILE* read_ = nullptr;
    // Duplicate of the original error stream, or -1 while nothing is redirected.
    int saved_ = -1;
    // File offset up to which reports have been read.
    std::size_t pos_ = 0;
    // Text read from the file but not yet ended by a newline.
    std::string pending_;
};

// ---- Checks ------------------------------------------------------------

namespace {

// Exact comparison without tolerance, except that NaN matches NaN: a NaN handed in must come out
// as one. Zeros of either sign are equal.
bool Same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

std::string Num(double v)
{
    char buf[40];
    // Nine significant digits tell any two different floats apart.
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string Names(const std::vector<std::uint32_t>& v)
{
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        s += (i ? " " : "") + std::to_string(v[i]);
    return s + "]";
}

std::string Brief(const std::vector<qtest::GlCall>& calls)
{
    std::string s;
    // At most 24 calls are listed, and the rest are given as a number, so a large draw does not
    // flood the message.
    for (std::size_t i = 0; i < calls.size() && i < 24; ++i)
        s += "\n    " + calls[i].ToString();
    if (calls.size() > 24)
        s += "\n    ... " + std::to_string(calls.size() - 24) + " more";
    return calls.empty() ? " (none)" : s;
}

// Four vertex coordinates of one quad: two at 0 and two at +-extent.
// The quad's corners are the block's own edges times the scale, each rounded
// to float once, in the order top-left, top-right, bottom-right, bottom-left.
bool QuadCorners(const std::vector<double>& xs, const std::vector<double>& ys, const Block& b,
                 const Placement& p)
{
    // The sum is formed in double and rounded to float once, so the right edge of one block and
    // the left edge of its neighbour come out as the same float. With x 512, width 100 and scale
    // 0.5 the edges are 256 and 306.
    const double x0 = float(double(b.x) * p.sx);
    const double x1 = float((double(b.x) + double(b.width)) * p.sx);
    // Block rows count downwards while y grows upwards here, hence the negation: y 512, height 100
    // and scale 0.5 give -256 and -306.
    const double y0 = float(0.0 - double(b.y) * p.sy);
    const double y1 = float(0.0 - (double(b.y) + double(b.height)) * p.sy);
    const double wantX[4] = {x0, x1, x1, x0};
    const double wantY[4] = {y0, y0, y1, y1};
    if (xs.size() != 4 || ys.size() != 4)
        return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (!Same(xs[i], wantX[i]) || !Same(ys[i], wantY[i]))
            return false;
    return true;
}

// Returns an empty string if the recorded calls form the expected draw, otherwise a text on the
// first mismatch. One pass over the calls checks each quad and gathers the rest; order, counts and
// state are judged after it.
std::string CheckDraw(const Expect& e, const std::vector<qtest::GlCall>& calls)
{
    const Record& r = e.drawn;
    const Placement& p = r.place;
    std::vector<std::uint32_t> binds;
    std::vector<const qtest::GlCall*> rotates, translates;
    // lastEnd and disableTex are positions in the call list, compared at the end to see that
    // texturing goes off after the last quad.
    std::size_t begins = 0, ends = 0, pushes = 0, pops = 0, lastEnd = 0, disableTex = 0;
    bool blendOn = false, blendFunc = false, modulate = false;
    const qtest::GlCall* colour = nullptr;
    std::vector<double> xs, ys;
    std::size_t quad = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const qtest::GlCall& c = calls[i];
        const auto& a = c.args;
        // Drawing may not create, fill or delete textures, nor read the GL error, which would
        // swallow one the host left pending.
        if (c.name == "glGenTextures" || c.name == "glDeleteTextures" || c.name == "glGetError" ||
            c.name == "glTexImage2D")
            return "draw called " + c.ToString();
        if (c.name == "glBindTexture")
            binds.push_back(std::uint32_t(a[1]));
        else if (c.name == "glBegin") {
            if (a[0] != GL_QUADS)
                return "draw began " + c.ToString();
            ++begins;
            // Each quad starts with empty lists, so that the check at glEnd sees its own four
            // vertices alone.
            xs.clear();
            ys.clear();
        } else if (c.name == "glVertex3f") {
            xs.push_back(a[0]);
            ys.push_back(a[1]);
        } else if (c.name == "glEnd") {
            ++ends;
            lastEnd = i;
            // Quads beyond the expected number have no block to compare with; they are caught by
            // the count after the loop.
            if (quad < e.binds.size()) {
                const std::size_t k = quad++;
                // Blocks are drawn row by row: with 3 columns, quad 4 is row 4 / 3 = 1, column 4 %
                // 3 = 1.
                const Block b = r.At(std::uint32_t(k / r.cols), std::uint32_t(k % r.cols));
                if (!QuadCorners(xs, ys, b, p))
                    return "quad " + std::to_string(k) + " does not lie on its block's edges (" +
                           Num(double(b.x) * p.sx) + ", " + Num(-double(b.y) * p.sy) + ") + " +
                           Num(double(b.width) * p.sx) + " x " + Num(double(b.height) * p.sy);
            }
        } else if (c.name == "glPushMatrix")
            ++pushes;
        else if (c.name == "glPopMatrix")
            ++pops;
        else if (c.name == "glRotatef")
            rotates.push_back(&c);
        else if (c.name == "glTranslatef")
            translates.push_back(&c);
        else if (c.name == "glColor4ub")
            colour = &c;
        else if (c.name == "glEnable" && a[0] == GL_BLEND)
            blendOn = true;
        else if (c.name == "glBlendFunc")
            blendFunc = a[0] == GL_SRC_ALPHA && a[1] == GL_ONE_MINUS_SRC_ALPHA;
        else if (c.name == "glTexEnvi")
            modulate = a[1] == GL_TEXTURE_ENV_MODE && a[2] == GL_MODULATE;
        else if (c.name == "glDisable" && a[0] == GL_TEXTURE_2D)
            disableTex = i;
    }
    // Comparing the whole lists covers the order of the blocks as well as their textures.
    if (binds != e.binds)
        return "draw bound " + Names(binds) + ", blocks hold " + Names(e.binds);
    if (begins != e.binds.size() || ends != begins)
        return "draw made " + std::to_string(begins) + " quads for " +
               std::to_string(e.binds.size()) + " blocks";
    if (pushes != pops)
        return "matrix pushes and pops do not balance";
    // colour points at the last glColor4ub of the draw.
    if (!colour || colour->args != std::vector<double>{255, 255, 255, double(p.alpha)})
        return "draw colour is not (255, 255, 255, " + std::to_string(p.alpha) + ")";
    // If texturing is not turned off at all, disableTex stays 0, which is below the position of
    // any glEnd that follows its glBegin, so the test fails as it must.
    if (!blendOn || !blendFunc || !modulate || disableTex < lastEnd)
        return "draw state (blend, modulate, texturing off at the end) not as documented";
    // One row per expected glRotatef, as angle and axis, in the order of the calls: x, then y,
    // then z.
    const double want[3][4] = {{p.rx, 1, 0, 0}, {p.ry, 0, 1, 0}, {p.rz, 0, 0, 1}};
    if (rotates.size() != 3)
        return "draw rotated " + std::to_string(rotates.size()) + " times";
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            if (!Same(rotates[std::size_t(i)]->args[std::size_t(j)], want[i][j]))
                return "rotation " + rotates[std::size_t(i)]->ToString() + " should turn by " +
                       Num(want[i][0]);
    // Blocks hang down from y = 0, so the grid is lifted by its scaled height. With height 100,
    // scale 0.5 and ty 10 the top goes to 60 and, without rotation, the bottom edge from -50 to
    // 10: ty places the bottom.
    const double top = float(double(r.height) * p.sy + p.ty);
    if (translates.size() != 1 || !Same(translates[0]->args[0], p.tx) ||
        !Same(translates[0]->args[1], top) || !Same(translates[0]->args[2], p.tz))
        return "one placement translation, to (" + Num(p.tx) + ", " + Num(top) + ", " + Num(p.tz) +
               ")";
    return "";
}

} // namespace

// ---- Runner ------------------------------------------------------------

Runner::Runner(const qtest::QuorlApi& api, RunOptions options)
    : api_(api), options_(options), pixels_(new HostPixels)
{
}

// Defined here because HostPixels and ReportTap are incomplete types in the header, and unique_ptr
// needs the full type to delete them.
Runner::~Runner() = default;

// Records the failure and returns false, so that a check can end its function with one return
// statement.
bool Runner::Fail(Outcome* out, std::size_t index, const std::string& what)
{
    out->ok = false;
    out->index = index;
    out->what = what;
    return false;
}

void Runner::Begin()
{
    // The old tap has to go before a new one is made. Both use the same path, so an old tap
    // destroyed later would remove the new file and redirect the error stream again.
    tap_.reset();
    // Drops whatever an earlier run left behind, for instance one that stopped at a failure. The
    // result is ignored, since there may be no instance; errors are drained afterwards so that
    // they are not blamed on the first call.
    api_.Shutdown();
    qtest::DrainGlErrors();
    // A fresh model stands for a library without an instance, matching the shutdown above. The
    // tally and the count of executed calls are kept across runs.
    model_ = Model();
    live_.clear();
    ever_.clear();
    index_ = 0;
    if (options_.checkReports)
        tap_.reset(new ReportTap);
}

// Carries out one call and returns false at the first difference from the model. Each path adds
// exactly one note before it can fail or return, so that notes[i] belongs to call i.
bool Runner::Step(const Call& c, Outcome* out)
{
    // Skipped calls take an index too, which keeps the index equal to the position in the
    // sequence.
    const std::size_t at = index_++;
    const Record* rec = model_.Find(c.handle);

    // What the harness will not carry out, decided from the model alone so
    // that a replay skips the same calls.
    std::string skip;
    if (c.op == Op::Create && model_.instance) {
        // Divides rounding up without adding to the size first, since that sum could overflow 32
        // bits near the top of the range. The product is formed in 64 bits for the same reason.
        const std::uint64_t blocks = std::uint64_t(c.a / kBlockSide + (c.a % kBlockSide != 0)) *
                                     (c.b / kBlockSide + (c.b % kBlockSide != 0));
        // A grid whose block count does not fit 32 bits is not skipped: it goes to both the
        // library and the model.
        if (blocks <= 0xFFFFFFFFull && model_.TotalBlocks() + blocks > kMaxTotalBlocks)
            skip = "grid too costly for the harness";
    } else if (c.op == Op::Draw && rec && rec->Blocks() > kMaxDrawBlocks) {
        skip = "too many blocks to draw";
    } else if (c.op == Op::SetBlockPtr && rec && c.a < rec->rows && c.b < rec->cols &&
               !c.nullPixels && c.stride >= 1 &&
               HostPixels::Needed(rec->At(c.a, c.b), c.stride) > HostPixels::kSize) {
        // The size is asked for just when the block lies inside the grid and the stride is at
        // least 1. Calls that break these conditions are not skipped, so their handling is tested
        // as well.
        skip = "stride too large for the host buffer";
    }
    if (!skip.empty()) {
        // Neither the model nor the library sees a skipped call, so the two stay in step.
        out->notes.push_back("skipped: " + skip);
        return true;
    }

    // A released record can still be found by its handle but is no longer in use. This and
    // hadInstance are read before Apply, which moves the model on to the state after the call.
    const bool released = rec && model_.used.count(c.handle) == 0;
    const bool hadInstance = model_.instance;
    // The model goes first because the choice of pixel pointer below depends on the block and
    // effect it expects.
    const Expect e = model_.Apply(c);
    ++executed_;
    Tally(c, e, released, hadInstance);
    // Returns before the checks at the end, which would read the error and clear it. This way it
    // is still pending when the next call is made.
    if (c.op == Op::HostGlError) {
        out->notes.push_back("leaves GL_INVALID_ENUM pending");
        glEnable(0xFFFF);
        return true;
    }

    // A value put in beforehand shows whether a refused call wrote to its outputs.
    const std::uint32_t sentinel = 0xA5A5A5A5u;
    std::uint32_t bx = sentinel, by = sentinel, bw = sentinel, bh = sentinel;
    const std::uint8_t* px = nullptr;
    // For an expected upload the pixels end where the buffer ends, so a read past the block faults
    // during the call.
    if (c.op == Op::SetBlockPtr && !c.nullPixels)
        px = e.gl == Expect::Gl::Upload ? pixels_->For(e.block, c.stride) : pixels_->Any();

    std::uint32_t result = 0;
    // Recording covers the library call alone. The GL calls the checks make themselves come after
    // it stops and do not appear in the list.
    qtest::StartGlRecording();
    switch (c.op) {
    case Op::Init:
        result = api_.Init();
        break;
    case Op::Shutdown:
        result = api_.Shutdown();
        break;
    case Op::ZeroHandle:
        result = api_.ZeroHandle();
        break;
    case Op::Create:
        result = api_.Create(c.a, c.b);
        break;
    case Op::Destroy:
        api_.Destroy(c.handle);
        break;
    case Op::GetHBlocks:
        result = api_.GetHBlocks(c.handle);
        break;
    case Op::GetVBlocks:
        result = api_.GetVBlocks(c.handle);
        break;
    case Op::GetBlockDem:
        result = api_.GetBlockDem(c.handle, c.a, c.b, &bx, &by, &bw, &bh);
        break;
    case Op::SetBlockPtr:
        result = api_.SetBlockPtr(c.handle, c.a, c.b, px, c.stride);
        break;
    case Op::Translate:
        api_.Translate(c.handle, c.x, c.y, c.z);
        break;
    case Op::Rotate:
        api_.Rotate(c.handle, c.x, c.y, c.z);
        break;
    case Op::Scale:
        api_.Scale(c.handle, c.x, c.y, c.byte);
        break;
    case Op::Alpha:
        api_.Alpha(c.handle, c.byte);
        break;
    case Op::Draw:
        api_.Draw(c.handle);
        break;
    // Not reached, since Step returned above; the case keeps the switch complete.
    case Op::HostGlError:
        break;
    }
    const std::vector<qtest::GlCall> calls = qtest::StopGlRecording();
    // Reports are collected after each call, so each one is charged to the call that caused it.
    const std::vector<std::string> reports = tap_ ? tap_->Take() : std::vector<std::string>();

    const bool returnsBool = c.op == Op::Init || c.op == Op::Shutdown || c.op == Op::GetBlockDem ||
                             c.op == Op::SetBlockPtr;
    auto text = [&](std::uint32_t v) {
        return returnsBool ? std::string(v ? "true" : "false") : std::to_string(v);
    };
    const bool returns = returnsBool || c.op == Op::ZeroHandle || c.op == Op::Create ||
                         c.op == Op::GetHBlocks || c.op == Op::GetVBlocks;
    // The note gives the model's answer, even if the library returned something else.
    out->notes.push_back(returns ? "-> " + text(e.result) : "");
    if (c.op == Op::GetBlockDem && e.outputs)
        out->notes.back() += " (" + std::to_string(e.block.x) + ", " + std::to_string(e.block.y) +
                             ", " + std::to_string(e.block.width) + " x " +
                             std::to_string(e.block.height) + ")";
    if (result != e.result)
        return Fail(out, at,
                    "result: returned " + text(result) + ", the model says " + text(e.result));
    if (c.op == Op::GetBlockDem) {
        // Without outputs the four variables must still hold the sentinel, so the same comparison
        // serves both cases.
        const Block want =
            e.outputs ? e.block : Block{sentinel, sentinel, sentinel, sentinel, 0, 0};
        if (bx != want.x || by != want.y || bw != want.width || bh != want.height)
            return Fail(out, at,
                        "outputs: wrote (" + std::to_string(bx) + ", " + std::to_string(by) + ", " +
                            std::to_string(bw) + ", " + std::to_string(bh) + "), the model says (" +
                            std::to_string(want.x) + ", " + std::to_string(want.y) + ", " +
                            std::to_string(want.width) + ", " + std::to_string(want.height) + ")");
    }

    // Texture names made and deleted, whatever the call was.
    std::vector<std::uint32_t> made, deleted;
    for (const qtest::GlCall& g : calls) {
        if (g.name != "glGenTextures" && g.name != "glDeleteTextures")
            continue;
        const std::uint32_t name = std::uint32_t(g.args[1]);
        // The record is read for one name, in args[1], so a count other than 1 cannot be followed
        // and fails.
        if (g.args[0] != 1)
            return Fail(out, at, "textures: " + g.ToString() + " for more than one name");
        if (g.name == "glGenTextures") {
            // GL may hand out a name again once it has been deleted, so just a name still alive is
            // an error here.
            if (!live_.insert(name).second)
                return Fail(out, at, "textures: GL handed out live name " + std::to_string(name));
            ever_.insert(name);
            made.push_back(name);
        } else {
            if (live_.erase(name) == 0)
                return Fail(out, at,
                            "textures: deleted " + std::to_string(name) +
                                ", which no block holds (deleted twice, or never made)");
            deleted.push_back(name);
        }
    }

    switch (e.gl) {
    case Expect::Gl::None:
        if (!calls.empty())
            return Fail(out, at, "GL: no call expected, made" + Brief(calls));
        break;
    case Expect::Gl::Deletes:
        // Equal lists fix the names and their order, and equal sizes rule out any GL call besides
        // the deletions.
        if (deleted != e.deletes || calls.size() != deleted.size())
            return Fail(out, at,
                        "GL: should delete " + Names(e.deletes) + " in that order, made" +
                            Brief(calls));
        break;
    case Expect::Gl::Upload: {
        if (made.size() != 1)
            return Fail(out, at,
                        "upload: made " + std::to_string(made.size()) + " textures" + Brief(calls));
        // The size of the list serves as "not seen", as no call has that position.
        std::size_t image = calls.size(), del = calls.size();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const qtest::GlCall& g = calls[i];
            if (g.name == "glTexImage2D") {
                // Fails on a second glTexImage2D as well as on a wrong size.
                if (image != calls.size() || g.args[3] != e.block.texWidth ||
                    g.args[4] != e.block.texHeight)
                    return Fail(out, at,
                                "upload: " + g.ToString() + " for a " +
                                    std::to_string(e.block.texWidth) + " x " +
                                    std::to_string(e.block.texHeight) + " texture");
                image = i;
            } else if (g.name == "glDeleteTextures")
                del = i;
            else if (g.name != "glGenTextures" && g.name != "glBindTexture" &&
                     g.name != "glTexParameterf" && g.name != "glGetError" &&
                     g.name != "glPushClientAttrib" && g.name != "glPopClientAttrib" &&
                     g.name != "glPixelStorei")
                return Fail(out, at, "upload: unexpected " + g.ToString());
        }
        if (image == calls.size())
            return Fail(out, at, "upload: no glTexImage2D");
        // previous is 0 when the block held no texture, and then nothing may be deleted.
        const std::vector<std::uint32_t> want =
            e.previous ? std::vector<std::uint32_t>{e.previous} : std::vector<std::uint32_t>{};
        // The old texture has to outlive the creation of the new image. As the deletions equal
        // want here, del is the position of the one deletion.
        if (deleted != want || (e.previous && del < image))
            return Fail(out, at,
                        "upload: should delete " + Names(want) +
                            " once the new texture exists, made" + Brief(calls));
        // GL chooses the name, so the model learns it now. This must happen before the live names
        // are compared further down.
        model_.CommitUpload(e, made[0]);
        if (options_.checkPixels) {
            int tw = 0, th = 0;
            const std::vector<std::uint8_t> tex = qtest::ReadTexture(made[0], &tw, &th);
            if (tw != int(e.block.texWidth) || th != int(e.block.texHeight))
                return Fail(out, at,
                            "upload: texture is " + std::to_string(tw) + " x " +
                                std::to_string(th));
            const std::uint8_t* src = px;
            for (int y = 0; y < th; ++y)
                for (int x = 0; x < tw; ++x) {
                    // The texture comes back as packed rows of 4 bytes per texel.
                    const std::uint8_t* t = &tex[(std::size_t(y) * tw + x) * 4];
                    // Texels outside the block and its repeated edge are expected to hold 0x40 in
                    // each byte.
                    std::uint8_t want4[4] = {0x40, 0x40, 0x40, 0x40};
                    // The block's last column and row are repeated once
                    // into the fill beside and below it.
                    if (unsigned(x) <= e.block.width && unsigned(y) <= e.block.height) {
                        // In a block 5 wide, x 0 to 4 read their own column and x 5 reads column 4
                        // again, while x 6 stays at the fill value. Rows work alike.
                        const std::size_t sx = std::min(unsigned(x), e.block.width - 1);
                        const std::size_t sy = std::min(unsigned(y), e.block.height - 1);
                        const std::uint8_t* s = src + sy * c.stride + sx * 4;
                        // The first and third bytes trade places: host bytes 10, 20, 30, 40 are
                        // expected as 30, 20, 10, 40.
                        want4[0] = s[2];
                        want4[1] = s[1];
                        want4[2] = s[0];
                        want4[3] = s[3];
                    }
                    if (std::memcmp(t, want4, 4) != 0)
                        return Fail(out, at,
                                    "upload: texel (" + std::to_string(x) + ", " +
                                        std::to_string(y) +
                                        ") differs from the host's "
                                        "pixel");
                }
        }
        break;
    }
    case Expect::Gl::Draw: {
        const std::string bad = CheckDraw(e, calls);
        if (!bad.empty())
            return Fail(out, at, "draw: " + bad);
        break;
    }
    }

    // Alive exactly while held: the library's names against the model's, and
    // against GL itself.
    if (live_.size() != model_.live.size())
        return Fail(out, at,
                    "textures: " + std::to_string(live_.size()) + " alive, blocks hold " +
                        std::to_string(model_.live.size()));
    // glIsTexture turns true when a name is first bound, so a name that was generated but not
    // bound fails here.
    for (std::uint32_t n : made)
        if (!glIsTexture(n))
            return Fail(out, at, "textures: new texture " + std::to_string(n) + " is not alive");
    for (std::uint32_t n : deleted)
        if (glIsTexture(n))
            return Fail(out, at,
                        "textures: deleted texture " + std::to_string(n) + " is still alive");
    // Asking GL about each live texture grows with their number, so the full sweep runs at calls
    // 0, 32, 64 and so on. Other calls check the total and the names they touched.
    if (at % 32 == 0) {
        for (const auto& t : model_.live)
            if (!live_.count(t.first) || !glIsTexture(t.first))
                return Fail(out, at,
                            "textures: block texture " + std::to_string(t.first) + " is not alive");
    }

    // GL errors: an upload clears them all; nothing else reads or raises any.
    const GLenum error = glGetError();
    // An error the host left pending must survive a call that does not read it. After an upload
    // the model expects none.
    const GLenum wantError = model_.pendingError ? GLenum(GL_INVALID_ENUM) : GLenum(GL_NO_ERROR);
    // The read above has taken the error, so the model forgets it too, and the next call starts
    // from a clear state.
    model_.pendingError = false;
    qtest::DrainGlErrors();
    if (error != wantError)
        return Fail(out, at,
                    "GL error: " + std::to_string(error) + " pending after the call, " +
                        "the model says " + std::to_string(wantError));

    // Compares number, order and text of the conditions.
    if (tap_ && qtest::kReportsEnabled && reports != e.reports) {
        std::string got;
        for (const std::string& r : reports)
            got += " [" + r + "]";
        std::string want;
        for (const std::string& r : e.reports)
            want += " [" + r + "]";
        return Fail(out, at,
                    "reports:" + (got.empty() ? std::string(" none") : got) + "; the model says" +
                        (want.empty() ? std::string(" none") : want));
    }
    if (tap_ && !qtest::kReportsEnabled && !reports.empty())
        return Fail(out, at, "reports: " + reports[0] + " from a build without reports");
    return true;
}

// Counts the kind of state a call met, going by what the model expects, as it runs before the
// library is called. released and hadInstance are passed in because the model already holds the
// state after the call.
void Runner::Tally(const Call& c, const Expect& e, bool released, bool hadInstance)
{
    switch (c.op) {
    case Op::Init:
        ++tally_[hadInstance ? "init with an instance" : "init"];
        break;
    case Op::Shutdown:
        ++tally_[hadInstance ? "shutdown of an instance" : "shutdown without instance"];
        break;
    case Op::Create:
        if (!hadInstance)
            ++tally_["create without instance"];
        else if (e.result == 0)
            ++tally_["create refused"];
        else if (model_.records[e.result].Blocks() >= kHugeBlocks)
            ++tally_["create of a huge grid"];
        // Separate from the chain above, so one create can count both as a huge grid and as handed
        // out again.
        if (!e.deletes.empty())
            ++tally_["handed out again over late textures"];
        else if (e.result != 0 && model_.records[e.result].handedOutAgain)
            ++tally_["handed out again"];
        break;
    case Op::SetBlockPtr:
        // Refusals are told apart by whether the model expects a report with them.
        if (e.gl != Expect::Gl::Upload)
            ++tally_[e.reports.empty() ? "upload refused" : "upload refused, stride below width"];
        else if (released)
            ++tally_["upload into a released record"];
        else if (e.previous != 0)
            ++tally_["re-upload"];
        else
            ++tally_["upload"];
        break;
    case Op::Destroy:
        ++tally_[e.gl == Expect::Gl::None ? "destroy of no record"
                 : released               ? "destroy of a released record"
                                          : "destroy"];
        break;
    case Op::Draw:
        ++tally_[e.gl == Expect::Gl::None ? "draw without effect"
                 : released               ? "draw of a released record"
                                          : "draw"];
        break;
    default:
        ++tally_[c.handle != 0 && !model_.Find(c.handle) ? "other, unknown handle" : "other"];
        break;
    }
}

// One line per state, sorted by name because tally_ is a map.
std::string Runner::TallyText() const
{
    std::string s;
    for (const auto& t : tally_)
        s += "  " + t.first + ": " + std::to_string(t.second) + "\n";
    return s;
}

// Shuts down through Step, so the final shutdown passes the same checks as any call. It then makes
// sure no texture is left.
bool Runner::Finish(Outcome* out)
{
    Call shutdown;
    shutdown.op = Op::Shutdown;
    const std::size_t notes = out->notes.size();
    if (!Step(shutdown, out)) {
        out->index = index_ - 1;
        tap_.reset();
        return false;
    }
    // Drops the shutdown's note, since the sequence has no call to go with it.
    out->notes.resize(notes);
    tap_.reset();
    if (!live_.empty())
        return Fail(out, index_ - 1,
                    "textures: " + std::to_string(live_.size()) + " still alive after shutdown");
    // Asks GL about each name made during the run, not just those the bookkeeping holds as live.
    for (std::uint32_t n : ever_)
        if (glIsTexture(n))
            return Fail(out, index_ - 1,
                        "textures: " + std::to_string(n) + " still alive after shutdown");
    return true;
}

Outcome Runner::Run(const std::vector<Call>& calls)
{
    Outcome out;
    Begin();
    for (const Call& c : calls)
        if (!Step(c, &out)) {
            // Gives the error stream back at once. The library may still hold an instance, which
            // the next Begin shuts down.
            tap_.reset();
            return out;
        }
    Finish(&out);
    return out;
}

Outcome Runner::RunGenerated(Generator& gen, Source& src, std::size_t steps,
                             std::vector<Call>* calls)
{
    Outcome out;
    calls->clear();
    Begin();
    for (std::size_t i = 0; i < steps && !src.Exhausted(); ++i) {
        // The model's present state guides the choice. The call is stored before it runs, so a
        // failing call is the last in the list and the sequence can be replayed with Run.
        calls->push_back(gen.Next(model_, src));
        if (!Step(calls->back(), &out)) {
            tap_.reset();
            return out;
        }
    }
    Finish(&out);
    return out;
}

namespace {
std::string Kind(const std::string& what)
{
    // "textures: deleted 7" gives "textures". A text without a colon is kept whole, since find
    // then returns npos.
    return what.substr(0, what.find(':'));
}
} // namespace

std::vector<Call> Runner::Shrink(std::vector<Call> calls, const Outcome& failure,
                                 std::size_t maxRuns)
{
    // Calls after the failing one play no part.
    if (failure.index < calls.size())
        calls.resize(failure.index + 1);
    // Just the kind is compared, because names and numbers in the text change as calls are
    // removed.
    const std::string kind = Kind(failure.what);
    std::size_t runs = 0;
    // Each try is a complete run from a fresh state, and counts towards maxRuns.
    auto fails = [&](const std::vector<Call>& candidate) {
        ++runs;
        const Outcome o = Run(candidate);
        return !o.ok && Kind(o.what) == kind;
    };
    // Goes on until a pass neither removes a call nor lowers a handle. Both can just decrease, so
    // it ends even without the limit.
    for (bool progress = true; progress && runs < maxRuns;) {
        const std::size_t before = calls.size();
        ShrinkChunks(calls, fails, runs, maxRuns);
        progress = calls.size() < before;
        // Handles name images by the order they were made in: with calls
        // gone, the same image goes by a lower number.
        for (std::size_t i = 0; i < calls.size() && runs < maxRuns; ++i) {
            const std::uint32_t h = calls[i].handle;
            // For handle 10 it tries 1, 5 and 9. For 0 the subtraction wraps round, but the test
            // below leaves that out, and for 1 no lower handle remains.
            for (std::uint32_t lower : {1u, h / 2, h - 1}) {
                if (h == 0 || lower == 0 || lower >= h || runs >= maxRuns)
                    continue;
                std::vector<Call> candidate = calls;
                // All calls with this handle change together, so that they still speak of one
                // image.
                for (Call& c : candidate)
                    if (c.handle == h)
                        c.handle = lower;
                if (fails(candidate)) {
                    calls = candidate;
                    progress = true;
                    break;
                }
            }
        }
    }
    // ShrinkChunks stops at one call, so the empty sequence is tried here. It fails if the final
    // shutdown alone is enough.
    if (calls.size() == 1 && runs < maxRuns && fails({}))
        calls.clear();
    return calls;
}

// Shortens calls in place. fails raises the same runs counter that is passed in here, which is how
// the loops notice the limit.
template <typename Fails>
void Runner::ShrinkChunks(std::vector<Call>& calls, Fails& fails, std::size_t& runs,
                          std::size_t maxRuns)
{
    // Delta debugging: drop ever smaller chunks while the failure stays.
    std::size_t chunks = 2;
    while (calls.size() >= 2 && runs < maxRuns) {
        // Rounded up, so that the chunks cover the whole list: 10 calls in 4 chunks give size 3,
        // with starts at 0, 3, 6 and 9.
        const std::size_t size = (calls.size() + chunks - 1) / chunks;
        bool reduced = false;
        for (std::size_t start = 0; start < calls.size() && runs < maxRuns; start += size) {
            std::vector<Call> candidate(calls.begin(), calls.begin() + std::ptrdiff_t(start));
            candidate.insert(candidate.end(),
                             calls.begin() + std::ptrdiff_t(std::min(start + size, calls.size())),
                             calls.end());
            if (fails(candidate)) {
                calls = candidate;
                // One chunk is gone, so one fewer keeps the chunk size about the same; fewer than
                // 2 would try to drop everything at once.
                chunks = std::max<std::size_t>(chunks - 1, 2);
                reduced = true;
                break;
            }
        }
        if (!reduced) {
            // Chunks were already single calls and none could go, so the list is as short as this
            // method can make it.
            if (chunks >= calls.size())
                break;
            chunks = std::min(calls.size(), chunks * 2);
        }
    }
}

std::string Runner::Describe(const std::vector<Call>& calls, const Outcome& outcome)
{
    std::ostringstream s;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::string line = Format(calls[i]);
        // A run that stopped early has fewer notes than there are calls.
        const std::string note = i < outcome.notes.size() ? outcome.notes[i] : "";
        if (!note.empty() || (!outcome.ok && i == outcome.index)) {
            // Notes line up at column 48, or start two spaces after a longer call.
            line.resize(std::max<std::size_t>(line.size() + 2, 48), ' ');
            line += "// " + note;
            if (!outcome.ok && i == outcome.index)
                line += (note.empty() ? "" : "; ") + std::string("FAILS: ") + outcome.what;
        }
        s << line << "\n";
    }
    // An index past the last call means the failure came at the final shutdown, which has no line
    // of its own above.
    if (!outcome.ok && outcome.index >= calls.size())
        s << "QuorlShutdown()  // at the end; FAILS: " << outcome.what << "\n";
    return s.str();
}

} // namespace qmodel
