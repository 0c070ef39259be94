/*
 * Computes MD5 over data fed in chunks of any size. Update first completes a partly filled 64-byte
 * buffer, then passes whole blocks to Transform straight from the caller's memory and keeps the
 * remainder. The number of buffered bytes is not stored: it is length_ modulo 64, so length_ and
 * buffer_ must change together. Final sends the padding and the bit count through the same Update,
 * which makes the last block come out full, then writes out the state and resets the context for
 * another message.
 */
#include "hashlist/md5.h"

#include <cstring>

#include "base/byte_order.h"

namespace morvex {

namespace {

// s must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int s) {
  return (x << s) | (x >> (32 - s));
}

// The round functions in the forms with the fewest operations waiting on b,
// the value the previous step has just produced: F as a select, G as two
// terms that never share a set bit (so they can be added, and the one without
// b is ready early), H with c ^ d first, I as written.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) (((y) ^ (z)) ^ (x))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The message word and the constant are added first: they do not depend on
// the previous step, so that sum is ready when the round function's is.
#define MD5_STEP_F(a, b, c, d, k, s, t) \
  a += w[k] + (t);                      \
  a += MD5_F(b, c, d);                  \
  a = Rotl(a, s) + (b)
// Where a bit of d is 1 the first term gives 0 and the second b; where it is 0 they give c and 0.
// No carry can arise, so adding equals OR.
#define MD5_STEP_G(a, b, c, d, k, s, t) \
  a += w[k] + (t) + (~(d) & (c));       \
  a += (d) & (b);                       \
  a = Rotl(a, s) + (b)
#define MD5_STEP_H(a, b, c, d, k, s, t) \
  a += w[k] + (t);                      \
  a += MD5_H(b, c, d);                  \
  a = Rotl(a, s) + (b)
#define MD5_STEP_I(a, b, c, d, k, s, t) \
  a += w[k] + (t);                      \
  a += MD5_I(b, c, d);                  \
  a = Rotl(a, s) + (b)

void Transform(uint32_t state[4], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  while (blocks--) {
    uint32_t w[16];
    // MD5 takes its words least significant byte first, whatever the host's byte order.
    for (int k = 0; k < 16; ++k) w[k] = LoadLE32(data + 4 * k);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // A step changes only its first argument. The names rotate from line to line instead of the
    // values being moved, and each step reads the previous result as its b, so the lines cannot be
    // reordered.
    MD5_STEP_F(a, b, c, d, 0, 7, 0xd76aa478);
    MD5_STEP_F(d, a, b, c, 1, 12, 0xe8c7b756);
    MD5_STEP_F(c, d, a, b, 2, 17, 0x242070db);
    MD5_STEP_F(b, c, d, a, 3, 22, 0xc1bdceee);
    MD5_STEP_F(a, b, c, d, 4, 7, 0xf57c0faf);
    MD5_STEP_F(d, a, b, c, 5, 12, 0x4787c62a);
    MD5_STEP_F(c, d, a, b, 6, 17, 0xa8304613);
    MD5_STEP_F(b, c, d, a, 7, 22, 0xfd469501);
    MD5_STEP_F(a, b, c, d, 8, 7, 0x698098d8);
    MD5_STEP_F(d, a, b, c, 9, 12, 0x8b44f7af);
    MD5_STEP_F(c, d, a, b, 10, 17, 0xffff5bb1);
    MD5_STEP_F(b, c, d, a, 11, 22, 0x895cd7be);
    MD5_STEP_F(a, b, c, d, 12, 7, 0x6b901122);
    MD5_STEP_F(d, a, b, c, 13, 12, 0xfd987193);
    MD5_STEP_F(c, d, a, b, 14, 17, 0xa679438e);
    MD5_STEP_F(b, c, d, a, 15, 22, 0x49b40821);

    // Word order in this round is (5i + 1) mod 16: 1, 6, 11, 0 and so on.
    MD5_STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
    MD5_STEP_G(d, a, b, c, 6, 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, 10, 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

    // Here the order is (3i + 5) mod 16: 5, 8, 11, 14, 1.
    MD5_STEP_H(a, b, c, d, 5, 4, 0xfffa3942);
    MD5_STEP_H(d, a, b, c, 8, 11, 0x8771f681);
    MD5_STEP_H(c, d, a, b, 11, 16, 0x6d9d6122);
    MD5_STEP_H(b, c, d, a, 14, 23, 0xfde5380c);
    MD5_STEP_H(a, b, c, d, 1, 4, 0xa4beea44);
    MD5_STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9);
    MD5_STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60);
    MD5_STEP_H(b, c, d, a, 10, 23, 0xbebfbc70);
    MD5_STEP_H(a, b, c, d, 13, 4, 0x289b7ec6);
    MD5_STEP_H(d, a, b, c, 0, 11, 0xeaa127fa);
    MD5_STEP_H(c, d, a, b, 3, 16, 0xd4ef3085);
    MD5_STEP_H(b, c, d, a, 6, 23, 0x04881d05);
    MD5_STEP_H(a, b, c, d, 9, 4, 0xd9d4d039);
    MD5_STEP_H(d, a, b, c, 12, 11, 0xe6db99e5);
    MD5_STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8);
    MD5_STEP_H(b, c, d, a, 2, 23, 0xc4ac5665);

    // And here 7i mod 16: 0, 7, 14, 5.
    MD5_STEP_I(a, b, c, d, 0, 6, 0xf4292244);
    MD5_STEP_I(d, a, b, c, 7, 10, 0x432aff97);
    MD5_STEP_I(c, d, a, b, 14, 15, 0xab9423a7);
    MD5_STEP_I(b, c, d, a, 5, 21, 0xfc93a039);
    MD5_STEP_I(a, b, c, d, 12, 6, 0x655b59c3);
    MD5_STEP_I(d, a, b, c, 3, 10, 0x8f0ccc92);
    MD5_STEP_I(c, d, a, b, 10, 15, 0xffeff47d);
    MD5_STEP_I(b, c, d, a, 1, 21, 0x85845dd1);
    MD5_STEP_I(a, b, c, d, 8, 6, 0x6fa87e4f);
    MD5_STEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0);
    MD5_STEP_I(c, d, a, b, 6, 15, 0xa3014314);
    MD5_STEP_I(b, c, d, a, 13, 21, 0x4e0811a1);
    MD5_STEP_I(a, b, c, d, 4, 6, 0xf7537e82);
    MD5_STEP_I(d, a, b, c, 11, 10, 0xbd3af235);
    MD5_STEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb);
    MD5_STEP_I(b, c, d, a, 9, 21, 0xeb86d391);

    // The state from before the block is added back in, and the sums are the starting state for
    // the next block.
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    data += 64;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

}  // namespace

void MD5Context::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  // A zero length also marks the buffer as empty, so its old bytes are never read.
  length_ = 0;
}

void MD5Context::Update(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Must be taken before length_ grows: after 70 bytes, 6 are waiting in the buffer.
  size_t used = static_cast<size_t>(length_ & 63);
  length_ += length;
  if (used) {
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(buffer_ + used, p, take);
    p += take;
    length -= take;
    used += take;
    // The input ran out before the block was full, so everything is already stored.
    if (used < 64) return;
    Transform(state_, buffer_, 1);
  }
  if (length >= 64) {
    Transform(state_, p, length / 64);
    // Rounds down to whole blocks: of 200 bytes, 192 are hashed and 8 remain.
    p += length & ~size_t{63};
    length &= 63;
  }
  if (length) std::memcpy(buffer_, p, length);
}

MD5Digest MD5Context::Final() {
  // Saved before the padding, because Update counts padding bytes in length_ too.
  const uint64_t bits = length_ * 8;
  uint8_t pad[72] = {0x80};
  const size_t used = static_cast<size_t>(length_ & 63);
  // Pads to 56 modulo 64, leaving 8 bytes for the length, and adds at least one byte: 55 used
  // gives 1, 56 gives 64.
  const size_t padLen = used < 56 ? 56 - used : 120 - used;
  Update(pad, padLen);
  uint8_t len[8];
  for (int k = 0; k < 8; ++k) len[k] = static_cast<uint8_t>(bits >> (8 * k));
  Update(len, 8);
  MD5Digest digest;
  // Each state word goes out lowest byte first: 0x67452301 would become 01 23 45 67.
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 4; ++j) digest[4 * k + j] = static_cast<uint8_t>(state_[k] >> (8 * j));
  std::memset(buffer_, 0, sizeof buffer_);
  Reset();
  return digest;
}

std::string MD5DigestText(const MD5Digest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (size_t k = 0; k < 16; ++k) {
    // The high half of the byte comes first, so 0x1F is written "1F".
    out[2 * k] = kHex[digest[k] >> 4];
    out[2 * k + 1] = kHex[digest[k] & 0xF];
  }
  return out;
}

std::string MD5OfString(std::string_view data) {
  MD5Context ctx;
  ctx.Update(data.data(), data.size());
  return MD5DigestText(ctx.Final());
}

}  // namespace morvex
