// ISyncSource, the server side of a server-backed synchronisation as the
// engine sees it, and TVXSync, its client over the block protocol.
//
// TVXSync owns one open TSocketConnection and a proxy for the sync server
// object created over it. Each operation is one invoke request and its reply;
// it blocks the calling thread until the reply has arrived or the transport's
// read timeout has passed. An operation never lets an error escape: it
// returns a failing status and leaves the error record of the calling thread
// set (the safe-call convention), so the caller turns it back into an error
// with RaiseSafeCallError. A TVXSync does not reconnect after a socket error:
// every later operation fails until the engine drops it and creates a new
// one. The one exception is the read-ahead: an invalid block while GetFile
// replies are outstanding fails that file, and a source made from a server
// text then connects afresh and asks for the other outstanding files again,
// since the invalid block took the replies queued behind it along.
// One thread at a time; the connection is not shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guid.h"
#include "base/hresult.h"
#include "base/safe_call.h"
#include "platform/file_ops.h"
#include "remote/sync_ids.h"

namespace morvex {

class Variant;
class TSocketConnection;

// Fetching files ahead of need, a capability a source may have: requests go
// out without waiting, so the server prepares the next files while the
// caller writes the current one, and their replies are taken in request
// order. Statuses and error records as for ISyncSource.
class ISyncSourceAhead {
 public:
  virtual ~ISyncSourceAhead() = default;
  // The GetFile requests for several files in one send, in order; all or
  // none of them are outstanding afterwards.
  virtual HRESULT SendGetFiles(const std::vector<std::string>& names) = 0;
  // The reply to the oldest request still outstanding, and its name.
  virtual HRESULT TakeGetFile(std::string& name, Variant& result) = 0;
  [[nodiscard]] virtual size_t PendingGetFiles() const = 0;
};

// A safe-call interface: every operation returns a status; a failure comes
// with the calling thread's error record (CheckSafeCall raises it again).
class ISyncSource {
 public:
  static constexpr Guid IID = GUIDLiteral(IID_ISyncSource);
  virtual ~ISyncSource() = default;
  // settings: the target's settings lines, each ended by CR LF. result: the
  // master's settings text of the same form; empty when the server has no
  // such master.
  virtual HRESULT SyncParams(const std::string& settings, std::string& result) = 0;
  // name empty: the master's hash list as a byte array. Otherwise the bytes
  // of the file of that name relative to the master ("\" separators), or Null
  // when the server has no such file.
  virtual HRESULT GetFile(const std::string& name, Variant& result) = 0;
  // Takes a file's content as it arrives, in bounded pieces (ContentSource:
  // `read`, and `moveTo` where the connection can put the bytes into a file
  // itself); the result is handed back as `sinkResult`.
  using FileSink = std::function<int(int64_t size, const ContentSource& content)>;
  // GetFile for a file of any size: a large content is handed to `sink` as
  // it arrives instead of being held whole (`streamed` is then true and
  // `result` empty); any other reply (small, Null, an error) comes back in
  // `result` as GetFile gives it. A source that cannot stream does GetFile.
  virtual HRESULT GetFileStreamed(const std::string& name, const FileSink& sink, Variant& result,
                                  bool& streamed, int& sinkResult) {
    (void)sink;
    streamed = false;
    sinkResult = 0;
    return GetFile(name, result);
  }
  // Part of the server's interface; nothing in the program calls them.
  virtual HRESULT PutItem(const std::string& name, const Variant& value) = 0;
  virtual HRESULT GetItem(const std::string& name, Variant& result) = 0;
  // The read-ahead of this source; null when it has none (every file is
  // then fetched by GetFile when its turn comes).
  [[nodiscard]] virtual ISyncSourceAhead* ReadAhead() { return nullptr; }
};

using ISyncSourcePtr = std::shared_ptr<ISyncSource>;

// Host and port of a server text.
struct ServerAddress {
  std::string host;
  int port = SyncServerDefaultPort;
};

// Splits a server text "host[:port]" at its first ":", both parts trimmed. A
// port text that is empty or not a decimal integer ("abc", "5000:7") leaves
// the default port 211. The host may come out empty; connecting then fails
// with the no-address error.
[[nodiscard]] ServerAddress ParseServerText(std::string_view text);

class TVXSync final : public SafeInterfaced<ISyncSource>, public ISyncSourceAhead {
 public:
  // Connects to the server named by the text and creates the server object.
  // Throws the connection's error (no address, unknown host, refused, an
  // error reply to the create request); nothing is left open on failure.
  [[nodiscard]] static std::shared_ptr<TVXSync> Create(std::string_view serverText);
  // Takes over an open connection (also when creating the server object
  // fails, in which case the connection is closed and the error propagates).
  [[nodiscard]] static std::shared_ptr<TVXSync> Create(
      std::unique_ptr<TSocketConnection> connection);

  // Releases the server object (a free-object request, not waited for) and
  // closes the connection.
  ~TVXSync() override;
  TVXSync(const TVXSync&) = delete;
  TVXSync& operator=(const TVXSync&) = delete;

  HRESULT SyncParams(const std::string& settings, std::string& result) override;
  HRESULT GetFile(const std::string& name, Variant& result) override;
  // Replies above 1 MiB holding a byte array are streamed to the sink;
  // with a data interceptor every reply is read whole.
  HRESULT GetFileStreamed(const std::string& name, const FileSink& sink, Variant& result,
                          bool& streamed, int& sinkResult) override;
  HRESULT PutItem(const std::string& name, const Variant& value) override;
  HRESULT GetItem(const std::string& name, Variant& result) override;

  // GetFile in a pipeline, so that the server prepares the next files while
  // the caller writes the current one. SendGetFile sends the request without
  // waiting; TakeGetFile receives the reply to the oldest request still
  // outstanding (a server answers in request order) and names it. Both
  // return a status as the other operations do. Every other operation first
  // takes and drops the replies still outstanding, so the stream never gets
  // out of step. The caller bounds how much it has outstanding.
  HRESULT SendGetFile(const std::string& name);
  // The requests for several files in one send, in order; all or none of
  // them are outstanding afterwards.
  HRESULT SendGetFiles(const std::vector<std::string>& names) override;
  HRESULT TakeGetFile(std::string& name, Variant& result) override;
  [[nodiscard]] size_t PendingGetFiles() const override;
  [[nodiscard]] ISyncSourceAhead* ReadAhead() override { return this; }

 private:
  struct Impl;
  explicit TVXSync(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvex
