// The command line of morvex-server. Parsing is pure (no I/O) so that it can
// be tested; main() prints the usage text and the errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvex::server {

struct ServerOptions {
  std::string root;                  // --root: the served tree (required)
  std::string listen = "127.0.0.1";  // --listen: address to bind
  int port = 211;                    // --port: 0 picks a free port
  std::string portFile;              // --port-file: the bound port is written there
  std::string descriptor;            // --descriptor: a master's descriptor file name
  int idleTimeout = 300;             // --idle-timeout: seconds without a request
  int ioTimeout = 30;                // --io-timeout: seconds a started block may stall
  int maxConnections = 256;          // --max-connections
  int64_t maxBlock = 0x7FFFFFF0;     // --max-block: largest reply data area in bytes
  int64_t maxRequest = 1 << 20;      // --max-request: largest request data area in bytes
  int maxPerPeer = 16;               // --max-per-peer: connections per client address (0: any)
  int64_t listCache = 64 << 20;      // --list-cache: bytes of computed lists kept
  int codePage = 0;                  // --codepage: of list files and descriptors (0 UTF-8)
  bool help = false;                 // --help, -h
  bool version = false;              // --version, -V
};

struct ParseResult {
  std::optional<ServerOptions> options;
  std::string error;  // set when options is empty
};

// argv without the program name, read with getopt_long: "--name value" and
// "--name=value" both work, and so does an unambiguous beginning of a name
// ("--desc"). Not reentrant (getopt's state is the process's); main thread.
[[nodiscard]] ParseResult ParseServerOptions(const std::vector<std::string>& args);

[[nodiscard]] std::string ServerUsage();
// "morvex-server VERSION\n".
[[nodiscard]] std::string ServerVersion();

}  // namespace morvex::server
