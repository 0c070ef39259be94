/*
 * Compares the MD5 and CRC-32 code with known values and with OpenSSL and zlib run on the same
 * bytes. Two helpers bring the library results into the form the code under test returns. The
 * random test hashes each buffer whole and then in pieces, using one MD5 context for both passes,
 * so it also relies on Final leaving the context ready for new data.
 */
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <zlib.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "hashlist/crc32.h"
#include "hashlist/md5.h"

namespace morvex {
namespace {

std::string OracleMD5(const uint8_t* data, size_t n) {
  unsigned char out[MD5_DIGEST_LENGTH];
  // The deprecated one-shot call is the plainest independent oracle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ::MD5(data, n, out);
#pragma GCC diagnostic pop
  MD5Digest d;
  std::copy(out, out + 16, d.begin());
  // Both sides go through the same formatter, so a mismatch means different digest bytes and not a
  // different spelling.
  return MD5DigestText(d);
}

uint32_t OracleCRC(const uint8_t* data, size_t n) {
  // The inner call with Z_NULL returns zlib's starting value. The length is narrowed to uInt,
  // which the lengths used here fit.
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
}

TEST(MD5Test, RFC1321Suite) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  static constexpr std::array<Case, 7> cases = {{
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(MD5OfString(c.input), c.digest);
  }
}

TEST(CRC32Test, CheckValueAndTable) {
  EXPECT_EQ(CRC32("123456789"), 0xCBF43926u);
  EXPECT_EQ(CRC32(""), 0u);
  EXPECT_EQ(CRCText(0xCBF43926u), "CBF43926");
  EXPECT_EQ(CRCText(0x0000ABCDu), "0000ABCD");
  // The byte table's entry 1, seen through one update of a zero register.
  const uint8_t one = 1;
  EXPECT_EQ(UpdateCRC32Portable(0, &one, 1), 0x77073096u);
}

// Random buffers of the lengths where block and lane boundaries lie, fed at
// odd offsets and in uneven chunks, against both oracles.
TEST(DigestOracleTest, ManyLengthsOffsetsAndChunkings) {
  std::mt19937 rng(7);
  // The spare 80 bytes leave room for the offsets: the longest buffer, (1 << 20) + 1 bytes at
  // offset 13, ends 14 bytes past 1 << 20.
  std::vector<uint8_t> pool((1 << 20) + 64 + 16);
  for (auto& b : pool) b = static_cast<uint8_t>(rng());
  // 55 bytes are the most that fit one 64-byte MD5 block with the padding byte and the 8-byte
  // length; 56 need a second block.
  std::vector<size_t> lengths = {0,   1,    15,   16,    17,      55,           56,  57,
                                 63,  64,   65,   127,   128,     129,          191, 255,
                                 256, 1000, 4096, 65537, 1 << 20, (1 << 20) + 1};
  for (int k = 0; k < 40; ++k) lengths.push_back(rng() % 5000);
  SCOPED_TRACE(CRC32Implementation());
  for (size_t len : lengths) {
    for (size_t offset : {size_t{0}, size_t{1}, size_t{3}, size_t{13}}) {
      SCOPED_TRACE(::testing::Message() << "length " << len << " offset " << offset);
      const uint8_t* data = pool.data() + offset;
      const std::string md5 = OracleMD5(data, len);
      const uint32_t crc = OracleCRC(data, len);
      MD5Context ctx;
      ctx.Update(data, len);
      ASSERT_EQ(MD5DigestText(ctx.Final()), md5);
      // The update functions work on the raw register, so the caller starts it with all ones and
      // inverts the result.
      ASSERT_EQ(~UpdateCRC32(0xFFFFFFFFu, data, len), crc);
      ASSERT_EQ(~UpdateCRC32Portable(0xFFFFFFFFu, data, len), crc);
      // Uneven chunks: the context and the running register carry over.
      size_t pos = 0;
      uint32_t reg = 0xFFFFFFFFu;
      // For length 0 the loop does not run, and Final must give the digest of empty input.
      while (pos < len) {
        const size_t step = std::min(len - pos, size_t{1} + rng() % 200);
        ctx.Update(data + pos, step);
        reg = UpdateCRC32(reg, data + pos, step);
        pos += step;
      }
      ASSERT_EQ(MD5DigestText(ctx.Final()), md5);
      ASSERT_EQ(~reg, crc);
    }
  }
}

TEST(MD5Test, ContextIsReusableAfterFinal) {
  MD5Context ctx;
  ctx.Update("abc", 3);
  (void)ctx.Final();
  // This is the digest of the empty string: nothing of "abc" may remain after the first Final.
  EXPECT_EQ(MD5DigestText(ctx.Final()), "D41D8CD98F00B204E9800998ECF8427E");
}

}  // namespace
}  // namespace morvex
