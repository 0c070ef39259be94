/*
 * Defines the run's shared state; the option list is constructed at the first Params() call.
 */
#include "app/globals.h"

#include "base/string_list.h"

namespace morvex {

std::string Command;
std::string DescriptorArg;
bool SilentMode = false;
bool DryRun = false;
bool QuietMode = false;
bool JsonOutput = false;
std::string LogFile;

StringList& Params() {
  static StringList params;
  return params;
}

}  // namespace morvex
