// The change-file reader over arbitrary bytes: it either raises one of the
// program's errors or gives entries with plain codes and safe names of at
// most 1,024 characters; a list it accepts saves and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/path_utils.h"
#include "hashlist/change_list.h"

using namespace morvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ChangeList changes;
  try {
    ParseChangeList(changes, text);
  } catch (const Exception&) {
    return 0;
  }
  std::string written;
  for (const Change& c : changes) {
    if (c.op < foAdd || c.op > foChange) std::abort();
    if (c.name.size() > kMaxChangeNameLength || !IsSafeRelativeName(c.name)) std::abort();
    written += OpToChar(c.op);
    written += c.name;
    written += "\r\n";
  }
  (void)ChangeReport(changes, static_cast<int32_t>(size));
  ChangeList back;
  ParseChangeList(back, written);
  if (back != changes) std::abort();
  return 0;
}
