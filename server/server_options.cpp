#include "server/server_options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

#include "base/errors.h"
#include "platform/code_page.h"

namespace morvex::server {

namespace {

bool ParseInt(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace

TParseResult ParseServerOptions(const std::vector<std::string>& args) {
  TServerOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    static const char* const kNames[] = {"--root",        "--listen",          "--port",
                                         "--port-file",   "--descriptor",      "--idle-timeout",
                                         "--io-timeout",  "--max-connections", "--max-block",
                                         "--max-request", "--max-per-peer",    "--list-cache",
                                         "--codepage"};
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      return {std::nullopt, "unknown option " + name};
    }
    if (!value) {
      if (i + 1 >= args.size()) return {std::nullopt, "option " + name + " needs a value"};
      value = args[++i];
    }
    auto number = [&](int64_t min, int64_t max, auto& field) -> bool {
      int64_t v = 0;
      if (!ParseInt(*value, min, max, v)) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(v);
      return true;
    };
    bool ok = true;
    if (name == "--root") {
      o.root = *value;
    } else if (name == "--listen") {
      o.listen = *value;
    } else if (name == "--port") {
      ok = number(0, 65535, o.port);
    } else if (name == "--port-file") {
      o.portFile = *value;
    } else if (name == "--descriptor") {
      o.descriptor = *value;
      ok = !value->empty() && value->find_first_of("/\\") == std::string::npos && *value != "." &&
           *value != "..";
    } else if (name == "--idle-timeout") {
      ok = number(1, 86400 * 7, o.idleTimeout);
    } else if (name == "--io-timeout") {
      ok = number(1, 86400, o.ioTimeout);
    } else if (name == "--max-connections") {
      ok = number(1, 100000, o.maxConnections);
    } else if (name == "--max-block") {
      ok = number(64, 0x7FFFFFF0, o.maxBlock);
    } else if (name == "--max-request") {
      ok = number(64, 0x7FFFFFF0, o.maxRequest);
    } else if (name == "--max-per-peer") {
      ok = number(0, 100000, o.maxPerPeer);
    } else if (name == "--list-cache") {
      ok = number(0, int64_t{1} << 40, o.listCache);
    } else if (name == "--codepage") {
      try {
        o.codePage = ParseCodePage(*value);
      } catch (const Exception&) {
        ok = false;
      }
    } else {
      return {std::nullopt, "unknown option " + name};
    }
    if (!ok) return {std::nullopt, "bad value for " + name + ": \"" + *value + "\""};
  }
  if (!o.help && o.root.empty()) return {std::nullopt, "--root is required"};
  return {o, {}};
}

std::string ServerUsage() {
  return R"(Usage: morvex-server --root DIR [options]

Serves the master directories below DIR, read-only, to morvex clients that
synchronise with server=HOST[:PORT].

Options:
  --root DIR             the served tree; a client's master is a path below it
  --listen ADDR          address to listen on (default 127.0.0.1)
  --port N               TCP port (default 211; 0 picks a free port)
  --port-file FILE       write the port listened on to FILE
  --descriptor NAME      file name of a master's descriptor (.ini or .sfv) whose
                         settings are offered to clients (default: none)
  --idle-timeout S       close a connection idle for S seconds (default 300)
  --io-timeout S         close a connection whose block stalls S seconds (default 30)
  --max-connections N    connections served at once (default 256); the last
                         eighth of them only go to addresses holding none yet
  --max-per-peer N       connections one client address may hold (default 16;
                         0: no limit, for a server behind a proxy)
  --max-block BYTES      largest reply; larger files are refused (default 2147483632)
  --max-request BYTES    largest request accepted (default 1048576)
  --list-cache BYTES     memory for computed lists kept for later clients
                         (default 67108864; 0: every request scans)
  --codepage CP          code page of the masters' list files and descriptors and
                         of the lists served: utf-8 (default) or a Windows code
                         page number such as 1251
  --help                 show this text
)";
}

}  // namespace morvex::server
