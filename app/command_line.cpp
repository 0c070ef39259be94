#include "app/command_line.h"

#include <algorithm>
#include <cstdint>

#include "hashlist/string_list.h"
#include "hashlist/text_utils.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace morvex {

namespace {

constexpr size_t kMaxOptionName = 255;
constexpr int32_t kDefaultWaitSeconds = 300;

// Only "-" starts an option: "/" starts every absolute path, and a
// descriptor or master given as /srv/app/App.ini must stay a value.
bool IsOptionStart(char c) {
  return c == '-';
}

// Cuts a name to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutName(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

}  // namespace

void ParseCommandLine(const std::vector<std::string>& args, std::string& command,
                      std::string& descriptorArg, TStringList& params) {
  command.clear();
  descriptorArg.clear();
  if (args.empty()) return;
  command = args[0];
  size_t i = 1;
  if (args.size() > 1 && (args[1].empty() || !IsOptionStart(args[1][0]))) {
    descriptorArg = args[1];
    i = 2;
  }
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.empty() || !IsOptionStart(arg[0])) {
      throw Exception(Format("Не верный параметр \"%s\"", arg.c_str()));
    }
    std::string name = CutName(std::string_view(arg).substr(1), kMaxOptionName);
    // A name with "=" cannot be stored in a name=value list without changing
    // what its lookups return, so "-master=D:/m" is refused, not misread.
    if (name.find('=') != std::string::npos) {
      throw Exception(Format("Не верный параметр \"%s\"", arg.c_str()));
    }
    ++i;
    const bool marked = !name.empty() && (name.back() == '+' || name.back() == '-');
    const bool nextIsValue =
        i < args.size() && !args[i].empty() && args[i][0] != ' ' && !IsOptionStart(args[i][0]);
    std::string value;
    if (marked || !nextIsValue) {
      value.assign(1, marked && name.back() == '-' ? '0' : '1');
      if (marked) name.pop_back();
    } else {
      value = args[i++];
    }
    params.SetValue(name, value);
  }
}

std::string TakeParam(TStringList& params, const std::string& name) {
  const int index = params.IndexOfName(name);
  if (index < 0) return {};
  std::string value(params.ValueFromIndex(index));
  params.Delete(index);
  return value;
}

void HandleWaitOption(TStringList& params) {
  const std::string wait = TakeParam(params, "wait");
  if (wait.empty()) return;
  int pos = 1;
  const std::string pidText = NextToken(wait, pos, ',');
  const std::string secondsText =
      pos <= static_cast<int>(wait.size()) ? wait.substr(static_cast<size_t>(pos)) : "";
  const int32_t pid = StrToIntDef(Trim(pidText), 0);
  int32_t seconds = StrToIntDef(Trim(secondsText), kDefaultWaitSeconds);
  // A negative time-out would become a wait of weeks once scaled to
  // milliseconds; it is as unreadable as text.
  if (seconds < 0) seconds = kDefaultWaitSeconds;
  const uint64_t ms = std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000, kInfinite - 1);
  if (!WaitForProcess(pid, static_cast<uint32_t>(ms))) {
    throw Exception(
        "Программа синхронизации не смогла дождаться завершения процесса в соответствии с "
        "параметрами: \r\n" +
        GetCommandLineText());
  }
}

}  // namespace morvex
