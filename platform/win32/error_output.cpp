#include "platform/error_output.h"

namespace morvex {

// Standard error stays as it is here: the console and the files it goes to
// take the lines one write each.
struct ErrorOutputBuffer::State {};

ErrorOutputBuffer::ErrorOutputBuffer() = default;
ErrorOutputBuffer::~ErrorOutputBuffer() = default;

void FlushErrorOutput() noexcept {}
void FlushErrorOutputBeforeStandardOutput() noexcept {}
bool BufferErrorOutput(std::string_view) {
  return false;
}

}  // namespace morvex
