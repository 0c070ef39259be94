// Words of the little-endian layouts the hashes read (MD5's message words,
// CRC-32's slices), loaded from memory of any alignment on any host.
#pragma once

#include <cstdint>
#include <cstring>

namespace morvex {

[[nodiscard]] inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

}  // namespace morvex
