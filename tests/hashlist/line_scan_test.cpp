#include "hashlist/line_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace morvex::line_scan {
namespace {

size_t PlainLineEnd(std::string_view text, size_t p, bool* slash) {
  bool seen = false;
  for (; p < text.size() && text[p] != '\r' && text[p] != '\n'; ++p) seen = seen || text[p] == '/';
  *slash = seen;
  return p;
}

size_t PlainWordEnd(std::string_view text, size_t p) {
  while (p < text.size() && static_cast<unsigned char>(text[p]) > 0x20) ++p;
  return p;
}

struct Scans {
  const char* name;
  size_t (*line_end)(std::string_view, size_t, bool*);
  size_t (*word_end)(std::string_view, size_t);
};

const std::vector<Scans>& AllScans() {
  static const std::vector<Scans> scans = {
    {"words", LineEndWords, WordEndWords},
#if defined(__SSE2__)
    {"sse2", LineEndSse2, WordEndSse2},
#endif
  };
  return scans;
}

// The bytes either scan stops at; the ones a single bit away from them and
// the neighbours of the blank, whose borrows run across a word's bytes
// (where a word scan goes wrong); and high bytes, which are never blank.
constexpr unsigned char kAlphabet[] = {'\r', '\n', '/',  ' ', 0x00, 0x0c, 0x0b, 0x2e, 0x1f,
                                       0x21, 0x22, 0x01, 'a', 0x7f, 0x80, 0xa0, 0xa1, 0xff};

// Every start in random texts of every length up to three SSE2 blocks and a
// word, where the sought byte falls in every lane, the tail or nowhere.
TEST(LineScanTest, EveryFormAgreesWithTheByteLoop) {
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 1);
  std::uniform_int_distribution<int> sparse(0, 9);
  for (const auto& scans : AllScans()) {
    SCOPED_TRACE(scans.name);
    for (size_t length = 0; length <= 56; ++length) {
      for (int round = 0; round < 60; ++round) {
        // Half the texts are mostly plain name bytes, so that long runs
        // without a stop byte are common too.
        std::string text(length, 'n');
        for (auto& c : text) {
          if (round % 2 == 0 || sparse(random) == 0) c = static_cast<char>(kAlphabet[pick(random)]);
        }
        for (size_t p = 0; p <= length; ++p) {
          bool want_slash = false;
          bool got_slash = !want_slash;
          const size_t want = PlainLineEnd(text, p, &want_slash);
          ASSERT_EQ(scans.line_end(text, p, &got_slash), want)
              << testing::PrintToString(text) << " from " << p;
          ASSERT_EQ(got_slash, want_slash) << testing::PrintToString(text) << " from " << p;
          ASSERT_EQ(scans.line_end(text, p, nullptr), want);
          ASSERT_EQ(scans.word_end(text, p), PlainWordEnd(text, p))
              << testing::PrintToString(text) << " from " << p;
        }
      }
    }
  }
}

// The text view ends before bytes that would stop the scan: neither form
// reads a stop byte past the end it was given.
TEST(LineScanTest, StopsAtTheViewsEnd) {
  const std::string backing = std::string(40, 'n') + "\n /";
  for (const auto& scans : AllScans()) {
    SCOPED_TRACE(scans.name);
    for (size_t end = 0; end <= 40; ++end) {
      const std::string_view text(backing.data(), end);
      bool slash = true;
      EXPECT_EQ(scans.line_end(text, 0, &slash), end);
      EXPECT_FALSE(slash);
      EXPECT_EQ(scans.word_end(text, 0), end);
    }
  }
}

}  // namespace
}  // namespace morvex::line_scan
