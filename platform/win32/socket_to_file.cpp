// Windows has no splice: no pipe is made, Open() is false, and the client
// receives a large file and writes it as it does any other, so Move and Put
// are never reached.
#include "platform/socket_to_file.h"

#include <cerrno>

namespace morvex {

SocketToFile::SocketToFile() noexcept = default;

SocketToFile::Moved SocketToFile::Move(const Socket& /*socket*/, int /*fileFd*/, size_t /*count*/,
                                       size_t& got, int& error) {
  got = 0;
  error = ENOSYS;
  return Moved::SocketFailed;
}

int SocketToFile::Put(int /*fileFd*/, const void* /*data*/, size_t /*size*/) {
  return ENOSYS;
}

int SocketToFile::CopyOut(int /*fileFd*/, size_t /*left*/, int error) {
  return error != 0 ? error : ENOSYS;
}

}  // namespace morvex
