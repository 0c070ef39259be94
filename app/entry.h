// The start-up sequence of the morvex program and the seam through which the
// Qt window plugs into it. RunMorvex records the program's path, opens the
// process identity registry, installs the safe-call error hook, builds the
// application log, parses the command line, honours `wait`, and then either
// runs the window's message loop (no command) or runs one command and returns
// its exit code. main() only calls it. Main thread only.
//
// Command mode uses the window system when a GUI factory is given, a display
// is available (DISPLAY or WAYLAND_DISPLAY set) and MORVEX_FRONT is not
// "console"; otherwise it runs with the console front and host, so that it
// works with nothing but a terminal. Interactive mode (no command) needs the
// same, or a Qt platform named in QT_QPA_PLATFORM; without it the program
// says so and ends with 1. Errors before any
// window exists (a bad command line, a `wait` that timed out) go to standard
// error with exit 1.
#pragma once

#include <memory>

namespace morvex {

class OperationDriver;

// One run of the window system: the application object, the hidden or shown
// main window (which implements IDriverHost and owns the driver with its GUI
// front) and the progress window.
class IGuiSession {
 public:
  // Destroys the main window (saving the recently-used list and destroying
  // the driver, which saves a modified descriptor) and the progress window.
  virtual ~IGuiSession() = default;
  // The main window's driver. The entry calls OpenDefaultDescriptor on it in
  // interactive mode and RunCommand in command mode; the window itself does
  // not open the default descriptor.
  virtual OperationDriver& Driver() = 0;
  // Shows the main window and runs the message loop until it is closed;
  // returns the loop's exit code. Interactive mode only.
  virtual int RunMessageLoop() = 0;
};

class IGuiFactory {
 public:
  virtual ~IGuiFactory() = default;
  // Initialises the application object (argc/argv must outlive the session)
  // and creates the main window and the progress window. `interactive` false:
  // the main window is never shown. Returns null when no window system can
  // be opened; command mode then falls back to the console.
  virtual std::unique_ptr<IGuiSession> CreateSession(int& argc, char** argv, bool interactive) = 0;
};

// Whether the window system may be used: never with MORVEX_FRONT=console;
// otherwise with DISPLAY or WAYLAND_DISPLAY set, and for the interactive
// window also with QT_QPA_PLATFORM set (reads the environment).
[[nodiscard]] bool DisplayAvailable(bool interactive);

// The whole program. `gui` is null when built without Qt.
[[nodiscard]] int RunMorvex(int argc, char** argv, IGuiFactory* gui);

}  // namespace morvex
