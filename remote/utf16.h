// Conversion between the program's UTF-8 text and the UTF-16 text that
// strings carry on the wire. Both directions replace what cannot be
// converted (invalid or truncated UTF-8 sequences, overlong forms, encoded
// surrogates, unpaired UTF-16 surrogates) by U+FFFD, so no input makes them
// fail. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvex {

[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view text);
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace morvex
