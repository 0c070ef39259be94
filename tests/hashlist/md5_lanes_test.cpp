// The eight-lane (AVX2 and AVX-512 on 256-bit registers) and sixteen-lane (AVX-512, and two
// interleaved groups of eight on 256-bit registers) MD5 against the one-stream code they stand in
// for: every length from 0 to 1,024, random lengths up to several hundred blocks, and message sets
// whose lanes end at different times (one long message among short ones, fewer messages than
// lanes, lanes refilled many times).
#include "hashlist/md5_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace morvex {
namespace {

std::vector<MD5Digest> OneByOne(const std::vector<std::string>& messages) {
  std::vector<MD5Digest> out;
  for (const auto& m : messages) {
    MD5Context ctx;
    ctx.Update(m.data(), m.size());
    out.push_back(ctx.Final());
  }
  return out;
}

std::vector<MD5Digest> Many(const std::vector<std::string>& messages, MD5Width width) {
  std::vector<const uint8_t*> data;
  std::vector<size_t> length;
  for (const auto& m : messages) {
    data.push_back(reinterpret_cast<const uint8_t*>(m.data()));
    length.push_back(m.size());
  }
  std::vector<MD5Digest> out(messages.size());
  MD5Many(data.data(), length.data(), messages.size(), out.data(), width);
  return out;
}

std::string Random(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(MD5LanesTest, AgreesWithOneStreamForEveryLengthAndEveryMixOfEnds) {
  std::vector<MD5Width> widths;
  for (MD5Width w :
       {MD5Width::kEight, MD5Width::kEightVl, MD5Width::kSixteen, MD5Width::kSixteenVl})
    if (MD5WidthAvailable(w)) widths.push_back(w);
  // The choice for this processor is one it runs.
  EXPECT_TRUE(MD5WidthAvailable(MD5WidthBest()));
  if (widths.empty()) GTEST_SKIP() << "no AVX2 here: MD5Many is the one-stream code";
  std::mt19937 rng(1321);
  struct Case {
    const char* what;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases;
  Case every{"every length 0..1024, in order", {}};
  for (size_t n = 0; n <= 1024; ++n) every.messages.push_back(Random(rng, n));
  cases.push_back(every);
  Case shuffled{"every length 0..1024, shuffled", every.messages};
  std::shuffle(shuffled.messages.begin(), shuffled.messages.end(), rng);
  cases.push_back(shuffled);
  Case random{"random lengths up to 300 blocks", {}};
  for (int k = 0; k < 200; ++k) random.messages.push_back(Random(rng, rng() % (300 * 64)));
  cases.push_back(random);
  Case longOne{"one long message among short ones", {Random(rng, 100000)}};
  for (int k = 0; k < 40; ++k) longOne.messages.push_back(Random(rng, rng() % 200));
  cases.push_back(longOne);
  Case together{"seventeen of one length: every lane ends in the same round", {}};
  for (int k = 0; k < 17; ++k) together.messages.push_back(Random(rng, 4096));
  cases.push_back(together);
  Case equalBlocks{"equal whole blocks, tails of one and of two blocks", {}};
  for (size_t n : {128, 183, 184, 191, 130, 190, 129, 188, 160, 187, 140})
    equalBlocks.messages.push_back(Random(rng, n));
  cases.push_back(equalBlocks);
  cases.push_back(
      {"fewer messages than lanes", {Random(rng, 55), Random(rng, 56), Random(rng, 64)}});
  Case nine{"more than eight, fewer than sixteen", {}};
  for (int k = 0; k < 9; ++k) nine.messages.push_back(Random(rng, 64 * k + 7));
  cases.push_back(nine);
  cases.push_back({"two", {"", "abc"}});
  cases.push_back({"one", {"message digest"}});
  cases.push_back({"none", {}});
  // The test vectors of the RFC, in every lane at once.
  const std::vector<std::string> rfc{
      "",
      "a",
      "abc",
      "message digest",
      "abcdefghijklmnopqrstuvwxyz",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      std::string(8, '1') + "234567890" + std::string(63, '0'),
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  Case twice{"the RFC vectors twice over", rfc};
  twice.messages.insert(twice.messages.end(), rfc.begin(), rfc.end());
  cases.push_back(twice);
  for (MD5Width width : widths) {
    SCOPED_TRACE(MD5WidthName(width));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Many(c.messages, width), OneByOne(c.messages));
    }
    const auto digests = Many(rfc, width);
    EXPECT_EQ(MD5DigestText(digests[0]), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(MD5DigestText(digests[2]), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(MD5DigestText(digests[7]), "57EDF4A22BE3C955AC49DA2E2107B67A");
    EXPECT_EQ(digests, OneByOne(rfc));
  }
}

}  // namespace
}  // namespace morvex
