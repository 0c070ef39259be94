#include "app/entry.h"

#ifdef MORVEX_WITH_GUI
#include "ui/gui_entry.h"
#endif

int main(int argc, char** argv) {
#ifdef MORVEX_WITH_GUI
  return morvex::RunMorvex(argc, argv, &morvex::ui::GuiFactory());
#else
  return morvex::RunMorvex(argc, argv, nullptr);
#endif
}
