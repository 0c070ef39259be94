// morvex-server: serves master directories below a root, read-only, to
// morvex clients over the block protocol.
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/stop_request.h"
#include "platform/terminal.h"
#include "server/server_options.h"
#include "server/sync_server.h"

namespace {

// The journal stamps every line itself; a second stamp would only repeat it.
const bool g_toJournal = morvex::StdErrIsJournal();

void LogToStderr(const std::string& line) {
  std::string text;
  if (!g_toJournal) text = morvex::FormatIsoDateTime(morvex::Now()) + " ";
  text += "morvex-server: " + line + "\n";
  // One write per line, flushed at once (a C library may buffer standard
  // error when it is a file), so lines of several threads never mix.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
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

  morvex::StopRequests stops;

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
      const std::string reason = stops.Wait();
      if (reason.empty()) return;
      LogToStderr("stopping on " + reason);
      server.Stop();
    });
    // However Run ends (after Stop, on a failed listening socket, or by an
    // exception), the waiter is woken and joined before the server goes; a
    // waiter that already returned is joined at once.
    struct JoinWaiter {
      std::thread& thread;
      morvex::StopRequests& stops;
      ~JoinWaiter() {
        stops.Cancel();
        thread.join();
      }
    } joinWaiter{waiter, stops};
    server.Run();
    LogToStderr("stopped");
    return 0;
  } catch (const std::exception& e) {
    LogToStderr(e.what());
    return 1;
  }
}
