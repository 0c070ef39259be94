#include "app/console_host.h"

#include "app/globals.h"
#include "front/console_front.h"

namespace morvex {

std::string ForTerminal(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result += text[i];
  }
  return ReplaceControlChars(result);
}

ConsoleHost::ConsoleHost(TextOutput& out, TextOutput& err, ConsoleFront* front)
    : out_(out), err_(err), front_(front) {}

// The console front prints task titles itself when it sees them.
void ConsoleHost::TaskStarted(const std::string&) {}
void ConsoleHost::TaskFinished() {}

void ConsoleHost::ShowSettings() {
  if (front_ != nullptr) front_->SetSilentMode(SilentMode);
}

void ConsoleHost::RefreshListInfo() {}

// No log pane: what it would show reaches standard error through the front.
void ConsoleHost::AddLogLine(const std::string&) {}

void ConsoleHost::ShowText(const std::string& text) {
  out_.Write(ForTerminal(text) + '\n');
}

std::string ConsoleHost::ChooseChangeFileToSave() {
  return {};
}
std::string ConsoleHost::ChooseChangeFileToOpen() {
  return {};
}

void ConsoleHost::ShowMessage(const std::string& text) {
  out_.Write(ForTerminal(text) + '\n');
}

void ConsoleHost::ApplicationErrorHandler(const std::string& message) {
  err_.Write("ERROR: " + ForTerminal(message) + '\n');
}

}  // namespace morvex
