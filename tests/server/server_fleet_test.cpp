// A fleet: three morvex-server processes serving one master tree behind
// HAProxy in TCP mode with health checks, all on 127.0.0.1. A hundred
// clients synchronise at once; one server is killed while they run; every
// client converges on a re-run. HAProxy gets its listening socket from the
// test (bound to port 0), so no port is guessed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/built_server.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tree.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below, so HAProxy runs
// with the test's own environment.
extern char** environ;

namespace morvex {
namespace {

using morvex::testing::BuiltServer;
using morvex::testing::ProcessOptions;
using morvex::testing::ProcessResult;
using morvex::testing::RunProgram;
using morvex::testing::Sandbox;
using morvex::testing::SnapshotTree;
using morvex::testing::TreeDiff;
using morvex::testing::WriteFile;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// HAProxy in the foreground with a generated configuration, listening on a
// socket the test bound (inherited as descriptor 3).
class Haproxy {
 public:
  // Binds the socket, writes the configuration, then spawns HAProxy with that socket as descriptor
  // 3. A constructor cannot return a failure, so an early exit leaves pid_ at -1, which Running()
  // reports as false. The caller has to check it.
  Haproxy(const std::string& dir, const std::vector<int>& backends) {
    // Created without SOCK_CLOEXEC, so it survives the exec even if it already has number 3 and
    // the dup2 below has nothing to copy.
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port lets the kernel choose one, and getsockname writes it back into addr.
    // Listening here, before the spawn, means clients that connect while HAProxy is still starting
    // wait in the backlog of up to 512 instead of being refused.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 512) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    const std::string config = dir + "/haproxy.cfg";
    std::ofstream out(config);
    // With retries and redispatch, a connection attempt that fails on a dead server may be tried
    // on another one. A session already established in TCP mode cannot be moved, so those clients
    // see the loss.
    out << "global\n  maxconn 2000\n\n"
           "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n"
           "  timeout server 60s\n  retries 3\n  option redispatch\n\n"
           "frontend fleet\n  bind fd@3\n  default_backend servers\n\n"
           "backend servers\n  balance leastconn\n";
    for (size_t i = 0; i < backends.size(); ++i) {
      // One failed check takes a server out of rotation, and two good ones in a row bring it back.
      out << "  server s" << i << " 127.0.0.1:" << backends[i]
          << " check inter 200ms fall 1 rise 2\n";
    }
    // Flushes the text to disk before the child can open it.
    out.close();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, listen_, 3);
    log_ = dir + "/haproxy.log";
    // File actions run in the order they were added: stdout must point at the log before stderr is
    // copied from it.
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The -db switch keeps HAProxy from going into the background, so pid_ stays the process to
    // signal and to wait for.
    std::vector<std::string> argv = {kHaproxy, "-db", "-f", config};
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer into the strings of argv, which must stay alive and unchanged until
    // posix_spawn returns. The list has to end with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn returns an error number and leaves the pid unspecified on failure, hence the
    // explicit -1 that the destructor and Running() test for.
    if (posix_spawn(&pid_, kHaproxy, &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Waits after the signal so that the child is reaped and has let go of its files before the
  // sandbox goes. The test's own copy of the socket is closed last.
  ~Haproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (listen_ >= 0) close(listen_);
  }
  [[nodiscard]] bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  [[nodiscard]] std::string Text() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string Log() const { return testing::ReadFile(log_); }

 private:
  int listen_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string log_;
};

TEST(ServerFleetTest, HundredClientsBehindHaproxyConvergeWhenAServerDies) {
  if (access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "HAProxy is not installed (scripts/setup.sh)";
  Sandbox tmp;
  const std::string root = tmp.Path("root");
  // Forty files over four directories, with differing sizes: i = 5 gives app/d1/f5, 2485 bytes of
  // 'f'.
  for (int i = 0; i < 40; ++i) {
    WriteFile(root + "/app/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
              std::string(static_cast<size_t>(2000 + 97 * i), static_cast<char>('a' + i % 26)));
  }
  std::vector<std::unique_ptr<BuiltServer>> servers;
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    // Every client reaches a server from the proxy's address.
    servers.push_back(std::make_unique<BuiltServer>(root,
                                                    std::vector<std::string>{"--max-per-peer", "0"},
                                                    tmp.Path("s" + std::to_string(i) + ".port")));
    ASSERT_NE(servers.back()->Port(), 0);
    ports.push_back(servers.back()->Port());
  }
  // Declared after the sandbox and the servers, so it is destroyed first: HAProxy stops before its
  // backends and before the directory with its configuration and log.
  Haproxy proxy(tmp.Root(), ports);
  ASSERT_TRUE(proxy.Running()) << proxy.Log();

  constexpr int kClients = 100;
  // Runs one client to its end in its own directory. It is called from many threads at once and
  // only reads the shared sandbox and proxy.
  auto runClient = [&](int i) {
    const std::string dir = "t" + std::to_string(i);
    ProcessOptions options;
    options.cwd = tmp.Root();
    options.limitSeconds = 300;
    return RunProgram({MORVEX_BIN, "sync", dir + "/App.ini", "-server", proxy.Text()}, options);
  };
  for (int i = 0; i < kClients; ++i) {
    tmp.Write("t" + std::to_string(i) + "/App.ini", "[source]\r\nmaster=app\r\nlist=files.md5\r\n");
  }
  std::atomic<int> finished{0};
  // Sized in advance, so each thread writes its own element without a lock, and the results are
  // read only after the joins.
  std::vector<ProcessResult> first(kClients);
  std::vector<std::thread> threads;
  threads.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      first[static_cast<size_t>(i)] = runClient(i);
      // Counts failed runs too, so the wait below ends even if clients fail.
      ++finished;
    });
  }
  // One server dies while the clients run.
  while (finished.load() < kClients / 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // SIGKILL gives the server no chance to finish its connections. At least 20 of the 100 clients
  // are done by now.
  kill(servers[1]->Pid(), SIGKILL);
  for (auto& t : threads) t.join();
  // Failures of the first round are counted for the printed summary but not asserted, because a
  // client may lose its connection with the killed server.
  int failedFirst = 0;
  for (const ProcessResult& r : first) failedFirst += r.exitCode != 0;

  const auto master = SnapshotTree(root + "/app");
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    // The re-runs go one after another with two servers left, and here each client must succeed.
    const ProcessResult again = runClient(i);
    ASSERT_EQ(again.exitCode, 0) << again.Output() << proxy.Log();
    // The client's own settings file and list are left out, since the master does not have them.
    // An empty difference means equal trees.
    EXPECT_EQ(
        TreeDiff(SnapshotTree(tmp.Path("t" + std::to_string(i)), {"App.ini", "files.md5"}), master),
        "");
  }
  std::cout << "[ fleet: 3 servers behind HAProxy, " << kClients << " clients, one server killed "
            << "after " << kClients / 5 << " had finished: " << failedFirst
            << " first runs failed, all converged on the re-run ]" << std::endl;
}

}  // namespace
}  // namespace morvex
