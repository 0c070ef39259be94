#include "platform/process_window.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/win32/wide_text.h"

namespace morvex {

namespace {

// The object query message other modules of the process send to the
// window: wParam the address of a pointer-sized slot set to null, lParam
// the object's name as a zero-terminated 8-bit string.
constexpr UINT kObjectQueryMessage = 0x1F5B;

struct WindowEntry {
  ProcessObjectAnswerer answerer;
  // What was handed to modules outside the registry: they hold plain
  // addresses, so the objects live as long as the window.
  std::vector<std::shared_ptr<void>> handedOut;
};

struct Registry {
  std::mutex mutex;
  // The windows made here; other windows are reached by message only.
  std::map<ProcessWindowHandle, WindowEntry> windows;
  WNDPROC staticProc = nullptr;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

HWND AsWindow(ProcessWindowHandle handle) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
}

ProcessWindowHandle AsHandle(HWND window) {
  return static_cast<ProcessWindowHandle>(reinterpret_cast<uintptr_t>(window));
}

// The windows made here answer the query message for modules that cannot
// call the registry (other libraries of the process); everything else goes
// to the predefined class's own procedure.
LRESULT CALLBACK AnsweringProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Registry& registry = TheRegistry();
  if (message == kObjectQueryMessage && wParam != 0 && lParam != 0) {
    ProcessObjectAnswerer answerer;
    {
      std::lock_guard lock(registry.mutex);
      const auto found = registry.windows.find(AsHandle(window));
      if (found != registry.windows.end()) answerer = found->second.answerer;
    }
    if (answerer) {
      std::shared_ptr<void> object;
      try {
        object = answerer(reinterpret_cast<const char*>(lParam));
      } catch (...) {
        // No exception crosses the message dispatch: no object.
      }
      if (object) {
        *reinterpret_cast<void**>(wParam) = object.get();
        std::lock_guard lock(registry.mutex);
        const auto found = registry.windows.find(AsHandle(window));
        if (found != registry.windows.end()) found->second.handedOut.push_back(std::move(object));
      }
    }
    return 0;
  }
  return CallWindowProcW(registry.staticProc, window, message, wParam, lParam);
}

// A hidden top-level window of the predefined class "STATIC" (WS_POPUP
// only, so never shown) under `title`; null when the system makes none,
// as on a machine without a desktop.
HWND MakeWindow(const std::string& title) {
  return CreateWindowExW(0, L"STATIC", Utf8ToWide(title).c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

ProcessWindowHandle Register(Registry& registry, HWND window, ProcessObjectAnswerer answerer) {
  const auto proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AnsweringProc)));
  std::lock_guard lock(registry.mutex);
  if (registry.staticProc == nullptr) registry.staticProc = proc;
  const ProcessWindowHandle handle = AsHandle(window);
  registry.windows[handle] = WindowEntry{std::move(answerer), {}};
  return handle;
}

}  // namespace

ProcessWindowHandle FindProcessWindow(const std::string& title) {
  return AsHandle(FindWindowW(L"STATIC", Utf8ToWide(title).c_str()));
}

ProcessWindowHandle CreateProcessWindow(const std::string& title, ProcessObjectAnswerer answerer) {
  const HWND window = MakeWindow(title);
  if (window == nullptr) return 0;
  return Register(TheRegistry(), window, std::move(answerer));
}

void DestroyProcessWindow(ProcessWindowHandle window) {
  Registry& registry = TheRegistry();
  bool ours = false;
  {
    std::lock_guard lock(registry.mutex);
    ours = registry.windows.erase(window) > 0;
  }
  // A handle that is not one of ours is never destroyed from here.
  if (ours) DestroyWindow(AsWindow(window));
}

std::shared_ptr<void> SendProcessObjectQuery(ProcessWindowHandle window, const std::string& name) {
  if (window == 0) return nullptr;
  Registry& registry = TheRegistry();
  ProcessObjectAnswerer answerer;
  bool ours = false;
  {
    std::lock_guard lock(registry.mutex);
    const auto found = registry.windows.find(window);
    if (found != registry.windows.end()) {
      ours = true;
      answerer = found->second.answerer;
    }
  }
  if (ours) {
    // The answerer runs unlocked, on the asking thread: it may itself use
    // the registry.
    if (!answerer) return nullptr;
    return answerer(name);
  }
  // A window of another module: it answers with a plain address that it
  // keeps alive itself, for the life of its window.
  void* slot = nullptr;
  SendMessageW(AsWindow(window), kObjectQueryMessage, reinterpret_cast<WPARAM>(&slot),
               reinterpret_cast<LPARAM>(name.c_str()));
  if (slot == nullptr) return nullptr;
  return std::shared_ptr<void>(slot, [](void*) {});
}

}  // namespace morvex
