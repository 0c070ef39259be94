// MD5 (RFC 1321), our own code. A context is a small value; feed it with
// Update in any chunking and call Final once. Any thread, one context per
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvex {

using MD5Digest = std::array<uint8_t, 16>;

class MD5Context {
 public:
  MD5Context() { Reset(); }
  void Reset();
  void Update(const void* data, size_t length);
  // The digest of everything fed since Reset; the context is cleared after.
  [[nodiscard]] MD5Digest Final();

 private:
  uint32_t state_[4];
  uint64_t length_;  // bytes fed so far
  uint8_t buffer_[64];
};

// 32 upper-case hexadecimal digits, the digest's bytes in order.
[[nodiscard]] std::string MD5DigestText(const MD5Digest& digest);
// The digest text of a whole buffer.
[[nodiscard]] std::string MD5OfString(std::string_view data);

}  // namespace morvex
