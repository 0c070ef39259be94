// The late-bound call interface that remote objects are reached through.
// IDispatch is implemented by the client's proxies (TDataDispatch) and by
// the server's own objects; DispParams and ExcepInfo carry one call's
// arguments and its exception details. Objects are held by std::shared_ptr;
// a call runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guid.h"
#include "base/hresult.h"
#include "remote/protocol.h"
#include "remote/variant.h"

namespace morvex {

// Invoke flags.
inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;

// Arguments of a call in IDispatch order: the last argument of the call
// first. A by-reference argument receives its value after the call.
struct DispParams {
  std::vector<Variant> args;
  std::vector<int32_t> namedArgs;  // DISPIDs of the named arguments
};

struct ExcepInfo {
  int32_t scode = 0;
  std::string description;  // UTF-8
  std::string source;
};

class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(uint32_t& count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, std::shared_ptr<IUnknown>& info) = 0;
  // names in UTF-8; dispIds receives one DISPID per name.
  virtual HRESULT GetIDsOfNames(const Guid& iid, const std::vector<std::string>& names,
                                uint32_t lcid, std::vector<int32_t>& dispIds) = 0;
  // result, excepInfo and argErr may be null.
  virtual HRESULT Invoke(int32_t dispId, const Guid& iid, uint32_t lcid, uint16_t flags,
                         DispParams& params, Variant* result, ExcepInfo* excepInfo,
                         uint32_t* argErr) = 0;
};

using IDispatchPtr = std::shared_ptr<IDispatch>;

}  // namespace morvex
