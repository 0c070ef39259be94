// The link to a debug viewer, with a viewer of the platform's own kind: a
// window of the class on Windows (answering WM_COPYDATA with the message's
// size), a local message listener elsewhere (answering the same, 4 bytes
// little-endian).
#include "platform/debug_window.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.h"
#include "platform/process.h"

namespace morvex {
namespace {

// Answers every message with its size until it has answered `count`, then
// goes away.
class Viewer {
 public:
  Viewer(std::string name, int count) : name_(std::move(name)) {
#ifdef _WIN32
    thread_ = std::thread([this, count] { Serve(count); });
    while (!ready_) std::this_thread::yield();
#else
    listener_ = LocalListener::Listen(name_);
    thread_ = std::thread([this, count] {
      LocalSocket peer = listener_.Accept(20000);
      for (int i = 0; i < count && peer.IsOpen(); ++i) {
        const auto message = peer.Receive(1 << 16, 20000);
        if (!message) break;
        const auto size = static_cast<uint32_t>(message->size());
        const std::vector<uint8_t> reply = {
            static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
        if (!peer.Send(reply)) break;
      }
      listener_.Close();
    });
#endif
  }
  ~Viewer() {
    thread_.join();
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

 private:
#ifdef _WIN32
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
      auto* self = reinterpret_cast<Viewer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      ++self->answered_;
      return static_cast<LRESULT>(reinterpret_cast<const COPYDATASTRUCT*>(lParam)->cbData);
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  void Serve(int count) {
    const std::wstring wide(name_.begin(), name_.end());
    WNDCLASSW type{};
    type.lpfnWndProc = &Proc;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = wide.c_str();
    RegisterClassW(&type);
    HWND window = CreateWindowExW(0, wide.c_str(), L"viewer", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                  nullptr, type.hInstance, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready_ = true;
    // Sent messages are answered inside the wait and never returned by
    // it, so the loop looks at the count after every wake-up.
    MSG message;
    while (answered_ < count) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    DestroyWindow(window);
    UnregisterClassW(wide.c_str(), type.hInstance);
  }
  std::atomic<bool> ready_{false};
  std::atomic<int> answered_{0};
#else
  LocalListener listener_;
#endif
  std::string name_;
  std::thread thread_;
};

TEST(DebugWindowLink, FindsTheViewerExchangesAndForgetsOneThatWentAway) {
  const std::string name = "MorvexTestViewer" + std::to_string(GetCurrentProcessId());
  EXPECT_FALSE(DebugWindowLink::Find(name).IsOpen());
  DebugWindowLink link;
  {
    Viewer viewer(name, 2);
    link = DebugWindowLink::Find(name);
    ASSERT_TRUE(link.IsOpen());
    const std::vector<uint8_t> five(5, 1);
    const std::vector<uint8_t> seventy(70, 2);
    EXPECT_EQ(link.Exchange(five, 20000), 5);
    EXPECT_EQ(link.Exchange(seventy, 20000), 70);
  }
  EXPECT_EQ(link.Exchange(std::vector<uint8_t>(3, 0), 20000), std::nullopt);
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(link.Exchange(std::vector<uint8_t>(3, 0), 20000), std::nullopt);
}

}  // namespace
}  // namespace morvex
