#include "app/entry.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console_host.h"
#include "app/globals.h"
#include "app/operation_driver.h"
#include "app/usage.h"
#include "base/exit_parking.h"
#include "base/safe_call.h"
#include "base/string_list.h"
#include "base/text_utils.h"
#include "front/console_front.h"
#include "front/json_lines.h"
#include "log/app_log.h"
#include "log/custom_log.h"
#include "log/file_log.h"
#include "platform/clock.h"
#include "platform/console_text.h"
#include "platform/error_output.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "platform/process_window.h"
#include "platform/program_path.h"
#include "platform/translation.h"

namespace morvex {

namespace {

// Module start-up and its reverse at every way out of RunMorvex.
class Modules {
 public:
  Modules() {
    (void)ProgramPath();
    InitTranslation(ProgramDir());
    OpenProcessWindow();
    InstallSafeCallErrorHook();
    InitAppLog(ProgramPath());
    // The date is made only for a sink that takes the line: reading the time
    // zone and the user's date format would otherwise be the largest part
    // of the start-up's own work, for nobody.
    if (LogEnabled(llInfo)) {
      WriteLogFmt(llInfo, "Morvex started at %s", DateTimeToStr(Now()).c_str());
    }
  }
  ~Modules() {
    ReleaseAppLog();
    RemoveSafeCallErrorHook();
    CloseProcessWindow();
  }
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;
};

// The last-resort report of an error before any window exists. A script
// that asked for JSON still gets its summary line.
int FailEarly(const std::string& message) {
  StandardError().Write("morvex: " + ForTerminal(message) +
                        "\nRun \"morvex help\" for the usage.\n");
  if (JsonOutput) {
    StandardOutput().Write(JsonSummaryLine({Command, DryRun, 1, false, message}, {}) + '\n');
  }
  return 1;
}

bool TakeSwitch(StringList& params, const std::string& name) {
  return Trim(TakeParam(params, name)) == "1";
}

// The options that shape the whole run rather than the sync settings; taken
// out before anything else reads the options.
void TakeEntryOptions(StringList& params) {
  DryRun = TakeSwitch(params, "dryrun");
  QuietMode = TakeSwitch(params, "quiet");
  JsonOutput = TakeSwitch(params, "json");
  LogFile = TakeParam(params, "log");
}

int RunConsoleCommand() {
  // One command, and then the process ends: the large structures it is done
  // with go with the process instead of being freed piece by piece.
  SetParkingAtExit(true);
  // Before the front, which writes into it, and before the command starts
  // any thread; it goes after them, the last of the output with it.
  ErrorOutputBuffer errorOutput;
  auto front = std::make_shared<ConsoleFront>(SilentMode);
  front->SetOutput(QuietMode, JsonOutput ? &StandardOutput() : nullptr, Command, DryRun);
  // With -json standard output carries the JSON lines and nothing else.
  ConsoleHost host(JsonOutput ? StandardError() : StandardOutput(), StandardError(), front.get());
  OperationDriver driver(host, front);
  return driver.RunCommand();
}

}  // namespace

bool DisplayAvailable(bool interactive) {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  const char* front = std::getenv("MORVEX_FRONT");
  if (front != nullptr && std::string(front) == "console") return false;
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return true;
  // A chosen Qt platform (offscreen, a frame buffer) needs no display server.
  // A command does not take it as one: its error box would open where nobody
  // can close it, and the run would never end.
  return interactive && set("QT_QPA_PLATFORM");
}

int RunMorvex(int argc, char** argv, IGuiFactory* gui) {
  ReportFileSizeLimitAsError();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) {
    if (IndexOfText(args[0], {"help", "--help", "-h"}) >= 0) {
      StandardOutput().Write(UsageText());
      return 0;
    }
    if (args[0] == "--version") {
      StandardOutput().Write(VersionText());
      return 0;
    }
  }

  Modules modules;
  try {
    ParseCommandLine(args, Command, DescriptorArg, Params(), true);
    TakeEntryOptions(Params());
    if (!LogFile.empty()) {
      // Before the wait, so that a wait that times out is in the log too.
      if (TAppLogPtr log = AppLog()) log->Add(std::make_shared<FileLog>(LogFile));
      WriteLogFmt(llInfo, "Command line: %s", GetCommandLineText().c_str());
    }
    HandleWaitOption(Params());
  } catch (const std::exception& error) {
    WriteLogFmt(llInfo, "ERROR: %s", error.what());
    return FailEarly(error.what());
  }

  try {
    if (Command.empty()) {
      // Without a display a window would open nowhere and the loop never end.
      std::unique_ptr<IGuiSession> session =
          gui != nullptr && DisplayAvailable(true) ? gui->CreateSession(argc, argv, true) : nullptr;
      if (!session) {
        if (gui == nullptr) return FailEarly("this build has no window; give a command");
        // With a display the window itself failed, and its module said why.
        return FailEarly(DisplayAvailable(true)
                             ? "the window could not be opened; give a command"
                             : "no display for the window (DISPLAY, WAYLAND_DISPLAY and "
                               "QT_QPA_PLATFORM are not set, or MORVEX_FRONT=console); "
                               "give a command");
      }
      try {
        session->Driver().OpenDefaultDescriptor();
      } catch (const std::exception& error) {
        session->Driver().HandleError(error);
      }
      return session->RunMessageLoop();
    }

    SilentMode = true;
    // What scripts ask for (a listing, JSON, quiet) is for the terminal.
    const bool forScripts = DryRun || JsonOutput || QuietMode;
    if (gui != nullptr && !forScripts && DisplayAvailable(false)) {
      if (std::unique_ptr<IGuiSession> session = gui->CreateSession(argc, argv, false)) {
        const int code = session->Driver().RunCommand();
        session.reset();
        return code;
      }
    }
    return RunConsoleCommand();
  } catch (const std::exception& error) {
    // Only the creation of the windows or the driver gets here.
    WriteLogFmt(llInfo, "ERROR: %s", error.what());
    return FailEarly(error.what());
  }
}

}  // namespace morvex
