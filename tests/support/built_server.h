// morvex-server of this build as a child process (see ServerProcess): the
// test target defines MORVEX_SERVER_BIN. The port file goes beside root
// unless one is named, as when several servers share a root.
//
//   morvex::testing::BuiltServer server(sandbox.Path("root"), {"--max-per-peer", "0"});
//   ASSERT_NE(server.Port(), 0) << server.Log();
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

#ifndef MORVEX_SERVER_BIN
#error "MORVEX_SERVER_BIN names the morvex-server binary; the test target defines it"
#endif

namespace morvex::testing {

class BuiltServer : public ServerProcess {
 public:
  explicit BuiltServer(const std::string& root, const std::vector<std::string>& extra = {},
                       const std::string& portFile = {})
      : ServerProcess(MORVEX_SERVER_BIN, root, portFile.empty() ? root + ".port" : portFile,
                      extra) {}
};

}  // namespace morvex::testing
