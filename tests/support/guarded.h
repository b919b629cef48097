// Memory that ends at an inaccessible page: a read even one byte past the
// end faults, so a test fails loudly instead of reading stale memory.
#ifndef QUORL_TEST_GUARDED_H
#define QUORL_TEST_GUARDED_H

#include <cstddef>
#include <cstdint>

namespace qtest {

class GuardedBuffer {
  public:
    explicit GuardedBuffer(std::size_t size);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool ok() const { return data_ != nullptr; }

  private:
    void* base_ = nullptr;
    std::size_t mapped_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

} // namespace qtest

#endif
