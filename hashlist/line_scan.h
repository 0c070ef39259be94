// The two scans a list parse spends most of its time in: the end of a line
// (and whether a "/" comes before it), and the end of a run of non-blank
// bytes. Each has a form on SSE2 registers and one on 64-bit words; both are
// built wherever the compiler can, so that the word form, the only one a
// machine without SSE2 runs, is held to the plain byte loop by the tests as
// well. Header-only: they are inlined into the parse loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex::line_scan {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the scans read words little-endian");

namespace detail {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of each byte of x that is zero. Only the lowest set bit is
// sure: a borrow may set others above it, but only above a byte that really
// is zero, which is all the scans rely on.
inline uint64_t ZeroBytes(uint64_t x) {
  return (x - kOnes) & ~x & kHigh;
}

// The bytewise tails both forms finish with.
inline size_t LineEndTail(const char* s, size_t n, size_t p, bool seen, bool* slash) {
  for (; p < n && s[p] != '\r' && s[p] != '\n'; ++p) seen = seen || s[p] == '/';
  if (slash) *slash = seen;
  return p;
}

inline size_t WordEndTail(const char* s, size_t n, size_t p) {
  while (p<n&& static_cast<unsigned char>(s[p])> 0x20) ++p;
  return p;
}

}  // namespace detail

// The first CR or LF at or after p, or the text's end; and, when slash is
// given, whether a "/" comes before it. One pass over the line, however
// many things it looks for.
inline size_t LineEndWords(std::string_view text, size_t p, bool* slash = nullptr) {
  using detail::kOnes;
  using detail::ZeroBytes;
  const char* s = text.data();
  const size_t n = text.size();
  bool seen = false;
  for (; p + 8 <= n; p += 8) {
    uint64_t x;
    std::memcpy(&x, s + p, 8);
    const uint64_t ends = ZeroBytes(x ^ (kOnes * '\r')) | ZeroBytes(x ^ (kOnes * '\n'));
    const uint64_t slashes = ZeroBytes(x ^ (kOnes * '/'));
    if (ends) {
      const auto at = static_cast<unsigned>(__builtin_ctzll(ends));
      seen = seen || (slashes & ((uint64_t{1} << at) - 1)) != 0;
      if (slash) *slash = seen;
      return p + at / 8;
    }
    seen = seen || slashes != 0;
  }
  return detail::LineEndTail(s, n, p, seen, slash);
}

// The end of the run of bytes above 0x20 that starts at p.
inline size_t WordEndWords(std::string_view text, size_t p) {
  using detail::kHigh;
  using detail::kOnes;
  const char* s = text.data();
  const size_t n = text.size();
  for (; p + 8 <= n; p += 8) {
    uint64_t x;
    std::memcpy(&x, s + p, 8);
    // A set high bit marks the first byte below 0x21 exactly; bytes of 0x80
    // and above never count (their own high bit is masked by ~x).
    const uint64_t low = (x - kOnes * 0x21) & ~x & kHigh;
    if (low) return p + static_cast<size_t>(__builtin_ctzll(low) / 8);
  }
  return detail::WordEndTail(s, n, p);
}

#if defined(__SSE2__)
inline size_t LineEndSse2(std::string_view text, size_t p, bool* slash = nullptr) {
  const char* s = text.data();
  const size_t n = text.size();
  bool seen = false;
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i sl = _mm_set1_epi8('/');
  for (; p + 16 <= n; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    const auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf))));
    const auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, sl)));
    if (ends) {
      const auto at = static_cast<unsigned>(__builtin_ctz(ends));
      seen = seen || (slashes & ((1U << at) - 1)) != 0;
      if (slash) *slash = seen;
      return p + at;
    }
    seen = seen || slashes != 0;
  }
  return detail::LineEndTail(s, n, p, seen, slash);
}

inline size_t WordEndSse2(std::string_view text, size_t p) {
  const char* s = text.data();
  const size_t n = text.size();
  const __m128i blank = _mm_set1_epi8(0x20);
  for (; p + 16 <= n; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    // x <= 0x20, unsigned: bytes of 0x80 and above never count.
    const auto low =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, blank), x)));
    if (low) return p + static_cast<unsigned>(__builtin_ctz(low));
  }
  return detail::WordEndTail(s, n, p);
}
#endif

inline size_t LineEnd(std::string_view text, size_t p, bool* slash = nullptr) {
#if defined(__SSE2__)
  return LineEndSse2(text, p, slash);
#else
  return LineEndWords(text, p, slash);
#endif
}

inline size_t WordEnd(std::string_view text, size_t p) {
#if defined(__SSE2__)
  return WordEndSse2(text, p);
#else
  return WordEndWords(text, p);
#endif
}

}  // namespace morvex::line_scan
