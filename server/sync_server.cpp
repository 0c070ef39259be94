#include "server/sync_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "hashlist/text_utils.h"
#include "platform/os_error.h"
#include "remote/interpreter.h"
#include "remote/protocol.h"
#include "remote/sync_ids.h"
#include "server/block_io.h"
#include "server/sync_server_object.h"

namespace morvex::server {

namespace {

// Objects one connection may hold at once; a client needs one.
constexpr size_t kMaxObjectsPerConnection = 16;
// Files up to this size are read into the reply block; larger ones are sent
// from the file with sendfile, so a big file never sits in server memory.
constexpr int64_t kInlineFileLimit = 256 * 1024;
// Replies that cannot be sent from the file are built in memory up to this.
constexpr int64_t kByRefFileLimit = 64 << 20;
// Bytes of an invoke reply in front of a byte array's data: the HRESULT item
// (type word and value), then the array's type word, dimension count, low
// bound, high bound and byte count.
constexpr int32_t kFileReplyPrefix = 8 + 20;

std::string PeerName(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    port = ntohs(a->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

bool SendBlock(TBlockChannel& channel, TDataBlock& block) {
  uint8_t* memory = block.Memory();
  return channel.WriteAll(memory, static_cast<size_t>(kBlockHeaderSize + block.DataSize()));
}

// The first size bytes of a file; false when it ends before them or fails.
bool ReadWhole(int fd, uint8_t* dest, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, dest + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void WriteInt32Raw(TDataBlock& block, int32_t value) {
  block.Write(&value, 4);
}

// One connection: its object table and the dispatch of its requests.
class TSession {
 public:
  TSession(TBlockChannel& channel, const TRootDir& root, const TServerOptions& options,
           std::function<bool(const std::string&)> fetchHook,
           std::function<void(const std::string&)> fail)
      : channel_(channel),
        root_(root),
        options_(options),
        fetchHook_(std::move(fetchHook)),
        fail_(std::move(fail)),
        codec_(nullptr) {}

  // False when the connection has to end (a reply could not be sent).
  bool Handle(TBlockIn& in) {
    auto block = TDataBlock::Create(in.signature);
    if (!in.data.empty()) block->Write(in.data.data(), static_cast<int32_t>(in.data.size()));
    requests_++;
    try {
      if (IsResultSignature(in.signature)) {
        throw Exception("Unexpected result block from the client");
      }
      switch (ActionOf(in.signature)) {
        case ActionCreateObject:
          return CreateObject(*block);
        case ActionFreeObject:
          FreeObject(*block);
          return true;
        case ActionGetIDs:
          return GetIDs(*block);
        case ActionInvoke:
          return Invoke(*block);
        default:
          throw Exception(Format("Unknown action %d", ActionOf(in.signature)));
      }
    } catch (const std::exception& e) {
      fail_(e.what());
      return SendBlock(channel_, *TDataBlockInterpreter::MakeErrorReply(e.what()));
    }
  }

  [[nodiscard]] uint64_t Requests() const { return requests_; }

 private:
  bool CreateObject(TDataBlock& block) {
    const std::string name = codec_.ReadValue(block).Utf8();
    if (!SameTextAscii(Trim(name), SyncServerClassID)) {
      throw Exception("Class \"" + name + "\" is not served here");
    }
    if (objects_.size() >= kMaxObjectsPerConnection) {
      throw Exception("Too many objects on one connection");
    }
    const int32_t number = nextNumber_++;
    objects_[number] = std::make_unique<TSyncServerObject>(root_, options_.descriptor);
    auto reply = TDataBlock::Create(ResultSignature | ActionCreateObject);
    TDataBlockInterpreter::WriteObjectReference(number, *reply);
    return SendBlock(channel_, *reply);
  }

  void FreeObject(TDataBlock& block) {
    const int32_t number = codec_.ReadInt32(block);
    objects_.erase(number);
  }

  bool GetIDs(TDataBlock& block) {
    (void)codec_.ReadInt32(block);
    const std::string name = codec_.ReadValue(block).Utf8();
    auto reply = TDataBlock::Create(ResultSignature | ActionGetIDs);
    for (const TSyncServMember& member : SyncServMembers) {
      if (SameTextAscii(name, member.name)) {
        TDataBlockInterpreter::WriteValue(Variant::Int32(S_OK), *reply);
        TDataBlockInterpreter::WriteValue(Variant::Int32(member.dispId), *reply);
        return SendBlock(channel_, *reply);
      }
    }
    TDataBlockInterpreter::WriteValue(Variant::Int32(kDISP_E_UNKNOWNNAME), *reply);
    return SendBlock(channel_, *reply);
  }

  TSyncServerObject& Object(int32_t number) {
    auto it = objects_.find(number);
    if (it == objects_.end()) throw Exception(Format("No object %d on this connection", number));
    return *it->second;
  }

  // The one string argument of SyncParams, GetFile and GetItem.
  static std::string StringArg(const InvokeRequest& request, const char* member) {
    if (request.params.args.size() != 1 || !request.params.namedArgs.empty()) {
      throw Exception(std::string(member) + " takes one string argument");
    }
    const Variant& arg = request.params.args[0].Deref();
    if (arg.Code() != varOleStr || arg.IsArray()) {
      throw Exception(std::string(member) + " takes one string argument");
    }
    return arg.Utf8();
  }

  bool Reply(const InvokeRequest& request, const Variant& result) {
    return SendBlock(channel_, *TDataBlockInterpreter::MakeInvokeReply(request, S_OK, {}, result));
  }

  bool ReplyException(const InvokeRequest& request, const std::string& text) {
    fail_(text);
    ExcepInfo info;
    info.scode = E_FAIL;
    info.description = text;
    return SendBlock(channel_, *TDataBlockInterpreter::MakeInvokeReply(request, DISP_E_EXCEPTION,
                                                                       info, Variant()));
  }

  bool Invoke(TDataBlock& block) {
    InvokeRequest request = codec_.ReadInvokeRequest(block);
    TSyncServerObject& object = Object(request.objectNumber);
    switch (request.dispId) {
      case DispSyncParams: {
        const std::string reply = object.SyncParams(StringArg(request, "SyncParams"));
        if (reply.empty()) {
          fail_("SyncParams: no master \"" + object.MasterName() + "\" below the root");
        }
        return Reply(request, Variant::FromUtf8(reply));
      }
      case DispGetFile:
        return GetFile(request, object, StringArg(request, "GetFile"));
      case DispPutItem:
        return ReplyException(request, "PutItem: the server is read-only");
      case DispGetItem:
        (void)StringArg(request, "GetItem");
        return Reply(request, Variant::Null());
      default: {
        fail_(Format("Invoke: unknown member %d", request.dispId));
        return SendBlock(channel_, *TDataBlockInterpreter::MakeInvokeReply(
                                       request, kDISP_E_MEMBERNOTFOUND, {}, Variant()));
      }
    }
  }

  bool TooLarge(const InvokeRequest& request, const std::string& what, int64_t size,
                int64_t limit = -1) {
    if (limit < 0) limit = options_.maxBlock - kFileReplyPrefix;
    return ReplyException(
        request, Format("%s is %lld bytes, more than the server's block limit of %lld bytes",
                        what.c_str(), static_cast<long long>(size), static_cast<long long>(limit)));
  }

  bool GetFile(const InvokeRequest& request, TSyncServerObject& object, const std::string& name) {
    if (name.empty()) {
      std::optional<std::string> list = object.ListText();
      if (!list) {
        fail_("GetFile before SyncParams");
        return Reply(request, Variant::Null());
      }
      if (static_cast<int64_t>(list->size()) + kFileReplyPrefix > options_.maxBlock) {
        return TooLarge(request, "The list of \"" + object.MasterName() + "\"",
                        static_cast<int64_t>(list->size()));
      }
      return Reply(request, Variant::Array(SafeArray::Bytes(list->data(), list->size())));
    }
    if (!fetchHook_(name)) return false;
    std::optional<TOpenFile> file = object.OpenFile(name);
    if (!file) {
      fail_("GetFile \"" + name + "\": not found below master \"" + object.MasterName() + "\"");
      return Reply(request, Variant::Null());
    }
    if (file->size + kFileReplyPrefix > options_.maxBlock) {
      return TooLarge(request, "File \"" + name + "\"", file->size);
    }
    // No result wanted: nothing to read.
    if (!request.wantResult) return Reply(request, Variant());
    if (request.params.args[0].IsByRef()) {
      // The name comes back before the result in this shape, so the reply
      // is built in memory; bounded, as every connection could ask for it.
      if (file->size > kByRefFileLimit) {
        return TooLarge(request, "File \"" + name + "\" (asked for by reference)", file->size,
                        kByRefFileLimit);
      }
      SafeArray bytes(varByte, {ArrayBound{0, static_cast<int32_t>(file->size) - 1}});
      if (!ReadWhole(file->fd.Get(), bytes.Data(), static_cast<size_t>(file->size))) {
        throw Exception("GetFile \"" + name + "\": the file changed while read");
      }
      return Reply(request, Variant::Array(std::move(bytes)));
    }
    auto reply = TDataBlock::Create(ResultSignature | ActionInvoke);
    TDataBlockInterpreter::WriteValue(Variant::Int32(S_OK), *reply);
    WriteInt32Raw(*reply, varArray | varByte);
    WriteInt32Raw(*reply, 1);
    WriteInt32Raw(*reply, 0);
    WriteInt32Raw(*reply, static_cast<int32_t>(file->size - 1));
    WriteInt32Raw(*reply, static_cast<int32_t>(file->size));
    const int32_t prefix = reply->DataSize();
    if (file->size <= kInlineFileLimit) {
      reply->SetDataSizeUninitialized(prefix + static_cast<int32_t>(file->size));
      uint8_t* dest = reply->Memory() + kBlockHeaderSize + prefix;
      if (!ReadWhole(file->fd.Get(), dest, static_cast<size_t>(file->size))) {
        throw Exception("GetFile \"" + name + "\": the file changed while read");
      }
      return SendBlock(channel_, *reply);
    }
    // The header announces the whole reply; the data follow from the file.
    uint8_t* memory = reply->Memory();
    const int32_t length = prefix + static_cast<int32_t>(file->size);
    std::memcpy(memory + 4, &length, 4);
    if (!channel_.WriteAll(memory, static_cast<size_t>(kBlockHeaderSize + prefix))) return false;
    if (!channel_.SendFile(file->fd.Get(), 0, file->size)) {
      // The block cannot be completed any more: the connection has to end.
      fail_("GetFile \"" + name + "\": " + channel_.LastError());
      return false;
    }
    return true;
  }

  TBlockChannel& channel_;
  const TRootDir& root_;
  const TServerOptions& options_;
  std::function<bool(const std::string&)> fetchHook_;
  std::function<void(const std::string&)> fail_;
  TDataBlockInterpreter codec_;
  std::map<int32_t, std::unique_ptr<TSyncServerObject>> objects_;
  int32_t nextNumber_ = 1;
  uint64_t requests_ = 0;
};

}  // namespace

TSyncServer::TSyncServer(const TServerOptions& options, TLogSink log)
    : options_(options), log_(std::move(log)), root_(options.root) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  int rc = getaddrinfo(options.listen.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw EOSError(EINVAL, "Cannot listen on \"" + options.listen + "\": " + gai_strerror(rc));
  }
  int error = 0;
  for (addrinfo* ai = found; ai && !listen_.Valid(); ai = ai->ai_next) {
    TFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      error = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd.Get(), 512) != 0) {
      error = errno;
      continue;
    }
    listen_ = std::move(fd);
  }
  freeaddrinfo(found);
  if (!listen_.Valid()) {
    RaiseOSError(error, "Cannot listen on " + options.listen + " port " + port);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  wake_ = TFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.Valid()) RaiseLastOSError("eventfd");
}

TSyncServer::~TSyncServer() {
  Stop();
  Reap(true);
}

void TSyncServer::Log(const std::string& line) {
  // Lines carry names a client sent; a line break or escape sequence in one
  // must not forge or garble other lines of the log.
  // That includes the C1 controls (U+0080..U+009F, C2 80..C2 9F in UTF-8),
  // which terminals take as escape sequences too.
  std::string safe;
  safe.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      safe += '?';
      ++i;
    } else {
      safe += c < 0x20 || c == 0x7F ? '?' : line[i];
    }
  }
  std::lock_guard<std::mutex> lock(logMutex_);
  if (log_) log_(safe);
}

void TSyncServer::LogNoThrow(const std::string& line) noexcept {
  try {
    Log(line);
  } catch (...) {
    // Nowhere left to report it.
  }
}

void TSyncServer::SetFetchHook(TFetchHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex_);
  fetchHook_ = std::move(hook);
}

bool TSyncServer::CallFetchHook(const std::string& name) {
  TFetchHook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook = fetchHook_;
  }
  return !hook || hook(name);
}

void TSyncServer::Stop() {
  stopping_ = true;
  uint64_t one = 1;
  // The counter stays non-zero, so every poll on it wakes from now on.
  ssize_t ignored = write(wake_.Get(), &one, sizeof(one));
  (void)ignored;
}

void TSyncServer::Reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || it->done.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void TSyncServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int n = poll(fds, 2, 1000);
    Reap(false);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Log("poll failed: " + SysErrorMessage(errno));
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    int fd = accept4(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        Log("accept failed: " + SysErrorMessage(errno));
        // Out of descriptors: give the running connections a moment.
        if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 100);
      }
      continue;
    }
    accepted_++;
    const std::string peer = PeerName(addr);
    if (active_.load() >= options_.maxConnections) {
      TFd refused(fd);
      auto reply = TDataBlockInterpreter::MakeErrorReply(
          Format("Server busy: %d connections are being served", options_.maxConnections));
      uint8_t* memory = reply->Memory();
      ssize_t ignored = send(fd, memory, static_cast<size_t>(kBlockHeaderSize + reply->DataSize()),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      Log("connection from " + peer + " refused: too many connections");
      continue;
    }
    active_++;
    connections_.emplace_back();
    TConnection& conn = connections_.back();
    try {
      conn.thread = std::thread([this, fd, peer, &conn] {
        // An error that escapes one connection (memory running out while a
        // request is read or answered) ends that connection, not the server
        // and every other client with it.
        try {
          Serve(fd, peer);
        } catch (const std::exception& e) {
          LogNoThrow("connection from " + peer + " ended: " + e.what());
        } catch (...) {
          LogNoThrow("connection from " + peer + " ended: unknown error");
        }
        active_--;
        conn.done = true;
      });
    } catch (const std::exception& e) {
      close(fd);
      active_--;
      connections_.pop_back();
      Log("connection from " + peer + " dropped: no thread to serve it (" + e.what() + ")");
    }
  }
  Reap(true);
}

void TSyncServer::Serve(int rawFd, const std::string& peer) {
  TFd fd(rawFd);
  int one = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  TBlockChannel channel(fd.Get(), wake_.Get(), options_.idleTimeout, options_.ioTimeout,
                        options_.maxRequest);
  TSession session(
      channel, root_, options_, [this](const std::string& name) { return CallFetchHook(name); },
      [&](const std::string& text) { Log(peer + ": " + text); });
  TReadStatus status = TReadStatus::Ok;
  std::string reason;
  for (;;) {
    // A client that keeps sending never waits, so it would not see the wake
    // descriptor: look at the flag between requests as well.
    if (stopping_) {
      reason = ReadStatusText(TReadStatus::Stopped);
      break;
    }
    TBlockIn in;
    status = channel.ReadBlock(in);
    if (status == TReadStatus::Ok) {
      if (!session.Handle(in)) {
        reason = "reply not sent: " + channel.LastError();
        break;
      }
      continue;
    }
    reason = ReadStatusText(status);
    if (status == TReadStatus::Invalid || status == TReadStatus::TooLarge) {
      // The stream cannot be resynchronised safely; say why, then close.
      const std::string text =
          Format("%s (Sign: %X, Len: %d)",
                 status == TReadStatus::Invalid ? std::string(SInvalidDataPacket).c_str()
                                                : "Block larger than the server accepts",
                 static_cast<unsigned>(in.signature), in.length);
      Log(peer + ": " + text);
      (void)SendBlock(channel, *TDataBlockInterpreter::MakeErrorReply(text));
    }
    if (status == TReadStatus::Failed) reason += ": " + channel.LastError();
    break;
  }
  Log(Format("connection from %s ended (%s): %llu requests, %llu bytes sent", peer.c_str(),
             reason.c_str(), static_cast<unsigned long long>(session.Requests()),
             static_cast<unsigned long long>(channel.BytesSent())));
}

}  // namespace morvex::server
