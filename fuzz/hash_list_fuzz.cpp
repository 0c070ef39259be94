// ParseText of the three list formats over arbitrary bytes: no crash, no
// out-of-bounds read, a sorted result, and a list of any format that reads
// back from its own text unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_utils.h"
#include "hashlist/hash_list.h"
#include "hashlist/list_formats.h"

using namespace morvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (TListType type : {ltMD5, ltSFV, ltCSV}) {
    auto list = CreateHashList(type);
    list->ParseText(text);
    if (!list->Sorted()) std::abort();
    for (int i = 1; i < list->Count(); ++i)
      if (CompareNames(list->Name(i - 1), list->Name(i)) > 0) std::abort();
    const std::string written = list->GetListText();
    {
      auto againList = CreateHashList(type);
      THashList& again = *againList;
      again.ParseText(written);
      std::vector<std::pair<std::string, std::string>> a, b;
      for (int i = 0; i < list->Count(); ++i) a.emplace_back(list->Name(i), list->HashText(i));
      for (int i = 0; i < again.Count(); ++i) b.emplace_back(again.Name(i), again.HashText(i));
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b) std::abort();
    }
    if (list->Count() > 0) (void)list->IndexOfName(list->Name(list->Count() / 2));
  }
  return 0;
}
