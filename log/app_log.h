// The application log: one process-wide TAppLog (or, when another module of
// the process already offers one, a TWrapAppLog forwarding to it) that turns
// each WriteLog call into one record and hands it to every sink. InitAppLog
// decides once at start-up which sinks there are: the host's log if the
// identity registry offers "APP_LOG", else the log plug-ins beside the
// program, else the debug-viewer sink. Nothing is written to a file by the
// program itself.
//
// Start-up order: OpenProcessWindow, InitAppLog(ProgramPath), then
// WriteLogFmt(llInfo, "Morvex started at %s", DateTimeToStr(Now()).c_str()).
// Shutdown: ReleaseAppLog (unloads plug-ins), then CloseProcessWindow.
// No locks: all writes come from the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "log/custom_log.h"

namespace morvex {

class TAppLog : public TCustomLog, public IAppLog {
 public:
  // Every sink in order; true when at least one accepted the record.
  bool Write(TLogRecord* record) override;
  // True at the first sink that has the level enabled.
  bool IsEnabled(int32_t level) override;
  // Wraps the interface in a TWrapLog without name and Adds that.
  int32_t AddLog(const ILogPtr& log) override;
  // Removes the first TWrapLog whose Inner is this very interface.
  int32_t RemoveLog(const ILogPtr& log) override;
  // Appends the sink; its index, or -1 when given none.
  virtual int32_t Add(const TCustomLogPtr& sink);
  // Removes the first entry that is this very object; its index or -1.
  virtual int32_t Remove(const TCustomLogPtr& sink);
  // The first sink that is a T (or derives from one), or null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> FindLog() {
    return std::dynamic_pointer_cast<T>(FindLogIf([](const TCustomLog& sink) {
      if constexpr (std::is_same_v<T, TCustomLog>) {
        return true;
      } else {
        return dynamic_cast<const T*>(&sink) != nullptr;
      }
    }));
  }
  // The first sink for which `isOfClass` holds, or null.
  [[nodiscard]] virtual TCustomLogPtr FindLogIf(
      const std::function<bool(const TCustomLog&)>& isOfClass);
  // Releases sink `index`; the index must be valid.
  void Delete(int32_t index);

  [[nodiscard]] const std::vector<TCustomLogPtr>& Sinks() const { return sinks_; }

  // Both bases declare these; one name for each keeps call sites unambiguous.
  using TCustomLog::Log;
  using TCustomLog::LogFmt;

 private:
  std::vector<TCustomLogPtr> sinks_;
};
using TAppLogPtr = std::shared_ptr<TAppLog>;

// An application log that keeps no sinks: everything goes to the host's log.
class TWrapAppLog : public TAppLog {
 public:
  explicit TWrapAppLog(IAppLogPtr hostLog);
  bool Write(TLogRecord* record) override;
  bool IsEnabled(int32_t level) override;
  int32_t AddLog(const ILogPtr& log) override;
  int32_t RemoveLog(const ILogPtr& log) override;
  // Forwarded as the host's AddLog/RemoveLog with the sink's ILog.
  int32_t Add(const TCustomLogPtr& sink) override;
  int32_t Remove(const TCustomLogPtr& sink) override;
  // Always null: the sinks are the host's.
  TCustomLogPtr FindLogIf(const std::function<bool(const TCustomLog&)>& isOfClass) override;
  [[nodiscard]] const IAppLogPtr& HostLog() const { return hostLog_; }

 private:
  IAppLogPtr hostLog_;
};

// The name under which a host module offers its application log.
inline constexpr const char* kAppLogObjectName = "APP_LOG";
// The name the debug viewer listens under.
inline constexpr const char* kDebugWindowName = "TDebugWindow";

// The process-wide application log; null before InitAppLog and after
// ReleaseAppLog.
[[nodiscard]] TAppLogPtr AppLog();
// Replaces the process-wide log (tests, or a host embedding the engine).
void SetAppLog(TAppLogPtr log);
// Shutdown: drops the process-wide reference, destroying the log and its
// sinks (plug-ins are unloaded, a host log is released).
void ReleaseAppLog();

// Builds AppLog once at start-up (a second call does nothing). `programPath`
// is the program file: its file name becomes AppLog's Name and its directory
// is searched for plug-ins. `debugWindowName` is the socket name of the
// debug-viewer sink. Never throws: a failing host query gives a local log, a
// failing plug-in search keeps the plug-ins found so far.
void InitAppLog(const std::string& programPath,
                const std::string& debugWindowName = kDebugWindowName);

// Loads "ovLog_*.so" ("ovLog_*.dll" on Windows) from `dir` in name order, adds each plug-in that
// answers a non-zero mask to `log` and returns how many were kept. Never throws.
int LoadLogPlugins(TAppLog& log, const std::string& dir);

// AppLog's IsEnabled: whether any sink would take a record of `level` (the
// debug-viewer sink looks for its receiver to answer); false without AppLog.
// For records whose text costs something to make.
[[nodiscard]] bool LogEnabled(int32_t level);

// AppLog's Log(text, level); does nothing without AppLog.
void WriteLog(const std::string& text, int32_t level);
// AppLog's LogFmt; does nothing without AppLog. A format error throws.
void WriteLogFmt(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace morvex
