// Session: the requests of one connection, one block at a time. It keeps
// the connection's object table (the sync server objects the client made),
// decodes each request block with the value codec and writes its reply to
// the connection's channel. HandleBlock is the whole request path, so that
// tests and fuzz targets drive it without a listening socket.
//
// One thread: the one serving the connection. The root is shared read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket_channel.h"
#include "remote/block_reader.h"
#include "remote/interpreter.h"
#include "server/root_dir.h"
#include "server/server_options.h"
#include "server/sync_server_object.h"

namespace morvex::server {

class Session {
 public:
  // Called with a file's list name before it is opened for a GetFile;
  // false drops the connection there (a test seam).
  using FetchHook = std::function<bool(const std::string& name)>;
  // Receives the text of every failed request, for the log.
  using FailSink = std::function<void(const std::string& text)>;

  // channel, root and options must outlive the session.
  Session(SocketChannel& channel, const RootDir& root, const ServerOptions& options,
          FetchHook fetchHook, FailSink fail, ListCache* cache = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Answers one request block. False when the connection has to end (a
  // reply could not be sent, or could not be completed).
  [[nodiscard]] bool HandleBlock(const BlockIn& in);

  // Replies with an error block and the text; false when it was not sent.
  bool SendError(const std::string& text);

  [[nodiscard]] uint64_t Requests() const { return requests_; }

 private:
  bool CreateObject(TDataBlock& block);
  void FreeObject(TDataBlock& block);
  bool GetIDs(TDataBlock& block);
  bool Invoke(TDataBlock& block);
  bool GetFile(const InvokeRequest& request, SyncServerObject& object, const std::string& name);
  bool Reply(const InvokeRequest& request, const Variant& result);
  // Replies carrying bytes as a byte array: small ones in one block, large
  // ones written straight from the text or the file.
  TDataBlockPtr ReplyPrefix(const InvokeRequest& request, int32_t count);
  bool SendBytesReply(const InvokeRequest& request, std::string_view bytes);
  bool SendFileReply(const InvokeRequest& request, const std::string& name, const OpenedFile& file);
  bool ReplyException(const InvokeRequest& request, const std::string& text);
  bool TooLarge(const InvokeRequest& request, const std::string& what, int64_t size,
                int64_t limit = -1);
  bool Send(TDataBlock& block);
  SyncServerObject& Object(int32_t number);

  SocketChannel& channel_;
  const RootDir& root_;
  const ServerOptions& options_;
  FetchHook fetchHook_;
  FailSink fail_;
  ListCache* cache_;
  TDataBlockInterpreter codec_;
  std::map<int32_t, std::unique_ptr<SyncServerObject>> objects_;
  int32_t nextNumber_ = 1;
  uint64_t requests_ = 0;
};

}  // namespace morvex::server
