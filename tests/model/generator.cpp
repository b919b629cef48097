/*
 * Turns numbers from a random or byte source into calls whose arguments suit the model's present
 * state. Next picks an operation by weight, then the helpers fill in handle, size, block position
 * and floats from what the model holds. The caller applies each call to the model before asking
 * for another, or later choices work from stale records. Adding, dropping or reordering a draw
 * changes the sequence a seed or fuzzer input stands for.
 */
#include "generator.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <iterator>
#include <vector>

namespace qmodel {

std::uint32_t Source::Below(std::uint32_t n)
{
    // Takes the fewest bytes that can reach n - 1, so a fuzzer's input lasts longer. The remainder
    // favours low values a little: for n = 100 one byte is taken, and 0 to 55 have three chances
    // in 256 where 56 to 99 have two.
    const int bytes = n <= 0x100u ? 1 : n <= 0x10000u ? 2 : 4;
    return n <= 1 ? 0 : Take(bytes) % n;
}

std::uint32_t SeededSource::Take(int bytes)
{
    // splitmix64: the same numbers from every compiler and C++ library.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Four bytes skip the mask because 1u << 32 is undefined; for two bytes the mask is 0xFFFF.
    return bytes >= 4 ? std::uint32_t(z) : std::uint32_t(z) & ((1u << (8 * bytes)) - 1);
}

std::uint32_t BytesSource::Take(int bytes)
{
    std::uint32_t v = 0;
    // High byte first, with zeros past the end: two bytes asked for with only 0x12 left give
    // 0x1200.
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | (pos_ < size_ ? data_[pos_++] : 0u);
    return v;
}

namespace {

template <typename Set> std::uint32_t Pick(const Set& s, Source& src)
{
    auto it = s.begin();
    // The container must not be empty, or the dereference below would read end().
    std::advance(it, src.Below(std::uint32_t(s.size())));
    return *it;
}

} // namespace

std::uint32_t Generator::Handle(const Model& m, Source& src)
{
    std::vector<std::uint32_t> released, again;
    for (const auto& r : m.records) {
        if (m.used.count(r.first) == 0)
            released.push_back(r.first);
        else if (r.second.handedOutAgain)
            again.push_back(r.first);
    }
    const std::uint32_t r = src.Below(100);
    // The limits are cumulative, and an empty group lets r fall through to the next test. With r =
    // 10 and nothing in use, a released handle is picked; with all three groups empty, r below 70
    // gives 0.
    if (r < 35 && !m.used.empty())
        return Pick(m.used, src);
    if (r < 57 && !released.empty())
        return Pick(released, src);
    if (r < 65 && !again.empty())
        return Pick(again, src);
    if (r < 70)
        return 0;
    if (r < 78)
        return m.next + src.Below(3);
    if (r < 81)
        return src.Percent(50) ? 0xFFFFFFFFu : 0x80000000u;
    return 1 + src.Below(12);
}

// A handle whose record has blocks (at most maxBlocks), mostly.
std::uint32_t Generator::RecordHandle(const Model& m, Source& src, std::uint64_t maxBlocks)
{
    // Released records qualify as well. maxBlocks is a preference, not a guarantee: the fallback
    // to Handle ignores it.
    std::vector<std::uint32_t> with;
    for (const auto& r : m.records)
        if (r.second.Blocks() > 0 && r.second.Blocks() <= maxBlocks)
            with.push_back(r.first);
    if (!with.empty() && src.Percent(85))
        return Pick(with, src);
    return Handle(m, src);
}

void Generator::Size(const Model& m, Source& src, Call* c)
{
    const std::uint32_t r = src.Below(1000);
    if (r < 30) { // refused: more blocks than 32 bits can count
        // The second pair sits on the edge: 2^25 / 512 = 65536 blocks a side, and 65536 x 65536 =
        // 2^32 is one more than the largest count Apply accepts.
        static const std::uint32_t refused[][2] = {{0xFFFFFFFFu, 0xFFFFFFFFu},
                                                   {1u << 25, 1u << 25},
                                                   {0x80000000u, 0x80000001u},
                                                   {0xFFFFFFFFu, 1u << 25}};
        const auto& s = refused[src.Below(4)];
        c->a = s[0];
        c->b = s[1];
        return;
    }
    if (r < 50) { // huge, yet no blocks
        static const std::uint32_t empty[][2] = {{0xFFFFFFFFu, 0}, {0, 0xFFFFFFFFu}, {0, 0}};
        const auto& s = empty[src.Below(3)];
        c->a = s[0];
        c->b = s[1];
        return;
    }
    if (r < 52 && options_.hugeImages) {
        // Released records count too, since their entries stay in the map.
        bool present = false;
        for (const auto& rec : m.records)
            present = present || rec.second.Blocks() >= kHugeBlocks;
        if (!present) { // 8M blocks, ~200 MB: one at a time
            const bool wide = src.Percent(50);
            c->a = wide ? 0xFFFFFFFFu : 1 + src.Below(3);
            c->b = wide ? 1 + src.Below(3) : 0xFFFFFFFFu;
            return;
        }
    }
    if (r < 70) { // long and thin, a thousand blocks
        const bool wide = src.Percent(50);
        c->a = wide ? 600000 + src.Below(1000) : 1 + src.Below(5);
        c->b = wide ? 1 + src.Below(5) : 600000 + src.Below(1000);
        return;
    }
    // Mostly values around multiples of 512, where the block count changes: 512 is one block, 513
    // is two with the last one pixel wide.
    static const std::uint32_t edges[] = {0,   1,   2,    3,    255,  256,  257, 511,
                                          512, 513, 1023, 1024, 1025, 1536, 1537};
    auto dim = [&]() -> std::uint32_t {
        const std::uint32_t k = src.Below(100);
        if (k < 40)
            return src.Below(40);
        if (k < 65)
            return edges[src.Below(sizeof edges / sizeof edges[0])];
        if (k < 95)
            return 1 + src.Below(1100);
        return 1 + src.Below(3000);
    };
    c->a = dim();
    c->b = dim();
}

void Generator::BlockArgs(const Model& m, Source& src, Call* c)
{
    // c->handle must be set by now, as the grid comes from its record; without a record a small
    // grid is made up.
    const Record* rec = m.Find(c->handle);
    const std::uint32_t rows = rec ? rec->rows : 1 + src.Below(3);
    const std::uint32_t cols = rec ? rec->cols : 1 + src.Below(3);
    auto inside = [&](std::uint32_t n) {
        if (n == 0)
            return std::uint32_t(0);
        // The last index gets extra weight because the edge block may be partial. For n = 0 the
        // subtraction would wrap, hence the test above.
        return src.Percent(30) ? n - 1 : src.Below(n);
    };
    const std::uint32_t r = src.Below(100);
    c->a = inside(rows);
    c->b = inside(cols);
    if (r < 75)
        return;
    // Spoils one coordinate: one past the end, then the largest value, then a shift by 1 to 4
    // (which may stay inside a larger grid), then 32 raw bits.
    if (r < 85) {
        if (src.Percent(50))
            c->a = rows;
        else
            c->b = cols;
    } else if (r < 92)
        (src.Percent(50) ? c->a : c->b) = 0xFFFFFFFFu;
    else if (r < 96)
        (src.Percent(50) ? c->a : c->b) += 1 + src.Below(4);
    else
        (src.Percent(50) ? c->a : c->b) = src.Take(4);
}

float Generator::Value(Source& src)
{
    static const float special[] = {NAN,    INFINITY, -INFINITY,   FLT_MAX,      -FLT_MAX, 1e30f,
                                    -1e30f, 0.0f,     -0.0f,       FLT_MIN,      1e-45f,   0.5f,
                                    1.0f,   -1.0f,    16777217.0f, 4294967296.0f};
    const std::uint32_t r = src.Below(100);
    // Multiples of 1/8 from -250 to 250, which a float holds exactly.
    if (r < 60)
        return float(int(src.Below(4001)) - 2000) / 8.0f;
    if (r < 85)
        return special[src.Below(sizeof special / sizeof special[0])];
    return float(int(src.Below(2000001)) - 1000000) / 997.0f;
}

Call Generator::Next(const Model& m, Source& src)
{
    Call c;
    // The remaining draws go on to the table, so calls without an instance are covered too.
    if (!m.instance && src.Percent(60)) {
        c.op = Op::Init;
        return c;
    }
    struct Weight {
        Op op;
        std::uint32_t w;
    };
    static const Weight weights[] = {
        {Op::Init, 20},         {Op::Shutdown, 12},   {Op::ZeroHandle, 4},   {Op::Create, 150},
        {Op::Destroy, 95},      {Op::GetHBlocks, 25}, {Op::GetVBlocks, 25},  {Op::GetBlockDem, 55},
        {Op::SetBlockPtr, 300}, {Op::Translate, 30},  {Op::Rotate, 30},      {Op::Scale, 50},
        {Op::Alpha, 25},        {Op::Draw, 90},       {Op::HostGlError, 20},
    };
    std::uint32_t total = 0;
    for (const Weight& w : weights)
        total += w.w;
    // If pick is 25, Init's 20 is taken off and the remaining 5 is below Shutdown's 12, so
    // Shutdown is chosen.
    std::uint32_t pick = src.Below(total);
    for (const Weight& w : weights) {
        if (pick < w.w) {
            c.op = w.op;
            break;
        }
        pick -= w.w;
    }

    switch (c.op) {
    case Op::Init:
    case Op::Shutdown:
    case Op::ZeroHandle:
    case Op::HostGlError:
        break;
    case Op::Create:
        Size(m, src, &c);
        break;
    case Op::Destroy:
    case Op::GetHBlocks:
    case Op::GetVBlocks:
        c.handle = Handle(m, src);
        break;
    case Op::Draw:
        c.handle = RecordHandle(m, src, kMaxDrawBlocks);
        break;
    case Op::GetBlockDem:
        c.handle = RecordHandle(m, src, ~0ull);
        BlockArgs(m, src, &c);
        break;
    case Op::SetBlockPtr: {
        c.handle = RecordHandle(m, src, ~0ull);
        BlockArgs(m, src, &c);
        const Record* rec = m.Find(c.handle);
        Block b;
        if (rec && c.a < rec->rows && c.b < rec->cols)
            b = rec->At(c.a, c.b);
        else
            b.width = b.height = 1 + src.Below(512);
        const std::int32_t line = std::int32_t(b.width * 4);
        const std::uint32_t r = src.Below(100);
        // line is the shortest stride that holds a row. INT_MAX is kept to blocks one row high,
        // where there is no second row to step to. From r = 78 on the strides are too short, zero
        // or negative, except that the last group can reach 4, enough for a block one pixel wide.
        if (r < 50)
            c.stride = line;
        else if (r < 70)
            c.stride = line + 1 + std::int32_t(src.Below(64));
        else if (r < 75)
            c.stride = src.Percent(50) ? 8192 : kMaxBigStride;
        else if (r < 78)
            c.stride = b.height == 1 ? INT_MAX : line;
        else if (r < 84)
            c.stride = line - 1 - std::int32_t(src.Below(4));
        else if (r < 87)
            c.stride = 0;
        else if (r < 90)
            c.stride = -1;
        else if (r < 93)
            c.stride = INT_MIN;
        else if (r < 95)
            c.stride = -line;
        else
            c.stride = 1 + std::int32_t(src.Below(4));
        c.nullPixels = src.Percent(4);
        break;
    }
    case Op::Translate:
    case Op::Rotate:
        c.handle = Handle(m, src);
        c.x = Value(src);
        c.y = Value(src);
        c.z = Value(src);
        break;
    case Op::Scale:
        c.handle = Handle(m, src);
        c.byte = src.Percent(50) ? 0 : (src.Percent(70) ? 1 : std::uint8_t(1 + src.Below(255)));
        // Sixteenths from 0 to 2.4375 fall on both sides of 1, the lower limit Apply sets in
        // absolute mode.
        c.x = src.Percent(30) ? float(src.Below(40)) / 16.0f : Value(src);
        c.y = src.Percent(30) ? float(src.Below(40)) / 16.0f : Value(src);
        break;
    case Op::Alpha:
        c.handle = Handle(m, src);
        c.byte = std::uint8_t(src.Below(256));
        break;
    }
    return c;
}

} // namespace qmodel
