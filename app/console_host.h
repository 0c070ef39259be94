// ConsoleHost: the window services of the operation driver for command mode
// without a display. There is no log pane and no dialog: reports already go
// to standard error through the console front, the text of a list check and
// plain messages go to standard output, and errors to standard error. The
// change-file choices answer "cancelled", since commands name their files on
// the command line. Main thread only; the streams and the front must outlive
// the host.
#pragma once

#include <string>

#include "app/operation_driver.h"
#include "platform/console_text.h"

namespace morvex {

class ConsoleFront;

// The program's texts end lines with CR LF; a terminal wants LF alone.
// Control characters are replaced (ReplaceControlChars).
[[nodiscard]] std::string ForTerminal(const std::string& text);

class ConsoleHost : public IDriverHost {
 public:
  // `front` (may be null) follows SilentMode whenever settings are shown, so
  // a descriptor with verbose=1 makes it ask before changing anything.
  ConsoleHost(TextOutput& out, TextOutput& err, ConsoleFront* front);

  void TaskStarted(const std::string& text) override;
  void TaskFinished() override;
  void ShowSettings() override;
  void RefreshListInfo() override;
  void AddLogLine(const std::string& text) override;
  void ShowText(const std::string& text) override;
  std::string ChooseChangeFileToSave() override;
  std::string ChooseChangeFileToOpen() override;
  void ShowMessage(const std::string& text) override;
  void ApplicationErrorHandler(const std::string& message) override;

 private:
  TextOutput& out_;
  TextOutput& err_;
  ConsoleFront* front_;
};

}  // namespace morvex
