/*
 * Carries an error across an interface that reports by status code. On the failing side
 * HandleSafeCallException puts the message into a per-thread record and returns a failure code; on
 * the calling side CheckSafeCall hands that code to the hook, and RaiseSafeCallError takes the
 * record out and throws. Both ends must run on the same thread, with nothing in between that
 * replaces or takes the record, or the message is lost.
 */
#include "base/safe_call.h"

#include <atomic>
#include <cstdio>
#include <optional>

namespace morvex {

namespace {

thread_local std::optional<ErrorInfo> t_errorInfo;

std::atomic<SafeCallErrorHook> g_hook{nullptr};
SafeCallErrorHook g_previousHook = nullptr;

}  // namespace

void SetErrorInfo(ErrorInfo info) {
  t_errorInfo = std::move(info);
}

void ClearErrorInfo() {
  t_errorInfo.reset();
}

HRESULT GetErrorInfo(ErrorInfo& info) {
  if (!t_errorInfo) return S_FALSE;
  info = std::move(*t_errorInfo);
  // Moving from the optional's value leaves the optional engaged, so it has to be emptied
  // separately.
  t_errorInfo.reset();
  return S_OK;
}

HRESULT HandleSafeCallException(const std::exception_ptr& error, const Guid& /*interfaceId*/,
                                const std::string& source, const std::string& helpFile) {
  // Stays E_FAIL for a null error too, which leaves an empty description.
  HRESULT code = E_FAIL;
  std::string description;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const EOleException& e) {
      description = e.what();
      // A "failure" carrying a success code would reach the caller as success.
      if (Failed(e.ErrorCode())) code = e.ErrorCode();
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
      description = "Unknown error";
    }
  }
  SetErrorInfo(ErrorInfo{source, std::move(description), helpFile, 0});
  return code;
}

void RaiseSafeCallError(HRESULT code) {
  ErrorInfo info;
  if (GetErrorInfo(info) != S_OK) info = ErrorInfo{};
  if (code == E_ABORT && info.Source == "EAbort") throw EAbort(info.Description);
  throw EOleException(info.Description, code, info.Source, info.HelpFile, info.HelpContext);
}

SafeCallErrorHook SetSafeCallErrorHook(SafeCallErrorHook hook) {
  return g_hook.exchange(hook);
}

void InstallSafeCallErrorHook() {
  // Install once per removal: a second call would remember RaiseSafeCallError itself as the
  // previous hook.
  g_previousHook = SetSafeCallErrorHook(&RaiseSafeCallError);
}

void RemoveSafeCallErrorHook() {
  SetSafeCallErrorHook(g_previousHook);
  g_previousHook = nullptr;
}

HRESULT CheckSafeCall(HRESULT code) {
  if (Succeeded(code)) return code;
  // The pointer is loaded once, so the one tested is the one called; the lines below are reached
  // only when there is no hook or it returns.
  if (const SafeCallErrorHook hook = g_hook.load()) hook(code);
  char text[64];
  std::snprintf(text, sizeof text, "Safe call failed with status 0x%08X",
                static_cast<unsigned>(code));
  throw EOleException(text, code);
}

HRESULT TSafeInterfacedObject::InterfaceSupportsErrorInfo(const Guid& iid) {
  return ImplementsInterface(iid) ? S_OK : S_FALSE;
}

HRESULT TSafeInterfacedObject::SafeCallException(const std::exception_ptr& error) {
  return HandleSafeCallException(error, IID_IUnknown, {}, {});
}

bool TSafeInterfacedObject::ImplementsInterface(const Guid& iid) const {
  return iid == IID_IUnknown || iid == ISupportErrorInfo::IID;
}

}  // namespace morvex
