/*
 * Prints calls as lines of C and reads them back, and predicts the result and GL effects of a
 * call. Apply changes the handle pool, records and texture names and returns what to expect. An
 * upload takes two steps: Apply names the block and the texture it replaces, and CommitUpload
 * stores the new name once GL has given it. Records outlive Destroy, so a released handle still
 * resolves until Create reuses its number or Shutdown empties the map.
 */
#include "model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmodel {

namespace {

// Kept in the order of Op: Format indexes this by the enum value, and Parse turns the index back
// into an Op.
const char* const kNames[] = {
    "QuorlInit",       "QuorlShutdown",   "QuorlZeroHandle",  "QuorlCreate",      "QuorlDestroy",
    "QuorlGetHBlocks", "QuorlGetVBlocks", "QuorlGetBlockDem", "QuorlSetBlockPtr", "QuorlTranslate",
    "QuorlRotate",     "QuorlScale",      "QuorlAlpha",       "QuorlDraw",        "HostGlError",
};
constexpr int kOps = int(sizeof kNames / sizeof kNames[0]);

// Printed so that parsing gives back the very same float on every C runtime
// (MSVCRT spells infinity its own way).
std::string Float(float v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    char buf[32];
    // Nine significant digits are enough to tell neighbouring floats apart; 0.1f prints as
    // 0.100000001.
    std::snprintf(buf, sizeof buf, "%.9g", double(v));
    return buf;
}

bool ParseFloat(const std::string& s, float* out)
{
    if (s == "nan" || s == "-nan") {
        *out = std::nanf("");
        return true;
    }
    if (s == "inf" || s == "-inf") {
        *out = s[0] == '-' ? -INFINITY : INFINITY;
        return true;
    }
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    *out = float(d);
    return end != s.c_str() && *end == '\0';
}

bool ParseUnsigned(const std::string& s, std::uint32_t* out)
{
    char* end = nullptr;
    // Base 0 also reads hex, and octal after a leading 0. The wider type lets the range test
    // refuse 4294967296, which would otherwise wrap to 0. *out is written even when the text is
    // refused.
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    *out = std::uint32_t(v);
    return end != s.c_str() && *end == '\0' && v <= 0xFFFFFFFFull;
}

std::string Trim(const std::string& s)
{
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

const char* const kStrideReport = "lineBytes <= (unsigned int)stride";
const char* const kGlErrorReport = "!\"GL Error occurd!\"";

} // namespace

std::string Format(const Call& c)
{
    const std::string name = kNames[int(c.op)];
    const std::string h = std::to_string(c.handle);
    switch (c.op) {
    case Op::Init:
    case Op::Shutdown:
    case Op::ZeroHandle:
    case Op::HostGlError:
        return name + "()";
    case Op::Create:
        return name + "(" + std::to_string(c.a) + ", " + std::to_string(c.b) + ")";
    case Op::Destroy:
    case Op::GetHBlocks:
    case Op::GetVBlocks:
    case Op::Draw:
        return name + "(" + h + ")";
    case Op::GetBlockDem:
        // The output pointers are fixed text; Parse counts these four arguments but does not read
        // them.
        return name + "(" + h + ", " + std::to_string(c.a) + ", " + std::to_string(c.b) +
               ", &x, &y, &w, &h)";
    case Op::SetBlockPtr:
        return name + "(" + h + ", " + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " +
               (c.nullPixels ? "NULL" : "px") + ", " + std::to_string(c.stride) + ")";
    case Op::Translate:
    case Op::Rotate:
        return name + "(" + h + ", " + Float(c.x) + ", " + Float(c.y) + ", " + Float(c.z) + ")";
    case Op::Scale:
        return name + "(" + h + ", " + Float(c.x) + ", " + Float(c.y) + ", " +
               std::to_string(c.byte) + ")";
    case Op::Alpha:
        return name + "(" + h + ", " + std::to_string(c.byte) + ")";
    }
    return "?";
}

bool Parse(const std::string& text, Call* out)
{
    std::string line = text;
    const std::size_t comment = line.find("//");
    if (comment != std::string::npos)
        line.erase(comment);
    line = Trim(line);
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    const std::string name = Trim(line.substr(0, open));
    std::vector<std::string> args;
    std::string rest = line.substr(open + 1, close - open - 1);
    // Splits at commas: "1, 2" yields 1 and leaves " 2", then yields 2 and stops because no comma
    // is found. An empty argument between commas is kept as an empty string, so it still counts.
    for (std::size_t pos = 0; !Trim(rest).empty();) {
        pos = rest.find(',');
        args.push_back(Trim(rest.substr(0, pos)));
        if (pos == std::string::npos)
            break;
        rest.erase(0, pos + 1);
    }
    int op = -1;
    for (int i = 0; i < kOps; ++i)
        if (name == kNames[i])
            op = i;
    if (op < 0)
        return false;
    Call c;
    c.op = Op(op);
    auto u = [&](std::size_t i, std::uint32_t* v) {
        return i < args.size() && ParseUnsigned(args[i], v);
    };
    auto f = [&](std::size_t i, float* v) { return i < args.size() && ParseFloat(args[i], v); };
    // Read at full width so that 256 is refused and does not become 0.
    std::uint32_t byte = 0;
    bool ok = true;
    switch (c.op) {
    case Op::Init:
    case Op::Shutdown:
    case Op::ZeroHandle:
    case Op::HostGlError:
        ok = args.empty();
        break;
    case Op::Create:
        ok = args.size() == 2 && u(0, &c.a) && u(1, &c.b);
        break;
    case Op::Destroy:
    case Op::GetHBlocks:
    case Op::GetVBlocks:
    case Op::Draw:
        ok = args.size() == 1 && u(0, &c.handle);
        break;
    case Op::GetBlockDem:
        ok = args.size() == 7 && u(0, &c.handle) && u(1, &c.a) && u(2, &c.b);
        break;
    case Op::SetBlockPtr: {
        ok = args.size() == 5 && u(0, &c.handle) && u(1, &c.a) && u(2, &c.b);
        c.nullPixels = ok && (args[3] == "NULL" || args[3] == "0");
        char* end = nullptr;
        // args[4] is known to exist only when ok holds, and end stays null otherwise, so ok has to
        // be tested first here and on the next line.
        const long long s = ok ? std::strtoll(args[4].c_str(), &end, 0) : 0;
        ok = ok && *end == '\0' && s >= INT32_MIN && s <= INT32_MAX;
        c.stride = std::int32_t(s);
        break;
    }
    case Op::Translate:
    case Op::Rotate:
        ok = args.size() == 4 && u(0, &c.handle) && f(1, &c.x) && f(2, &c.y) && f(3, &c.z);
        break;
    case Op::Scale:
        ok = args.size() == 4 && u(0, &c.handle) && f(1, &c.x) && f(2, &c.y) && u(3, &byte) &&
             byte < 256;
        c.byte = std::uint8_t(byte);
        break;
    case Op::Alpha:
        ok = args.size() == 2 && u(0, &c.handle) && u(1, &byte) && byte < 256;
        c.byte = std::uint8_t(byte);
        break;
    }
    if (ok)
        *out = c;
    return ok;
}

std::uint32_t Pow2(std::uint32_t v)
{
    // 0 and 1 both give 1. v must not exceed 2^31, or p would shift to 0 and the loop would never
    // end.
    std::uint32_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

Block Record::At(std::uint32_t row, std::uint32_t col) const
{
    Block b;
    b.x = col * kBlockSide;
    b.y = row * kBlockSide;
    // The last column takes the remainder unless the width divides evenly. A width of 1100 has
    // three columns of 512, 512 and 76 pixels, the last in a texture 128 wide. row and col are not
    // checked here, so callers compare them with the grid first.
    b.width = col + 1 < cols || width % kBlockSide == 0 ? kBlockSide : width % kBlockSide;
    b.height = row + 1 < rows || height % kBlockSide == 0 ? kBlockSide : height % kBlockSide;
    b.texWidth = Pow2(b.width);
    b.texHeight = Pow2(b.height);
    return b;
}

const Record* Model::Find(std::uint32_t handle) const
{
    if (!instance)
        return nullptr;
    const auto it = records.find(handle);
    return it == records.end() ? nullptr : &it->second;
}

std::uint64_t Model::TotalBlocks() const
{
    std::uint64_t n = 0;
    for (const auto& r : records)
        n += r.second.Blocks();
    return n;
}

void Model::Take(Record& r, std::vector<std::uint32_t>* deletes)
{
    // Names are listed in block order, as the map is sorted by index. The record keeps its size
    // and placement.
    for (const auto& t : r.textures) {
        deletes->push_back(t.second);
        live.erase(t.second);
    }
    r.textures.clear();
}

Expect Model::Apply(const Call& c)
{
    Expect e;
    Record* rec = nullptr;
    // Released records are found too, so getters and uploads still work on a destroyed handle.
    // Without an instance rec stays null and calls on a handle have no effect.
    if (instance) {
        const auto it = records.find(c.handle);
        rec = it == records.end() ? nullptr : &it->second;
    }
    switch (c.op) {
    case Op::Init:
        instance = true;
        e.result = 1;
        break;
    case Op::Shutdown:
        e.result = 1;
        if (!instance)
            break;
        // Names come out by ascending handle, then block, and must be gathered before records is
        // cleared.
        for (auto& r : records)
            Take(r.second, &e.deletes);
        e.gl = Expect::Gl::Deletes;
        records.clear();
        used.clear();
        next = 1;
        instance = false;
        break;
    case Op::ZeroHandle:
        e.result = 0;
        break;
    case Op::Create: {
        if (!instance)
            break;
        Record r;
        r.width = c.a;
        r.height = c.b;
        // Rounds up without adding 511 first, which would wrap: 0xFFFFFFFF gives 8388607 + 1
        // columns, where the sum would give 0.
        r.cols = c.a / kBlockSide + (c.a % kBlockSide != 0 ? 1 : 0);
        r.rows = c.b / kBlockSide + (c.b % kBlockSide != 0 ? 1 : 0);
        // Refused before anything changes, so next still names the same handle.
        if (r.Blocks() > 0xFFFFFFFFull)
            break;
        const std::uint32_t h = next;
        const auto old = records.find(h);
        if (old != records.end()) {
            r.handedOutAgain = true;
            // A released record may have taken uploads since its Destroy, so it can still hold
            // names to delete.
            Take(old->second, &e.deletes);
            e.gl = Expect::Gl::Deletes;
        }
        records[h] = r;
        used.insert(h);
        // Keeps next at the lowest handle not in use. With 1, 2 and 3 in use and 2 destroyed, next
        // is 2; Create hands it out, then steps over 3 to 4.
        do
            ++next;
        while (used.count(next) != 0);
        e.result = h;
        break;
    }
    case Op::Destroy:
        if (!rec)
            break;
        Take(*rec, &e.deletes);
        e.gl = Expect::Gl::Deletes;
        // A second Destroy of the same handle erases nothing from used and so leaves next alone,
        // though textures uploaded in between are still deleted.
        if (used.erase(c.handle) != 0 && c.handle < next)
            next = c.handle;
        break;
    case Op::GetHBlocks:
        e.result = rec ? rec->cols : 0;
        break;
    case Op::GetVBlocks:
        e.result = rec ? rec->rows : 0;
        break;
    case Op::GetBlockDem:
        if (rec && c.a < rec->rows && c.b < rec->cols) {
            e.result = 1;
            e.outputs = true;
            e.block = rec->At(c.a, c.b);
        }
        break;
    case Op::SetBlockPtr: {
        // Strides below 1 must go here, without a report: cast to unsigned, -1 would be huge and
        // pass the length test that follows.
        if (!rec || c.a >= rec->rows || c.b >= rec->cols || c.nullPixels || c.stride < 1)
            break;
        e.block = rec->At(c.a, c.b);
        if (std::uint64_t(e.block.width) * 4 > std::uint64_t(c.stride)) {
            e.reports.push_back(kStrideReport);
            break;
        }
        e.result = 1;
        e.gl = Expect::Gl::Upload;
        e.handle = c.handle;
        // Row by row, in 64 bits: row 1, column 2 of a grid three wide is 5. A previous name of 0
        // means the block had no texture.
        e.index = std::uint64_t(c.a) * rec->cols + c.b;
        const auto t = rec->textures.find(e.index);
        e.previous = t == rec->textures.end() ? 0 : t->second;
        // A pending host error is reported by the next successful upload, which still returns 1,
        // and is then cleared.
        if (pendingError)
            e.reports.push_back(kGlErrorReport);
        pendingError = false;
        break;
    }
    case Op::Translate:
        if (rec) {
            rec->place.tx = c.x;
            rec->place.ty = c.y;
            rec->place.tz = c.z;
        }
        break;
    case Op::Rotate:
        if (rec) {
            rec->place.rx = c.x;
            rec->place.ry = c.y;
            rec->place.rz = c.z;
        }
        break;
    case Op::Scale:
        if (rec) {
            if (c.byte == 0) {
                rec->place.sx = c.x;
                rec->place.sy = c.y;
            } else {
                // In absolute mode x and y are the wanted size, at least 1, turned into factors:
                // 256 for an image 1024 wide stores 0.25. NaN fails the comparison and stays NaN.
                const float x = c.x < 1.0f ? 1.0f : c.x;
                const float y = c.y < 1.0f ? 1.0f : c.y;
                rec->place.sx = float(double(x) / double(rec->width));
                rec->place.sy = float(double(y) / double(rec->height));
            }
        }
        break;
    case Op::Alpha:
        if (rec)
            rec->place.alpha = c.byte;
        break;
    case Op::Draw:
        if (!rec || rec->width == 0 || rec->height == 0)
            break;
        e.gl = Expect::Gl::Draw;
        e.drawn = *rec;
        // One slot per block, where 0 stands for a block without a texture. The size follows the
        // grid, so drawing a huge one would need a huge list.
        e.binds.assign(std::size_t(rec->Blocks()), 0u);
        for (const auto& t : rec->textures)
            e.binds[std::size_t(t.first)] = t.second;
        break;
    case Op::HostGlError:
        pendingError = true;
        break;
    }
    return e;
}

void Model::CommitUpload(const Expect& e, std::uint32_t name)
{
    Record& r = records[e.handle];
    // The old name goes first: if GL hands out the same number again, the opposite order would
    // erase the new entry. Call this only for an Expect whose gl is Upload, since records[] would
    // create a missing record.
    if (e.previous != 0)
        live.erase(e.previous);
    r.textures[e.index] = name;
    live[name] = e.handle;
}

} // namespace qmodel
