/*
 * Turns the command-line arguments into a ServerOptions or one line of error text, and supplies
 * the usage and version texts. ParseServerOptions copies the arguments into writable storage, lets
 * getopt_long walk them, and stores each value in a ServerOptions that starts out with the
 * defaults. Numbers go through ParseInt with a range for each option, and the first problem ends
 * the parse. Conditions that span options, such as the required root, are checked after the loop.
 * Parsing resets and uses getopt's global variables, so two parses must not overlap.
 */
#include "server/server_options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>

#include "base/errors.h"
#include "base/text_utils.h"
#include "platform/code_page.h"

namespace morvex::server {

namespace {

// Accepts text only when all of it is one decimal number within min and max. "80x" fails because
// from_chars stops at the x, empty text and int64 overflow fail through ec, and out keeps its old
// value on failure.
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

ParseResult ParseServerOptions(const std::vector<std::string>& args) {
  // The values start at 1000 to stay clear of the character codes getopt_long returns ('h', 'V',
  // '?', ':'). They must keep the order of kLongOptions, because code - kRoot is used as an index
  // into it: kPort is 1002, and entry 2 is "port".
  enum : int {
    kRoot = 1000,
    kListen,
    kPort,
    kPortFile,
    kDescriptor,
    kIdleTimeout,
    kIoTimeout,
    kMaxConnections,
    kMaxBlock,
    kMaxRequest,
    kMaxPerPeer,
    kListCache,
    kCodePage,
  };
  static const option kLongOptions[] = {
      {"root", required_argument, nullptr, kRoot},
      {"listen", required_argument, nullptr, kListen},
      {"port", required_argument, nullptr, kPort},
      {"port-file", required_argument, nullptr, kPortFile},
      {"descriptor", required_argument, nullptr, kDescriptor},
      {"idle-timeout", required_argument, nullptr, kIdleTimeout},
      {"io-timeout", required_argument, nullptr, kIoTimeout},
      {"max-connections", required_argument, nullptr, kMaxConnections},
      {"max-block", required_argument, nullptr, kMaxBlock},
      {"max-request", required_argument, nullptr, kMaxRequest},
      {"max-per-peer", required_argument, nullptr, kMaxPerPeer},
      {"list-cache", required_argument, nullptr, kListCache},
      {"codepage", required_argument, nullptr, kCodePage},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long wants writable C strings and a name in argv[0].
  std::vector<std::string> storage{"morvex-server"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  // These pointers lead into the strings of storage, so storage must not grow or change from here
  // on.
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  ServerOptions o;
  // 0 starts a fresh scan (GNU); ":" reports a missing value apart from an
  // unknown name; "+" stops at the first argument that is not an option.
  optind = 0;
  // Stops getopt from printing its own messages; errors leave only through the result.
  opterr = 0;
  int code = 0;
  int index = -1;
  while ((code = getopt_long(argc, argv.data(), "+:hV", kLongOptions, &index)) != -1) {
    // The name as written, for messages: the argument getopt just read.
    std::string name =
        optind - 1 < argc && optind >= 1 ? storage[static_cast<size_t>(optind - 1)] : std::string();
    // An unknown letter is in optopt, which matters for a cluster such as "-xh", where optind has
    // not moved on yet. For an unknown long name optopt is 0 and the argument as written is used,
    // cut at "=": "--foo=3" is reported as "--foo".
    if (code == '?') {
      if (optopt != 0) name = std::string("-") + static_cast<char>(optopt);
      name = name.substr(0, name.find('='));
      return {std::nullopt, "unknown option " + name};
    }
    if (code == ':') {
      return {std::nullopt, "option " + name.substr(0, name.find('=')) + " needs a value"};
    }
    // Parsing goes on after --help and --version, so a later bad option still makes the whole
    // parse fail.
    if (code == 'h') {
      o.help = true;
      continue;
    }
    if (code == 'V') {
      o.version = true;
      continue;
    }
    const std::string value = optarg != nullptr ? optarg : "";
    // Taken from the table, so a shortened "--desc" is reported under its full name.
    const std::string longName = std::string("--") + kLongOptions[code - kRoot].name;
    // The range is checked before the cast, and the int fields are given limits that fit an int,
    // so the narrowing cannot change a value.
    auto number = [&](int64_t min, int64_t max, auto& field) -> bool {
      int64_t v = 0;
      if (!ParseInt(value, min, max, v)) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(v);
      return true;
    };
    bool ok = true;
    switch (code) {
      case kRoot:
        o.root = value;
        break;
      case kListen:
        o.listen = value;
        break;
      case kPort:
        ok = number(0, 65535, o.port);
        break;
      case kPortFile:
        o.portFile = value;
        break;
      case kDescriptor:
        o.descriptor = value;
        // Must be a bare file name: separators, "." and ".." are refused. An explicit empty value
        // is refused too, although the empty default means no descriptor.
        ok = !value.empty() && value.find_first_of("/\\") == std::string::npos && value != "." &&
             value != "..";
        break;
      case kIdleTimeout:
        ok = number(1, 86400 * 7, o.idleTimeout);
        break;
      case kIoTimeout:
        ok = number(1, 86400, o.ioTimeout);
        break;
      case kMaxConnections:
        ok = number(1, 100000, o.maxConnections);
        break;
      case kMaxBlock:
        // The upper limit, 2147483632, lies just below the int32 maximum, which the session relies
        // on when it casts sizes to int32_t. The 28 bytes before a file's data count as well, so
        // the minimum of 64 lets through files of up to 36 bytes.
        ok = number(64, 0x7FFFFFF0, o.maxBlock);
        break;
      case kMaxRequest:
        ok = number(64, 0x7FFFFFF0, o.maxRequest);
        break;
      case kMaxPerPeer:
        ok = number(0, 100000, o.maxPerPeer);
        break;
      case kListCache:
        ok = number(0, int64_t{1} << 40, o.listCache);
        break;
      case kCodePage:
        try {
          o.codePage = ParseCodePage(value);
        } catch (const Exception&) {
          // A code page that is refused ends in the same "bad value" message as a number out of
          // range.
          ok = false;
        }
        break;
      default:
        return {std::nullopt, "unknown option " + name};
    }
    if (!ok) {
      return {std::nullopt, Format("bad value for %s: \"%s\"", longName.c_str(), value.c_str())};
    }
  }
  // Whatever stopped the scan is still at optind: in "--port 80 extra --help" the error names
  // "extra", and --help is never read.
  if (optind < argc) {
    return {std::nullopt, "unexpected argument \"" + storage[static_cast<size_t>(optind)] + "\""};
  }
  if (!o.help && !o.version && o.root.empty()) return {std::nullopt, "--root is required"};
  return {o, {}};
}

// The defaults here are plain text and have to be changed together with ServerOptions: 64 << 20
// there is 67108864 here.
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
  --help, -h             show this text
  --version, -V          show the version

Log lines go to standard error, each stamped with the local time, unless
standard error is the journal (JOURNAL_STREAM names it), which stamps them.
)";
}

#ifndef MORVEX_VERSION
// Used only when the build does not define the macro; a definition from outside has to be a quoted
// string.
#define MORVEX_VERSION "unknown"
#endif

std::string ServerVersion() {
  return std::string("morvex-server ") + MORVEX_VERSION + "\n";
}

}  // namespace morvex::server
