// Message sockets between processes of one machine: Unix-domain
// SOCK_SEQPACKET sockets bound in the abstract namespace (no file, the name
// disappears with the listener); on Windows named pipes in message mode. Messages keep their
// boundaries. Used by the debug-viewer log sink and the receivers that listen for it. Each object
// owns its descriptor; movable, not copyable. One thread per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace morvex {

class LocalSocket {
 public:
  LocalSocket() = default;
  explicit LocalSocket(int fd) : fd_(fd) {}
  LocalSocket(LocalSocket&&) noexcept = default;
  LocalSocket& operator=(LocalSocket&&) noexcept = default;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  // Connects to the listener under `name`; a closed socket when there is
  // none (or it is not accepting now). Never blocks on a full backlog, never
  // throws.
  [[nodiscard]] static LocalSocket Connect(const std::string& name);

  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }
  // The user id of the process at the other end (as it was when the
  // connection was made), or nullopt when the system cannot tell. Abstract
  // names carry no permissions, so this is how a sender makes sure that it
  // talks to a process of its own user.
  [[nodiscard]] std::optional<uint32_t> PeerUserId() const;
  // Sends one message; false when the peer is gone or the send failed.
  // Never raises SIGPIPE.
  [[nodiscard]] bool Send(std::span<const uint8_t> message);
  // Receives one message of at most `maxSize` bytes (a longer one is cut),
  // waiting up to `timeoutMs` (negative: no limit). nullopt on time-out,
  // end of stream or error.
  [[nodiscard]] std::optional<std::vector<uint8_t>> Receive(size_t maxSize, int timeoutMs);
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
};

// The effective user id of this process.
[[nodiscard]] uint32_t EffectiveUserId();

class LocalListener {
 public:
  LocalListener() = default;
  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&&) noexcept = default;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Listens under `name`; throws EOSError naming it when that fails (for
  // example when somebody listens there already).
  [[nodiscard]] static LocalListener Listen(const std::string& name);

  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }
  // The next connection, waiting up to `timeoutMs` (negative: no limit); a
  // closed socket on time-out or error.
  [[nodiscard]] LocalSocket Accept(int timeoutMs);
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
#ifdef _WIN32
  // Each client takes one instance of the pipe; the next is made by name.
  std::string name_;
#endif
};

}  // namespace morvex
