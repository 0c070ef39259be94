// The code page of the text files a user exchanges with Windows machines:
// list files, change files and descriptors. Inside the program every text is
// UTF-8; a file is decoded from its code page when it is read and encoded
// into it when it is written. Code page 0 is UTF-8 itself (no conversion).
//
// The conversion is the system's (code_page_convert.h): the C library's iconv,
// or on Windows the system's own code page tables. It lives here rather than
// in base/ because iconv_open loads the converter modules from the file system
// at run time. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/string_list.h"

namespace morvex {

inline constexpr int kUtf8CodePage = 0;

// The value of the `codepage` key or option: empty, "utf-8", "utf8" or
// 65001 give kUtf8CodePage; a Windows code page number (1251, 1252, 866 ...)
// that the C library can convert gives that number. Anything else raises
// Exception naming the value.
[[nodiscard]] int ParseCodePage(std::string_view value);

// The key's value for a code page ("utf-8" for kUtf8CodePage).
[[nodiscard]] std::string CodePageName(int codePage);

// The bytes of `file` (named in errors only) in `codePage` as UTF-8. A byte
// that the code page does not define raises Exception naming the file.
[[nodiscard]] std::string DecodeFromCodePage(std::string_view bytes, int codePage,
                                             const std::string& file);

// UTF-8 text for `file` in `codePage`. Text that the code page cannot hold
// raises Exception naming the file and the line that holds it; nothing is
// written by this call, so callers encode before they touch the file.
[[nodiscard]] std::string EncodeToCodePage(std::string_view text, int codePage,
                                           const std::string& file);

// ReadFileToString decoded from `codePage` (a missing file reads as empty).
[[nodiscard]] std::string ReadTextFile(const std::string& path, int codePage);
// `text` encoded into `codePage`, then WriteStringToFile; the file is not
// touched when the text cannot be encoded.
void WriteTextFile(const std::string& path, std::string_view text, int codePage);
// WriteTextFile of lines.Text(); in UTF-8 the lines are written as they
// stand, without being joined first.
void WriteTextFile(const std::string& path, const StringList& lines, int codePage);

}  // namespace morvex
