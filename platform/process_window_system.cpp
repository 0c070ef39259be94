/*
 * Keeps one process-wide table of titled entries behind a mutex and hands out numeric handles to
 * them. Creating an entry stores its title and answerer, finding leads from title to handle, and a
 * query leads from handle to answerer, which then runs on the calling thread.
 */
#include "platform/process_window.h"

#include <map>
#include <mutex>

namespace morvex {

namespace {

struct WindowEntry {
  std::string title;
  ProcessObjectAnswerer answerer;
};

struct Registry {
  std::mutex mutex;
  // Ordered by handle, so the oldest of equally titled entries is found first.
  std::map<ProcessWindowHandle, WindowEntry> windows;
  ProcessWindowHandle nextHandle = 1;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

ProcessWindowHandle FindProcessWindow(const std::string& title) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  for (const auto& [handle, entry] : registry.windows) {
    if (entry.title == title) return handle;
  }
  return 0;
}

ProcessWindowHandle CreateProcessWindow(const std::string& title, ProcessObjectAnswerer answerer) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // Handles count up from 1 and a destroyed one is not given out again, so a stale handle finds
  // nothing instead of a newer entry.
  const ProcessWindowHandle handle = registry.nextHandle++;
  registry.windows.emplace(handle, WindowEntry{title, std::move(answerer)});
  return handle;
}

void DestroyProcessWindow(ProcessWindowHandle window) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.windows.erase(window);
}

std::shared_ptr<void> SendProcessObjectQuery(ProcessWindowHandle window, const std::string& name) {
  ProcessObjectAnswerer answerer;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.windows.find(window);
    if (found == registry.windows.end()) return nullptr;
    // Copied under the lock, so the call below still has a live function if another thread
    // destroys the entry meanwhile.
    answerer = found->second.answerer;
  }
  // The answerer runs unlocked: it may itself use the registry.
  if (!answerer) return nullptr;
  return answerer(name);
}

}  // namespace morvex
