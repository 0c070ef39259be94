/*
 * Talks to a viewer over a local message socket, one request and one four-byte answer at a time.
 * Find connects and keeps the link only if the peer runs as our effective user; Exchange then
 * sends and waits on that same socket.
 */
#include "platform/debug_window.h"

namespace morvex {

DebugWindowLink DebugWindowLink::Find(const std::string& name) {
  DebugWindowLink link;
  link.socket_ = LocalSocket::Connect(name);
  if (link.socket_.IsOpen() && link.socket_.PeerUserId() != EffectiveUserId()) {
    link.socket_.Close();
  }
  return link;
}

bool DebugWindowLink::IsOpen() const {
  return socket_.IsOpen();
}

std::optional<int32_t> DebugWindowLink::Exchange(std::span<const uint8_t> message, int timeoutMs) {
  constexpr size_t kReplySize = 4;
  if (!socket_.Send(message)) return std::nullopt;
  const std::optional<std::vector<uint8_t>> reply = socket_.Receive(kReplySize, timeoutMs);
  // A reply of any other length is refused before its bytes are indexed. The bytes 01 02 00 00
  // give 513.
  if (!reply || reply->size() != kReplySize) return std::nullopt;
  // Little-endian, as the window message's answer is on its platform.
  return static_cast<int32_t>(
      static_cast<uint32_t>((*reply)[0]) | static_cast<uint32_t>((*reply)[1]) << 8 |
      static_cast<uint32_t>((*reply)[2]) << 16 | static_cast<uint32_t>((*reply)[3]) << 24);
}

void DebugWindowLink::Close() {
  socket_.Close();
}

}  // namespace morvex
