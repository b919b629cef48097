// A reference model of the library's documented behaviour, small enough to
// be obviously right: the handle pool, image records (released ones too),
// their block grid and placement, and which block holds which texture name.
// It predicts the result and the OpenGL effects of every export call.
#ifndef QUORL_MODEL_MODEL_H
#define QUORL_MODEL_MODEL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qmodel {

enum class Op : std::uint8_t {
    Init,
    Shutdown,
    ZeroHandle,
    Create,
    Destroy,
    GetHBlocks,
    GetVBlocks,
    GetBlockDem,
    SetBlockPtr,
    Translate,
    Rotate,
    Scale,
    Alpha,
    Draw,
    HostGlError, // not an export: the host leaves a GL error pending
};

// One call with concrete arguments. The pixel pointer is not part of it: the
// runner points into its own host buffer (or passes null).
struct Call {
    Op op = Op::Init;
    std::uint32_t handle = 0;
    std::uint32_t a = 0, b = 0; // Create: width, height; block calls: row, col
    std::int32_t stride = 0;
    bool nullPixels = false;
    float x = 0, y = 0, z = 0;
    std::uint8_t byte = 0; // Scale: absolute; Alpha: alpha
};

// The call as a line of C (floats exactly, nan and inf spelled out), and back.
std::string Format(const Call& call);
bool Parse(const std::string& line, Call* call);

struct Block {
    std::uint32_t x = 0, y = 0, width = 0, height = 0, texWidth = 0, texHeight = 0;
};

struct Placement {
    float tx = 0, ty = 0, tz = 0;
    float rx = 0, ry = 0, rz = 0;
    float sx = 1, sy = 1;
    std::uint8_t alpha = 255;
};

struct Record {
    std::uint32_t width = 0, height = 0, cols = 0, rows = 0;
    Placement place;
    bool handedOutAgain = false;                     // made over a leftover record (generator hint)
    std::map<std::uint64_t, std::uint32_t> textures; // block index -> name

    std::uint64_t Blocks() const { return std::uint64_t(cols) * rows; }
    Block At(std::uint32_t row, std::uint32_t col) const;
};

constexpr std::uint32_t kBlockSide = 512;
std::uint32_t Pow2(std::uint32_t v);

// What a call must do, worked out before it runs.
struct Expect {
    enum class Gl { None, Deletes, Upload, Draw };
    Gl gl = Gl::None;
    std::uint32_t result = 0;           // bool results as 0 / 1; void calls 0
    bool outputs = false;               // GetBlockDem writes x, y, width, height
    Block block;                        // GetBlockDem outputs; SetBlockPtr target
    std::vector<std::uint32_t> deletes; // Deletes: names in this order
    // Upload
    std::uint32_t handle = 0;
    std::uint64_t index = 0;
    std::uint32_t previous = 0;
    // Draw: the record as it is drawn, and its texture names in block order
    Record drawn;
    std::vector<std::uint32_t> binds;
    // Debug reports, in order (condition texts)
    std::vector<std::string> reports;
};

class Model {
  public:
    // Applies the call and says what it must do. For an upload that is to
    // succeed, the new name is learnt from GL afterwards: CommitUpload.
    Expect Apply(const Call& call);
    void CommitUpload(const Expect& e, std::uint32_t name);

    const Record* Find(std::uint32_t handle) const;
    std::uint64_t TotalBlocks() const;

    bool instance = false;
    std::set<std::uint32_t> used;
    std::uint32_t next = 1;
    std::map<std::uint32_t, Record> records;
    bool pendingError = false;                   // a host GL error not yet cleared
    std::map<std::uint32_t, std::uint32_t> live; // texture name -> handle holding it

  private:
    void Take(Record& r, std::vector<std::uint32_t>* deletes);
};

} // namespace qmodel

#endif
