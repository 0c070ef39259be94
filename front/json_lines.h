// The JSON lines of `-json`: one object per change and a summary object,
// each a single line without a line break. The schema is written down in
// docs/json.md. Names are turned from the list's "\" separators into "/";
// bytes that are not UTF-8 become U+FFFD, so that every line is valid JSON.
// Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "front/change_report.h"

namespace morvex {

// Counts of one run, kept by the front that writes the summary.
struct RunCounts {
  int32_t added = 0;
  int32_t deleted = 0;
  int32_t replaced = 0;
  int32_t failed = 0;
  int64_t bytes = 0;  // sizes of the changes counted, where known
};

[[nodiscard]] std::string JsonChangeLine(const std::string& command, const ChangeRecord& change);
[[nodiscard]] std::string JsonSummaryLine(const RunSummary& summary, const RunCounts& counts);

}  // namespace morvex
