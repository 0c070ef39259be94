// morvex-server: serves master directories below a root, read-only, to
// morvex clients over the block protocol.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/terminal.h"
#include "server/server_options.h"
#include "server/sync_server.h"

namespace {

// The journal stamps every line itself; a second stamp would only repeat it.
const bool g_toJournal = morvex::StdErrIsJournal();

void LogToStderr(const std::string& line) {
  std::string text;
  if (!g_toJournal) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    text.assign(stamp, std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &tm));
  }
  text += "morvex-server: " + line + "\n";
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// Written under a temporary name and renamed, so whoever waits for the file
// never reads a partial number.
bool WritePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fprintf(f, "%d\n", port) > 0;
  ok = (std::fclose(f) == 0) && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvex::server;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = ParseServerOptions(args);
  if (!parsed.options) {
    std::fprintf(stderr, "morvex-server: %s\n\n%s", parsed.error.c_str(), ServerUsage().c_str());
    return 2;
  }
  const ServerOptions& options = *parsed.options;
  if (options.help) {
    std::fputs(ServerUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(ServerVersion().c_str(), stdout);
    return 0;
  }

  // Signals are taken by one thread with sigwait; every other thread has them
  // blocked, so a SIGTERM never interrupts a connection half-way. SIGUSR1
  // is how this thread wakes that one when the server ended by itself; sent
  // from outside, it changes nothing.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    SyncServer server(options, LogToStderr);
    if (!options.portFile.empty() && !WritePortFile(options.portFile, server.Port())) {
      LogToStderr("cannot write the port file \"" + options.portFile + "\"");
      return 1;
    }
    LogToStderr("serving \"" + options.root + "\" on " + options.listen + " port " +
                std::to_string(server.Port()));
    const std::string& a = options.listen;
    if (a.rfind("127.", 0) != 0 && a != "::1" && a != "localhost") {
      LogToStderr(
          "warning: clients are not authenticated and traffic is not encrypted; "
          "anyone who reaches " +
          a + " can read every file below the root");
    }
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) return;
        if (sig == SIGUSR1) {
          if (ended.load()) return;
          continue;
        }
        LogToStderr(std::string("stopping on ") + strsignal(sig));
        server.Stop();
        return;
      }
    });
    // However Run ends (after Stop, on a failed listening socket, or by an
    // exception), the waiter is woken and joined before the server goes; a
    // waiter that already returned is joined at once.
    struct JoinWaiter {
      std::thread& thread;
      std::atomic<bool>& ended;
      ~JoinWaiter() {
        ended.store(true);
        pthread_kill(thread.native_handle(), SIGUSR1);
        thread.join();
      }
    } joinWaiter{waiter, ended};
    server.Run();
    LogToStderr("stopped");
    return 0;
  } catch (const std::exception& e) {
    LogToStderr(e.what());
    return 1;
  }
}
