// TDataDispatch, the client's proxy for an object of the peer.
#include "remote/interpreter.h"

namespace morvex {

// ---- proxy --------------------------------------------------------------------------

TDataDispatch::TDataDispatch(TDataBlockInterpreter* interpreter, int32_t objectNumber)
    : interpreter_(interpreter), objectNumber_(objectNumber) {
  if (interpreter_) interpreter_->Attach(this);
}

TDataDispatch::~TDataDispatch() {
  if (!interpreter_) return;
  try {
    interpreter_->RequestFreeObject(objectNumber_);
  } catch (...) {
    // The object stays in the peer's table until the connection closes;
    // nothing else can be done from a destructor.
  }
  interpreter_->Detach(this);
}

HRESULT TDataDispatch::GetTypeInfoCount(uint32_t& count) {
  count = 0;
  return S_OK;
}

HRESULT TDataDispatch::GetTypeInfo(uint32_t, uint32_t, std::shared_ptr<IUnknown>& info) {
  info.reset();
  return E_NOTIMPL;
}

HRESULT TDataDispatch::GetIDsOfNames(const Guid& iid, const std::vector<std::string>& names,
                                     uint32_t lcid, std::vector<int32_t>& dispIds) {
  if (!interpreter_) return kRPC_E_DISCONNECTED;
  return interpreter_->RequestIDsOfNames(objectNumber_, iid, names, lcid, dispIds);
}

HRESULT TDataDispatch::Invoke(int32_t dispId, const Guid& iid, uint32_t lcid, uint16_t flags,
                              DispParams& params, Variant* result, ExcepInfo* excepInfo,
                              uint32_t* argErr) {
  if (!interpreter_) return kRPC_E_DISCONNECTED;
  return interpreter_->RequestInvoke(objectNumber_, dispId, iid, lcid, flags, params, result,
                                     excepInfo, argErr);
}

}  // namespace morvex
