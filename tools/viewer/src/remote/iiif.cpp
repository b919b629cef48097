/*
 * Turns the JSON description of an IIIF image service, version 2 or 3, into a pyramid of tiles and
 * builds the request path of a tile in it. ParseIiifInfo checks size and syntax, then Parse
 * validates the fields and writes *out only when all of them have passed. Level 0 is the full size
 * and each further level halves it. The IiifInfo methods work out sizes, grid and regions from the
 * parsed fields alone, rounding up throughout, so they need a successful parse first.
 */
#include "remote/iiif.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qview {

namespace {

using nlohmann::json;

// As for Deep Zoom: every coordinate of a level stays inside an int.
constexpr std::uint64_t kMaxSide = std::uint64_t(1) << 30;
constexpr std::uint64_t kMaxTileSide = 4096;
constexpr unsigned int kMaxLevels = 31;

// Compared as text with the protocol field; nothing is requested from it.
const char kProtocol[] = "http://iiif.io/api/image";

// The length is tested first: for a string shorter than tail the subtraction would wrap and
// compare would throw.
bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Takes a single string or a list, as @context comes in both forms. List entries that are not
// strings are passed over.
bool Contains(const json& v, const std::string& what)
{
    if (v.is_string())
        return v.get<std::string>().find(what) != std::string::npos;
    if (v.is_array())
        for (const json& e : v)
            if (e.is_string() && e.get<std::string>().find(what) != std::string::npos)
                return true;
    return false;
}

// A whole number from 1 to `limit` at `key` of `obj`: false with a message
// when it is there but not one; *out left alone when it is not there.
bool Positive(const json& obj, const char* key, std::uint64_t limit, std::uint64_t* out, bool* have,
              std::string* error)
{
    *have = false;
    const auto it = obj.find(key);
    if (it == obj.end())
        return true;
    // The parser stores a whole number without a sign as unsigned, so -1, 2.0 and "5" are all
    // refused here.
    if (!it->is_number_unsigned()) {
        *error = std::string(key) + " is not a whole number from 1 to " + std::to_string(limit);
        return false;
    }
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v < 1 || v > limit) {
        *error = std::string(key) + " " + std::to_string(v) + " is not from 1 to " +
                 std::to_string(limit);
        return false;
    }
    *out = v;
    *have = true;
    return true;
}

// maxWidth, maxHeight and maxArea where `obj` has them (3.0's top level, an
// object in 2.x's profile).
bool Limits(const json& obj, IiifInfo* info, std::string* error)
{
    // The largest signed 64-bit value, so in practice only 0 is refused. That matters because
    // Parse reads a limit of 0 as no limit.
    constexpr std::uint64_t kAny = ~std::uint64_t(0) >> 1;
    bool have = false;
    if (!Positive(obj, "maxWidth", kAny, &info->maxWidth, &have, error))
        return false;
    if (!Positive(obj, "maxHeight", kAny, &info->maxHeight, &have, error))
        return false;
    if (!Positive(obj, "maxArea", kAny, &info->maxArea, &have, error))
        return false;
    return true;
}

std::string Size(std::uint64_t w, std::uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

bool Parse(const json& doc, IiifInfo* out, std::string* error)
{
    if (!doc.is_object()) {
        *error = "not an IIIF image description (not a JSON object)";
        return false;
    }
    const auto protocol = doc.find("protocol");
    if (protocol == doc.end() || !protocol->is_string() || *protocol != kProtocol) {
        *error = std::string("not an IIIF image service (its protocol is not '") + kProtocol + "')";
        return false;
    }
    const auto context = doc.find("@context");
    const auto type = doc.find("type");
    const auto profile = doc.find("profile");
    // Version 3 is tried first and wins where both would match. Version 2 is known by its context
    // or, without one, by a profile that is a list.
    const bool three = (type != doc.end() && type->is_string() && *type == "ImageService3") ||
                       (context != doc.end() && Contains(*context, "/api/image/3/"));
    const bool two = !three && ((context != doc.end() && Contains(*context, "/api/image/2/")) ||
                                (profile != doc.end() && profile->is_array()));
    if (!three && !two) {
        *error = "an IIIF image service of a version other than 2 or 3";
        return false;
    }
    IiifInfo info;
    info.version = three ? 3 : 2;
    // Required, but only checked: the value is not stored.
    const auto id = doc.find(three ? "id" : "@id");
    if (id == doc.end() || !id->is_string() || id->get<std::string>().empty()) {
        *error = std::string("no ") + (three ? "id" : "@id");
        return false;
    }
    if (profile == doc.end()) {
        *error = "no profile";
        return false;
    }
    // The compliance level: a string in 3.0, the first entry of an array in
    // 2.x (later entries are objects with what the service adds).
    std::string compliance;
    if (three) {
        if (!profile->is_string()) {
            *error = "its profile is not a string";
            return false;
        }
        compliance = profile->get<std::string>();
        if (!Limits(doc, &info, error))
            return false;
        // A missing maxHeight is maxWidth.
        if (info.maxWidth && !doc.contains("maxHeight"))
            info.maxHeight = info.maxWidth;
    } else {
        // A 2.x profile may also be a plain string and is then taken as it is. An empty list
        // stands for itself here, which is no string, so the next test refuses it without reading
        // an entry that is not there.
        const json* first = profile->is_array() && !profile->empty() ? &(*profile)[0] : &*profile;
        if (!first->is_string()) {
            *error = "its profile names no compliance level";
            return false;
        }
        compliance = first->get<std::string>();
        // The level's own string is passed over as it is no object. Where several objects give the
        // same limit, the last one counts.
        if (profile->is_array())
            for (const json& e : *profile)
                if (e.is_object() && !Limits(e, &info, error))
                    return false;
    }
    // Bare names and addresses ending in the level's file name are accepted for both versions.
    // static_ marks a service that only has files written beforehand, which decides the level
    // count and the form of the paths.
    if (compliance == "level0" || EndsWith(compliance, "level0.json"))
        info.static_ = true;
    else if (compliance == "level1" || compliance == "level2" ||
             EndsWith(compliance, "level1.json") || EndsWith(compliance, "level2.json"))
        info.static_ = false;
    else {
        *error = "profile '" + compliance + "' is no compliance level of IIIF";
        return false;
    }

    std::uint64_t w = 0, h = 0;
    bool haveW = false, haveH = false;
    if (!Positive(doc, "width", kMaxSide, &w, &haveW, error) ||
        !Positive(doc, "height", kMaxSide, &h, &haveH, error))
        return false;
    if (!haveW || !haveH) {
        *error = "no width and height";
        return false;
    }
    // kMaxSide fits in an unsigned int, so neither cast loses anything.
    info.width = unsigned(w);
    info.height = unsigned(h);

    // The first tiles entry: services list one, and ours are all of one size.
    std::uint64_t tw = 0, th = 0;
    std::vector<unsigned int> factors;
    const auto tiles = doc.find("tiles");
    if (tiles != doc.end()) {
        if (!tiles->is_array() || tiles->empty() || !(*tiles)[0].is_object()) {
            *error = "its tiles are not a list of tile sizes";
            return false;
        }
        const json& t = (*tiles)[0];
        bool haveTw = false, haveTh = false;
        // Positive names only the key, so its message gets a prefix that tells a tile's width from
        // the image's.
        if (!Positive(t, "width", kMaxTileSide, &tw, &haveTw, error) ||
            !Positive(t, "height", kMaxTileSide, &th, &haveTh, error)) {
            *error = "tiles: " + *error;
            return false;
        }
        if (!haveTw) {
            *error = "tiles: no width";
            return false;
        }
        // A tile height may be left out, which means square tiles: a width of 512 alone gives 512
        // x 512.
        if (!haveTh)
            th = tw;
        const auto sf = t.find("scaleFactors");
        if (sf == t.end() || !sf->is_array()) {
            *error = "tiles: no scaleFactors";
            return false;
        }
        // libvips lists none for an image smaller than a tile, and writes
        // its one tile at full size: tiles are always there at scale 1.
        if (sf->empty())
            factors.push_back(1);
        for (const json& f : *sf) {
            if (!f.is_number_unsigned() || f.get<std::uint64_t>() < 1 ||
                f.get<std::uint64_t>() > kMaxSide) {
                *error = "tiles: a scale factor that is not a whole number from 1 to " +
                         std::to_string(kMaxSide);
                return false;
            }
            factors.push_back(unsigned(f.get<std::uint64_t>()));
        }
    } else if (info.static_) {
        *error = "a static (level 0) service that lists no tiles";
        return false;
    } else {
        // A service that scales on request cuts any region: ours are the
        // viewer's own tiles.
        tw = th = kTileSide;
        factors.push_back(1);
    }
    info.tileWidth = unsigned(tw);
    info.tileHeight = unsigned(th);
    info.scaleFactors = factors;

    // The largest request a level asks for is a full tile, or the whole
    // level where it is smaller; the full-size level has the largest.
    const std::uint64_t askW = std::min(tw, w), askH = std::min(th, h);
    // A limit of 0 is no limit. For an image 300 wide with tiles of 512, askW is 300, so a
    // maxWidth of 256 refuses it and 400 does not. Both sides are at most kMaxSide, so their
    // product is at most 2^60 and fits in 64 bits.
    if ((info.maxWidth && askW > info.maxWidth) || (info.maxHeight && askH > info.maxHeight) ||
        (info.maxArea && askW * askH > info.maxArea)) {
        *error = "its tiles (" + Size(askW, askH) +
                 ") are larger than the service serves (maxWidth " + std::to_string(info.maxWidth) +
                 ", maxHeight " + std::to_string(info.maxHeight) + ", maxArea " +
                 std::to_string(info.maxArea) + ")";
        return false;
    }

    if (info.static_) {
        // Only files that were written: 1, 2, 4, ... as far as listed.
        unsigned int n = 0;
        // Level n has to be scale factor 2^n, so counting stops at the first gap: 1, 2, 4, 8 gives
        // four levels, while 1, 2, 8 gives two. The order of the list does not matter.
        while (n < kMaxLevels &&
               std::find(factors.begin(), factors.end(), 1u << n) != factors.end())
            ++n;
        if (n == 0) {
            *error = "a static (level 0) service without tiles at scale factor 1";
            return false;
        }
        info.levelCount = n;
    } else {
        // Halves until the longer side of the level fits the longer side of a tile. An image of
        // 6000 x 4000 with tiles of 512 goes 6000, 3000, 1500, 750, 375, so n ends at 4 and there
        // are five levels. The listed scale factors are not used, as such a service scales on
        // request.
        unsigned int n = 0;
        const std::uint64_t side = std::max(tw, th);
        while (n + 1 < kMaxLevels && std::max((w + (std::uint64_t(1) << n) - 1) >> n,
                                              (h + (std::uint64_t(1) << n) - 1) >> n) > side)
            ++n;
        info.levelCount = n + 1;
    }
    *out = std::move(info);
    return true;
}

} // namespace

// Rounds up so that a partial last pixel is kept: a width of 1001 at scale 4 gives (1001 + 3) / 4
// = 251. A level out of range gets a default LevelSize.
LevelSize IiifInfo::level(unsigned int n) const
{
    if (n >= levelCount)
        return {};
    const std::uint64_t s = scale(n);
    return {unsigned((width + s - 1) / s), unsigned((height + s - 1) / s)};
}

// Rounds up so that a narrower last column counts: 1001 pixels in tiles of 256 make 4. A tile
// width of 0 gives 0 columns instead of a division by zero.
unsigned int IiifInfo::columns(unsigned int n) const
{
    const LevelSize s = level(n);
    return tileWidth ? (s.width + tileWidth - 1) / tileWidth : 0;
}

unsigned int IiifInfo::rows(unsigned int n) const
{
    const LevelSize s = level(n);
    return tileHeight ? (s.height + tileHeight - 1) / tileHeight : 0;
}

IiifTile IiifInfo::tile(unsigned int n, unsigned int col, unsigned int row) const
{
    const std::uint64_t s = scale(n);
    // Position in pixels of the full-size image. Widened before multiplying, as column, tile side
    // and scale together can pass 32 bits.
    const std::uint64_t x = std::uint64_t(col) * tileWidth * s;
    const std::uint64_t y = std::uint64_t(row) * tileHeight * s;
    IiifTile t;
    if (n >= levelCount || x >= width || y >= height)
        return t;
    t.x = unsigned(x);
    t.y = unsigned(y);
    // The last column and row are cut at the image's edge. In an image 1001 wide with tiles of 256
    // at scale 2, column 1 starts at 512 and covers min(512, 489) = 489 pixels, served (489 + 1) /
    // 2 = 245 wide.
    t.w = unsigned(std::min<std::uint64_t>(std::uint64_t(tileWidth) * s, width - x));
    t.h = unsigned(std::min<std::uint64_t>(std::uint64_t(tileHeight) * s, height - y));
    t.width = unsigned((t.w + s - 1) / s);
    t.height = unsigned((t.h + s - 1) / s);
    return t;
}

// Joins region, size, rotation and file name in the order the Image API sets. Callers keep col and
// row inside columns(n) and rows(n), because a tile outside the grid is not reported here.
std::string IiifInfo::TilePath(unsigned int n, unsigned int col, unsigned int row) const
{
    const IiifTile t = tile(n, col, row);
    std::string region, size;
    // A static service always gets its region and size in numbers, as the path has to match a file
    // already written.
    if (!static_ && t.w == width && t.h == height)
        region = "full";
    else
        region = std::to_string(t.x) + "," + std::to_string(t.y) + "," + std::to_string(t.w) + "," +
                 std::to_string(t.h);
    // Version 2 gets the width alone and leaves the height to the service, version 3 gets both.
    // For a 1001 x 800 image with tiles of 256, level 1, column 1, row 0, the path is
    // 512,0,489,512/245,256/0/default.jpg in version 3, with 245, as the size in version 2.
    if (!static_ && n == 0)
        size = version == 3 ? "max" : "full";
    else if (version == 3)
        size = std::to_string(t.width) + "," + std::to_string(t.height);
    else
        size = std::to_string(t.width) + ",";
    return region + "/" + size + "/0/default.jpg";
}

bool ParseIiifInfo(const std::uint8_t* data, std::size_t size, IiifInfo* out, std::string* error)
{
    // Asked before parsing, so that an oversized body costs no parse and no memory for its values.
    if (size > kMaxIiifInfoBytes) {
        *error = "too large for an IIIF image description (" + std::to_string(size) + " bytes)";
        return false;
    }
    // Without exceptions: a malformed body is an answer, not a fault.
    const json doc = json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) {
        *error = "not JSON";
        return false;
    }
    // Parse tests the type of each value before reading it, so JSON of an unexpected shape also
    // ends in a message and not in an exception.
    return Parse(doc, out, error);
}

} // namespace qview
