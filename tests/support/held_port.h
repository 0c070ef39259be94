// A loopback port this test holds bound without listening: a connection
// there is refused, and nothing else can take the port while it is held.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

#include "platform/socket.h"

namespace morvex::testing {

class HeldPort {
 public:
  HeldPort() {
#ifdef _WIN32
    // Winsock starts with the first socket of ours.
    (void)ListenSocket::Listen("127.0.0.1", 0);
    holder_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    int length = sizeof(sockaddr_in);
#else
    holder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof(sockaddr_in);
#endif
    if (holder_ == -1) throw std::runtime_error("no socket to hold a port with");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(holder_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(holder_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("cannot hold a port bound");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(holder_));
#else
    ::close(holder_);
#endif
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  [[nodiscard]] int Port() const {
    return port_;
  }

 private:
  int holder_ = -1;
  int port_ = 0;
};

}  // namespace morvex::testing
