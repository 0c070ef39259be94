// TDataBlockInterpreter carries dispatch calls over the block protocol: it
// encodes and decodes values (WriteValue/ReadValue, pure functions of a block
// apart from the proxies decoding creates; value_codec.cpp), builds the four
// requests, sends them through its ISendDataBlock and decodes the replies
// (interpreter.cpp). The same codec serves the server role:
// ReadInvokeRequest and the reply builders read requests and write replies
// with it.
//
// TDataDispatch (data_dispatch.cpp) is the client's proxy for an object in the peer's object
// table. A proxy belongs to the interpreter that decoded it; when its last
// reference goes it sends a free-object request (not waited for). The
// interpreter's destruction detaches its proxies, which then fail every call
// with kRPC_E_DISCONNECTED without touching any connection.
//
// Ownership: the connection owns the interpreter and is its sender (not
// owned; it outlives the interpreter). One thread: requests, replies and the
// proxies' lifetimes all belong to the connection's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/data_block.h"
#include "remote/dispatch.h"
#include "remote/protocol.h"
#include "remote/remote_errors.h"
#include "remote/variant.h"

namespace morvex {

class ISendDataBlock {
 public:
  virtual ~ISendDataBlock() = default;
  // waitForResult true: returns the reply (an error reply has been raised
  // instead). false: returns a block only when one was already waiting.
  virtual TDataBlockPtr Send(const TDataBlockPtr& block, bool waitForResult) = 0;
};

class TDataDispatch;

// One decoded invoke request, for the server role.
struct InvokeRequest {
  int32_t objectNumber = 0;
  int32_t dispId = 0;
  int32_t flags = 0;
  bool wantResult = false;
  DispParams params;
};

class TDataBlockInterpreter {
 public:
  // sender may be null (a codec that never sends, as on a server).
  explicit TDataBlockInterpreter(ISendDataBlock* sender);
  ~TDataBlockInterpreter();
  TDataBlockInterpreter(const TDataBlockInterpreter&) = delete;
  TDataBlockInterpreter& operator=(const TDataBlockInterpreter&) = delete;

  // ---- value codec -------------------------------------------------------
  // Appends the encoding of value. Throws EInterpreterError (SBadVariantType)
  // for a dispatch or IUnknown reference and a variant not by reference. A
  // failing array element leaves the elements before it written, so a caller
  // drops the block on error.
  static void WriteValue(const Variant& value, TDataBlock& block);
  static void WriteArrayValue(const Variant& value, TDataBlock& block);
  // A dispatch reference as the object number in the writer's table (only a
  // server sends these).
  static void WriteObjectReference(int32_t objectNumber, TDataBlock& block);
  // A 32-bit integer value (type word and payload).
  static void WriteInt32(int32_t value, TDataBlock& block);
  // The front of a one-dimensional byte array of count bytes with bounds
  // 0..count-1: everything up to its data, which the caller sends after
  // the block (from a file, for instance). count ≥ 0.
  static void WriteByteArrayPrefix(int32_t count, TDataBlock& block);

  // Decodes one value from ReadPos. flags receives ValueByRef /
  // ValueIsVariantRef. Throws EInterpreterError for malformed input (a block
  // that ends early, negative or oversized counts, a byte count that is not
  // elements × size, unknown or untransferable type codes, nesting deeper
  // than kMaxValueDepth); never reads beyond the block.
  Variant ReadValue(TDataBlock& block, uint32_t* flags = nullptr);
  Variant ReadArrayValue(int32_t typeWord, TDataBlock& block);
  // ReadValue, then its integer (Int32, Smallint, Error...) or
  // EInterpreterError.
  int32_t ReadInt32(TDataBlock& block);

  // ---- client requests ----------------------------------------------------
  // Raises the error an error reply carries (a plain Exception with the
  // peer's text); does nothing for other blocks.
  static void HandleBlock(TDataBlock& block);
  // The created object, normally a dispatch reference (a proxy).
  Variant RequestCreateObject(const std::string& name);
  void RequestFreeObject(int32_t objectNumber);
  // E_NOTIMPL without sending anything unless exactly one name is given.
  HRESULT RequestIDsOfNames(int32_t objectNumber, const Guid& iid,
                            const std::vector<std::string>& names, uint32_t lcid,
                            std::vector<int32_t>& dispIds);
  HRESULT RequestInvoke(int32_t objectNumber, int32_t dispId, const Guid& iid, uint32_t lcid,
                        uint16_t flags, DispParams& params, Variant* result, ExcepInfo* excepInfo,
                        uint32_t* argErr);

  // ---- server role ----------------------------------------------------------
  InvokeRequest ReadInvokeRequest(TDataBlock& block);
  // The reply to an invoke: hr, the exception details when hr is
  // kDISP_E_EXCEPTION, every by-reference argument of request in order, then
  // the result when the request wanted one.
  static TDataBlockPtr MakeInvokeReply(const InvokeRequest& request, HRESULT hr,
                                       const ExcepInfo& excepInfo, const Variant& result);
  static TDataBlockPtr MakeErrorReply(std::string_view message);

  [[nodiscard]] ISendDataBlock* Sender() const { return sender_; }
  [[nodiscard]] size_t ProxyCount() const { return proxies_.size(); }

 private:
  friend class TDataDispatch;
  // budget: elements the arrays still to be decoded may allocate in all.
  // Each element carries its own type word, so a block of n unread bytes
  // holds at most n / 4 of them however its arrays nest; counting them
  // against that keeps nested arrays from each claiming the whole block.
  Variant ReadValueAt(TDataBlock& block, uint32_t* flags, int depth, uint64_t& budget);
  Variant ReadArrayAt(int32_t typeWord, TDataBlock& block, int depth, uint64_t& budget);
  TDataBlockPtr SendRequest(const TDataBlockPtr& block, bool waitForResult);
  void Attach(TDataDispatch* proxy);
  void Detach(TDataDispatch* proxy);

  ISendDataBlock* sender_;
  std::vector<TDataDispatch*> proxies_;
};

class TDataDispatch final : public IDispatch {
 public:
  TDataDispatch(TDataBlockInterpreter* interpreter, int32_t objectNumber);
  // Sends the free-object request while still attached; errors on the way
  // are swallowed (a destructor cannot report them).
  ~TDataDispatch() override;
  TDataDispatch(const TDataDispatch&) = delete;
  TDataDispatch& operator=(const TDataDispatch&) = delete;

  [[nodiscard]] int32_t ObjectNumber() const { return objectNumber_; }
  [[nodiscard]] bool Attached() const { return interpreter_ != nullptr; }

  HRESULT GetTypeInfoCount(uint32_t& count) override;
  HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, std::shared_ptr<IUnknown>& info) override;
  HRESULT GetIDsOfNames(const Guid& iid, const std::vector<std::string>& names, uint32_t lcid,
                        std::vector<int32_t>& dispIds) override;
  HRESULT Invoke(int32_t dispId, const Guid& iid, uint32_t lcid, uint16_t flags, DispParams& params,
                 Variant* result, ExcepInfo* excepInfo, uint32_t* argErr) override;

 private:
  friend class TDataBlockInterpreter;
  TDataBlockInterpreter* interpreter_;
  int32_t objectNumber_;
};

}  // namespace morvex
