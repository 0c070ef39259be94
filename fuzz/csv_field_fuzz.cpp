// ReadCSVField over arbitrary bytes: the cursor always moves forward until
// the text ends, reading and skipping agree, and a field written with
// AppendCSVField reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hashlist/csv_field.h"

using namespace morvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char sep = static_cast<char>(data[0]) == '"' ? ';' : static_cast<char>(data[0]);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view cursor = text;
  std::string value;
  while (!cursor.empty() && cursor[0] != '\0') {
    std::string_view skip = cursor;
    const size_t before = cursor.size();
    const bool none = ReadCSVField(cursor, sep, value);
    if (SkipCSVField(skip, sep) != none || skip.size() != cursor.size()) std::abort();
    if (!none && value.size() > before) std::abort();
    if (cursor.size() >= before && !(none && !cursor.empty() && cursor[0] == '\0')) std::abort();
  }
  // Round trip of the whole input as one field, when it holds no zero byte.
  if (sep != '\0' && static_cast<unsigned char>(sep) >= 0x20 &&
      text.find('\0') == std::string_view::npos) {
    std::string line;
    AppendCSVField(line, text, sep);
    std::string_view c = line;
    std::string back;
    if (ReadCSVField(c, sep, back) || back != text) std::abort();
  }
  return 0;
}
