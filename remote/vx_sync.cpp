#include "remote/vx_sync.h"

#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "base/text_utils.h"
#include "platform/socket.h"
#include "remote/connection.h"
#include "remote/dispatch.h"
#include "remote/interpreter.h"
#include "remote/protocol.h"
#include "remote/remote_errors.h"
#include "remote/transport.h"
#include "remote/variant.h"

namespace morvex {

ServerAddress ParseServerText(std::string_view text) {
  ServerAddress address;
  std::string portText;
  SplitAtTrimmed(text, address.host, portText, ":");
  int32_t port = 0;
  if (!portText.empty() && TryStrToInt(portText, port)) address.port = port;
  return address;
}

namespace {

// Replies longer than this are streamed by GetFileStreamed.
constexpr int64_t kStreamAbove = 1 << 20;
// The most a byte-array reply puts before its bytes: the HRESULT, a
// by-reference variant's word, the array's type word, dimensions, bounds and
// byte count.
constexpr size_t kStreamHead = 32;

}  // namespace

struct TVXSync::Impl {
  std::unique_ptr<TSocketConnection> connection;
  // Declared after the connection: released first, so its free-object
  // request still finds the connection open.
  IDispatchPtr server;

  // Names of the GetFile requests sent ahead whose replies are unread.
  std::deque<std::string> pending;

  // Where the connection came from and the settings last sent, so that a
  // pipeline knocked out of step by a bad block can be set up again.
  std::string serverText;
  std::optional<std::string> settings;

  // The open transport; a socket error closes it, as the connection does for
  // its own requests, so that a late reply is never taken for another's.
  template <class F>
  auto OnTransport(F&& f) {
    ITransport* transport = connection->Transport();
    if (transport == nullptr || !transport->Connected()) {
      throw Exception(std::string(SReturnError));
    }
    try {
      return f(*transport);
    } catch (const ESocketConnectionError&) {
      transport->SetConnected(false);
      throw;
    } catch (const ESocketError&) {
      transport->SetConnected(false);
      throw;
    }
  }

  // The block RequestInvoke builds for a GetFile call (one argument).
  TDataBlockPtr GetFileRequest(const std::string& name) {
    auto* proxy = dynamic_cast<TDataDispatch*>(server.get());
    if (proxy == nullptr) throw Exception("The sync server object is not available");
    auto block = TDataBlock::Create(CallSignature | ActionInvoke);
    for (int32_t item : {proxy->ObjectNumber(), DispGetFile, int32_t{DISPATCH_METHOD}}) {
      TDataBlockInterpreter::WriteValue(Variant::Int32(item), *block);
    }
    TDataBlockInterpreter::WriteValue(Variant::Bool(true), *block);
    TDataBlockInterpreter::WriteValue(Variant::Int32(1), *block);
    TDataBlockInterpreter::WriteValue(Variant::Int32(0), *block);
    TDataBlockInterpreter::WriteValue(Variant::FromUtf8(name), *block);
    return block;
  }

  void SendGetFiles(const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::vector<TDataBlockPtr> blocks;
    blocks.reserve(names.size());
    for (const std::string& name : names) blocks.push_back(GetFileRequest(name));
    OnTransport([&](ITransport& t) { return t.SendBlocks(blocks); });
    pending.insert(pending.end(), names.begin(), names.end());
  }

  Variant TakeGetFile(std::string& name) {
    if (pending.empty()) throw Exception("No GetFile request is outstanding");
    name = std::move(pending.front());
    pending.pop_front();
    TDataBlockPtr reply;
    try {
      reply = OnTransport([](ITransport& t) { return t.Receive(true, 0); });
    } catch (const ESocketConnectionError&) {
      throw;
    } catch (const ESocketError&) {
      throw;
    } catch (const Exception&) {
      // An invalid block: the reader dropped what was waiting behind it,
      // which may be the replies to requests still outstanding. Only this
      // file fails; the others are asked for again on a fresh connection.
      Resume();
      throw;
    }
    if (!reply) throw Exception(std::string(SReturnError));
    return GetFileResult(*reply, name);
  }

  Variant GetFileResult(TDataBlock& block, const std::string& name) {
    TDataBlock* reply = &block;
    if (ActionOf(reply->Signature()) == ActionError) TDataBlockInterpreter::HandleBlock(*reply);
    if (reply->Signature() != (ResultSignature | ActionInvoke)) {
      throw Exception(Format("Unexpected reply %04X to GetFile \"%s\"",
                             static_cast<unsigned>(reply->Signature()), name.c_str()));
    }
    TDataBlockInterpreter& codec = connection->Interpreter();
    const HRESULT hr = codec.ReadInt32(*reply);
    if (hr == DISP_E_EXCEPTION) {
      const int32_t scode = codec.ReadInt32(*reply);
      throw EOleException(codec.ReadValue(*reply).Utf8(), Failed(scode) ? scode : hr);
    }
    if (Failed(hr)) {
      throw EOleException(
          Format("The sync server failed GetFile (status %08X)", static_cast<unsigned>(hr)), hr);
    }
    return codec.ReadValue(*reply);
  }

  // A new connection, server object and settings exchange in place of one
  // whose stream is out of step, and the outstanding requests sent again.
  // When that cannot be done the outstanding requests are given up, so that
  // their files fail at once instead of waiting for replies that will not
  // come.
  void Resume() {
    std::vector<std::string> again(pending.begin(), pending.end());
    pending.clear();
    if (ITransport* transport = connection->Transport()) transport->SetConnected(false);
    if (serverText.empty() || !settings) return;
    try {
      server.reset();
      connection = Connect(serverText);
      server = connection->CreateServerObject(std::string(SyncServerClassID));
      (void)Call(DispSyncParams, {Variant::FromUtf8(*settings)}, true);
      SendGetFiles(again);
    } catch (const std::exception&) {
      pending.clear();
      if (connection) {
        if (ITransport* transport = connection->Transport()) transport->SetConnected(false);
      }
    }
  }

  static std::unique_ptr<TSocketConnection> Connect(std::string_view serverText) {
    auto connection = std::make_unique<TSocketConnection>();
    const ServerAddress address = ParseServerText(serverText);
    connection->SetHost(address.host);
    connection->Port = address.port;
    connection->InterceptGUID = std::string(InterceptorClassID);
    // A file travels as one block; let it be as large as the protocol
    // allows (a large one is streamed to its file, not held in memory).
    connection->MaxBlockLength = std::numeric_limits<int32_t>::max();
    // On failure the connection closes with its destruction.
    connection->SetConnected(true);
    return connection;
  }

  // GetFile, a large byte-array reply handed to `sink` as it arrives.
  Variant GetFileStreamed(const std::string& name, const FileSink& sink, bool& streamed,
                          int& sinkResult) {
    streamed = false;
    sinkResult = 0;
    if (!server) throw Exception("The sync server object is not available");
    Drain();
    TDataBlockPtr request = GetFileRequest(name);
    OnTransport([&](ITransport& t) { return t.Send(request); });
    int64_t left = 0;
    TDataBlockPtr reply =
        OnTransport([&](ITransport& t) { return t.ReceiveHead(true, kStreamAbove, left); });
    if (!reply) throw Exception(std::string(SReturnError));
    if (left == 0) return GetFileResult(*reply, name);

    // The block must be taken to its end whatever happens here, or the
    // stream is out of step: a failure part way closes the transport.
    auto take = [&](uint8_t* target, size_t count) {
      OnTransport([&](ITransport& t) {
        t.ReceiveData(target, count);
        return 0;
      });
      left -= static_cast<int64_t>(count);
    };
    try {
      // HRESULT 0, then a byte array of one dimension whose bytes end the
      // block: anything else is read whole and decoded as usual.
      std::vector<uint8_t> head(kStreamHead);
      size_t got = 0;
      auto word = [&]() {
        take(head.data() + got, 4);
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | head[got + static_cast<size_t>(i)];
        got += 4;
        return value;
      };
      bool plain = word() == uint32_t{varInteger} && word() == 0;
      uint32_t type = plain ? word() : 0;
      if (type == static_cast<uint32_t>(varByRef)) type = word();
      plain =
          plain &&
          (type & ~static_cast<uint32_t>(varByRef)) == static_cast<uint32_t>(varArray | varByte) &&
          word() == 1;
      int64_t count = -1;
      if (plain) {
        const auto low = static_cast<int32_t>(word());
        const auto high = static_cast<int32_t>(word());
        count = static_cast<int32_t>(word());
        plain = count == left && count == std::max<int64_t>(int64_t{high} - low + 1, 0);
      }
      if (!plain) {
        auto whole = std::make_shared<TDataBlock>();
        whole->SetSignature(reply->Signature());
        whole->SetDataSizeUninitialized(static_cast<int32_t>(left + static_cast<int64_t>(got)));
        uint8_t* data = whole->Memory() + kBlockHeaderSize;
        std::copy_n(head.data(), got, data);
        take(data + got, static_cast<size_t>(left));
        return GetFileResult(*whole, name);
      }
      if (reply->Signature() != (ResultSignature | ActionInvoke)) {
        throw Exception(Format("Unexpected reply %04X to GetFile \"%s\"",
                               static_cast<unsigned>(reply->Signature()), name.c_str()));
      }
      streamed = true;
      ContentSource content;
      content.read = [&](char* target, size_t want) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
        if (n > 0) take(reinterpret_cast<uint8_t*>(target), n);
        return n;
      };
      if (OnTransport([](ITransport& t) { return t.ReceivesToFile(); })) {
        content.moveTo = [&](int fd, size_t want, int& fileError) -> size_t {
          fileError = 0;
          const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
          if (n == 0) return 0;
          const size_t moved =
              OnTransport([&](ITransport& t) { return t.ReceiveDataToFile(fd, n, fileError); });
          left -= static_cast<int64_t>(moved);
          return moved;
        };
      }
      sinkResult = sink(count, content);
      // What the sink left (it stopped at a write error) is dropped.
      std::vector<uint8_t> scratch;
      while (left > 0) {
        scratch.resize(static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
        take(scratch.data(), scratch.size());
      }
      return Variant();
    } catch (...) {
      ITransport* transport = connection->Transport();
      if (left > 0 && transport != nullptr) transport->SetConnected(false);
      throw;
    }
  }

  // Takes and drops the replies still outstanding. A broken transport ends
  // it at once: every reply then fails the same way.
  void Drain() {
    std::string name;
    while (!pending.empty()) {
      try {
        (void)TakeGetFile(name);
      } catch (const std::exception&) {
        ITransport* transport = connection->Transport();
        if (transport == nullptr || !transport->Connected()) pending.clear();
      }
    }
  }

  // One late-bound method call: arguments in IDispatch order (last first).
  Variant Call(int32_t dispId, std::vector<Variant> args, bool wantResult) {
    if (!server) throw Exception("The sync server object is not available");
    Drain();
    DispParams params;
    params.args = std::move(args);
    Variant result;
    ExcepInfo excep;
    HRESULT hr = server->Invoke(dispId, Guid{}, 0, DISPATCH_METHOD, params,
                                wantResult ? &result : nullptr, &excep, nullptr);
    if (Failed(hr)) {
      if (hr == DISP_E_EXCEPTION) {
        throw EOleException(excep.description, Failed(excep.scode) ? excep.scode : hr,
                            excep.source);
      }
      throw EOleException(Format("The sync server failed the call (member %d, status %08X)", dispId,
                                 static_cast<unsigned>(hr)),
                          hr);
    }
    return result;
  }
};

TVXSync::TVXSync(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TVXSync::~TVXSync() = default;

std::shared_ptr<TVXSync> TVXSync::Create(std::string_view serverText) {
  std::shared_ptr<TVXSync> source = Create(Impl::Connect(serverText));
  source->impl_->serverText = std::string(serverText);
  return source;
}

std::shared_ptr<TVXSync> TVXSync::Create(std::unique_ptr<TSocketConnection> connection) {
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(connection);
  impl->server = impl->connection->CreateServerObject(std::string(SyncServerClassID));
  return std::shared_ptr<TVXSync>(new TVXSync(std::move(impl)));
}

HRESULT TVXSync::SyncParams(const std::string& settings, std::string& result) {
  result.clear();
  return SafeCall([&] {
    impl_->settings = settings;
    Variant reply = impl_->Call(DispSyncParams, {Variant::FromUtf8(settings)}, true);
    const Variant& v = reply.Deref();
    if (v.IsEmpty()) return;
    if (v.Code() != varOleStr || v.IsArray()) {
      throw EOleException(Format("The sync server's settings reply has type %04X, not a string",
                                 static_cast<unsigned>(v.Type())),
                          E_FAIL);
    }
    result = v.Utf8();
  });
}

HRESULT TVXSync::GetFile(const std::string& name, Variant& result) {
  result = Variant();
  return SafeCall([&] { result = impl_->Call(DispGetFile, {Variant::FromUtf8(name)}, true); });
}

HRESULT TVXSync::GetFileStreamed(const std::string& name, const FileSink& sink, Variant& result,
                                 bool& streamed, int& sinkResult) {
  result = Variant();
  streamed = false;
  sinkResult = 0;
  return SafeCall([&] { result = impl_->GetFileStreamed(name, sink, streamed, sinkResult); });
}

HRESULT TVXSync::PutItem(const std::string& name, const Variant& value) {
  return SafeCall([&] { impl_->Call(DispPutItem, {value, Variant::FromUtf8(name)}, false); });
}

HRESULT TVXSync::SendGetFile(const std::string& name) {
  return SafeCall([&] { impl_->SendGetFiles({name}); });
}

HRESULT TVXSync::SendGetFiles(const std::vector<std::string>& names) {
  return SafeCall([&] { impl_->SendGetFiles(names); });
}

HRESULT TVXSync::TakeGetFile(std::string& name, Variant& result) {
  name.clear();
  result = Variant();
  return SafeCall([&] { result = impl_->TakeGetFile(name); });
}

size_t TVXSync::PendingGetFiles() const {
  return impl_->pending.size();
}

HRESULT TVXSync::GetItem(const std::string& name, Variant& result) {
  result = Variant();
  return SafeCall([&] { result = impl_->Call(DispGetItem, {Variant::FromUtf8(name)}, true); });
}

}  // namespace morvex
