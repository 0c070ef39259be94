/*
 * Advances a CRC register over a buffer by one of two routes that end in the same register.
 * UpdateCRC32 sends 64 bytes or more to the folding loop when the processor has carry-less
 * multiplication, and the rest to the table loop, which also finishes the folding loop's last 0 to
 * 15 bytes. The tables are built at compile time, so the cached processor check is the only
 * run-time state. Neither route inverts the register, so a buffer may be fed in pieces, each
 * result passed to the next call.
 */
#include "hashlist/crc32.h"

#include <array>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MORVEX_CRC_CLMUL 1
#endif

#include "base/byte_order.h"
#include "platform/cpu.h"

namespace morvex {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// kTables[0] is the classic byte table; kTables[k][b] is the register change
// of byte b followed by k zero bytes, which lets 16 bytes go in one step.
constexpr std::array<std::array<uint32_t, 256>, 16> MakeTables() {
  std::array<std::array<uint32_t, 256>, 16> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    // One step per bit, lowest first: b = 1 becomes 0xEDB88320 after the first step and 0x77073096
    // after the eighth.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][b] = c;
  }
  // Each table feeds one more zero byte to the table before it, so k has to rise.
  for (size_t k = 1; k < 16; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr auto kTables = MakeTables();
static_assert(kTables[0][1] == 0x77073096u);

uint32_t Slice16(uint32_t crc, const uint8_t* p, size_t n) noexcept {
  while (n >= 16) {
    // The register reaches only the first four bytes, because after four bytes its old 32 bits are
    // shifted out.
    const uint32_t a = LoadLE32(p) ^ crc;
    const uint32_t b = LoadLE32(p + 4);
    const uint32_t c = LoadLE32(p + 8);
    const uint32_t d = LoadLE32(p + 12);
    // The index is the number of bytes that follow in the block: p[0] has 15 after it, p[15] (the
    // top byte of d) has none.
    crc = kTables[15][a & 0xFF] ^ kTables[14][(a >> 8) & 0xFF] ^ kTables[13][(a >> 16) & 0xFF] ^
          kTables[12][a >> 24] ^ kTables[11][b & 0xFF] ^ kTables[10][(b >> 8) & 0xFF] ^
          kTables[9][(b >> 16) & 0xFF] ^ kTables[8][b >> 24] ^ kTables[7][c & 0xFF] ^
          kTables[6][(c >> 8) & 0xFF] ^ kTables[5][(c >> 16) & 0xFF] ^ kTables[4][c >> 24] ^
          kTables[3][d & 0xFF] ^ kTables[2][(d >> 8) & 0xFF] ^ kTables[1][(d >> 16) & 0xFF] ^
          kTables[0][d >> 24];
    p += 16;
    n -= 16;
  }
  while (n--) crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef MORVEX_CRC_CLMUL

// Folding with carry-less multiplication: four 128-bit lanes are folded 64
// bytes at a time, then into one lane, then Barrett-reduced to 32 bits. The
// constants are powers of x modulo the polynomial, bit-reflected:
// x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32), x^64, and the
// polynomial with its Barrett quotient.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold128(__m128i acc, __m128i next,
                                                                __m128i k) {
  // The low half holds the earlier bytes, so its constant is the higher power of the pair.
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Needs n >= 64: the first four loads are unconditional, and n -= 64 would wrap below that. The
// caller must also have checked the processor, since the target attribute lets these instructions
// in without a test.
__attribute__((target("pclmul,sse4.1"))) uint32_t Clmul(uint32_t crc, const uint8_t* p,
                                                        size_t n) noexcept {
  // _mm_set_epi64x takes the high half first, so the first power of each pair is the second
  // argument.
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  p += 64;
  n -= 64;
  // For 250 bytes, 186 remain here; two rounds leave 58, three 16-byte folds leave 10 for Slice16.
  while (n >= 64) {
    // The low products need their own registers, as x1 to x4 are overwritten by the high products
    // next.
    const __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    n -= 64;
  }
  // x1 holds the earliest bytes, so it is folded onto x2, x3 and x4 in that order.
  x1 = Fold128(x1, x2, k3k4);
  x1 = Fold128(x1, x3, k3k4);
  x1 = Fold128(x1, x4, k3k4);
  while (n >= 16) {
    x1 = Fold128(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k3k4);
    p += 16;
    n -= 16;
  }
  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  // Saves the bits above the low 32 before the mask drops them.
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_clmulepi64_si128(x1, k5k0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // Barrett reduction to 32 bits.
  x2 = _mm_and_si128(x1, mask32);
  // Selector 0x10 takes the quotient from the high half of poly; 0x00 below takes the polynomial
  // from the low half.
  x2 = _mm_clmulepi64_si128(x2, poly, 0x10);
  x2 = _mm_and_si128(x2, mask32);
  x2 = _mm_clmulepi64_si128(x2, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // The remainder stands in bits 32 to 63, which is element 1.
  crc = static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
  return Slice16(crc, p, n);
}

bool HaveClmul() noexcept {
  // Initialised once, even when several threads arrive together.
  static const bool have = CpuHasClmul();
  return have;
}

#endif

}  // namespace

uint32_t UpdateCRC32Portable(uint32_t crc, const void* data, size_t length) noexcept {
  return Slice16(crc, static_cast<const uint8_t*>(data), length);
}

// With length 0 nothing is read and crc comes back unchanged, so CRC32 of an empty text is 0.
uint32_t UpdateCRC32(uint32_t crc, const void* data, size_t length) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
#ifdef MORVEX_CRC_CLMUL
  if (length >= 64 && HaveClmul()) return Clmul(crc, p, length);
#endif
  return Slice16(crc, p, length);
}

// Buffers under 64 bytes take the table loop even when this says "pclmul".
const char* CRC32Implementation() noexcept {
#ifdef MORVEX_CRC_CLMUL
  if (HaveClmul()) return "pclmul";
#endif
  return "slice16";
}

std::string CRCText(uint32_t crc) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(8, '0');
  // Fills from the last digit back: 0x1A puts A at 7 and 1 at 6. k is signed so that the loop can
  // end below 0.
  for (int k = 7; k >= 0; --k) {
    out[static_cast<size_t>(k)] = kHex[crc & 0xF];
    crc >>= 4;
  }
  return out;
}

}  // namespace morvex
