// The server's side of one connection over arbitrary bytes: the input is
// what a client sends, written into a socket pair and then closed; the
// server's block channel reads it block after block and the session answers
// each, as the connection loop does. Checks: the channel hands over only
// blocks with a valid signature and exactly their announced data, never
// more blocks than the bytes allow, and ends with a status that fits the
// input (a close between blocks, a close inside one, or a refused header);
// every reply is a whole result block.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/session_fuzz.h"
#include "platform/socket_channel.h"
#include "remote/block_reader.h"
#include "server/root_dir.h"
#include "server/server_options.h"
#include "server/session.h"

using namespace morvex;
using namespace morvex::fuzz;
using namespace morvex::server;
namespace fs = std::filesystem;

namespace {

struct World {
  fs::path top;
  ServerOptions options;
  std::unique_ptr<RootDir> root;
  int wake = -1;

  World() {
    top = MakeScratchDir("morvex-stream-fuzz");
    fs::create_directories(top / "m");
    std::ofstream(top / "m" / "a.txt") << "alpha\r\n";
    options.root = top.string();
    options.idleTimeout = 1;
    options.ioTimeout = 1;
    // Small, so the refusal of a long block is reached by short inputs.
    options.maxRequest = 4096;
    root = std::make_unique<RootDir>(options.root);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Check(wake >= 0);
  }
};

World* world = nullptr;

void DrainReplies(int fd, std::string& pending) {
  TakeReplies(fd, pending, [](std::string_view) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fits the socket buffer at once, so one thread can write it all first.
  if (size > 32 * 1024) return 0;
  if (!world) {
    world = new World();
  }
  int fds[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  if (size > 0) Check(send(fds[1], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size));
  Check(shutdown(fds[1], SHUT_WR) == 0);
  {
    SocketChannel channel(Socket(fds[0]), world->wake);
    Session session(
        channel, *world->root, world->options, [](const std::string&) { return true; },
        [](const std::string&) {});
    ChannelSource source(channel, world->options.idleTimeout, world->options.ioTimeout);
    BlockReader reader(source, world->options.maxRequest, kRequestBufferSize);
    std::string pending;
    size_t consumed = 0;
    ReadStatus status = ReadStatus::Ok;
    for (;;) {
      BlockIn in;
      status = reader.ReadBlock(in);
      if (status != ReadStatus::Ok) {
        if (status == ReadStatus::Invalid) Check(!IsValidSignature(in.signature));
        if (status == ReadStatus::TooLarge)
          Check(in.length < 0 || in.length > world->options.maxRequest);
        break;
      }
      Check(IsValidSignature(in.signature));
      Check(in.length >= 0 && static_cast<size_t>(in.length) == in.data.size());
      // The block is the input's bytes at this point, header and data.
      Check(consumed + kBlockHeaderSize + in.data.size() <= size);
      int32_t signature = 0;
      std::memcpy(&signature, data + consumed, 4);
      Check(signature == in.signature);
      Check(in.data.empty() ||
            std::memcmp(in.data.data(), data + consumed + kBlockHeaderSize, in.data.size()) == 0);
      consumed += kBlockHeaderSize + in.data.size();
      const bool goOn = session.HandleBlock(in);
      DrainReplies(fds[1], pending);
      if (!goOn) break;
    }
    DrainReplies(fds[1], pending);
    Check(pending.empty());
    // How the stream ended must fit what was left of the input.
    const size_t left = size - consumed;
    if (status == ReadStatus::Closed) Check(left == 0);
    if (status == ReadStatus::Truncated) Check(left > 0);
    Check(status != ReadStatus::Stalled && status != ReadStatus::Failed &&
          status != ReadStatus::Stopped && status != ReadStatus::Idle);
  }
  close(fds[1]);
  return 0;
}
