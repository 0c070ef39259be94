// What the fuzz targets of a server session share: a check that aborts (the
// fuzzer then keeps the input), a scratch directory for the whole run, and
// the reading back of the replies the session wrote to its socket pair.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "remote/protocol.h"

namespace morvex::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// A new directory below /tmp named from prefix, removed when the run exits.
// One per process.
inline std::filesystem::path MakeScratchDir(const std::string& prefix) {
  static std::filesystem::path made;
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  Check(made.empty() && mkdtemp(pattern.data()) != nullptr);
  made = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return made;
}

// Takes what has arrived on fd and hands the data of every whole reply to
// check, in order; each must be a result block. A reply still arriving stays
// in pending for the next call.
template <typename OnReply>
void TakeReplies(int fd, std::string& pending, OnReply&& check) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  while (pending.size() >= static_cast<size_t>(kBlockHeaderSize)) {
    int32_t signature = 0;
    int32_t length = 0;
    std::memcpy(&signature, pending.data(), 4);
    std::memcpy(&length, pending.data() + 4, 4);
    Check(IsValidSignature(signature) && IsResultSignature(signature) && length >= 0);
    const size_t whole = WireSize(length);
    if (pending.size() < whole) break;
    check(std::string_view(pending.data() + kBlockHeaderSize, static_cast<size_t>(length)));
    pending.erase(0, whole);
  }
}

}  // namespace morvex::fuzz
