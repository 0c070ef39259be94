#include "server/sync_server.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "base/text_utils.h"
#include "platform/os_error.h"
#include "remote/block_reader.h"
#include "remote/interpreter.h"
#include "remote/protocol.h"
#include "remote/sync_ids.h"

namespace morvex::server {

SyncServer::SyncServer(const ServerOptions& options, LogSink log)
    : options_(options),
      log_(std::move(log)),
      root_(options.root),
      listCache_(options.listCache > 0 ? std::make_unique<ListCache>(options.listCache) : nullptr),
      listen_(ListenSocket::Listen(options.listen, options.port, 512)) {}

SyncServer::~SyncServer() {
  Stop();
  Reap(true);
}

void SyncServer::Log(const std::string& line) {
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

void SyncServer::LogNoThrow(const std::string& line) noexcept {
  try {
    Log(line);
  } catch (...) {
    // Nowhere left to report it.
  }
}

void SyncServer::SetFetchHook(FetchHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex_);
  fetchHook_ = std::move(hook);
}

bool SyncServer::CallFetchHook(const std::string& name) {
  FetchHook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook = fetchHook_;
  }
  return !hook || hook(name);
}

void SyncServer::Stop() {
  stopping_ = true;
  wake_.Signal();
}

void SyncServer::Reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || it->done.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void SyncServer::Run() {
  for (;;) {
    // Wakes at least once a second to join the threads of ended connections.
    ListenSocket::Wait wait = ListenSocket::Wait::Timeout;
    try {
      wait = listen_.WaitForConnection(wake_.Fd(), 1000);
    } catch (const ESocketError& e) {
      Log(e.what());
      break;
    }
    Reap(false);
    if (wait == ListenSocket::Wait::Stopped) break;
    if (wait == ListenSocket::Wait::Timeout) continue;
    PeerAddress address;
    Socket socket;
    try {
      socket = listen_.TakeConnection(&address);
    } catch (const ESocketError& e) {
      Log(std::string("accept failed: ") + e.what());
      // Out of descriptors: give the running connections a moment.
      if (e.Code() == EMFILE || e.Code() == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (!socket.Valid()) continue;
    accepted_++;
    const std::string peer = address.Text();
    const std::string host = address.host;
    if (const std::string refusal = Admit(host); !refusal.empty()) {
      auto reply = TDataBlockInterpreter::MakeErrorReply(refusal);
      uint8_t* memory = reply->Memory();
      socket.SendNow(memory, WireSize(reply->DataSize()));
      LogPeer(host, Format("connection from %s refused: %s", peer.c_str(), refusal.c_str()));
      continue;
    }
    connections_.emplace_back();
    ClientConnection& conn = connections_.back();
    try {
      conn.thread = std::thread(
          [this, s = std::make_shared<Socket>(std::move(socket)), peer, address, &conn]() mutable {
            // An error that escapes one connection (memory running out while a
            // request is read or answered) ends that connection, not the server
            // and every other client with it.
            try {
              Serve(std::move(*s), address);
            } catch (const std::exception& e) {
              LogNoThrow("connection from " + peer + " ended: " + e.what());
            } catch (...) {
              LogNoThrow("connection from " + peer + " ended: unknown error");
            }
            Release(address.host);
            conn.done = true;
          });
    } catch (const std::exception& e) {
      Release(host);
      connections_.pop_back();
      Log("connection from " + peer + " dropped: no thread to serve it (" + e.what() + ")");
    }
  }
  Reap(true);
}

std::string SyncServer::Admit(const std::string& host) {
  std::lock_guard<std::mutex> lock(peersMutex_);
  const int active = active_.load();
  if (active >= options_.maxConnections) {
    return Format("Server busy: %d connections are being served", options_.maxConnections);
  }
  int& held = peers_[host];
  if (options_.maxPerPeer > 0 && held >= options_.maxPerPeer) {
    if (held == 0) peers_.erase(host);
    return Format("Too many connections from %s: %d are being served", host.c_str(), held);
  }
  // The last slots are kept for addresses that hold none yet, so that a
  // few busy or hostile addresses cannot take every slot between them.
  // (Without a per-address limit, as behind a proxy where every client has
  // the proxy's address, there is nothing to tell new clients by.)
  if (options_.maxPerPeer > 0 && held > 0 && active >= options_.maxConnections - ReservedSlots()) {
    return Format("Server busy: the last %d connections are kept for new clients", ReservedSlots());
  }
  ++held;
  active_++;
  return {};
}

void SyncServer::Release(const std::string& host) noexcept {
  std::lock_guard<std::mutex> lock(peersMutex_);
  auto it = peers_.find(host);
  if (it != peers_.end() && --it->second <= 0) peers_.erase(it);
  active_--;
}

int SyncServer::ReservedSlots() const {
  return options_.maxConnections >= 2 ? std::max(1, options_.maxConnections / 8) : 0;
}

void SyncServer::LogPeer(const std::string& host, const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(peersMutex_);
    LogBudget& budget = logBudget_[host];
    const auto now = std::chrono::steady_clock::now();
    if (now - budget.windowStart >= kLogWindow) {
      const int dropped = budget.dropped;
      budget = LogBudget{now, 0, 0};
      if (dropped > 0) {
        logBudget_[host].lines = 1;
        Log(Format("%d more lines about %s were left out", dropped, host.c_str()));
      }
      // Forget quiet addresses, so the table does not grow with every
      // address ever seen.
      if (logBudget_.size() > 4096) {
        for (auto it = logBudget_.begin(); it != logBudget_.end();) {
          it = now - it->second.windowStart >= kLogWindow ? logBudget_.erase(it) : std::next(it);
        }
      }
    }
    LogBudget& current = logBudget_[host];
    if (current.lines >= kLogLinesPerWindow) {
      ++current.dropped;
      return;
    }
    ++current.lines;
  }
  Log(line);
}

void SyncServer::Serve(Socket socket, const PeerAddress& address) {
  const std::string peer = address.Text();
  SocketChannel channel(std::move(socket), wake_.Fd());
  ChannelSource source(channel, options_.idleTimeout, options_.ioTimeout);
  BlockReader reader(source, options_.maxRequest, kRequestBufferSize);
  Session session(
      channel, root_, options_, [this](const std::string& name) { return CallFetchHook(name); },
      [&](const std::string& text) { LogPeer(address.host, peer + ": " + text); },
      listCache_.get());
  ReadStatus status = ReadStatus::Ok;
  std::string reason;
  for (;;) {
    // A client that keeps sending never waits, so it would not see the wake
    // descriptor: look at the flag between requests as well.
    if (stopping_) {
      reason = ReadStatusText(ReadStatus::Stopped);
      break;
    }
    BlockIn in;
    status = reader.ReadBlock(in);
    if (status == ReadStatus::Ok) {
      if (!session.HandleBlock(in)) {
        reason = "reply not sent: " + channel.LastError();
        break;
      }
      continue;
    }
    reason = ReadStatusText(status);
    if (status == ReadStatus::Invalid || status == ReadStatus::TooLarge) {
      // The stream cannot be resynchronised safely; say why, then close.
      const std::string text =
          Format("%s (Sign: %X, Len: %d)",
                 status == ReadStatus::Invalid ? std::string(SInvalidDataPacket).c_str()
                                               : "Block larger than the server accepts",
                 static_cast<unsigned>(in.signature), in.length);
      LogPeer(address.host, Format("%s: %s", peer.c_str(), text.c_str()));
      (void)session.SendError(text);
    }
    if (status == ReadStatus::Failed) reason += ": " + channel.LastError();
    break;
  }
  LogPeer(address.host,
          Format("connection from %s ended (%s): %llu requests, %llu bytes sent", peer.c_str(),
                 reason.c_str(), static_cast<unsigned long long>(session.Requests()),
                 static_cast<unsigned long long>(channel.BytesSent())));
}

}  // namespace morvex::server
