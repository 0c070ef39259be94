/*
 * Defers opening the window library until a session is requested. CreateSession goes through Load,
 * which tries the candidate paths in order and keeps the first library that exports the entry
 * symbol; later sessions reuse the factory obtained from it.
 */
#include "app/gui_module.h"

#include <string>
#include <vector>

#include "platform/console_text.h"
#include "platform/dynamic_library.h"
#include "platform/file_io.h"
#include "platform/program_path.h"

namespace morvex {

namespace {

class LoadingFactory : public IGuiFactory {
 public:
  explicit LoadingFactory(std::string installedDir) : installedDir_(std::move(installedDir)) {}

  std::unique_ptr<IGuiSession> CreateSession(int& argc, char** argv, bool interactive) override {
    if (!Load()) return nullptr;
    return factory_->CreateSession(argc, argv, interactive);
  }

 private:
  bool Load() {
    if (factory_) return true;
    if (tried_) return false;
    // Set before the search, so a failed attempt is final: later calls return false without
    // searching or writing the error again.
    tried_ = true;
    std::vector<std::string> candidates{ProgramDir() + kGuiModuleName};
    if (!installedDir_.empty())
      candidates.push_back(ProgramDir() + installedDir_ + "/" + kGuiModuleName);
    // Holds only the latest failure: a second candidate that fails to load replaces the first
    // one's reason, while an absent file leaves it unchanged.
    std::string why = "not found beside the program";
    for (const std::string& path : candidates) {
      if (!FileExists(path)) continue;
      DynamicLibrary library(path);
      if (!library.IsLoaded()) {
        why = library.LoadError();
        continue;
      }
      using Entry = IGuiFactory* (*)();
      const auto entry = reinterpret_cast<Entry>(library.Symbol(kGuiModuleEntry));
      if (entry == nullptr) {
        why = path + " has no " + kGuiModuleEntry;
        continue;
      }
      factory_ = entry();
      // The factory's code lives in this library, so the handle must outlast the loop's local.
      library_ = std::move(library);
      return factory_ != nullptr;
    }
    StandardError().Write(std::string("morvex: cannot load the window module ") + kGuiModuleName +
                          ": " + why + "\n");
    return false;
  }

  const std::string installedDir_;
  DynamicLibrary library_;
  IGuiFactory* factory_ = nullptr;
  bool tried_ = false;
};

}  // namespace

IGuiFactory& ModuleGuiFactory(const std::string& installedDir) {
  // Never destroyed: unloading Qt while its exit handlers may still run
  // would pull the code from under them.
  static auto* factory = new LoadingFactory(installedDir);
  return *factory;
}

}  // namespace morvex
