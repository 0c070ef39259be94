/*
 * Compares, splits, trims, parses and formats text held as UTF-8 bytes. CompareNames settles most
 * pairs at their first differing byte and leaves the rest to CompareNameUnits, which walks both
 * names by folded units; the SameTextLocale and IndexOfText lookups rest on that order. Splitting
 * and scanning go by single bytes, and a position or cursor owned by the caller carries them from
 * one token to the next, as nothing here is remembered between calls. Format and FormatV report
 * failure by throwing, TryStrToInt by its result.
 */
#include "base/text_utils.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/errors.h"

namespace morvex {

namespace {

constexpr unsigned char AsciiLower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Continuation bytes have the bit form 10xxxxxx, 0x80 to 0xBF.
constexpr bool IsContinuation(unsigned char c) noexcept {
  return (c & 0xC0) == 0x80;
}

}  // namespace

// Decodes the unit at pos and moves pos past it; pos must be below s.size(). A byte that starts no
// valid sequence is a unit of its own, kInvalidByteBase plus the byte, and pos moves by just one.
// So every call makes progress, and broken names still compare by their bytes.
char32_t NextNameUnit(std::string_view s, size_t& pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c0 = p[pos];
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only begin an overlong form of an ASCII character, so they fall to the
  // invalid branch, as do stray continuation bytes and 0xF5 upwards.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
    min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return kInvalidByteBase + c0;
  }
  // The sequence is cut off by the end of the text; this test must precede the reads of p[pos +
  // k].
  if (pos + len > n) {
    ++pos;
    return kInvalidByteBase + c0;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char ck = p[pos + k];
    if (!IsContinuation(ck)) {
      ++pos;
      return kInvalidByteBase + c0;
    }
    // Each byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    cp = (cp << 6) | (ck & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the last code point (F4 90
  // 80 80 gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kInvalidByteBase + c0;
  }
  pos += len;
  return cp;
}

namespace {

// CompareNames one unit after another: what the comparison is, whatever the
// bytes; kept out of the fast path so that the common case stays small.
[[gnu::noinline]] int CompareNameUnits(std::string_view a, std::string_view b) noexcept {
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  const size_t na = a.size();
  const size_t nb = b.size();
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    if (i == j) {
      // In step: identical bytes need no folding, and names in one directory
      // share long prefixes, so skip them a word at a time.
      const size_t n = na < nb ? na : nb;
      // Backing up never passes this point, which is the start of a unit in both names.
      const size_t start = i;
      while (i + 8 <= n) {
        uint64_t wa;
        uint64_t wb;
        std::memcpy(&wa, pa + i, 8);
        std::memcpy(&wb, pb + i, 8);
        if (wa != wb) break;
        // A word may end inside a character: after seven letters and a shared C3 A9, i is 8 and
        // stands on A9, so the back-up below returns it to 7.
        i += 8;
      }
      while (i < n && pa[i] == pb[i] && pa[i] < 0x80) ++i;
      // The skip may have stopped inside a multi-byte unit: back up to its
      // start, which is a byte that is no continuation byte in either text.
      while (i > start && ((i < na && IsContinuation(pa[i])) || (i < nb && IsContinuation(pb[i]))))
        --i;
      j = i;
    }
    if (i >= na || j >= nb) break;
    const unsigned char ca = pa[i];
    const unsigned char cb = pb[j];
    if (ca < 0x80 && cb < 0x80) {
      const unsigned char la = AsciiLower(ca);
      const unsigned char lb = AsciiLower(cb);
      if (la != lb) return la < lb ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    // Each index moves by the length of its own unit. Should equal folded units differ in length,
    // i and j part and the skip above rests until they are level again.
    const char32_t ua = NextFoldedUnit(a, i);
    const char32_t ub = NextFoldedUnit(b, j);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  // Everything before was equal, so the name with units left over is the greater one.
  if (i < na) return 1;
  if (j < nb) return -1;
  return 0;
}

}  // namespace

int CompareNames(std::string_view a, std::string_view b) noexcept {
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  const size_t na = a.size();
  const size_t nb = b.size();
  // Most comparisons (neighbours in a sorted list, a merge, a sort) are
  // settled by the first byte that differs: where it is ASCII in both names
  // it starts a unit in both, the units before it are the same bytes, and
  // unless the two are one letter in two cases the order is theirs.
  // Everything else takes the unit-by-unit walk.
  const size_t n = na < nb ? na : nb;
  size_t d = 0;
  for (; d + 8 <= n; d += 8) {
    uint64_t wa;
    uint64_t wb;
    std::memcpy(&wa, pa + d, 8);
    std::memcpy(&wb, pb + d, 8);
    if (wa != wb) {
      static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first differing byte");
      // On a little-endian machine the lowest set bit of the XOR lies in the first byte that
      // differs: bits 16 to 23 mean byte 2. The words differ here, so the XOR is not zero, for
      // which the builtin would be undefined.
      d += static_cast<size_t>(__builtin_ctzll(wa ^ wb) / 8);
      break;
    }
  }
  while (d < n && pa[d] == pb[d]) ++d;
  if (d < n) {
    const unsigned char ca = pa[d];
    const unsigned char cb = pb[d];
    if (ca < 0x80 && cb < 0x80) {
      const unsigned char la = AsciiLower(ca);
      const unsigned char lb = AsciiLower(cb);
      // Equal after folding means the names differ in case only at this byte, and a later byte
      // decides: "aB" and "Ac" go on to the walk, which finds b before c.
      if (la != lb) return la < lb ? -1 : 1;
    }
  } else if (na == nb) {
    return 0;
  } else if ((na < nb ? pb[n] : pa[n]) < 0x80) {
    // The shorter name is a prefix, and its last unit ends where it does.
    return na < nb ? -1 : 1;
  }
  // Left for the walk are names whose first difference is one of case or touches a byte from 0x80
  // up, and a longer name that goes on with such a byte.
  return CompareNameUnits(a, b);
}

bool SameTextLocale(std::string_view a, std::string_view b) noexcept {
  return CompareNames(a, b) == 0;
}

int IndexOfText(std::string_view s, std::span<const std::string_view> items) noexcept {
  for (size_t i = 0; i < items.size(); ++i)
    if (SameTextLocale(s, items[i])) return static_cast<int>(i);
  return -1;
}

int IndexOfText(std::string_view s, std::initializer_list<std::string_view> items) noexcept {
  return IndexOfText(s, std::span<const std::string_view>(items.begin(), items.size()));
}

int IndexOfText(std::string_view s, const std::vector<std::string>& items) noexcept {
  for (size_t i = 0; i < items.size(); ++i)
    if (SameTextLocale(s, items[i])) return static_cast<int>(i);
  return -1;
}

// An empty prefix matches nothing here, unlike in StartsText. The start of s is cut at the
// prefix's length in bytes, so only a start of just that many bytes can match.
bool StartsWithName(std::string_view s, std::string_view prefix) noexcept {
  return !prefix.empty() && s.size() >= prefix.size() &&
         SameNames(s.substr(0, prefix.size()), prefix);
}

bool StartsText(std::string_view s, std::string_view prefix) noexcept {
  if (prefix.size() > s.size()) return false;
  return SameTextAscii(s.substr(0, prefix.size()), prefix);
}

// Folds A to Z only; bytes from 0x80 up must be identical.
bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(static_cast<unsigned char>(a[i])) !=
        AsciiLower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Appends c to out. Surrogates and values above 0x10FFFF are not filtered, so the caller must pass
// a real code point.
void EncodeUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // 0x20AC becomes E2 82 AC: its top four bits, then twice six bits.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendWithSep(std::string& dest, std::string_view s, std::string_view sep) {
  // The separator depends on dest alone: an empty s still adds one to a dest that holds text.
  if (!dest.empty()) dest.append(sep);
  dest.append(s);
}

bool SplitAt(std::string_view s, std::string& left, std::string& right, std::string_view sep) {
  // find would report an empty separator at 0; here it counts as not found, and left gets the
  // whole text.
  const size_t at = sep.empty() ? std::string_view::npos : s.find(sep);
  if (at == std::string_view::npos) {
    left.assign(s);
    right.clear();
    return false;
  }
  // left is overwritten before right is cut from s, so s must not view into left.
  left.assign(s.substr(0, at));
  right.assign(s.substr(at + sep.size()));
  return true;
}

bool SplitAtTrimmed(std::string_view s, std::string& left, std::string& right,
                    std::string_view sep) {
  const bool found = SplitAt(s, left, right, sep);
  left = Trim(left);
  right = Trim(right);
  return found;
}

std::string ValueAfterEquals(std::string_view line, bool force) {
  const size_t at = line.find('=');
  if (at == std::string_view::npos) return force ? std::string(line) : std::string();
  return std::string(line.substr(at + 1));
}

// pos counts from 1, with 0 for a fresh start, and is left on the separator that ended the token,
// or at size + 1. For "a,,b" the calls give "a" (pos 2), "" (pos 3) and "b" (pos 5). An empty
// result may thus be an empty token or the end; pos > s.size() tells that the text is used up.
std::string_view NextTokenView(std::string_view s, int& pos, char sep) noexcept {
  // Taken before pos is raised to 1: a 0 means nothing was read yet, so a leading separator ends
  // an empty first token, while a 1 passed in means that separator was already reported and is to
  // be stepped over.
  bool skipFirst = pos > 0;
  if (pos < 1) pos = 1;
  int start = pos;
  const int len = static_cast<int>(s.size());
  while (pos <= len) {
    if (s[static_cast<size_t>(pos - 1)] == sep) {
      if (skipFirst && start == pos) {
        ++start;
        skipFirst = false;
      } else {
        break;
      }
    }
    ++pos;
  }
  if (start >= pos) return {};
  return s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(pos - start));
}

void NextToken(std::string_view s, int& pos, char sep, std::string& token) {
  token.assign(NextTokenView(s, pos, sep));
}

std::string NextToken(std::string_view s, int& pos, char sep) {
  std::string token;
  NextToken(s, pos, sep, token);
  return token;
}

// With untilInSet the token runs up to the first byte that is in chars, otherwise as long as bytes
// are in chars: "12ab" with the digits and false gives "12" and leaves "ab". The byte that stops
// the scan stays in cursor. token must not own the text cursor views, as it is assigned first.
void ScanCharSet(std::string_view& cursor, std::string_view chars, bool untilInSet,
                 std::string& token) {
  bool set[256] = {};
  for (char c : chars) set[static_cast<unsigned char>(c)] = true;
  size_t n = 0;
  while (n < cursor.size() && set[static_cast<unsigned char>(cursor[n])] != untilInSet) ++n;
  token.assign(cursor.substr(0, n));
  cursor.remove_prefix(n);
}

// A newChar of zero drops the listed bytes instead: "a/b:c" with "/:" gives "a_b_c" for '_' and
// "abc" for zero. The set holds bytes, so chars should be ASCII, or parts of other characters
// would match too.
std::string ReplaceChars(std::string_view s, std::string_view chars, char newChar) {
  bool set[256] = {};
  for (char c : chars) set[static_cast<unsigned char>(c)] = true;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!set[static_cast<unsigned char>(c)])
      out.push_back(c);
    else if (newChar != '\0')
      out.push_back(newChar);
  }
  return out;
}

// Space and all control characters below it count as blank. Without the unsigned cast, UTF-8 bytes
// would be negative where char is signed and be trimmed as well.
std::string_view TrimLeftView(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
  return s.substr(i);
}

std::string_view TrimRightView(std::string_view s) noexcept {
  size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= 0x20) --n;
  return s.substr(0, n);
}

std::string_view TrimView(std::string_view s) noexcept {
  return TrimRightView(TrimLeftView(s));
}

bool TryStrToInt(std::string_view s, int32_t& value) noexcept {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  // Empty text and a lone sign are no numbers. On every failure value stays untouched.
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // Stopping at 2147483648 keeps v far from overflowing however many digits follow, yet lets the
    // digits of -2147483648 through; the range test after the sign refuses the same digits without
    // a minus.
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t StrToIntDef(std::string_view s, int32_t def) noexcept {
  int32_t v;
  return TryStrToInt(s, v) ? v : def;
}

// Formats twice, first to learn the length and then into a string of that size. Each pass uses up
// a va_list, so both run on copies and the caller's args stays valid for its own va_end.
std::string FormatV(const char* fmt, va_list args) {
  if (fmt == nullptr) throw Exception("Format missing");
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) throw Exception(std::string("Invalid format \"") + fmt + "\"");
  std::string out(static_cast<size_t>(n), '\0');
  va_copy(copy, args);
  // The extra byte is the string's own terminator, over which vsnprintf writes another zero.
  std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
  va_end(copy);
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // FormatV may throw, and va_end has to run on that path too.
  try {
    std::string out = FormatV(fmt, args);
    va_end(args);
    return out;
  } catch (...) {
    va_end(args);
    throw;
  }
}

namespace {

// x rounded to at most `decimals` digits after a ".", trailing zeros dropped.
// Built by hand: printf would round halves to even and use the locale's
// decimal separator.
std::string FormatFraction(long double x, int decimals) {
  int64_t scale = 1;
  for (int k = 0; k < decimals; ++k) scale *= 10;
  // Adding a half before floor rounds halves up: 1.25 with one decimal gives 12.5 + 0.5 = 13,
  // hence "1.3".
  const auto scaled = static_cast<int64_t>(std::floor(x * static_cast<long double>(scale) + 0.5L));
  std::string out = std::to_string(scaled / scale);
  int64_t frac = scaled % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Puts back the zeros lost in the number: 105 hundredths leave 5, which must read "05" to give
    // "1.05".
    digits.insert(0, static_cast<size_t>(decimals) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

// Exact multiples of 1024 always move to the larger unit, other sizes only from 9500 up and when
// decimals are allowed: 10240 gives "10 kb", 1536 stays "1536", and 15000 with two decimals gives
// "14.65 kb".
std::string FormatSize(int64_t value, int decimals) {
  // Zero divides evenly at every step and would otherwise end up as "0 gb".
  if (value == 0) return "0";
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;
  std::string result = std::to_string(value);
  long double x = static_cast<long double>(value);
  static constexpr const char* kUnits[] = {"kb", "mb", "gb"};
  for (const char* unit : kUnits) {
    if (value % 1024 == 0) {
      value /= 1024;
      x = static_cast<long double>(value);
      result = std::to_string(value) + " " + unit;
      continue;
    }
    if (decimals == 0 || x < 9500) break;
    // Only x shrinks here; value keeps its remainder, so the exact branch is not entered again
    // once a size has been rounded.
    x /= 1024;
    result = FormatFraction(x, decimals) + " " + unit;
  }
  return result;
}

namespace {

// Whether any of the 8 bytes of `word` may need replacing: a byte below
// 0x20 (line feed and tab too), DEL, or 0xC2, the lead byte of U+0080..U+00BF.
// Most text has none, and is passed over 8 bytes at a time.
bool MayHoldControlChars(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // Subtracting sets the top bit of a byte below 0x20, and ~word leaves out bytes that had it
  // already. A borrow can mark the byte above as well, but it starts only at a byte that is itself
  // below, so the answer for the whole word holds.
  const uint64_t below = (word - kOnes * 0x20) & ~word & kHighs;
  // XOR turns the wanted byte into zero, which hasZero then finds.
  return (below | hasZero(word ^ (kOnes * 0x7F)) | hasZero(word ^ (kOnes * 0xC2))) != 0;
}

}  // namespace

// Puts one "?" for each control character, also for the two-byte ones; line feeds and tabs stay.
// text must not view into out, whose storage may move.
void AppendReplacingControlChars(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  // Most lines have nothing to replace: the runs between are copied whole.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Words are probed only at multiples of 8; after a hit the bytes are tested singly up to the
    // next multiple.
    if (i % 8 == 0) {
      while (i + 8 <= text.size()) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (MayHoldControlChars(word)) break;
        i += 8;
      }
      // The word loop can end right at the end of the text, where text[i] must not be read.
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    size_t skip = 0;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      skip = 1;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      skip = 2;  // U+0080..U+009F, CSI among them
    }
    if (skip == 0) continue;
    out.append(text.substr(run, i - run));
    out += '?';
    // The loop's own ++i adds the last step. For "ab", ESC, "cd" the run "ab" is copied, then "?",
    // and run becomes 3, so the final append brings "cd".
    i += skip - 1;
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string ReplaceControlChars(std::string_view text) {
  std::string out;
  AppendReplacingControlChars(out, text);
  return out;
}

}  // namespace morvex
