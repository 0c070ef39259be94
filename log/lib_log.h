// TLibLog: one log plug-in (see log/ovlog_plugin.h for the contract). The
// library is loaded when the sink is made and unloaded when it is destroyed;
// Mask() is 0 after construction when the library or its export is missing
// or the plug-in declined, and the caller then drops the sink.
//
// A plug-in must not take the program down. Every call is guarded
// (platform/guarded_call.h): a C++ exception that crosses the boundary is
// caught, and a processor fault during the call jumps back out of it. A
// plug-in that failed once is not called again but stays loaded, because
// code of it may still be referenced (atexit handlers, threads).
#pragma once

#include <string>

#include "log/custom_log.h"
#include "platform/dynamic_library.h"

namespace morvex {

class TLibLog : public TCustomLog {
 public:
  TLibLog(const std::string& libraryPath, const std::string& entryName = OVLOG_WRITE_NAME);
  ~TLibLog() override;

  // False without entry point (missing or disabled by a fault). Otherwise
  // calls it and stores the answer as the mask; true even when the call
  // faulted, since the record counts as delivered.
  bool Write(TLogRecord* record) override;

  [[nodiscard]] bool IsLoaded() const { return library_.IsLoaded(); }
  // False once the plug-in faulted or when there never was an entry point.
  [[nodiscard]] bool IsCallable() const { return writeProc_ != nullptr; }
  // What went wrong: the loader's message, the missing export, or the fault
  // that disabled the plug-in; empty while all is well.
  [[nodiscard]] const std::string& Problem() const { return problem_; }

 private:
  DynamicLibrary library_;
  ovLog_WriteProc writeProc_ = nullptr;
  std::string problem_;
};

}  // namespace morvex
