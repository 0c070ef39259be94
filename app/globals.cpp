#include "app/globals.h"

#include "hashlist/string_list.h"

namespace morvex {

std::string Command;
std::string DescriptorArg;
bool SilentMode = false;

TStringList& Params() {
  static TStringList params;
  return params;
}

}  // namespace morvex
