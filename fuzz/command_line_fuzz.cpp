// Both command lines over arbitrary argument vectors (the input split at
// zero bytes). The program's parser may refuse an argument only with
// morvex::Exception; what it accepts keeps the command word, the descriptor
// argument and a non-empty value for every option it was given. The
// server's parser never throws: it gives either options or an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "base/errors.h"
#include "base/string_list.h"
#include "server/server_options.h"

using namespace morvex;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckProgram(const std::vector<std::string>& args) {
  std::string command = "stale";
  std::string descriptor = "stale";
  StringList params;
  try {
    ParseCommandLine(args, command, descriptor, params);
  } catch (const Exception&) {
    return;
  }
  if (args.empty()) {
    Check(command.empty() && descriptor.empty() && params.Empty());
    return;
  }
  Check(command == args[0]);
  size_t i = 1;
  if (args.size() > 1 && (args[1].empty() || args[1][0] != '-')) {
    Check(descriptor == args[1]);
    i = 2;
  } else {
    Check(descriptor.empty());
  }
  int options = 0;
  for (; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] == '-') {
      ++options;
      // A plain name (no "=", short enough to be kept whole, no marks) is
      // there with a value: values are never empty, so none was deleted.
      const std::string name = args[i].substr(args[i].size() > 2 && args[i][1] == '-' ? 2 : 1);
      if (!name.empty() && name.size() < 200 && name.find('=') == std::string::npos &&
          name.back() != '+' && name.back() != '-') {
        Check(!params.Value(name).empty());
      }
    }
  }
  Check(params.Count() <= options);
  for (int k = 0; k < params.Count(); ++k) Check(!params.ValueFromIndex(k).empty());
  // Taking every option out leaves nothing behind.
  StringList copy = params;
  while (!copy.Empty()) {
    const std::string name(copy.Name(0));
    const int before = copy.Count();
    (void)TakeParam(copy, name);
    Check(copy.Count() == before - 1);
  }
}

void CheckServer(const std::vector<std::string>& args) {
  const server::ParseResult result = server::ParseServerOptions(args);
  Check(result.options.has_value() != !result.error.empty());
  if (result.options) {
    Check(result.options->port >= 0 && result.options->port <= 65535);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8 * 1024) return 0;
  std::vector<std::string> args;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size() && size > 0) {
    const size_t zero = input.find('\0', start);
    const size_t end = zero == std::string_view::npos ? input.size() : zero;
    args.emplace_back(input.substr(start, end - start));
    if (zero == std::string_view::npos) break;
    start = zero + 1;
  }
  CheckProgram(args);
  CheckServer(args);
  return 0;
}
