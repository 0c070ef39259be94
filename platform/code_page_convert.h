// The one conversion of text between UTF-8 and a Windows code page, for
// code_page.cpp, which gives the failures their messages: the C library's
// iconv here, the system's code page tables on Windows
// (platform/win32/code_page_convert.cpp). Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvex {

// Whether text can be converted between UTF-8 and `codePage`.
[[nodiscard]] bool CodePageSupported(int codePage);

// `in` converted from code page `from` to `to`, one of which is UTF-8
// (kUtf8CodePage). On a byte sequence that cannot be converted, false and
// the offset in `in` where it starts in `failedAt`.
[[nodiscard]] bool ConvertCodePage(std::string_view in, int from, int to, std::string& out,
                                   size_t& failedAt);

}  // namespace morvex
