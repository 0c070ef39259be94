// CRC-32 of ISO 3309 / IEEE 802.3 (reflected polynomial 0xEDB88320), our own
// code. UpdateCRC32 works on the raw register: callers start with 0xFFFFFFFF
// and invert at the end (CRC32 does both). The fastest implementation the CPU
// offers is chosen once at run time (carry-less multiplication folding where
// available, slicing tables otherwise); all give the same result. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvex {

// The register after feeding `length` bytes.
[[nodiscard]] uint32_t UpdateCRC32(uint32_t crc, const void* data, size_t length) noexcept;

// The standard CRC-32 of a buffer ("123456789" gives 0xCBF43926).
[[nodiscard]] inline uint32_t CRC32(std::string_view data) noexcept {
  return ~UpdateCRC32(0xFFFFFFFFu, data.data(), data.size());
}

// The table-driven implementation alone, for tests that compare the fast
// paths with it.
[[nodiscard]] uint32_t UpdateCRC32Portable(uint32_t crc, const void* data, size_t length) noexcept;
// The name of the implementation UpdateCRC32 uses ("pclmul" or "slice16").
[[nodiscard]] const char* CRC32Implementation() noexcept;

// 8 upper-case hexadecimal digits with leading zeros.
[[nodiscard]] std::string CRCText(uint32_t crc);

}  // namespace morvex
