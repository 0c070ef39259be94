/*
 * Each public function fills an ordered object, so keys come out in the order written here, and
 * Dump turns it into text. Codes become words and absent values become null, which keeps every key
 * present in every line.
 */
#include "front/json_lines.h"

#include <nlohmann/json.hpp>

namespace morvex {

namespace {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& value) {
  // Indent -1 keeps the object on one line. Without the replace handler, dump throws on a name
  // that is not valid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* OpName(int32_t op) {
  switch (op) {
    case 1:
      return "add";
    case 2:
      return "delete";
    case 3:
      return "replace";
    default:
      return "unknown";
  }
}

const char* ResultName(ChangeResult result) {
  switch (result) {
    case ChangeResult::kDone:
      return "done";
    case ChangeResult::kFailed:
      return "failed";
    case ChangeResult::kPlanned:
      return "planned";
    case ChangeResult::kFound:
      return "found";
  }
  // Reached only by a value outside the enumerators above.
  return "unknown";
}

Json OrNull(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

}  // namespace

std::string JsonChangeLine(const std::string& command, const ChangeRecord& change) {
  std::string name = change.name;
  for (char& c : name) {
    // Bytewise replacement is enough: in UTF-8 no multibyte character contains this byte.
    if (c == '\\') c = '/';
  }
  // A negative size means unknown and gives null; 0 stays 0.
  Json line = {{"type", "change"},
               {"command", command},
               {"op", OpName(change.op)},
               {"name", name},
               {"size", change.size >= 0 ? Json(change.size) : Json(nullptr)},
               {"result", ResultName(change.result)},
               {"error", OrNull(change.error)}};
  return Dump(line);
}

std::string JsonSummaryLine(const RunSummary& summary, const RunCounts& counts) {
  // Cancellation outranks the exit code: cancelled with code 0 gives "cancelled", not "ok". Codes
  // such as 1 or 4 give "error".
  const char* result = summary.cancelled       ? "cancelled"
                       : summary.exitCode == 0 ? "ok"
                       : summary.exitCode == 2 ? "differences"
                       : summary.exitCode == 3 ? "declined"
                                               : "error";
  Json line = {
      {"type", "summary"},         {"command", summary.command},    {"dry_run", summary.dryRun},
      {"result", result},          {"exit_code", summary.exitCode}, {"added", counts.added},
      {"deleted", counts.deleted}, {"replaced", counts.replaced},   {"failed", counts.failed},
      {"bytes", counts.bytes},     {"error", OrNull(summary.error)}};
  return Dump(line);
}

}  // namespace morvex
