#include "platform/code_page_convert.h"

#include <windows.h>

#include <algorithm>

#include "platform/code_page.h"

namespace morvex {

// The system's tables: MultiByteToWideChar and WideCharToMultiByte through
// UTF-16. Neither guesses: an undefined byte fails the decoding
// (MB_ERR_INVALID_CHARS), and a character without its own byte fails the
// encoding instead of becoming a look-alike (WC_NO_BEST_FIT_CHARS) or "?".

namespace {

UINT SystemCodePage(int codePage) {
  return codePage == kUtf8CodePage ? CP_UTF8 : static_cast<UINT>(codePage);
}

// The whole of `in` as UTF-16; false when a byte sequence is not defined.
// The single-byte Windows code pages give a byte they leave undefined (0x98
// of 1251) as the C1 control of that number rather than failing; no list or
// descriptor holds C1 controls, so they count as undefined too.
bool ToWide(UINT codePage, std::string_view in, std::wstring& out) {
  out.clear();
  if (in.empty()) return true;
  const int size = static_cast<int>(in.size());
  const int length =
      MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), size, nullptr, 0);
  if (length <= 0) return false;
  out.resize(static_cast<size_t>(length));
  if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), size, out.data(), length) !=
      length) {
    return false;
  }
  if (codePage == CP_UTF8) return true;
  for (const wchar_t c : out) {
    if (c >= 0x80 && c <= 0x9F) return false;
  }
  return true;
}

// The whole of `in` in the code page; false when a character has no bytes
// of its own there.
bool FromWide(UINT codePage, std::wstring_view in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  const int size = static_cast<int>(in.size());
  const bool utf8 = codePage == CP_UTF8;
  // UTF-8 takes neither the flag nor the question of a default character.
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* used = utf8 ? nullptr : &usedDefault;
  const int length =
      WideCharToMultiByte(codePage, flags, in.data(), size, nullptr, 0, nullptr, used);
  if (length <= 0 || usedDefault) return false;
  out.resize(static_cast<size_t>(length));
  return WideCharToMultiByte(codePage, flags, in.data(), size, out.data(), length, nullptr, used) ==
             length &&
         !usedDefault;
}

bool Convert(std::string_view in, UINT from, UINT to, std::string& out) {
  std::wstring wide;
  return ToWide(from, in, wide) && FromWide(to, wide, out);
}

// The length of the character that starts at `at` in code page `codePage`:
// UTF-8 sequences by their lead byte, double-byte code pages by theirs.
size_t CharLength(std::string_view text, size_t at, UINT codePage) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 1;
  if (codePage == CP_UTF8) {
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  } else if (IsDBCSLeadByteEx(codePage, lead)) {
    length = 2;
  }
  return std::min(length, text.size() - at);
}

}  // namespace

bool CodePageSupported(int codePage) {
  return codePage == kUtf8CodePage || IsValidCodePage(SystemCodePage(codePage));
}

bool ConvertCodePage(std::string_view in, int from, int to, std::string& out, size_t& failedAt) {
  const UINT source = SystemCodePage(from), target = SystemCodePage(to);
  if (Convert(in, source, target, out)) return true;
  // Where it failed: the first character that does not convert on its own.
  failedAt = 0;
  std::string one;
  for (size_t at = 0; at < in.size();) {
    const size_t length = CharLength(in, at, source);
    if (!Convert(in.substr(at, length), source, target, one)) {
      failedAt = at;
      break;
    }
    at += length;
  }
  return false;
}

}  // namespace morvex
