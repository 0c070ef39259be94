#include "platform/process_window.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/process.h"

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
  ProcessWindowHandle processWindow = 0;
  bool ownsProcessWindow = false;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

ProcessWindowHandle FindLocked(Registry& registry, const std::string& title) {
  for (const auto& [handle, entry] : registry.windows) {
    if (entry.title == title) return handle;
  }
  return 0;
}

}  // namespace

std::string ProcessWindowTitle(uint32_t processId) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", processId);
  return std::string(hex) + "_PID_Orvane";
}

ProcessWindowHandle FindProcessWindow(const std::string& title) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return FindLocked(registry, title);
}

ProcessWindowHandle CreateProcessWindow(const std::string& title, ProcessObjectAnswerer answerer) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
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
    answerer = found->second.answerer;
  }
  // The answerer runs unlocked: it may itself use the registry.
  if (!answerer) return nullptr;
  return answerer(name);
}

void OpenProcessWindow() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.processWindow != 0) return;
  const std::string title = ProcessWindowTitle(GetCurrentProcessId());
  registry.processWindow = FindLocked(registry, title);
  if (registry.processWindow != 0) {
    registry.ownsProcessWindow = false;
    return;
  }
  const ProcessWindowHandle handle = registry.nextHandle++;
  registry.windows.emplace(handle, WindowEntry{title, {}});
  registry.processWindow = handle;
  registry.ownsProcessWindow = true;
}

void CloseProcessWindow() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.ownsProcessWindow && registry.processWindow != 0) {
    registry.windows.erase(registry.processWindow);
  }
  registry.processWindow = 0;
  registry.ownsProcessWindow = false;
}

std::shared_ptr<void> QueryProcessObject(const std::string& name) {
  const ProcessWindowHandle window = ProcessWindow();
  if (window == 0) return nullptr;
  return SendProcessObjectQuery(window, name);
}

ProcessWindowHandle ProcessWindow() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.processWindow;
}

bool OwnsProcessWindow() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.ownsProcessWindow;
}

}  // namespace morvex
