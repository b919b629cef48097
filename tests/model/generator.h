// Call sequences for the model runner: drawn from a seeded generator or from
// a fuzzer's bytes, weighted toward the states where faults hide (released
// records, handles handed out again, re-uploads, the grid's edges, strides
// that must be refused, shutdown and a new instance mid-way).
#ifndef QUORL_MODEL_GENERATOR_H
#define QUORL_MODEL_GENERATOR_H

#include <cstddef>
#include <cstdint>

#include "model.h"

namespace qmodel {

// Where the choices come from.
class Source {
  public:
    virtual ~Source() = default;
    // `bytes` (1 to 4) worth of choice.
    virtual std::uint32_t Take(int bytes) = 0;
    virtual bool Exhausted() const { return false; }

    std::uint32_t Below(std::uint32_t n); // 0 .. n-1; n >= 1
    bool Percent(std::uint32_t p) { return Below(100) < p; }
};

class SeededSource : public Source {
  public:
    explicit SeededSource(std::uint64_t seed) : state_(seed) {}
    std::uint32_t Take(int bytes) override;

  private:
    std::uint64_t state_;
};

// Reads the fuzzer's input; zeros once it is used up.
class BytesSource : public Source {
  public:
    BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint32_t Take(int bytes) override;
    bool Exhausted() const override { return pos_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

struct GeneratorOptions {
    bool hugeImages = true; // rare 8M-block grids (0xFFFFFFFF x 1 and its transpose)
};

// Limits of what the runner will carry out (see Runner); the generator keeps
// within them.
constexpr std::uint64_t kMaxDrawBlocks = 2048;
constexpr std::uint64_t kMaxTotalBlocks = 17u * 1024 * 1024;
constexpr std::uint64_t kHugeBlocks = 1u << 20;
constexpr std::int32_t kMaxBigStride = 16384;

class Generator {
  public:
    explicit Generator(GeneratorOptions options = {}) : options_(options) {}
    // The next call, chosen with the model's state in view.
    Call Next(const Model& model, Source& src);

  private:
    std::uint32_t Handle(const Model& m, Source& src);
    std::uint32_t RecordHandle(const Model& m, Source& src, std::uint64_t maxBlocks);
    void Size(const Model& m, Source& src, Call* c);
    void BlockArgs(const Model& m, Source& src, Call* c);
    float Value(Source& src);

    GeneratorOptions options_;
};

} // namespace qmodel

#endif
