// The window system's side of the program entry: the factory the entry uses
// to open a Qt session (application object, main window, progress window).
// The factory is a process-wide object without state; the session it creates
// owns the windows (and the application object when it made one) and
// destroys them in order: main window first, so that its driver saves the
// descriptor while the progress window still exists. Main thread only.
//
// With MORVEX_SCREENSHOT_DIR set, an interactive session grabs the main
// window (both pages), the filter dialog and the progress window during a
// list build into PNG files there and then quits; used by
// scripts/screenshots.sh.
#pragma once

#include "app/entry.h"

namespace morvex::ui {

[[nodiscard]] IGuiFactory& GuiFactory();

}  // namespace morvex::ui
