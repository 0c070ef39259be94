#include "log/lib_log.h"

#include "platform/guarded_call.h"

namespace morvex {

TLibLog::TLibLog(const std::string& libraryPath, const std::string& entryName)
    : library_(libraryPath) {
  if (library_.IsLoaded()) {
    writeProc_ = reinterpret_cast<ovLog_WriteProc>(library_.Symbol(entryName.c_str()));
    if (writeProc_ == nullptr) problem_ = libraryPath + ": no export \"" + entryName + "\"";
  } else {
    problem_ = library_.LoadError();
  }
  SetMask(0);
  // A null record asks the plug-in for its level mask.
  TLibLog::Write(nullptr);
}

TLibLog::~TLibLog() {
  writeProc_ = nullptr;
  // library_ is unloaded by its own destructor, after this body.
}

bool TLibLog::Write(TLogRecord* record) {
  if (writeProc_ == nullptr) return false;
  const ovLog_WriteProc proc = writeProc_;
  const GuardedOutcome outcome = CallGuarded([proc, record] { return proc(record); });
  if (outcome.completed) {
    SetMask(outcome.answer);
  } else {
    writeProc_ = nullptr;
    problem_ = outcome.problem;
  }
  return true;
}

}  // namespace morvex
