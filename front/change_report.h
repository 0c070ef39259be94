// IChangeReport: the second interface a front may implement, beside
// IAppFront, for reports about single changes that a text line cannot carry
// whole: the operation, the relative name, the size and the result. The
// engine asks its front for it (a dynamic_cast, the query-interface of this
// program) before it applies a change list, and reports every change it
// made or tried; the driver reports the changes a dry run would make and the
// differences a list check found, and ends every command with RunFinished.
// A front without it gets the ordinary Notify lines only. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace morvex {

enum class ChangeResult {
  kDone,     // applied
  kFailed,   // tried and failed (error holds why)
  kPlanned,  // a dry run: a sync would make it
  kFound,    // a list check: the directory differs from its list here
};

struct ChangeRecord {
  int32_t op = 0;     // 1 add, 2 delete, 3 replace (the change list's codes)
  std::string name;   // relative name as the list spells it ("\" separated)
  int64_t size = -1;  // bytes of the file added, replaced or deleted; -1 unknown
  ChangeResult result = ChangeResult::kDone;
  std::string error;  // empty unless kFailed
};

struct RunSummary {
  std::string command;  // the command word
  bool dryRun = false;
  int exitCode = 0;
  bool cancelled = false;
  std::string error;  // the message of the error that ended the run, if any
};

class IChangeReport {
 public:
  virtual ~IChangeReport() = default;
  // A change list of `count` entries is about to be applied; `bytes` is the
  // sum of their sizes, or -1 when some are unknown.
  virtual void ChangesStarting(int32_t count, int64_t bytes) = 0;
  virtual void ChangeFinished(const ChangeRecord& change) = 0;
  // The command is over; called once, last.
  virtual void RunFinished(const RunSummary& summary) = 0;
};

}  // namespace morvex
