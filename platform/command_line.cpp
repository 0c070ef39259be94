// The command-line text rules, alike on every platform; the rest of
// process.h is the system's part.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"  // IWYU pragma: associated

namespace morvex {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// Blanks separate arguments only outside quotes, and quotes may open or close in the middle of
// one. `inArgument` is kept apart from `current` so that "" yields an empty argument, while a run
// of blanks yields none.
std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      inArgument = true;
      // Only inside quotes does a doubled quote stand for one character: "a ""b""" gives a "b".
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (!quoted && IsBlank(c)) {
      if (inArgument) {
        arguments.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is emptied before the next argument.
        current.clear();
        inArgument = false;
      }
    } else {
      current += c;
      inArgument = true;
    }
  }
  // The last argument has no blank after it; one whose quote was never closed is kept as well.
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

std::string QuoteArgument(std::string_view argument) {
  // An empty argument written bare would vanish when the line is split again.
  bool needsQuotes = argument.empty();
  for (const char c : argument) {
    if (c == '"' || IsBlank(c)) needsQuotes = true;
  }
  if (!needsQuotes) return std::string(argument);
  std::string quoted = "\"";
  for (const char c : argument) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

// SplitCommandLine undoes this: {a b, empty, c} becomes "a b" "" c and splits back into the same
// three.
std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteArgument(arguments[i]);
  }
  return line;
}

}  // namespace morvex
