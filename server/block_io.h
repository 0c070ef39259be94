// Reading and writing whole blocks on one accepted connection, with the
// server's time limits: a client may stay silent between requests only for
// the idle time-out, and once a block has begun (or a reply is being sent)
// every further piece has to move within the I/O time-out, so a client that
// sends half a header, or stops reading its reply, holds nothing but its own
// connection. A wake-up descriptor (the server's stop signal) interrupts
// every wait. The socket is non-blocking; the calls block the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::server {

enum class TReadStatus {
  Ok,         // a complete block
  Closed,     // the peer closed between blocks
  Idle,       // nothing arrived within the idle time-out
  Stalled,    // a block began but did not complete within the I/O time-out
  Truncated,  // the peer closed inside a block
  Invalid,    // the header's signature is not a block's
  TooLarge,   // the header announces more than the request limit (or < 0)
  Stopped,    // the server is shutting down
  Failed,     // a socket error
};

[[nodiscard]] const char* ReadStatusText(TReadStatus status);

struct TBlockIn {
  int32_t signature = 0;
  int32_t length = 0;
  std::vector<uint8_t> data;
};

class TBlockChannel {
 public:
  // Takes the socket's descriptor (made non-blocking here) but does not own
  // it; wakeFd becomes readable when the server stops.
  TBlockChannel(int fd, int wakeFd, int idleTimeoutSec, int ioTimeoutSec, int64_t maxRequest);

  [[nodiscard]] TReadStatus ReadBlock(TBlockIn& block);
  // Writes all bytes; false when the peer does not take them within the I/O
  // time-out, the connection fails, or the server stops.
  [[nodiscard]] bool WriteAll(const void* data, size_t size);
  // Writes `count` bytes of the file `fileFd` from `offset` with sendfile.
  // false as for WriteAll, also when the file ends early.
  [[nodiscard]] bool SendFile(int fileFd, int64_t offset, int64_t count);

  [[nodiscard]] uint64_t BytesSent() const { return bytesSent_; }
  [[nodiscard]] const std::string& LastError() const { return lastError_; }

 private:
  enum class TWait { Ready, Timeout, Stopped, Failed };
  TWait Wait(short events, int timeoutSec);
  // Waits until the socket takes more of a reply; false (with LastError set)
  // on the I/O time-out, a stop or a failure.
  bool WaitWritable();
  TReadStatus ReadExact(uint8_t* data, size_t size, bool first);
  // Reads what is waiting (at most the buffer's room) into the input buffer.
  TReadStatus Fill(bool between);

  int fd_;
  int wakeFd_;
  int idleTimeoutSec_;
  int ioTimeoutSec_;
  int64_t maxRequest_;
  uint64_t bytesSent_ = 0;
  std::string lastError_;
  // Requests are small and usually arrive whole: one read takes the header
  // and the data together, and often the next request as well.
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
};

}  // namespace morvex::server
