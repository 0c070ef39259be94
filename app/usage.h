// The texts of `morvex help` and `morvex --version`.
#pragma once

#include <string>

namespace morvex {

[[nodiscard]] std::string UsageText();
[[nodiscard]] std::string VersionText();

}  // namespace morvex
