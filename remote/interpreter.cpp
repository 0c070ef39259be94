// Client requests and their replies, and the request decoder and reply
// builders of the server role, on top of the value codec.
#include "remote/interpreter.h"

#include <algorithm>
#include <string>

namespace morvex {

namespace {

[[noreturn]] void RaiseMalformed(const char* what) {
  throw EInterpreterError(std::string(SInvalidDataPacket) + ": " + what);
}

}  // namespace

// ---- interpreter ------------------------------------------------------------------

TDataBlockInterpreter::TDataBlockInterpreter(ISendDataBlock* sender) : sender_(sender) {}

TDataBlockInterpreter::~TDataBlockInterpreter() {
  // Proxies hold a raw pointer back to this object and may outlive it. With the pointer null,
  // their calls return kRPC_E_DISCONNECTED and their destructors neither send nor call Detach.
  for (auto it = proxies_.rbegin(); it != proxies_.rend(); ++it) (*it)->interpreter_ = nullptr;
  proxies_.clear();
  sender_ = nullptr;
}

void TDataBlockInterpreter::Attach(TDataDispatch* proxy) {
  if (std::find(proxies_.begin(), proxies_.end(), proxy) == proxies_.end()) {
    proxies_.push_back(proxy);
  }
}

void TDataBlockInterpreter::Detach(TDataDispatch* proxy) {
  proxies_.erase(std::remove(proxies_.begin(), proxies_.end(), proxy), proxies_.end());
}

// Without a sender, a request that waits throws and one that does not wait quietly does nothing.
// Error replies are not looked for here, since Send has already raised them.
TDataBlockPtr TDataBlockInterpreter::SendRequest(const TDataBlockPtr& block, bool waitForResult) {
  TDataBlockPtr reply = sender_ ? sender_->Send(block, waitForResult) : nullptr;
  if (waitForResult && !reply) throw Exception(std::string(SReturnError));
  return reply;
}

void TDataBlockInterpreter::HandleBlock(TDataBlock& block) {
  if (ActionOf(block.Signature()) != ActionError) return;
  // ReadValue needs an instance, and this one has no sender: a proxy decoded from the error value
  // attaches to it, so its free-object request goes nowhere.
  TDataBlockInterpreter codec(nullptr);
  std::string text;
  try {
    const Variant v = codec.ReadValue(block);
    if (v.Deref().Code() == varOleStr && !v.IsArray()) {
      text = v.Utf8();
    } else if (!v.IsArray() && !v.IsEmpty() && !v.IsNull()) {
      // A numeric error value is reported as its decimal text, so 5 becomes "5"; empty, null and
      // array values leave the text empty.
      text = std::to_string(v.ToInt32());
    }
  } catch (const EInterpreterError& e) {
    // A value that cannot be decoded still ends in the plain Exception below, with the decoding
    // error as its text.
    text = e.what();
  }
  throw Exception(text);
}

Variant TDataBlockInterpreter::RequestCreateObject(const std::string& name) {
  auto block = TDataBlock::Create(CallSignature | ActionCreateObject);
  WriteValue(Variant::FromUtf8(name), *block);
  const TDataBlockPtr reply = SendRequest(block, true);
  // This reply is read as a bare value with no leading HRESULT. Decoding it through this
  // interpreter attaches a returned proxy here, so its later calls use the same sender.
  return ReadValue(*reply);
}

void TDataBlockInterpreter::RequestFreeObject(int32_t objectNumber) {
  auto block = TDataBlock::Create(CallSignature | ActionFreeObject);
  WriteInt32(objectNumber, *block);
  // Runs from the proxy's destructor, so it does not wait, and a missing reply is no error.
  SendRequest(block, false);
}

HRESULT TDataBlockInterpreter::RequestIDsOfNames(int32_t objectNumber, const Guid& /*iid*/,
                                                 const std::vector<std::string>& names,
                                                 uint32_t /*lcid*/, std::vector<int32_t>& dispIds) {
  if (names.size() != 1) return E_NOTIMPL;
  auto block = TDataBlock::Create(CallSignature | ActionGetIDs);
  WriteInt32(objectNumber, *block);
  WriteValue(Variant::FromUtf8(names[0]), *block);
  const TDataBlockPtr reply = SendRequest(block, true);
  const HRESULT hr = ReadInt32(*reply);
  // The DISPID is read just for S_OK; on another result dispIds keeps what the caller had in it.
  if (hr == S_OK) dispIds.assign(1, ReadInt32(*reply));
  return hr;
}

namespace {

// Stores a value returned for a by-reference argument into the storage the
// argument refers to. A by-reference variant takes any value; a typed
// reference only a value of its own type, so a peer cannot change what the
// caller's storage holds.
void StoreByReference(const Variant& argument, Variant value) {
  Variant& target = *argument.Ref();
  if (argument.Code() != varVariant || argument.IsArray()) {
    // For an integer reference, type word 0x4003, wanted is 0x0003, so a smallint reply (0x0002)
    // is refused. The exception leaves by-reference arguments handled earlier in the same reply
    // already updated.
    const int32_t wanted = argument.Type() & ~varByRef;
    if (value.Type() != wanted) {
      throw EInterpreterError("Reply value of type " + std::to_string(value.Type()) +
                              " for a by-reference argument of type " + std::to_string(wanted));
    }
  }
  target = std::move(value);
}

}  // namespace

HRESULT TDataBlockInterpreter::RequestInvoke(int32_t objectNumber, int32_t dispId,
                                             const Guid& /*iid*/, uint32_t /*lcid*/, uint16_t flags,
                                             DispParams& params, Variant* result,
                                             ExcepInfo* excepInfo, uint32_t* /*argErr*/) {
  // The order of the writes below is the wire layout that ReadInvokeRequest expects; change the
  // two together.
  auto block = TDataBlock::Create(CallSignature | ActionInvoke);
  WriteInt32(objectNumber, *block);
  WriteInt32(dispId, *block);
  WriteInt32(flags, *block);
  // Tells the peer whether to append a result. It has to agree with the final read below, which
  // depends on the same pointer.
  WriteValue(Variant::Bool(result != nullptr), *block);
  WriteInt32(static_cast<int32_t>(params.args.size()), *block);
  WriteInt32(static_cast<int32_t>(params.namedArgs.size()), *block);
  for (int32_t named : params.namedArgs) WriteInt32(named, *block);
  for (const Variant& arg : params.args) WriteValue(arg, *block);

  const TDataBlockPtr reply = SendRequest(block, true);
  const HRESULT hr = ReadInt32(*reply);
  if (hr == DISP_E_EXCEPTION) {
    // Both fields are consumed even when excepInfo is null; otherwise the next read would take
    // scode for a by-reference argument or the result.
    const int32_t scode = ReadInt32(*reply);
    const Variant description = ReadValue(*reply);
    if (excepInfo) {
      excepInfo->scode = scode;
      excepInfo->description = description.IsEmpty() ? std::string() : description.Utf8();
    }
  }
  for (const Variant& arg : params.args) {
    if (arg.IsByRef()) StoreByReference(arg, ReadValue(*reply));
  }
  // Read whatever hr says, because MakeInvokeReply also appends a wanted result to a failed call.
  if (result) *result = ReadValue(*reply);
  return hr;
}

// ---- server role -----------------------------------------------------------------

InvokeRequest TDataBlockInterpreter::ReadInvokeRequest(TDataBlock& block) {
  InvokeRequest request;
  request.objectNumber = ReadInt32(block);
  request.dispId = ReadInt32(block);
  request.flags = ReadInt32(block);
  const Variant want = ReadValue(block);
  // A flag that is not a Boolean is accepted as an integer, with nonzero meaning yes.
  request.wantResult = want.Code() == varBoolean ? want.AsBool() : want.ToInt32() != 0;
  const int32_t argCount = ReadInt32(block);
  const int32_t namedCount = ReadInt32(block);
  // Each item takes at least a 4-byte type word.
  if (argCount < 0 || namedCount < 0 || argCount > block.Remaining() / 4 ||
      namedCount > block.Remaining() / 4) {
    // Checked before the reserve calls so that a count from the peer cannot claim memory its block
    // could not fill: with 40 bytes unread, at most 10 arguments pass. Each count is tested alone;
    // if the two together are too many, ReadValue throws at the end of the block.
    RaiseMalformed("bad argument count");
  }
  request.params.namedArgs.reserve(static_cast<size_t>(namedCount));
  for (int32_t i = 0; i < namedCount; ++i) request.params.namedArgs.push_back(ReadInt32(block));
  request.params.args.reserve(static_cast<size_t>(argCount));
  for (int32_t i = 0; i < argCount; ++i) {
    uint32_t flags = 0;
    Variant v = ReadValue(block, &flags);
    if (flags & ValueIsVariantRef) {
      // The decoded value moves into storage of its own, which the call can write to and
      // MakeInvokeReply later reads. Left unwrapped, the argument would be missing from the reply
      // and the client would misread what follows.
      v = Variant::ByRefVariant(std::make_shared<Variant>(std::move(v)));
    } else if (flags & ValueByRef) {
      v = Variant::ByRef(std::make_shared<Variant>(std::move(v)));
    }
    request.params.args.push_back(std::move(v));
  }
  return request;
}

// Mirrors the reads in RequestInvoke, so field order must change in both. request must be the one
// the call ran with, since its by-reference arguments hold the values to send back. For S_OK with
// one such argument and a wanted result, the block holds hr, the argument, then the result.
TDataBlockPtr TDataBlockInterpreter::MakeInvokeReply(const InvokeRequest& request, HRESULT hr,
                                                     const ExcepInfo& excepInfo,
                                                     const Variant& result) {
  auto block = TDataBlock::Create(ResultSignature | ActionInvoke);
  WriteInt32(hr, *block);
  if (hr == DISP_E_EXCEPTION) {
    WriteInt32(excepInfo.scode, *block);
    WriteValue(Variant::FromUtf8(excepInfo.description), *block);
  }
  for (const Variant& arg : request.params.args) {
    if (arg.IsByRef()) WriteValue(arg, *block);
  }
  if (request.wantResult) WriteValue(result, *block);
  return block;
}

TDataBlockPtr TDataBlockInterpreter::MakeErrorReply(std::string_view message) {
  // The signature becomes 0xDB01, whose low byte is what HandleBlock tests before it raises the
  // message as an Exception.
  auto block = TDataBlock::Create(ResultSignature | ActionError);
  WriteValue(Variant::FromUtf8(message), *block);
  return block;
}

}  // namespace morvex
