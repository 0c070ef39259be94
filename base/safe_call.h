// The two ends of the safe-call convention. An object behind a safe-call
// interface never lets an exception cross the interface: it turns the error
// into a failure status plus the calling thread's error record
// (TSafeInterfacedObject::SafeCall). The caller checks each status with
// CheckSafeCall, which runs the process-wide safe-call error hook; the hook
// installed by the program, RaiseSafeCallError, reads the record back and
// throws the matching error on the caller's side: EAbort for an abort that a
// peer reported as E_ABORT with source "EAbort", EOleException otherwise.
//
// Threads: the error record is per thread (thread_local); conversion and
// re-raising happen on the thread that made the call. Install the hook once,
// before other threads start.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "base/errors.h"
#include "base/guid.h"
#include "base/hresult.h"

namespace morvex {

// The error record of a thread: what a failed safe-call operation left for
// its caller.
struct ErrorInfo {
  std::string Source;
  std::string Description;
  std::string HelpFile;
  int32_t HelpContext = 0;
};

// Replaces the calling thread's error record.
void SetErrorInfo(ErrorInfo info);
// Removes the calling thread's error record.
void ClearErrorInfo();
// S_OK and the record, which is taken out of the thread (a second call finds
// none), or S_FALSE with `info` untouched when the thread has no record.
[[nodiscard]] HRESULT GetErrorInfo(ErrorInfo& info);

// Converts an error caught at a safe-call boundary: sets the thread's error
// record (description = the error's message, the given source and help file)
// and returns a failure status: the error's own code when it is an
// EOleException carrying a failure code, E_FAIL otherwise. `interfaceId`
// names the interface whose operation failed; it is not recorded.
[[nodiscard]] HRESULT HandleSafeCallException(const std::exception_ptr& error,
                                              const Guid& interfaceId,
                                              const std::string& source = {},
                                              const std::string& helpFile = {});

// The caller's side of a failure: takes the thread's error record (all empty
// when there is none) and throws EAbort with the description when `code` is
// E_ABORT and the source is exactly "EAbort", EOleException (description,
// code, source, help file, help context) otherwise.
[[noreturn]] void RaiseSafeCallError(HRESULT code);

// The process-wide hook that CheckSafeCall runs for a failure status.
using SafeCallErrorHook = void (*)(HRESULT code);
// Sets the hook and returns the previous one (nullptr: none).
SafeCallErrorHook SetSafeCallErrorHook(SafeCallErrorHook hook);
// Start-up: remembers the current hook and makes RaiseSafeCallError the hook.
void InstallSafeCallErrorHook();
// Shutdown: puts the remembered hook back.
void RemoveSafeCallErrorHook();

// The check after every safe-call invocation: returns `code` when it is not a
// failure; otherwise runs the hook, and throws EOleException with the code if
// there is no hook or the hook returns.
HRESULT CheckSafeCall(HRESULT code);

// ISupportErrorInfo: lets a caller ask whether failures of an interface come
// with an error record.
class ISupportErrorInfo {
 public:
  static constexpr Guid IID = GUIDLiteral("{DF0B3D60-548F-101B-8E65-08002B2BD119}");
  virtual ~ISupportErrorInfo() = default;
  // S_OK when the object implements the interface `iid`, S_FALSE otherwise.
  virtual HRESULT InterfaceSupportsErrorInfo(const Guid& iid) = 0;
};

// Base of the objects that implement safe-call interfaces. Operations run
// their body through SafeCall, so an escaping error becomes a status and an
// error record. Its records carry no source, so even an EAbort raised inside
// comes out on the caller's side as EOleException.
class TSafeInterfacedObject : public ISupportErrorInfo {
 public:
  HRESULT InterfaceSupportsErrorInfo(const Guid& iid) override;

  // The conversion of an error that escaped one of the object's operations:
  // HandleSafeCallException with IID_IUnknown, no source and no help file.
  virtual HRESULT SafeCallException(const std::exception_ptr& error);

 protected:
  // True when the object implements the interface `iid`. The base knows
  // IID_IUnknown and ISupportErrorInfo; derived classes add theirs (see
  // SafeInterfaced) and ask the base for the rest.
  [[nodiscard]] virtual bool ImplementsInterface(const Guid& iid) const;

  // Runs `body` (returning void or HRESULT): S_OK (or the body's status) when
  // it returns, the converted error when it throws. Never throws.
  template <class Body>
  HRESULT SafeCall(Body&& body) noexcept {
    try {
      if constexpr (std::is_same_v<decltype(body()), void>) {
        body();
        return S_OK;
      } else {
        return body();
      }
    } catch (...) {
      try {
        return SafeCallException(std::current_exception());
      } catch (...) {
        return E_FAIL;
      }
    }
  }
};

// TSafeInterfacedObject that implements the interfaces I...; each interface
// names its identifier as a static member IID.
template <class... I>
class SafeInterfaced : public TSafeInterfacedObject, public I... {
 protected:
  [[nodiscard]] bool ImplementsInterface(const Guid& iid) const override {
    return ((iid == I::IID) || ...) || TSafeInterfacedObject::ImplementsInterface(iid);
  }
};

}  // namespace morvex
