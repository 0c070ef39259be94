// Our sync server inside the test process: a SyncServer on 127.0.0.1 with a
// port the system picks, served by a thread of its own until Stop or the
// object goes. Its log lines are kept for the test to look at.
//
//   morvex::testing::InProcessServer server(sandbox.Path("root"));
//   engine.SetServer(server.Text());          // "127.0.0.1:<port>"
//   EXPECT_TRUE(server.LogHas("GetFile"));
//
// Header-only: the test binary links morvex_server. Log and LogHas may be
// called from any thread while the server runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server_options.h"
#include "server/sync_server.h"

namespace morvex::testing {

class InProcessServer {
 public:
  explicit InProcessServer(const std::string& root,
                           const std::function<void(server::ServerOptions&)>& adjust = {}) {
    server::ServerOptions options;
    options.root = root;
    options.port = 0;
    options.idleTimeout = 30;
    options.ioTimeout = 10;
    if (adjust) adjust(options);
    server_ = std::make_unique<server::SyncServer>(options, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    });
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~InProcessServer() { Stop(); }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  void Stop() {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }
  [[nodiscard]] int Port() const { return server_->Port(); }
  [[nodiscard]] std::string Text() const { return "127.0.0.1:" + std::to_string(Port()); }
  [[nodiscard]] server::SyncServer& Server() { return *server_; }
  [[nodiscard]] std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  [[nodiscard]] bool LogHas(const std::string& part) const {
    for (const auto& line : Log())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::unique_ptr<server::SyncServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

}  // namespace morvex::testing
