/*
 * Reads the XML description of a Deep Zoom image and works out the sizes of its levels. ParseDzi
 * runs expat over the whole buffer at once; the handlers collect fields in a Parse on its stack
 * and stop the parser at the first thing they refuse. Only after parsing are the fields checked
 * for presence and against each other, then copied to the caller's DziInfo.
 */
#include "sources/dzi.h"

#include <cstring>

#include <expat.h>

namespace qview {

namespace {

// Sides up to 2^30 keep every coordinate, and a tile's offset with its
// overlap, inside libvips' int; the largest real images are far below.
constexpr std::uint64_t kMaxSide = std::uint64_t(1) << 30;
constexpr std::size_t kMaxFormat = 8;

// Expat puts this between namespace and local name. An XML name cannot contain it, so LocalName
// splits at the last one even if the namespace has its own.
constexpr char kSeparator = '|';

// State shared by the expat handlers through the user data pointer. The have flags tell a missing
// attribute from a zero, since Overlap="0" is valid.
struct Parse {
    XML_Parser parser = nullptr;
    std::string error;
    int depth = 0;
    bool sawImage = false, sawSize = false;
    std::uint64_t tileSize = 0, overlap = 0, width = 0, height = 0;
    bool haveTile = false, haveOverlap = false, haveWidth = false, haveHeight = false;
    std::string format;
    bool haveFormat = false;

    // Keeps the first message, because handlers can go on after a stop: Start still works through
    // its remaining attributes. XML_FALSE makes the stop final rather than a pause.
    void Stop(const std::string& why)
    {
        if (error.empty())
            error = why;
        XML_StopParser(parser, XML_FALSE);
    }
};

// The element's local name when it is in no namespace or in a Deep Zoom one
// (the 2008 and 2009 schemas are both in use); empty otherwise.
std::string LocalName(const char* name)
{
    const char* bar = std::strrchr(name, kSeparator);
    if (!bar)
        return name;
    const std::string ns(name, bar);
    static const char kDeepZoom[] = "http://schemas.microsoft.com/deepzoom/";
    // Comparing only the prefix accepts either schema year. The empty name returned for a foreign
    // namespace matches neither Image nor Size, so such an element is refused as root and ignored
    // below it.
    if (ns.compare(0, sizeof kDeepZoom - 1, kDeepZoom) != 0)
        return {};
    return bar + 1;
}

// Plain decimal digits only: no sign, no spaces, no exponent.
bool Number(const char* text, std::uint64_t limit, std::uint64_t* out)
{
    if (!*text)
        return false;
    std::uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + std::uint64_t(*p - '0');
        // Testing after each digit stops a long number before it can wrap: with a limit of 2^30, v
        // never passes about 1.1 x 10^10. Leading zeros are accepted, so "007" gives 7.
        if (v > limit)
            return false;
    }
    *out = v;
    return true;
}

void Attribute(Parse* p, const char* value, const char* name, std::uint64_t limit,
               std::uint64_t* out, bool* have)
{
    if (*have)
        return p->Stop(std::string("more than one ") + name);
    if (!Number(value, limit, out))
        return p->Stop(std::string(name) + " '" + value + "' is not a number from 0 to " +
                       std::to_string(limit));
    *have = true;
}

void XMLCALL Start(void* data, const char* element, const char** attrs)
{
    Parse* p = static_cast<Parse*>(data);
    ++p->depth;
    const std::string name = LocalName(element);
    if (p->depth == 1) {
        if (name != "Image")
            return p->Stop("not a Deep Zoom image (its root element is '" + std::string(element) +
                           "', not Image)");
        p->sawImage = true;
        for (const char** a = attrs; *a; a += 2) {
            const std::string key = a[0];
            if (key == "TileSize")
                Attribute(p, a[1], "TileSize", kMaxSide, &p->tileSize, &p->haveTile);
            else if (key == "Overlap")
                Attribute(p, a[1], "Overlap", kMaxSide, &p->overlap, &p->haveOverlap);
            else if (key == "Format") {
                p->format = a[1];
                p->haveFormat = true;
            }
        }
        return;
    }
    // Only a direct child of the root counts; a Size nested deeper is ignored. This relies on End
    // lowering the depth for each closed element.
    if (p->depth == 2 && name == "Size") {
        if (p->sawSize)
            return p->Stop("more than one Size");
        p->sawSize = true;
        for (const char** a = attrs; *a; a += 2) {
            const std::string key = a[0];
            if (key == "Width")
                Attribute(p, a[1], "Width", kMaxSide, &p->width, &p->haveWidth);
            else if (key == "Height")
                Attribute(p, a[1], "Height", kMaxSide, &p->height, &p->haveHeight);
        }
    }
}

void XMLCALL End(void* data, const char*)
{
    --static_cast<Parse*>(data)->depth;
}

// Expat calls this before it reads any declaration inside the document type, so parsing stops
// before an entity can be defined.
void XMLCALL Doctype(void* data, const char*, const char*, const char*, int)
{
    static_cast<Parse*>(data)->Stop("has a document type, which a Deep Zoom image never needs");
}

// The suffix ends up in tile file names, so letters and digits alone are let through: "jpg"
// passes, "../x" does not.
bool PlainSuffix(const std::string& s)
{
    if (s.empty() || s.size() > kMaxFormat)
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

} // namespace

// Finds the smallest n with 2^n at least the longer side: 4096 gives 12, 5000 gives 13, and 1
// gives 0.
unsigned int DziInfo::topLevel() const
{
    const unsigned int side = width > height ? width : height;
    unsigned int n = 0;
    while (n < 32 && (std::uint64_t(1) << n) < side)
        ++n;
    return n;
}

// Adding d - 1 before dividing rounds up: 5000 x 3000 at n = 4 gives 313 x 188. A level past the
// last returns a default LevelSize.
LevelSize DziInfo::level(unsigned int n) const
{
    if (n > topLevel())
        return {};
    const std::uint64_t d = std::uint64_t(1) << n;
    return {unsigned((width + d - 1) / d), unsigned((height + d - 1) / d)};
}

bool ParseDzi(const std::uint8_t* data, std::size_t size, DziInfo* out, std::string* error)
{
    if (size > kMaxDziBytes) {
        *error = "too large for a Deep Zoom description (" + std::to_string(size) + " bytes)";
        return false;
    }
    Parse p;
    p.parser = XML_ParserCreateNS(nullptr, kSeparator);
    if (!p.parser) {
        *error = "no memory to parse it";
        return false;
    }
    XML_SetUserData(p.parser, &p);
    XML_SetElementHandler(p.parser, Start, End);
    XML_SetStartDoctypeDeclHandler(p.parser, Doctype);
    XML_SetParamEntityParsing(p.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const XML_Status status =
        XML_Parse(p.parser, reinterpret_cast<const char*>(data), int(size), XML_TRUE);
    // A handler's stop also makes XML_Parse fail, so its message takes precedence over expat's
    // generic one. The position must be read before the parser is freed.
    if (status != XML_STATUS_OK && p.error.empty())
        p.error = "not well-formed XML (line " +
                  std::to_string(XML_GetCurrentLineNumber(p.parser)) + ": " +
                  XML_ErrorString(XML_GetErrorCode(p.parser)) + ")";
    XML_ParserFree(p.parser);
    // Presence is checked before values, as a missing number would otherwise look like 0. The tile
    // file limit is inclusive: TileSize 4096 with Overlap 2 makes 4100 and passes, with Overlap 3
    // it makes 4102 and fails.
    if (p.error.empty()) {
        if (!p.haveTile || !p.haveOverlap || !p.haveFormat)
            p.error = "the Image element lacks TileSize, Overlap or Format";
        else if (!p.sawSize || !p.haveWidth || !p.haveHeight)
            p.error = "no Size with Width and Height";
        else if (p.width == 0 || p.height == 0)
            p.error = "an empty image (" + std::to_string(p.width) + " x " +
                      std::to_string(p.height) + ")";
        else if (p.tileSize == 0)
            p.error = "TileSize 0";
        else if (p.overlap >= p.tileSize)
            p.error = "Overlap " + std::to_string(p.overlap) + " is not less than TileSize " +
                      std::to_string(p.tileSize);
        else if (p.tileSize + 2 * p.overlap > kMaxDziTileSide)
            p.error = "tile files of TileSize " + std::to_string(p.tileSize) + " + 2 x Overlap " +
                      std::to_string(p.overlap) + " = " +
                      std::to_string(p.tileSize + 2 * p.overlap) +
                      " pixels a side, more than the " + std::to_string(kMaxDziTileSide) +
                      " a Deep Zoom tree calls for";
        else if (!PlainSuffix(p.format))
            p.error = "Format '" + p.format + "' is not a plain file suffix";
    }
    if (!p.error.empty()) {
        *error = p.error;
        return false;
    }
    // Reached only when each check has passed, so a failed parse leaves *out as it was. The
    // numbers are at most 2^30, so narrowing loses nothing.
    out->tileSize = unsigned(p.tileSize);
    out->overlap = unsigned(p.overlap);
    out->format = p.format;
    out->width = unsigned(p.width);
    out->height = unsigned(p.height);
    return true;
}

} // namespace qview
