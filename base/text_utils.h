// Small text routines shared by the whole program, the size text of the main
// window, and THE name comparison. Texts are byte strings (UTF-8 on Linux);
// every routine is pure, allocation-light and safe to call from any thread.
//
// CompareNames is the single case-insensitive comparison of file names and
// setting names: sorting, lookups, the list merge and every "same name" test
// use it, so that a sorted list and a merge over it always agree. It folds
// case by Unicode simple case folding over UTF-8 code points, independent of
// the process locale; bytes that do not form valid UTF-8 compare as
// themselves (ordered after every code point), so no input is ever rejected.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// ---- Name comparison --------------------------------------------------------

// <0, 0 or >0 as a sorts before, equal to or after b ignoring case.
[[nodiscard]] int CompareNames(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] inline bool SameNames(std::string_view a, std::string_view b) noexcept {
  return CompareNames(a, b) == 0;
}
// Strict weak ordering for std::sort and friends.
struct NameLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return CompareNames(a, b) < 0;
  }
};

// The simple case fold of one code point (itself when it has none).
[[nodiscard]] char32_t FoldCodePoint(char32_t c) noexcept;

// One comparison unit of a UTF-8 text, read at `pos`, which moves past it: a
// valid code point, or a single byte that is not valid UTF-8 at that place,
// given as kInvalidByteBase + byte so that it never equals a code point.
inline constexpr char32_t kInvalidByteBase = 0x110000;
[[nodiscard]] char32_t NextNameUnit(std::string_view s, size_t& pos) noexcept;
// The unit folded: what one-character case-insensitive matching compares.
[[nodiscard]] inline char32_t NextFoldedUnit(std::string_view s, size_t& pos) noexcept {
  char32_t c = NextNameUnit(s, pos);
  return c < kInvalidByteBase ? FoldCodePoint(c) : c;
}
// Appends the UTF-8 form of code point c (below kInvalidByteBase).
void EncodeUtf8(std::string& out, char32_t c);

// A and B are the same text ignoring case (CompareNames).
[[nodiscard]] bool SameTextLocale(std::string_view a, std::string_view b) noexcept;
// Index of the first item SameTextLocale finds equal to s, or -1.
[[nodiscard]] int IndexOfText(std::string_view s, std::span<const std::string_view> items) noexcept;
[[nodiscard]] int IndexOfText(std::string_view s,
                              std::initializer_list<std::string_view> items) noexcept;
[[nodiscard]] int IndexOfText(std::string_view s, const std::vector<std::string>& items) noexcept;

// Prefix is not empty and s begins with it, compared by CompareNames.
[[nodiscard]] bool StartsWithName(std::string_view s, std::string_view prefix) noexcept;
// Prefix is not longer than s and s begins with it, a–z compared without case.
[[nodiscard]] bool StartsText(std::string_view s, std::string_view prefix) noexcept;
// ASCII-only case-insensitive equality (a–z), for fixed keywords.
[[nodiscard]] bool SameTextAscii(std::string_view a, std::string_view b) noexcept;

// ---- Small text routines -----------------------------------------------------

[[nodiscard]] inline std::string IfThenStr(bool cond, std::string_view a, std::string_view b) {
  return std::string(cond ? a : b);
}
[[nodiscard]] inline std::string DefaultIfEmpty(std::string_view s, std::string_view def) {
  return std::string(s.empty() ? def : s);
}
// Text as it may go to a terminal: every control character but line feed and
// tab (C0, DEL, and the C1 range U+0080..U+009F) becomes "?". Names and
// messages can come from a master or a server someone else runs; an escape
// sequence in them must not reach the terminal.
[[nodiscard]] std::string ReplaceControlChars(std::string_view text);
// The same appended to `out`.
void AppendReplacingControlChars(std::string& out, std::string_view text);
// Appends sep when dest is not empty, then s (also when s is empty).
void AppendWithSep(std::string& dest, std::string_view s, std::string_view sep);

// At the first sep: left/right the texts around it, true. Without sep:
// left = s, right empty, false.
bool SplitAt(std::string_view s, std::string& left, std::string& right, std::string_view sep);
// SplitAt, then both parts trimmed of blanks and control characters.
bool SplitAtTrimmed(std::string_view s, std::string& left, std::string& right,
                    std::string_view sep);

// The text after the first "="; without "=": the line itself when force,
// else empty.
[[nodiscard]] std::string ValueAfterEquals(std::string_view line, bool force);

// The next sep-separated item of s from the 1-based position pos. A pos above
// 0 passes over one separator standing exactly at pos (the one that closed the
// previous token); pos below 1 starts at 1 without passing over anything. On
// return pos stands on the separator that closed the token, or after the end.
// Callers start with pos = 1 and call again while pos <= s.size(). Nothing is
// trimmed; consecutive separators give empty tokens.
void NextToken(std::string_view s, int& pos, char sep, std::string& token);
[[nodiscard]] std::string NextToken(std::string_view s, int& pos, char sep);
// The same walk without a copy: the token is a view into s.
[[nodiscard]] std::string_view NextTokenView(std::string_view s, int& pos, char sep) noexcept;

// Token := the run at the cursor of characters in `chars` (untilInSet false)
// or not in it (untilInSet true); the cursor moves past the run.
void ScanCharSet(std::string_view& cursor, std::string_view chars, bool untilInSet,
                 std::string& token);

// s with every byte found in `chars` replaced by newChar, or removed when
// newChar is '\0'.
[[nodiscard]] std::string ReplaceChars(std::string_view s, std::string_view chars, char newChar);

// Trimming of blanks and control characters (bytes up to 0x20).
[[nodiscard]] std::string_view TrimView(std::string_view s) noexcept;
[[nodiscard]] std::string_view TrimLeftView(std::string_view s) noexcept;
[[nodiscard]] std::string_view TrimRightView(std::string_view s) noexcept;
[[nodiscard]] inline std::string Trim(std::string_view s) {
  return std::string(TrimView(s));
}
[[nodiscard]] inline std::string TrimLeft(std::string_view s) {
  return std::string(TrimLeftView(s));
}
[[nodiscard]] inline std::string TrimRight(std::string_view s) {
  return std::string(TrimRightView(s));
}

// Decimal text of an integer with nothing else: "-12", "0". Strict: an
// optional sign, then digits only, within 32 bits.
[[nodiscard]] bool TryStrToInt(std::string_view s, int32_t& value) noexcept;
[[nodiscard]] int32_t StrToIntDef(std::string_view s, int32_t def) noexcept;

// The program's one printf-style formatter (its messages and log lines carry
// "%s" and "%d" placeholders). A missing format, or one the C library
// refuses, raises Exception rather than giving a silently empty text.
[[nodiscard]] std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Format for callers that take the arguments themselves; `args` is not used up.
[[nodiscard]] std::string FormatV(const char* fmt, va_list args)
    __attribute__((format(printf, 1, 0)));

// ---- Sizes ------------------------------------------------------------------

// A byte count as a short text with a unit: "1536", "2 kb", "9.3 mb". The
// fraction always uses ".", whatever the locale. Decimals 0 never gives a
// fraction.
[[nodiscard]] std::string FormatSize(int64_t value, int decimals);

}  // namespace morvex
