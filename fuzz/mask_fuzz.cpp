// The wildcard matcher over arbitrary names and masks, against a plain
// dynamic-programming matcher over the same name units. The first byte
// picks the options, the second the escape character; name and mask follow,
// split at the first zero byte. Long inputs only run the real matcher, so a
// mask that makes it backtrack without end shows up as a time-out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_utils.h"
#include "hashlist/file_filter.h"

using namespace morvex;

namespace {

struct Token {
  enum Kind : uint8_t { Star, One, Exact, Letter, Never } kind;
  char32_t unit = 0;
};

std::vector<char32_t> Units(std::string_view s) {
  std::vector<char32_t> units;
  size_t pos = 0;
  while (pos < s.size()) units.push_back(NextNameUnit(s, pos));
  return units;
}

std::vector<Token> Tokens(std::string_view mask, const MatchOptions& o) {
  std::vector<Token> tokens;
  size_t pos = 0;
  while (pos < mask.size()) {
    const char32_t c = NextNameUnit(mask, pos);
    if ((c == U'*' && !o.noStar) || (c == U'%' && !o.noPercent)) {
      tokens.push_back({Token::Star});
    } else if ((c == U'?' && !o.noStar) || (c == U'_' && !o.noPercent)) {
      tokens.push_back({Token::One});
    } else if (o.escape != '\0' && c == static_cast<unsigned char>(o.escape)) {
      if (pos < mask.size()) {
        tokens.push_back({Token::Exact, NextNameUnit(mask, pos)});
      } else {
        tokens.push_back({Token::Never});  // a trailing escape matches nothing
      }
    } else {
      tokens.push_back({Token::Letter, c});
    }
  }
  return tokens;
}

bool SameUnit(const Token& t, char32_t n, const MatchOptions& o) {
  switch (t.kind) {
    case Token::One:
      return true;
    case Token::Exact:
      return t.unit == n;
    case Token::Letter:
      if (t.unit == n) return true;
      return o.ignoreCase && t.unit < kInvalidByteBase && n < kInvalidByteBase &&
             FoldCodePoint(t.unit) == FoldCodePoint(n);
    default:
      return false;
  }
}

bool Reference(std::string_view name, std::string_view mask, const MatchOptions& o) {
  const std::vector<char32_t> n = Units(name);
  const std::vector<Token> m = Tokens(mask, o);
  // row[j]: the mask's first i tokens match the name's first j units.
  std::vector<uint8_t> row(n.size() + 1, 0), next(n.size() + 1);
  row[0] = 1;
  for (const Token& t : m) {
    if (t.kind == Token::Star) {
      next[0] = row[0];
      for (size_t j = 1; j <= n.size(); ++j) next[j] = row[j] || next[j - 1];
    } else {
      next[0] = 0;
      for (size_t j = 1; j <= n.size(); ++j) next[j] = row[j - 1] && SameUnit(t, n[j - 1], o);
    }
    row.swap(next);
  }
  return row[n.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  MatchOptions options;
  options.ignoreCase = data[0] & 1;
  options.noStar = data[0] & 2;
  options.noPercent = data[0] & 4;
  // Escape characters are typed: ASCII.
  options.escape = (data[0] & 8) ? static_cast<char>(data[1] & 0x7F) : '\0';
  const char sep = (data[0] & 16) ? ',' : ';';
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t zero = rest.find('\0');
  const std::string_view name = rest.substr(0, zero);
  const std::string_view mask =
      zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);

  const bool got = MatchMask(name, mask, options);
  (void)MatchFindPattern(name, mask);
  const bool listGot = MatchMaskList(name, mask, options, sep);
  if (name.size() > 1024 || mask.size() > 1024) return 0;

  if (got != Reference(name, mask, options)) std::abort();

  // A list that neither is empty nor begins with a separator is every piece
  // between separators, empty pieces included.
  if (!mask.empty() && mask[0] != sep) {
    bool any = false;
    size_t start = 0;
    for (;;) {
      const size_t end = mask.find(sep, start);
      const std::string_view item = mask.substr(start, end - start);
      any = any || Reference(name, item, options);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (listGot != any) std::abort();
  }
  return 0;
}
