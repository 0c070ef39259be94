// SyncServer: the listener of morvex-server and its connections. Each
// accepted connection is served by a thread of its own with its own object
// table, so a slow or silent client holds up no one else; the number of
// connections served at once is bounded, and a connection beyond the bound
// gets an error reply and is closed. Stop() (from any thread, e.g. on
// SIGTERM) wakes every wait; Run() then joins all connection threads and
// returns.
//
// Log lines go to the sink given in the options (standard error in the
// program): one per connection when it ends, one per failed request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "platform/socket_channel.h"
#include "server/list_cache.h"
#include "server/root_dir.h"
#include "server/server_options.h"
#include "server/session.h"

namespace morvex::server {

class SyncServer {
 public:
  using LogSink = std::function<void(const std::string& line)>;
  // Called with the list name before a file is opened for a GetFile: a seam
  // for tests that change the master between the list and the fetch, or
  // (returning false) drop the connection there as a dying server would.
  using FetchHook = Session::FetchHook;

  // Opens the root and binds the listening socket; throws EOSError naming
  // the root or the address on failure.
  SyncServer(const ServerOptions& options, LogSink log);
  ~SyncServer();
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  // The port bound (the chosen one when the options said 0).
  [[nodiscard]] int Port() const { return listen_.Port(); }

  // May be called while the server runs.
  void SetFetchHook(FetchHook hook);

  // Serves until Stop(); returns after every connection has ended.
  void Run();
  void Stop();

  // Connections being served right now.
  [[nodiscard]] int ActiveConnections() const { return active_.load(); }
  // Connections accepted (served or refused) so far.
  [[nodiscard]] uint64_t AcceptedConnections() const { return accepted_.load(); }

 private:
  struct ClientConnection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Serve(Socket socket, const PeerAddress& address);
  // "" when a connection from host may be served (and is counted), else
  // why not. Release undoes the count when the connection ends.
  std::string Admit(const std::string& host);
  void Release(const std::string& host) noexcept;
  [[nodiscard]] int ReservedSlots() const;
  // Log for lines a client can cause: at most kLogLinesPerWindow per
  // address in each window, then one line saying how many were left out.
  void LogPeer(const std::string& host, const std::string& line);
  void Reap(bool all);
  void Log(const std::string& line);
  void LogNoThrow(const std::string& line) noexcept;

  ServerOptions options_;
  LogSink log_;
  std::mutex logMutex_;
  RootDir root_;
  std::unique_ptr<ListCache> listCache_;  // null when --list-cache is 0
  ListenSocket listen_;
  WakeEvent wake_;
  // True unless the hook says to drop the connection.
  bool CallFetchHook(const std::string& name);

  std::mutex hookMutex_;
  FetchHook fetchHook_;
  std::list<ClientConnection> connections_;
  struct LogBudget {
    std::chrono::steady_clock::time_point windowStart{};
    int lines = 0;
    int dropped = 0;
  };
  static constexpr auto kLogWindow = std::chrono::seconds(10);
  static constexpr int kLogLinesPerWindow = 50;
  std::mutex peersMutex_;
  std::map<std::string, int> peers_;  // connections held, by client address
  std::map<std::string, LogBudget> logBudget_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<uint64_t> accepted_{0};
};

}  // namespace morvex::server
