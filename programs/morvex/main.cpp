#include "app/entry.h"

#ifdef MORVEX_WITH_GUI
#include "app/gui_module.h"
#endif

int main(int argc, char** argv) {
#ifdef MORVEX_WITH_GUI
  // The window's library is loaded only when a window opens.
  return morvex::RunMorvex(argc, argv, &morvex::ModuleGuiFactory(MORVEX_GUI_MODULE_DIR));
#else
  return morvex::RunMorvex(argc, argv, nullptr);
#endif
}
