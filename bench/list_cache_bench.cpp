// How the server's list cache scales: 200 clients asking at once for the MD5
// list of a 20,000-file master, against one client, with the cache and
// without it (--list-cache 0). An in-process server on 127.0.0.1, real
// connections, the real client. Prints one line per case.
//
//   build/bench/bin/list_cache_bench [files] [clients]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/variant.h"
#include "remote/vx_sync.h"
#include "server/server_options.h"
#include "server/sync_server.h"

namespace fs = std::filesystem;
using namespace morvex;

namespace {

// One complete client session: create the client, send the settings, fetch the list. The time
// returned covers all three, and `bytes` receives the size of the list. A failed step aborts the
// process, so no figure is printed for a run that did not get its lists.
double ListOnce(const std::string& server, size_t& bytes) {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<TVXSync> source = TVXSync::Create(server);
  std::string settings;
  if (Failed(source->SyncParams("master=m\r\nlist=files.md5\r\n", settings))) std::abort();
  Variant list;
  if (Failed(source->GetFile("", list))) std::abort();
  bytes = list.Deref().Array().ByteCount();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a server of its own for each case, lets `clients` threads fetch the list at once and
// returns the seconds from before the first thread starts until the last one is joined.
double Run(const std::string& root, int64_t cacheBytes, int clients) {
  server::ServerOptions options;
  options.root = root;
  // Port 0 lets the system pick a free port; srv.Port() below tells the clients which one.
  options.port = 0;
  options.maxPerPeer = 0;
  options.maxConnections = clients + 8;
  options.listCache = cacheBytes;
  server::SyncServer srv(options, [](const std::string&) {});
  std::thread runner([&] { srv.Run(); });
  const std::string text = "127.0.0.1:" + std::to_string(srv.Port());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after, so each thread can write to its own
  // element without a lock.
  std::vector<size_t> bytes(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] { (void)ListOnce(text, bytes[static_cast<size_t>(i)]); });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // All clients must have received a list of the same, nonzero size, else the timing would compare
  // unequal work.
  for (size_t b : bytes) {
    if (b != bytes[0] || b == 0) std::abort();
  }
  // Stop has to come before the join, as the runner thread stays in Run while the server is
  // serving.
  srv.Stop();
  runner.join();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 200;
  const fs::path root =
      fs::temp_directory_path() / ("morvex-list-bench-" + std::to_string(getpid()));
  for (int i = 0; i < files; ++i) {
    // Spreads the files over 100 directories, with sizes from 1000 to 1999 bytes. For example i =
    // 1234 gives m/d34/f1234, holding 1234 times the letter 'm'.
    const fs::path p = root / "m" / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        << std::string(static_cast<size_t>(1000 + i % 1000), 'a' + i % 26);
  }
  // 64 << 20 is a cache of 64 MiB. The single client gives the base time that both ratios in the
  // printed line are divided by.
  const double one = Run(root.string(), 64 << 20, 1);
  const double many = Run(root.string(), 64 << 20, clients);
  const double manyNoCache = Run(root.string(), 0, clients);
  std::printf(
      "MD5 list of %d files: 1 client %.3f s; %d clients %.3f s with the cache (%.2fx one), "
      "%.3f s without (%.2fx one)\n",
      files, one, clients, many, many / one, manyNoCache, manyNoCache / one);
  fs::remove_all(root);
  return 0;
}
