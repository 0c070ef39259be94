#include "hashlist/md5_lanes.h"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include "platform/cpu.h"

namespace morvex {

namespace {

void OneStream(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests) {
  for (size_t i = 0; i < count; ++i) {
    MD5Context ctx;
    ctx.Update(data[i], length[i]);
    digests[i] = ctx.Final();
  }
}

// What one lane works through: the message's whole blocks where they lie,
// then its last bytes with the padding and the length, copied into `tail`.
struct Lane {
  size_t message = 0;  // index into the caller's arrays
  const uint8_t* next = nullptr;
  size_t blocks = 0;  // whole blocks left at `next`
  size_t tailBlocks = 0;
  size_t tailDone = 0;
  bool busy = false;
  alignas(32) uint8_t tail[128];
};

void StartLane(Lane& lane, size_t message, const uint8_t* data, size_t length) {
  lane.message = message;
  lane.busy = true;
  lane.next = data;
  lane.blocks = length / 64;
  const size_t rest = length % 64;
  std::memset(lane.tail, 0, sizeof lane.tail);
  std::memcpy(lane.tail, data + lane.blocks * 64, rest);
  lane.tail[rest] = 0x80;
  lane.tailBlocks = rest < 56 ? 1 : 2;
  lane.tailDone = 0;
  const uint64_t bits = static_cast<uint64_t>(length) * 8;
  for (int k = 0; k < 8; ++k)
    lane.tail[lane.tailBlocks * 64 - 8 + k] = static_cast<uint8_t>(bits >> (8 * k));
}

// The block the lane hashes in this round.
const uint8_t* LaneBlock(const Lane& lane) {
  return lane.blocks ? lane.next : lane.tail + 64 * lane.tailDone;
}

// Past the block just hashed; true when the message is done.
bool AdvanceLane(Lane& lane) {
  if (lane.blocks) {
    lane.next += 64;
    --lane.blocks;
    return false;
  }
  return ++lane.tailDone == lane.tailBlocks;
}

#define LANES_TARGET __attribute__((target("avx2")))

LANES_TARGET inline __m256i Rotl8(__m256i x, int s) {
  return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
}

// Words 0-7 (or 8-15) of eight blocks, turned so that out[w] holds word w
// of every lane.
LANES_TARGET inline void Transpose(const uint8_t* const* block, size_t offset, __m256i* out) {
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
  a = _mm256_add_epi32(a, f(b, c, d));                                                     \
  a = _mm256_add_epi32(Rotl8(a, s), b)

// One block of every lane: state[0..3] hold a, b, c, d of the eight lanes.
LANES_TARGET void Compress8(__m256i state[4], const uint8_t* const* block) {
  __m256i w[16];
  Transpose(block, 0, w);
  Transpose(block, 32, w + 8);
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i a = state[0], b = state[1], c = state[2], d = state[3];

  V_STEP(V_F, a, b, c, d, 0, 7, 0xd76aa478);
  V_STEP(V_F, d, a, b, c, 1, 12, 0xe8c7b756);
  V_STEP(V_F, c, d, a, b, 2, 17, 0x242070db);
  V_STEP(V_F, b, c, d, a, 3, 22, 0xc1bdceee);
  V_STEP(V_F, a, b, c, d, 4, 7, 0xf57c0faf);
  V_STEP(V_F, d, a, b, c, 5, 12, 0x4787c62a);
  V_STEP(V_F, c, d, a, b, 6, 17, 0xa8304613);
  V_STEP(V_F, b, c, d, a, 7, 22, 0xfd469501);
  V_STEP(V_F, a, b, c, d, 8, 7, 0x698098d8);
  V_STEP(V_F, d, a, b, c, 9, 12, 0x8b44f7af);
  V_STEP(V_F, c, d, a, b, 10, 17, 0xffff5bb1);
  V_STEP(V_F, b, c, d, a, 11, 22, 0x895cd7be);
  V_STEP(V_F, a, b, c, d, 12, 7, 0x6b901122);
  V_STEP(V_F, d, a, b, c, 13, 12, 0xfd987193);
  V_STEP(V_F, c, d, a, b, 14, 17, 0xa679438e);
  V_STEP(V_F, b, c, d, a, 15, 22, 0x49b40821);

  V_STEP(V_G, a, b, c, d, 1, 5, 0xf61e2562);
  V_STEP(V_G, d, a, b, c, 6, 9, 0xc040b340);
  V_STEP(V_G, c, d, a, b, 11, 14, 0x265e5a51);
  V_STEP(V_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
  V_STEP(V_G, a, b, c, d, 5, 5, 0xd62f105d);
  V_STEP(V_G, d, a, b, c, 10, 9, 0x02441453);
  V_STEP(V_G, c, d, a, b, 15, 14, 0xd8a1e681);
  V_STEP(V_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
  V_STEP(V_G, a, b, c, d, 9, 5, 0x21e1cde6);
  V_STEP(V_G, d, a, b, c, 14, 9, 0xc33707d6);
  V_STEP(V_G, c, d, a, b, 3, 14, 0xf4d50d87);
  V_STEP(V_G, b, c, d, a, 8, 20, 0x455a14ed);
  V_STEP(V_G, a, b, c, d, 13, 5, 0xa9e3e905);
  V_STEP(V_G, d, a, b, c, 2, 9, 0xfcefa3f8);
  V_STEP(V_G, c, d, a, b, 7, 14, 0x676f02d9);
  V_STEP(V_G, b, c, d, a, 12, 20, 0x8d2a4c8a);

  V_STEP(V_H, a, b, c, d, 5, 4, 0xfffa3942);
  V_STEP(V_H, d, a, b, c, 8, 11, 0x8771f681);
  V_STEP(V_H, c, d, a, b, 11, 16, 0x6d9d6122);
  V_STEP(V_H, b, c, d, a, 14, 23, 0xfde5380c);
  V_STEP(V_H, a, b, c, d, 1, 4, 0xa4beea44);
  V_STEP(V_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  V_STEP(V_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  V_STEP(V_H, b, c, d, a, 10, 23, 0xbebfbc70);
  V_STEP(V_H, a, b, c, d, 13, 4, 0x289b7ec6);
  V_STEP(V_H, d, a, b, c, 0, 11, 0xeaa127fa);
  V_STEP(V_H, c, d, a, b, 3, 16, 0xd4ef3085);
  V_STEP(V_H, b, c, d, a, 6, 23, 0x04881d05);
  V_STEP(V_H, a, b, c, d, 9, 4, 0xd9d4d039);
  V_STEP(V_H, d, a, b, c, 12, 11, 0xe6db99e5);
  V_STEP(V_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  V_STEP(V_H, b, c, d, a, 2, 23, 0xc4ac5665);

  V_STEP(V_I, a, b, c, d, 0, 6, 0xf4292244);
  V_STEP(V_I, d, a, b, c, 7, 10, 0x432aff97);
  V_STEP(V_I, c, d, a, b, 14, 15, 0xab9423a7);
  V_STEP(V_I, b, c, d, a, 5, 21, 0xfc93a039);
  V_STEP(V_I, a, b, c, d, 12, 6, 0x655b59c3);
  V_STEP(V_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  V_STEP(V_I, c, d, a, b, 10, 15, 0xffeff47d);
  V_STEP(V_I, b, c, d, a, 1, 21, 0x85845dd1);
  V_STEP(V_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  V_STEP(V_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  V_STEP(V_I, c, d, a, b, 6, 15, 0xa3014314);
  V_STEP(V_I, b, c, d, a, 13, 21, 0x4e0811a1);
  V_STEP(V_I, a, b, c, d, 4, 6, 0xf7537e82);
  V_STEP(V_I, d, a, b, c, 11, 10, 0xbd3af235);
  V_STEP(V_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  V_STEP(V_I, b, c, d, a, 9, 21, 0xeb86d391);

  state[0] = _mm256_add_epi32(state[0], a);
  state[1] = _mm256_add_epi32(state[1], b);
  state[2] = _mm256_add_epi32(state[2], c);
  state[3] = _mm256_add_epi32(state[3], d);
}

LANES_TARGET void EightLanes(const uint8_t* const* data, const size_t* length, size_t count,
                             MD5Digest* digests) {
  static constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  alignas(32) static const uint8_t kIdle[64] = {};
  Lane lanes[kMD5Lanes];
  alignas(32) uint32_t words[4][kMD5Lanes];
  for (int k = 0; k < 4; ++k)
    for (size_t l = 0; l < kMD5Lanes; ++l) words[k][l] = kInit[k];
  size_t next = 0;
  size_t busy = 0;
  for (size_t l = 0; l < kMD5Lanes && next < count; ++l, ++next, ++busy)
    StartLane(lanes[l], next, data[next], length[next]);
  __m256i state[4];
  for (int k = 0; k < 4; ++k)
    state[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[k]));
  const uint8_t* block[kMD5Lanes];
  while (busy > 0) {
    // With fewer messages left than lanes, the idle lanes hash a block of
    // zeros whose result nobody reads.
    for (size_t l = 0; l < kMD5Lanes; ++l) block[l] = lanes[l].busy ? LaneBlock(lanes[l]) : kIdle;
    Compress8(state, block);
    bool finished = false;
    for (size_t l = 0; l < kMD5Lanes; ++l)
      if (lanes[l].busy && AdvanceLane(lanes[l])) finished = true;
    if (!finished) continue;
    for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(words[k]), state[k]);
    for (size_t l = 0; l < kMD5Lanes; ++l) {
      Lane& lane = lanes[l];
      if (!lane.busy || lane.blocks || lane.tailDone < lane.tailBlocks) continue;
      MD5Digest& out = digests[lane.message];
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) out[4 * k + j] = static_cast<uint8_t>(words[k][l] >> (8 * j));
      for (int k = 0; k < 4; ++k) words[k][l] = kInit[k];
      lane.busy = false;
      --busy;
      if (next < count) {
        StartLane(lane, next, data[next], length[next]);
        ++next;
        ++busy;
      }
    }
    for (int k = 0; k < 4; ++k)
      state[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[k]));
  }
}

}  // namespace

bool MD5LanesAvailable() noexcept {
  return CpuHasAvx2();
}

bool MD5LanesWanted() noexcept {
  static const bool wanted = [] {
    if (!CpuHasAvx2()) return false;
    const char* forced = std::getenv("MORVEX_MD5_LANES");
    return !(forced && std::strcmp(forced, "1") == 0);
  }();
  return wanted;
}

void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests,
             bool lanes) {
  // A single message gains nothing from the lanes.
  if (lanes && count > 1) {
    EightLanes(data, length, count, digests);
  } else {
    OneStream(data, length, count, digests);
  }
}

void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests) {
  MD5Many(data, length, count, digests, MD5LanesWanted());
}

}  // namespace morvex
