// Status codes of the safe-call convention. Operations behind a safe-call
// interface return one of these 32-bit values instead of throwing; a negative
// value is a failure and comes with the calling thread's error record
// (base/safe_call.h). The values are those every peer of the convention
// expects, so they are fixed here once.
#pragma once

#include <cstdint>

namespace morvex {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);

[[nodiscard]] constexpr bool Succeeded(HRESULT code) {
  return code >= 0;
}
[[nodiscard]] constexpr bool Failed(HRESULT code) {
  return code < 0;
}

}  // namespace morvex
