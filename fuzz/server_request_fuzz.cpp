// The sync server's handling of requests, one connection's session fed
// block after block as the server's read loop hands them over, its replies
// read back from the other end of a socket pair. The input is a list of
// steps: raw blocks with any signature and data, and well-formed requests
// (create, free, look up names, invoke SyncParams / GetFile / others) whose
// strings and numbers come from the input, so the fuzzer reaches a live
// master quickly.
//
// The served root is a small tree made once in a temporary directory (and
// removed at exit), with links leading out of it to a marker file. Checks:
// every reply is one whole result or error block; no reply ever carries the
// marker; the tree is exactly as it was after every input (the server is
// read-only); nothing escapes the session but a dropped connection.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/session_fuzz.h"
#include "platform/socket_channel.h"
#include "remote/block_reader.h"
#include "remote/interpreter.h"
#include "remote/sync_ids.h"
#include "server/root_dir.h"
#include "server/server_options.h"
#include "server/session.h"

using namespace morvex;
using namespace morvex::fuzz;
using namespace morvex::server;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "OUTSIDE-THE-ROOT-5d1c9e";

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Names, kinds and sizes of everything below the root, links not followed.
std::string Snapshot(const fs::path& root) {
  std::string out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    out += p.string() + ' ' + std::to_string(st.st_mode) + ' ' + std::to_string(st.st_size) + ' ' +
           std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + '\n';
  }
  return out;
}

struct World {
  fs::path top;
  fs::path root;
  std::string before;
  ServerOptions options;
  std::unique_ptr<RootDir> rootDir;
  int wake = -1;

  World() {
    top = MakeScratchDir("morvex-server-fuzz");
    root = top / "root";
    fs::create_directories(root / "m" / "sub");
    fs::create_directories(root / "empty");
    WriteFile(top / "secret.txt", kMarker);
    WriteFile(root / "m" / "a.txt", "alpha\r\n");
    WriteFile(root / "m" / "sub" / "b.bin", std::string(3000, '\x7f'));
    WriteFile(root / "m" / "big.bin", std::string(70000, 'z'));
    WriteFile(root / "m" / "morvex.ini", "[source]\r\npriority=5\r\nmask=*.txt\r\n");
    WriteFile(root / "m" / "list.md5", "0123456789abcdef0123456789abcdef *a.txt\r\n");
    fs::create_symlink(top / "secret.txt", root / "m" / "out.txt");
    fs::create_symlink("../../secret.txt", root / "m" / "rel.txt");
    fs::create_symlink(top, root / "m" / "updir");
    fs::create_symlink(top, root / "toplink");
    before = Snapshot(root);
    options.root = root.string();
    options.descriptor = "morvex.ini";
    options.idleTimeout = 1;
    options.ioTimeout = 1;
    options.maxBlock = 65536;
    rootDir = std::make_unique<RootDir>(options.root);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Check(wake >= 0);
  }
};

World* world = nullptr;

// Reads the input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool Done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  int32_t Int() { return static_cast<int32_t>(Word() | (static_cast<uint32_t>(Word()) << 16)); }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::string Text() { return Bytes(Byte()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

BlockIn Block(int32_t signature, TDataBlock& block) {
  BlockIn in;
  in.signature = signature;
  const uint8_t* begin = block.Memory() + kBlockHeaderSize;
  in.data.assign(begin, begin + block.DataSize());
  in.length = static_cast<int32_t>(in.data.size());
  return in;
}

BlockIn Invoke(int32_t object, int32_t dispId, int32_t flags, bool wantResult,
               const std::vector<Variant>& args) {
  auto block = TDataBlock::Create(CallSignature | ActionInvoke);
  TDataBlockInterpreter::WriteValue(Variant::Int32(object), *block);
  TDataBlockInterpreter::WriteValue(Variant::Int32(dispId), *block);
  TDataBlockInterpreter::WriteValue(Variant::Int32(flags), *block);
  TDataBlockInterpreter::WriteValue(Variant::Bool(wantResult), *block);
  TDataBlockInterpreter::WriteValue(Variant::Int32(static_cast<int32_t>(args.size())), *block);
  TDataBlockInterpreter::WriteValue(Variant::Int32(0), *block);
  for (const Variant& arg : args) TDataBlockInterpreter::WriteValue(arg, *block);
  return Block(CallSignature | ActionInvoke, *block);
}

Variant StringArg(const std::string& text, bool byRef) {
  Variant value = Variant::FromUtf8(text);
  if (!byRef) return value;
  return Variant::ByRef(std::make_shared<Variant>(std::move(value)));
}

// The next step of the input as a request block.
BlockIn NextRequest(Input& in) {
  const uint8_t op = in.Byte();
  const bool alt = op & 0x10;
  switch (op & 7) {
    case 0: {  // any signature, any data
      BlockIn raw;
      raw.signature = in.Int();
      const std::string bytes = in.Bytes(in.Word());
      raw.data.assign(bytes.begin(), bytes.end());
      raw.length = static_cast<int32_t>(raw.data.size());
      return raw;
    }
    case 1: {
      auto block = TDataBlock::Create(CallSignature | ActionCreateObject);
      const std::string name = alt ? in.Text() : std::string(SyncServerClassID);
      TDataBlockInterpreter::WriteValue(Variant::FromUtf8(name), *block);
      return Block(CallSignature | ActionCreateObject, *block);
    }
    case 2: {
      const int32_t object = in.Byte() % 4;
      std::string settings = in.Bytes(in.Word() % 1024);
      if (!alt) settings = "master=m\r\n" + settings;
      return Invoke(object, DispSyncParams, 1, true, {StringArg(settings, false)});
    }
    case 3: {
      const int32_t object = in.Byte() % 4;
      const uint8_t how = in.Byte();
      return Invoke(object, DispGetFile, 1, how & 1, {StringArg(in.Text(), how & 2)});
    }
    case 4: {
      const int32_t object = in.Byte() % 4;
      const int32_t dispId = static_cast<int8_t>(in.Byte());
      std::vector<Variant> args;
      const uint8_t count = in.Byte() % 3;
      for (uint8_t i = 0; i < count; ++i) args.push_back(StringArg(in.Text(), alt));
      return Invoke(object, dispId, in.Byte(), in.Byte() & 1, args);
    }
    case 5: {
      auto block = TDataBlock::Create(CallSignature | ActionGetIDs);
      TDataBlockInterpreter::WriteValue(Variant::Int32(in.Byte() % 4), *block);
      TDataBlockInterpreter::WriteValue(Variant::FromUtf8(in.Text()), *block);
      return Block(CallSignature | ActionGetIDs, *block);
    }
    case 6: {
      auto block = TDataBlock::Create(CallSignature | ActionFreeObject);
      TDataBlockInterpreter::WriteValue(Variant::Int32(in.Byte() % 4), *block);
      return Block(CallSignature | ActionFreeObject, *block);
    }
    default: {  // an invoke whose data area is raw input
      BlockIn raw;
      raw.signature = CallSignature | ActionInvoke;
      const std::string bytes = in.Bytes(in.Word() % 2048);
      raw.data.assign(bytes.begin(), bytes.end());
      raw.length = static_cast<int32_t>(raw.data.size());
      return raw;
    }
  }
}

// Reads every reply waiting at the client end; each must be whole.
// No reply ever carries the marker.
void DrainReplies(int fd, std::string& pending) {
  TakeReplies(fd, pending,
              [](std::string_view data) { Check(data.find(kMarker) == std::string_view::npos); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  if (!world) {
    world = new World();
  }
  int fds[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  {
    SocketChannel channel(Socket(fds[0]), world->wake);
    Session session(
        channel, *world->rootDir, world->options, [](const std::string&) { return true; },
        [](const std::string&) {});
    Input in(data, size);
    std::string pending;
    for (int step = 0; step < 64 && !in.Done(); ++step) {
      BlockIn request = NextRequest(in);
      const bool goOn = session.HandleBlock(request);
      DrainReplies(fds[1], pending);
      if (!goOn) break;
    }
    // Nothing half-sent is left behind a reply.
    Check(pending.empty());
  }
  close(fds[1]);
  Check(Snapshot(world->root) == world->before);
  return 0;
}
