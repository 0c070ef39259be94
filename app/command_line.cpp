#include "app/command_line.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/errors.h"
#include "base/string_list.h"
#include "base/text_utils.h"
#include "base/translate.h"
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

// Descriptor keys, as the descriptor spells them. Every command reads
// them (run ignores them, as it ignores every option but wait).
constexpr std::string_view kDescriptorKeys[] = {
    "dir",     "inmask",     "exmask",    "exdir",    "expath",   "recurse", "list",
    "error",   "ForceCopy",  "listlive",  "del",      "master",   "server",  "priority",
    "verbose", "allowempty", "maxdelete", "lockwait", "execmask", "codepage"};

// The program's own options and the commands that read them; never stored
// in a descriptor. "*" is every command.
struct OwnOptionSpec {
  std::string_view name;
  std::string_view commands;  // blank-separated command words, or "*"
  bool switchOnly;            // never takes the next argument as its value
};
constexpr OwnOptionSpec kOwnOptions[] = {
    {"wait", "*", false},
    {"run", "sync resume run", false},
    {"diff", "resume prepare", false},
    {"new", "check", true},
    {"dryrun", "sync", true},
    {"noflush", "sync resume", true},
    {"quiet", "*", true},
    {"json", "sync resume check", true},
    {"log", "*", false},
};
constexpr std::string_view kCommands = "run resume sync build check prepare";

// Other spellings of the program's own options.
struct Alias {
  std::string_view alias;
  std::string_view name;
};
constexpr Alias kAliases[] = {{"n", "dryrun"}, {"dry-run", "dryrun"}, {"no-flush", "noflush"}};

bool ListHasWord(std::string_view list, std::string_view word) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(' ', start);
    if (end == std::string_view::npos) end = list.size();
    if (SameTextAscii(list.substr(start, end - start), word)) return true;
    start = end + 1;
  }
  return false;
}

const OwnOptionSpec* OwnOption(std::string_view name) {
  for (const Alias& a : kAliases) {
    if (SameTextAscii(a.alias, name)) name = a.name;
  }
  for (const OwnOptionSpec& o : kOwnOptions) {
    if (SameTextAscii(o.name, name)) return &o;
  }
  return nullptr;
}

// Cuts a name to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutName(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

}  // namespace

bool IsDescriptorKey(std::string_view name) {
  for (std::string_view key : kDescriptorKeys) {
    if (SameTextAscii(key, name)) return true;
  }
  return false;
}

std::string KnownOptionName(std::string_view command, std::string_view name) {
  for (std::string_view key : kDescriptorKeys) {
    if (SameTextAscii(key, name)) return std::string(key);
  }
  const OwnOptionSpec* own = OwnOption(name);
  if (own == nullptr) return {};
  if (own->commands == "*" || ListHasWord(own->commands, command) ||
      !ListHasWord(kCommands, command)) {
    return std::string(own->name);
  }
  return {};
}

void ParseCommandLine(const std::vector<std::string>& args, std::string& command,
                      std::string& descriptorArg, StringList& params, bool knownOnly) {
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
      throw Exception(Format(Tr("Не верный параметр \"%s\""), arg.c_str()));
    }
    // Two dashes read as one, as most programs of the platform spell long
    // options; "--" alone is the name "-".
    const size_t dashes = arg.size() > 2 && arg[1] == '-' ? 2 : 1;
    std::string name = CutName(std::string_view(arg).substr(dashes), kMaxOptionName);
    // A name with "=" cannot be stored in a name=value list without changing
    // what its lookups return, so "-master=D:/m" is refused, not misread.
    if (name.find('=') != std::string::npos) {
      throw Exception(Format(Tr("Не верный параметр \"%s\""), arg.c_str()));
    }
    ++i;
    const bool marked = !name.empty() && (name.back() == '+' || name.back() == '-');
    bool switchOnly = false;
    if (knownOnly) {
      const std::string bare = marked ? name.substr(0, name.size() - 1) : name;
      std::string known = KnownOptionName(command, bare);
      if (known.empty()) throw Exception(Format(Tr("Не верный параметр \"%s\""), arg.c_str()));
      const OwnOptionSpec* own = OwnOption(known);
      switchOnly = own != nullptr && own->switchOnly;
      if (marked) known += name.back();
      name = std::move(known);
    }
    const bool nextIsValue = !switchOnly && i < args.size() && !args[i].empty() &&
                             args[i][0] != ' ' && !IsOptionStart(args[i][0]);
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

std::string TakeParam(StringList& params, const std::string& name) {
  const int index = params.IndexOfName(name);
  if (index < 0) return {};
  std::string value(params.ValueFromIndex(index));
  params.Delete(index);
  return value;
}

void HandleWaitOption(StringList& params) {
  const std::string wait = TakeParam(params, "wait");
  if (wait.empty()) return;
  // Both parts come from the token routine, so "PID,1,0" waits 1 s: the
  // seconds end at the next ",", as the process id does.
  int pos = 1;
  const std::string pidText = NextToken(wait, pos, ',');
  const std::string secondsText =
      pos <= static_cast<int>(wait.size()) ? NextToken(wait, pos, ',') : std::string();
  const int32_t pid = StrToIntDef(Trim(pidText), 0);
  // Process 1 never ends, and a bare "-wait" (a switch, value 1) names it:
  // either would hold an unattended update for the whole time-out and then
  // fail. Refused before anything waits.
  if (pid == 1) throw Exception(Format(Tr("Не верный параметр \"%s\""), ("-wait " + wait).c_str()));
  int32_t seconds = StrToIntDef(Trim(secondsText), kDefaultWaitSeconds);
  // A negative time-out would become a wait of weeks once scaled to
  // milliseconds; it is as unreadable as text.
  if (seconds < 0) seconds = kDefaultWaitSeconds;
  const uint64_t ms = std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000, kInfinite - 1);
  if (!WaitForProcess(pid, static_cast<uint32_t>(ms))) {
    throw Exception(std::string(Tr("Программа синхронизации не смогла дождаться завершения "
                                   "процесса в соответствии с параметрами: ")) +
                    "\r\n" + GetCommandLineText());
  }
}

}  // namespace morvex
