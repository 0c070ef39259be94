// A peer for transport and connection tests: listens on 127.0.0.1 at a free
// port and runs a script on the first connection in its own thread. Every
// wait is bounded, so a test that goes wrong fails instead of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "remote/transport.h"

namespace morvex::testing {

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(BlockStream&)> script)
      : listener_(ListenSocket::Listen("127.0.0.1", 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        Socket s = listener_.Accept(10000);
        if (s.Valid()) {
          BlockStream stream(std::move(s));
          stream.SetReadTimeout(10);
          script(stream);
        }
      } catch (const std::exception& e) {
        error_ = e.what();
      }
      done_ = true;
    });
  }
  ~ScriptedPeer() { Join(); }
  // Waits for the script to end (it must be ending: the client closed, or
  // its own bounded waits run out). The listener is shut only once the
  // script is done or the bound has passed, so a client that connected just
  // before is still accepted, however late the peer's thread gets a core.
  void Join() {
    for (int i = 0; i < 10000 && !done_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    listener_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int Port() const { return listener_.Port(); }
  // What the script threw, if anything (read after the peer is done).
  [[nodiscard]] const std::string& Error() const { return error_; }

  // Waits (bounded) until the client closes its end.
  static void AwaitClose(BlockStream& stream) {
    uint8_t scratch[256];
    for (int i = 0; i < 1000 && stream.socket().WaitReadable(10000); ++i) {
      if (stream.socket().Recv(scratch, sizeof scratch) == 0) return;
    }
  }

 private:
  ListenSocket listener_;
  std::thread thread_;
  std::string error_;
  std::atomic<bool> done_ = false;
};

// A one-shot signal between the test and its peer, bounded at 10 s.
class Signal {
 public:
  void Set() { set_ = true; }
  bool Wait() const {
    for (int i = 0; i < 10000 && !set_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return set_;
  }

 private:
  std::atomic<bool> set_ = false;
};

}  // namespace morvex::testing
