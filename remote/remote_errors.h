// The errors of the remote connection. EInterpreterError reports a value
// that cannot be encoded or a block that cannot be decoded; an
// ESocketConnectionError reports a failure of the connection itself, after
// which the connection component drops its transport. Both carry a message
// and derive from morvex::Exception.
#pragma once

#include <string>

#include "base/errors.h"

namespace morvex {

class EInterpreterError : public Exception {
 public:
  using Exception::Exception;
};

class ESocketConnectionError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace morvex
