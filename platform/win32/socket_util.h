// What the Winsock units share: starting Winsock once, the errno-style code
// of a Winsock error, and waits on one or two sockets with select (which,
// unlike WSAPoll, reports a refused connection and works alike everywhere).
#pragma once

#include <winsock2.h>

#include <string>

namespace morvex::detail {

// WSAStartup, once per process; later calls do nothing.
void StartWinsock();

// The C library's errno for the common Winsock codes (so callers that test
// ECONNRESET or EMFILE work alike on both platforms); others unchanged.
[[nodiscard]] int WinsockToErrno(int code);

// "<what>: <system text>" for a Winsock code.
[[nodiscard]] std::string WinsockMessage(int code, const std::string& what);

// Waits up to timeoutMs (negative: no limit) for `a` to become readable
// (wantWrite: writable) or `wake` (-1: none) readable. 1 when `a` is ready,
// 2 when `wake` is, 0 on time-out, -1 when select failed (WSAGetLastError).
[[nodiscard]] int SelectOne(int a, bool wantWrite, int wake, int timeoutMs);

[[nodiscard]] inline SOCKET AsSocket(int s) {
  return static_cast<SOCKET>(static_cast<intptr_t>(s));
}

}  // namespace morvex::detail
