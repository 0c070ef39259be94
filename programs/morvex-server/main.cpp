// morvex-server: serves master directories below a root, read-only, to
// morvex clients over the block protocol.
#include <signal.h>
#include <unistd.h>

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
  // blocked, so a SIGTERM never interrupts a connection half-way.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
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
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      LogToStderr(std::string("stopping on ") + strsignal(sig));
      server.Stop();
    });
    server.Run();
    // Run only returns after Stop; when it ended on its own, wake the waiter.
    if (waiter.joinable()) {
      pthread_kill(waiter.native_handle(), SIGTERM);
      waiter.join();
    }
    LogToStderr("stopped");
    return 0;
  } catch (const std::exception& e) {
    LogToStderr(e.what());
    return 1;
  }
}
