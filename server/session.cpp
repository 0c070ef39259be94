#include "server/session.h"

#include <cstring>

#include "base/text_utils.h"
#include "platform/open_beneath.h"
#include "remote/protocol.h"
#include "remote/sync_ids.h"

namespace morvex::server {

namespace {

// Objects one connection may hold at once; a client needs one.
constexpr size_t kMaxObjectsPerConnection = 16;
// Files up to this size are read into the reply block; larger ones are sent
// from the file with sendfile, so a big file never sits in server memory
// (and all connections together hold at most this much each in replies).
constexpr int64_t kInlineFileLimit = 256 * 1024;
// Bytes of an invoke reply in front of a byte array's data: the HRESULT item
// (type word and value), then the array's type word, dimension count, low
// bound, high bound and byte count.
constexpr int32_t kFileReplyPrefix = 8 + 20;

// The one string argument of SyncParams, GetFile and GetItem.
std::string StringArg(const InvokeRequest& request, const char* member) {
  if (request.params.args.size() != 1 || !request.params.namedArgs.empty()) {
    throw Exception(std::string(member) + " takes one string argument");
  }
  const Variant& arg = request.params.args[0].Deref();
  if (arg.Code() != varOleStr || arg.IsArray()) {
    throw Exception(std::string(member) + " takes one string argument");
  }
  return arg.Utf8();
}

}  // namespace

Session::Session(SocketChannel& channel, const RootDir& root, const ServerOptions& options,
                 FetchHook fetchHook, FailSink fail, ListCache* cache)
    : channel_(channel),
      root_(root),
      options_(options),
      fetchHook_(std::move(fetchHook)),
      fail_(std::move(fail)),
      cache_(cache),
      codec_(nullptr) {}

Session::~Session() = default;

bool Session::Send(TDataBlock& block) {
  uint8_t* memory = block.Memory();
  return channel_.WriteAll(memory, WireSize(block.DataSize()), options_.ioTimeout);
}

bool Session::SendError(const std::string& text) {
  return Send(*TDataBlockInterpreter::MakeErrorReply(text));
}

bool Session::HandleBlock(const BlockIn& in) {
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
    // Errors of the file system name the server's own paths; the client
    // learns them relative to the root (the master and below), no more.
    std::string text = e.what();
    const std::string rootPath = root_.Path() + "/";
    for (size_t at = text.find(rootPath); at != std::string::npos; at = text.find(rootPath, at)) {
      text.erase(at, rootPath.size());
    }
    fail_(e.what());
    return SendError(text);
  }
}

bool Session::CreateObject(TDataBlock& block) {
  const std::string name = codec_.ReadValue(block).Utf8();
  if (!SameTextAscii(Trim(name), SyncServerClassID)) {
    throw Exception("Class \"" + name + "\" is not served here");
  }
  if (objects_.size() >= kMaxObjectsPerConnection) {
    throw Exception("Too many objects on one connection");
  }
  const int32_t number = nextNumber_++;
  objects_[number] =
      std::make_unique<SyncServerObject>(root_, options_.descriptor, cache_, options_.codePage);
  auto reply = TDataBlock::Create(ResultSignature | ActionCreateObject);
  TDataBlockInterpreter::WriteObjectReference(number, *reply);
  return Send(*reply);
}

void Session::FreeObject(TDataBlock& block) {
  const int32_t number = codec_.ReadInt32(block);
  objects_.erase(number);
}

bool Session::GetIDs(TDataBlock& block) {
  (void)codec_.ReadInt32(block);
  const std::string name = codec_.ReadValue(block).Utf8();
  auto reply = TDataBlock::Create(ResultSignature | ActionGetIDs);
  for (const SyncServMember& member : SyncServMembers) {
    if (SameTextAscii(name, member.name)) {
      TDataBlockInterpreter::WriteInt32(S_OK, *reply);
      TDataBlockInterpreter::WriteInt32(member.dispId, *reply);
      return Send(*reply);
    }
  }
  TDataBlockInterpreter::WriteInt32(kDISP_E_UNKNOWNNAME, *reply);
  return Send(*reply);
}

SyncServerObject& Session::Object(int32_t number) {
  auto it = objects_.find(number);
  if (it == objects_.end()) throw Exception(Format("No object %d on this connection", number));
  return *it->second;
}

bool Session::Reply(const InvokeRequest& request, const Variant& result) {
  return Send(*TDataBlockInterpreter::MakeInvokeReply(request, S_OK, {}, result));
}

bool Session::ReplyException(const InvokeRequest& request, const std::string& text) {
  fail_(text);
  ExcepInfo info;
  info.scode = E_FAIL;
  info.description = text;
  return Send(*TDataBlockInterpreter::MakeInvokeReply(request, DISP_E_EXCEPTION, info, Variant()));
}

bool Session::Invoke(TDataBlock& block) {
  InvokeRequest request = codec_.ReadInvokeRequest(block);
  SyncServerObject& object = Object(request.objectNumber);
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
      return Send(
          *TDataBlockInterpreter::MakeInvokeReply(request, kDISP_E_MEMBERNOTFOUND, {}, Variant()));
    }
  }
}

bool Session::TooLarge(const InvokeRequest& request, const std::string& what, int64_t size,
                       int64_t limit) {
  if (limit < 0) limit = options_.maxBlock - kFileReplyPrefix;
  return ReplyException(
      request, Format("%s is %lld bytes, more than the server's block limit of %lld bytes",
                      what.c_str(), static_cast<long long>(size), static_cast<long long>(limit)));
}

bool Session::GetFile(const InvokeRequest& request, SyncServerObject& object,
                      const std::string& name) {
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
    if (!request.wantResult) return Reply(request, Variant());
    return SendBytesReply(request, *list);
  }
  if (fetchHook_ && !fetchHook_(name)) return false;
  std::optional<OpenedFile> file = object.OpenFile(name);
  if (!file) {
    fail_("GetFile \"" + name + "\": not found below master \"" + object.MasterName() + "\"");
    return Reply(request, Variant::Null());
  }
  if (file->size + kFileReplyPrefix > options_.maxBlock) {
    return TooLarge(request, "File \"" + name + "\"", file->size);
  }
  // No result wanted: nothing to read.
  if (!request.wantResult) return Reply(request, Variant());
  return SendFileReply(request, name, *file);
}

TDataBlockPtr Session::ReplyPrefix(const InvokeRequest& request, int32_t count) {
  // The shape of MakeInvokeReply, up to the data of the byte array: the
  // status, the name again when it was passed by reference, then the array.
  auto reply = TDataBlock::Create(ResultSignature | ActionInvoke);
  TDataBlockInterpreter::WriteInt32(S_OK, *reply);
  for (const Variant& arg : request.params.args) {
    if (arg.IsByRef()) TDataBlockInterpreter::WriteValue(arg, *reply);
  }
  TDataBlockInterpreter::WriteByteArrayPrefix(count, *reply);
  return reply;
}

bool Session::SendBytesReply(const InvokeRequest& request, std::string_view bytes) {
  auto reply = ReplyPrefix(request, static_cast<int32_t>(bytes.size()));
  const int32_t prefix = reply->DataSize();
  if (static_cast<int64_t>(bytes.size()) <= kInlineFileLimit) {
    reply->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return Send(*reply);
  }
  // Large texts (lists) go out from where they are, not copied into a block.
  uint8_t* memory = reply->Memory();
  const int32_t length = prefix + static_cast<int32_t>(bytes.size());
  std::memcpy(memory + 4, &length, 4);
  return channel_.WriteAll(memory, WireSize(prefix), options_.ioTimeout) &&
         channel_.WriteAll(bytes.data(), bytes.size(), options_.ioTimeout);
}

bool Session::SendFileReply(const InvokeRequest& request, const std::string& name,
                            const OpenedFile& file) {
  auto reply = ReplyPrefix(request, static_cast<int32_t>(file.size));
  const int32_t prefix = reply->DataSize();
  if (file.size <= kInlineFileLimit) {
    reply->SetDataSizeUninitialized(prefix + static_cast<int32_t>(file.size));
    uint8_t* dest = reply->Memory() + kBlockHeaderSize + prefix;
    if (!ReadAt(file.fd.Get(), dest, static_cast<size_t>(file.size))) {
      throw Exception("GetFile \"" + name + "\": the file changed while read");
    }
    return Send(*reply);
  }
  // The header announces the whole reply; the data follow from the file, so
  // no file reply of any size or shape is held in memory.
  uint8_t* memory = reply->Memory();
  const int32_t length = prefix + static_cast<int32_t>(file.size);
  std::memcpy(memory + 4, &length, 4);
  if (!channel_.WriteAll(memory, WireSize(prefix), options_.ioTimeout)) {
    return false;
  }
  if (!channel_.SendFile(file.fd.Get(), 0, file.size, options_.ioTimeout)) {
    // The block cannot be completed any more: the connection has to end.
    fail_("GetFile \"" + name + "\": " + channel_.LastError());
    return false;
  }
  return true;
}

}  // namespace morvex::server
