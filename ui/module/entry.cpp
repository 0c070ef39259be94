// The window module's one entry point (app/gui_module.h loads it).
#include "ui/gui_entry.h"

extern "C" __attribute__((visibility("default"))) morvex::IGuiFactory* MorvexGuiFactory() {
  return &morvex::ui::GuiFactory();
}
