#include "hashlist/md5_lanes.h"

// GCC 12 takes the deliberately undefined first operand inside several of the
// 512-bit intrinsics for a value used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/cpu.h"

namespace morvex {

namespace {

constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

void OneStream(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests) {
  for (size_t i = 0; i < count; ++i) {
    MD5Context ctx;
    ctx.Update(data[i], length[i]);
    digests[i] = ctx.Final();
  }
}

// The 64 steps of one block, for any width: STEP(round, a, b, c, d, word,
// shift, constant).
#define MD5_STEPS(STEP)                   \
  STEP(F, a, b, c, d, 0, 7, 0xd76aa478)   \
  STEP(F, d, a, b, c, 1, 12, 0xe8c7b756)  \
  STEP(F, c, d, a, b, 2, 17, 0x242070db)  \
  STEP(F, b, c, d, a, 3, 22, 0xc1bdceee)  \
  STEP(F, a, b, c, d, 4, 7, 0xf57c0faf)   \
  STEP(F, d, a, b, c, 5, 12, 0x4787c62a)  \
  STEP(F, c, d, a, b, 6, 17, 0xa8304613)  \
  STEP(F, b, c, d, a, 7, 22, 0xfd469501)  \
  STEP(F, a, b, c, d, 8, 7, 0x698098d8)   \
  STEP(F, d, a, b, c, 9, 12, 0x8b44f7af)  \
  STEP(F, c, d, a, b, 10, 17, 0xffff5bb1) \
  STEP(F, b, c, d, a, 11, 22, 0x895cd7be) \
  STEP(F, a, b, c, d, 12, 7, 0x6b901122)  \
  STEP(F, d, a, b, c, 13, 12, 0xfd987193) \
  STEP(F, c, d, a, b, 14, 17, 0xa679438e) \
  STEP(F, b, c, d, a, 15, 22, 0x49b40821) \
  STEP(G, a, b, c, d, 1, 5, 0xf61e2562)   \
  STEP(G, d, a, b, c, 6, 9, 0xc040b340)   \
  STEP(G, c, d, a, b, 11, 14, 0x265e5a51) \
  STEP(G, b, c, d, a, 0, 20, 0xe9b6c7aa)  \
  STEP(G, a, b, c, d, 5, 5, 0xd62f105d)   \
  STEP(G, d, a, b, c, 10, 9, 0x02441453)  \
  STEP(G, c, d, a, b, 15, 14, 0xd8a1e681) \
  STEP(G, b, c, d, a, 4, 20, 0xe7d3fbc8)  \
  STEP(G, a, b, c, d, 9, 5, 0x21e1cde6)   \
  STEP(G, d, a, b, c, 14, 9, 0xc33707d6)  \
  STEP(G, c, d, a, b, 3, 14, 0xf4d50d87)  \
  STEP(G, b, c, d, a, 8, 20, 0x455a14ed)  \
  STEP(G, a, b, c, d, 13, 5, 0xa9e3e905)  \
  STEP(G, d, a, b, c, 2, 9, 0xfcefa3f8)   \
  STEP(G, c, d, a, b, 7, 14, 0x676f02d9)  \
  STEP(G, b, c, d, a, 12, 20, 0x8d2a4c8a) \
  STEP(H, a, b, c, d, 5, 4, 0xfffa3942)   \
  STEP(H, d, a, b, c, 8, 11, 0x8771f681)  \
  STEP(H, c, d, a, b, 11, 16, 0x6d9d6122) \
  STEP(H, b, c, d, a, 14, 23, 0xfde5380c) \
  STEP(H, a, b, c, d, 1, 4, 0xa4beea44)   \
  STEP(H, d, a, b, c, 4, 11, 0x4bdecfa9)  \
  STEP(H, c, d, a, b, 7, 16, 0xf6bb4b60)  \
  STEP(H, b, c, d, a, 10, 23, 0xbebfbc70) \
  STEP(H, a, b, c, d, 13, 4, 0x289b7ec6)  \
  STEP(H, d, a, b, c, 0, 11, 0xeaa127fa)  \
  STEP(H, c, d, a, b, 3, 16, 0xd4ef3085)  \
  STEP(H, b, c, d, a, 6, 23, 0x04881d05)  \
  STEP(H, a, b, c, d, 9, 4, 0xd9d4d039)   \
  STEP(H, d, a, b, c, 12, 11, 0xe6db99e5) \
  STEP(H, c, d, a, b, 15, 16, 0x1fa27cf8) \
  STEP(H, b, c, d, a, 2, 23, 0xc4ac5665)  \
  STEP(I, a, b, c, d, 0, 6, 0xf4292244)   \
  STEP(I, d, a, b, c, 7, 10, 0x432aff97)  \
  STEP(I, c, d, a, b, 14, 15, 0xab9423a7) \
  STEP(I, b, c, d, a, 5, 21, 0xfc93a039)  \
  STEP(I, a, b, c, d, 12, 6, 0x655b59c3)  \
  STEP(I, d, a, b, c, 3, 10, 0x8f0ccc92)  \
  STEP(I, c, d, a, b, 10, 15, 0xffeff47d) \
  STEP(I, b, c, d, a, 1, 21, 0x85845dd1)  \
  STEP(I, a, b, c, d, 8, 6, 0x6fa87e4f)   \
  STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0) \
  STEP(I, c, d, a, b, 6, 15, 0xa3014314)  \
  STEP(I, b, c, d, a, 13, 21, 0x4e0811a1) \
  STEP(I, a, b, c, d, 4, 6, 0xf7537e82)   \
  STEP(I, d, a, b, c, 11, 10, 0xbd3af235) \
  STEP(I, c, d, a, b, 2, 15, 0x2ad7d2bb)  \
  STEP(I, b, c, d, a, 9, 21, 0xeb86d391)

// A run of blocks of every lane: words[k][l] holds state word k of lane l
// before and after; each round hashes the block at block[l] and moves it on
// by stride[l] bytes (0 for an idle lane, which hashes the same block of
// zeros again and again, its result never read).
using RunFn = void (*)(uint32_t (*words)[16], const uint8_t** block, const size_t* stride,
                       size_t rounds);

#define AVX2_TARGET __attribute__((target("avx2")))

AVX2_TARGET inline __m256i Rotl8(__m256i x, int s) {
  return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
}

// Words 0-7 (or 8-15) of eight blocks, turned so that out[w] holds word w
// of every lane.
AVX2_TARGET inline void Transpose8(const uint8_t* const* block, size_t offset, __m256i* out) {
  __m256i r[8];
  for (int k = 0; k < 8; ++k)
    r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[k] + offset));
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

#define V_F(x, y, z) _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)))
#define V_G(x, y, z) _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)))
#define V_H(x, y, z) _mm256_xor_si256(_mm256_xor_si256(y, z), x)
#define V_I(x, y, z) _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, ones)))
#define V_STEP(f, a, b, c, d, k, s, t)                                                     \
  a = _mm256_add_epi32(a, _mm256_add_epi32(w[k], _mm256_set1_epi32(static_cast<int>(t)))); \
  a = _mm256_add_epi32(a, V_##f(b, c, d));                                                 \
  a = _mm256_add_epi32(Rotl8(a, s), b);

// The eight-lane run with the given target and step; `ones` is there for
// the steps that need it.
#define RUN8(name, target, step)                                                      \
  target void name(uint32_t(*words)[16], const uint8_t** block, const size_t* stride, \
                   size_t rounds) {                                                   \
    [[maybe_unused]] const __m256i ones = _mm256_set1_epi32(-1);                      \
    __m256i state[4];                                                                 \
    for (int k = 0; k < 4; ++k)                                                       \
      state[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[k]));      \
    for (; rounds > 0; --rounds) {                                                    \
      __m256i w[16];                                                                  \
      Transpose8(block, 0, w);                                                        \
      Transpose8(block, 32, w + 8);                                                   \
      __m256i a = state[0], b = state[1], c = state[2], d = state[3];                 \
      MD5_STEPS(step)                                                                 \
      state[0] = _mm256_add_epi32(state[0], a);                                       \
      state[1] = _mm256_add_epi32(state[1], b);                                       \
      state[2] = _mm256_add_epi32(state[2], c);                                       \
      state[3] = _mm256_add_epi32(state[3], d);                                       \
      for (size_t l = 0; l < 8; ++l) block[l] += stride[l];                           \
    }                                                                                 \
    for (int k = 0; k < 4; ++k)                                                       \
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(words[k]), state[k]);            \
  }

RUN8(Run8, AVX2_TARGET, V_STEP)

// The AVX-512 instructions on 256-bit registers only: no 512-bit
// instruction, which would lower the clock on the processors this width is
// chosen for (hashlist/CMakeLists.txt keeps the compiler from widening to them).
#define AVX512VL_TARGET __attribute__((target("avx512f,avx512vl")))

// Each round function is one three-input logic instruction: its truth table
// (x the first input) as the immediate.
#define Y_F(x, y, z) _mm256_ternarylogic_epi32(x, y, z, 0xCA)
#define Y_G(x, y, z) _mm256_ternarylogic_epi32(x, y, z, 0xE4)
#define Y_H(x, y, z) _mm256_ternarylogic_epi32(x, y, z, 0x96)
#define Y_I(x, y, z) _mm256_ternarylogic_epi32(x, y, z, 0x39)
#define Y_STEP(f, a, b, c, d, k, s, t)                                                     \
  a = _mm256_add_epi32(a, _mm256_add_epi32(w[k], _mm256_set1_epi32(static_cast<int>(t)))); \
  a = _mm256_add_epi32(a, Y_##f(b, c, d));                                                 \
  a = _mm256_add_epi32(_mm256_rol_epi32(a, s), b);

RUN8(Run8Vl, AVX512VL_TARGET, Y_STEP)

// Sixteen lanes as two groups of eight on 256-bit registers, their steps
// interleaved: one group's steps form a chain of four dependent
// instructions each, which leaves most of a core's vector units idle; the
// other group's chain fills them, for nearly twice the blocks an
// instruction cycle without a 512-bit instruction.
#define Y_STEP2(f, a, b, c, d, k, s, t)                         \
  {                                                             \
    const __m256i tk = _mm256_set1_epi32(static_cast<int>(t));  \
    a##0 = _mm256_add_epi32(a##0, _mm256_add_epi32(w0[k], tk)); \
    a##1 = _mm256_add_epi32(a##1, _mm256_add_epi32(w1[k], tk)); \
    a##0 = _mm256_add_epi32(a##0, Y_##f(b##0, c##0, d##0));     \
    a##1 = _mm256_add_epi32(a##1, Y_##f(b##1, c##1, d##1));     \
    a##0 = _mm256_add_epi32(_mm256_rol_epi32(a##0, s), b##0);   \
    a##1 = _mm256_add_epi32(_mm256_rol_epi32(a##1, s), b##1);   \
  }

AVX512VL_TARGET void Run16Vl(uint32_t (*words)[16], const uint8_t** block, const size_t* stride,
                             size_t rounds) {
  __m256i state0[4], state1[4];
  for (int k = 0; k < 4; ++k) {
    state0[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[k]));
    state1[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[k] + 8));
  }
  for (; rounds > 0; --rounds) {
    __m256i w0[16], w1[16];
    Transpose8(block, 0, w0);
    Transpose8(block, 32, w0 + 8);
    Transpose8(block + 8, 0, w1);
    Transpose8(block + 8, 32, w1 + 8);
    __m256i a0 = state0[0], b0 = state0[1], c0 = state0[2], d0 = state0[3];
    __m256i a1 = state1[0], b1 = state1[1], c1 = state1[2], d1 = state1[3];
    MD5_STEPS(Y_STEP2)
    state0[0] = _mm256_add_epi32(state0[0], a0);
    state0[1] = _mm256_add_epi32(state0[1], b0);
    state0[2] = _mm256_add_epi32(state0[2], c0);
    state0[3] = _mm256_add_epi32(state0[3], d0);
    state1[0] = _mm256_add_epi32(state1[0], a1);
    state1[1] = _mm256_add_epi32(state1[1], b1);
    state1[2] = _mm256_add_epi32(state1[2], c1);
    state1[3] = _mm256_add_epi32(state1[3], d1);
    for (size_t l = 0; l < 16; ++l) block[l] += stride[l];
  }
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words[k]), state0[k]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words[k] + 8), state1[k]);
  }
}

#define AVX512_TARGET __attribute__((target("avx512f")))

// The sixteen blocks turned so that out[w] holds word w of every lane: 4x4
// turns inside each group of four lanes, then the 128-bit quarters of the
// four groups turned the same way.
AVX512_TARGET inline void Transpose16(const uint8_t* const* block, __m512i* out) {
  for (int g = 0; g < 4; ++g) {
    const __m512i r0 = _mm512_loadu_si512(block[4 * g]);
    const __m512i r1 = _mm512_loadu_si512(block[4 * g + 1]);
    const __m512i r2 = _mm512_loadu_si512(block[4 * g + 2]);
    const __m512i r3 = _mm512_loadu_si512(block[4 * g + 3]);
    const __m512i t0 = _mm512_unpacklo_epi32(r0, r1), t1 = _mm512_unpackhi_epi32(r0, r1);
    const __m512i t2 = _mm512_unpacklo_epi32(r2, r3), t3 = _mm512_unpackhi_epi32(r2, r3);
    // Quarter j of v[g][k] holds word 4j + k of the group's four lanes.
    out[4 * g + 0] = _mm512_unpacklo_epi64(t0, t2);
    out[4 * g + 1] = _mm512_unpackhi_epi64(t0, t2);
    out[4 * g + 2] = _mm512_unpacklo_epi64(t1, t3);
    out[4 * g + 3] = _mm512_unpackhi_epi64(t1, t3);
  }
  __m512i v[16];
  for (int k = 0; k < 16; ++k) v[k] = out[k];
  for (int k = 0; k < 4; ++k) {
    const __m512i a = _mm512_shuffle_i32x4(v[k], v[4 + k], 0x44);
    const __m512i b = _mm512_shuffle_i32x4(v[k], v[4 + k], 0xEE);
    const __m512i c = _mm512_shuffle_i32x4(v[8 + k], v[12 + k], 0x44);
    const __m512i d = _mm512_shuffle_i32x4(v[8 + k], v[12 + k], 0xEE);
    out[k] = _mm512_shuffle_i32x4(a, c, 0x88);
    out[4 + k] = _mm512_shuffle_i32x4(a, c, 0xDD);
    out[8 + k] = _mm512_shuffle_i32x4(b, d, 0x88);
    out[12 + k] = _mm512_shuffle_i32x4(b, d, 0xDD);
  }
}

// Each round function is one three-input logic instruction: its truth table
// (x the first input) as the immediate.
#define Z_F(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xCA)
#define Z_G(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xE4)
#define Z_H(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0x96)
#define Z_I(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0x39)
#define Z_STEP(f, a, b, c, d, k, s, t)                                                     \
  a = _mm512_add_epi32(a, _mm512_add_epi32(w[k], _mm512_set1_epi32(static_cast<int>(t)))); \
  a = _mm512_add_epi32(a, Z_##f(b, c, d));                                                 \
  a = _mm512_add_epi32(_mm512_rol_epi32(a, s), b);

AVX512_TARGET void Run16(uint32_t (*words)[16], const uint8_t** block, const size_t* stride,
                         size_t rounds) {
  __m512i state[4];
  for (int k = 0; k < 4; ++k) state[k] = _mm512_loadu_si512(words[k]);
  for (; rounds > 0; --rounds) {
    __m512i w[16];
    Transpose16(block, w);
    __m512i a = state[0], b = state[1], c = state[2], d = state[3];
    MD5_STEPS(Z_STEP)
    state[0] = _mm512_add_epi32(state[0], a);
    state[1] = _mm512_add_epi32(state[1], b);
    state[2] = _mm512_add_epi32(state[2], c);
    state[3] = _mm512_add_epi32(state[3], d);
    for (size_t l = 0; l < 16; ++l) block[l] += stride[l];
  }
  for (int k = 0; k < 4; ++k) _mm512_storeu_si512(words[k], state[k]);
}

// What one lane works through: the message's whole blocks where they lie,
// then its last bytes with the padding and the length, copied into `tail`.
struct Lane {
  size_t message = 0;  // index into the caller's arrays
  size_t left = 0;     // blocks left in the part being hashed
  bool inTail = false;
  bool busy = false;
  alignas(64) uint8_t tail[128];
};

// Lanes take the messages longest first, so that the last rounds, where
// some lanes idle, are short.
void Lanes(size_t width, RunFn run, const uint8_t* const* data, const size_t* length, size_t count,
           MD5Digest* digests) {
  alignas(64) static const uint8_t kIdle[64] = {};
  // The order on the stack for a batch of files (the hashing threads pass
  // at most 64 at a time), so that a batch allocates nothing; the index
  // breaks ties, which keeps the order the same from run to run without a
  // stable sort's buffer.
  constexpr size_t kOnStack = 64;
  size_t stackOrder[kOnStack];
  std::vector<size_t> heapOrder;
  size_t* order = stackOrder;
  if (count > kOnStack) {
    heapOrder.resize(count);
    order = heapOrder.data();
  }
  std::iota(order, order + count, size_t{0});
  std::sort(order, order + count, [length](size_t x, size_t y) {
    const size_t bx = length[x] / 64, by = length[y] / 64;
    return bx != by ? bx > by : x < y;
  });
  Lane lanes[16];
  alignas(64) uint32_t words[4][16];
  const uint8_t* block[16];
  size_t stride[16];
  size_t next = 0;
  size_t busy = 0;
  auto start = [&](size_t l) {
    Lane& lane = lanes[l];
    for (int k = 0; k < 4; ++k) words[k][l] = kInit[k];
    if (next == count) {
      lane.busy = false;
      block[l] = kIdle;
      stride[l] = 0;
      return;
    }
    const size_t m = order[next++];
    ++busy;
    lane.busy = true;
    lane.message = m;
    const size_t whole = length[m] / 64;
    const size_t rest = length[m] % 64;
    std::memset(lane.tail, 0, sizeof lane.tail);
    std::memcpy(lane.tail, data[m] + whole * 64, rest);
    lane.tail[rest] = 0x80;
    const size_t tailBlocks = rest < 56 ? 1 : 2;
    const uint64_t bits = static_cast<uint64_t>(length[m]) * 8;
    for (int k = 0; k < 8; ++k)
      lane.tail[tailBlocks * 64 - 8 + k] = static_cast<uint8_t>(bits >> (8 * k));
    stride[l] = 64;
    if (whole) {
      lane.inTail = false;
      lane.left = whole;
      block[l] = data[m];
    } else {
      lane.inTail = true;
      lane.left = tailBlocks;
      block[l] = lane.tail;
    }
  };
  for (size_t l = 0; l < width; ++l) start(l);
  while (busy > 0) {
    size_t rounds = SIZE_MAX;
    for (size_t l = 0; l < width; ++l)
      if (lanes[l].busy) rounds = std::min(rounds, lanes[l].left);
    run(words, block, stride, rounds);
    for (size_t l = 0; l < width; ++l) {
      Lane& lane = lanes[l];
      if (!lane.busy) continue;
      lane.left -= rounds;
      if (lane.left) continue;
      if (!lane.inTail) {
        lane.inTail = true;
        lane.left = length[lane.message] % 64 < 56 ? 1 : 2;
        block[l] = lane.tail;
        continue;
      }
      MD5Digest& out = digests[lane.message];
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) out[4 * k + j] = static_cast<uint8_t>(words[k][l] >> (8 * j));
      --busy;
      start(l);
    }
  }
}

}  // namespace

const char* MD5WidthName(MD5Width width) noexcept {
  switch (width) {
    case MD5Width::kOne:
      return "1";
    case MD5Width::kEight:
      return "8";
    case MD5Width::kEightVl:
      return "8vl";
    case MD5Width::kSixteen:
      return "16";
    case MD5Width::kSixteenVl:
      return "16vl";
  }
  return "?";
}

bool MD5WidthAvailable(MD5Width width) noexcept {
  switch (width) {
    case MD5Width::kOne:
      return true;
    case MD5Width::kEight:
      return CpuHasAvx2();
    case MD5Width::kEightVl:
      return CpuHasAvx2() && CpuHasAvx512Vl();
    case MD5Width::kSixteen:
      return CpuHasAvx512();
    case MD5Width::kSixteenVl:
      return CpuHasAvx2() && CpuHasAvx512Vl();
  }
  return false;
}

MD5Width MD5WidthBest() noexcept {
  // Where 512-bit work lowers the clock, the sixteen lanes hash no faster
  // than eight (measured on files of 16-256 KiB) and the slower clock
  // stays on through the opening and reading of the files around them:
  // a tree of small files takes a seventh more processor time.
  if (MD5WidthAvailable(MD5Width::kSixteen) && !CpuSlowsAfter512BitWork())
    return MD5Width::kSixteen;
  // Two groups of eight on 256-bit registers hash 4 KiB messages half as
  // fast again as one group, at the clock of 256-bit work.
  if (MD5WidthAvailable(MD5Width::kSixteenVl)) return MD5Width::kSixteenVl;
  if (MD5WidthAvailable(MD5Width::kEightVl)) return MD5Width::kEightVl;
  if (MD5WidthAvailable(MD5Width::kEight)) return MD5Width::kEight;
  return MD5Width::kOne;
}

MD5Width MD5WidthWanted() noexcept {
  static const MD5Width wanted = [] {
    MD5Width chosen = MD5WidthBest();
    if (const char* forced = std::getenv(kMD5LanesVariable)) {
      for (MD5Width w : {MD5Width::kOne, MD5Width::kEight, MD5Width::kEightVl, MD5Width::kSixteen,
                         MD5Width::kSixteenVl})
        if (std::strcmp(forced, MD5WidthName(w)) == 0 && MD5WidthAvailable(w)) chosen = w;
    }
    return chosen;
  }();
  return wanted;
}

void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests,
             MD5Width width) {
  // A single message gains nothing from the lanes.
  if (count <= 1) width = MD5Width::kOne;
  switch (width) {
    case MD5Width::kOne:
      OneStream(data, length, count, digests);
      break;
    case MD5Width::kEight:
      Lanes(8, Run8, data, length, count, digests);
      break;
    case MD5Width::kEightVl:
      Lanes(8, Run8Vl, data, length, count, digests);
      break;
    case MD5Width::kSixteen:
      Lanes(16, Run16, data, length, count, digests);
      break;
    case MD5Width::kSixteenVl:
      Lanes(16, Run16Vl, data, length, count, digests);
      break;
  }
}

void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests) {
  MD5Many(data, length, count, digests, MD5WidthWanted());
}

}  // namespace morvex
