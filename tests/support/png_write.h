#ifndef QUORL_TEST_PNG_WRITE_H
#define QUORL_TEST_PNG_WRITE_H

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

// Writes an RGBA image (rows top-down) as an uncompressed PNG, so that a
// failing pixel comparison can be looked at.
bool WritePng(const std::string& path, int width, int height,
              const std::vector<std::uint8_t>& rgba);

} // namespace qtest

#endif
