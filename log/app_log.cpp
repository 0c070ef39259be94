/*
 * Passes each log record to a list of sinks and holds the process-wide log that the free functions
 * write through. InitAppLog sets g_appLog to a forwarder or to a local log with its own sinks.
 * WriteLog and WriteLogFmt then go through TCustomLog::Log, which builds the record and calls the
 * virtual Write. They work on a copy of the pointer, so the log outlives a call that replaces or
 * releases g_appLog.
 */
#include "log/app_log.h"

#include <cstdarg>

#include "base/path_utils.h"
#include "base/text_utils.h"
#include "log/lib_log.h"
#include "log/win_log.h"
#include "platform/dynamic_library.h"
#include "platform/process_window.h"

namespace morvex {

namespace {

TAppLogPtr g_appLog;

}  // namespace

// An accepting sink does not end the loop. The size is read again on each pass, so a sink appended
// meanwhile also gets this record.
bool TAppLog::Write(TLogRecord* record) {
  bool accepted = false;
  // By index, holding each sink while it runs: a sink may add or remove
  // sinks while it writes.
  for (size_t i = 0; i < sinks_.size(); ++i) {
    const TCustomLogPtr sink = sinks_[i];
    if (sink->Write(record)) accepted = true;
  }
  return accepted;
}

bool TAppLog::IsEnabled(int32_t level) {
  for (size_t i = 0; i < sinks_.size(); ++i) {
    const TCustomLogPtr sink = sinks_[i];
    if (sink->IsEnabled(level)) return true;
  }
  return false;
}

int32_t TAppLog::AddLog(const ILogPtr& log) {
  // A TWrapLog around null would count as a sink, so null goes to Add unwrapped and comes back as
  // -1.
  if (!log) return Add(nullptr);
  return Add(std::make_shared<TWrapLog>(log, std::string()));
}

int32_t TAppLog::RemoveLog(const ILogPtr& log) {
  if (!log) return -1;
  for (size_t i = 0; i < sinks_.size(); ++i) {
    const auto* wrap = dynamic_cast<const TWrapLog*>(sinks_[i].get());
    if (wrap != nullptr && wrap->Inner().get() == log.get()) {
      Delete(static_cast<int32_t>(i));
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int32_t TAppLog::Add(const TCustomLogPtr& sink) {
  if (!sink) return -1;
  sinks_.push_back(sink);
  return static_cast<int32_t>(sinks_.size() - 1);
}

int32_t TAppLog::Remove(const TCustomLogPtr& sink) {
  if (!sink) return -1;
  for (size_t i = 0; i < sinks_.size(); ++i) {
    if (sinks_[i].get() == sink.get()) {
      Delete(static_cast<int32_t>(i));
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

TCustomLogPtr TAppLog::FindLogIf(const std::function<bool(const TCustomLog&)>& isOfClass) {
  for (const TCustomLogPtr& sink : sinks_) {
    if (isOfClass(*sink)) return sink;
  }
  return nullptr;
}

void TAppLog::Delete(int32_t index) {
  // Later sinks move down by one: after Delete(1), the sink at index 2 is at 1, so indexes
  // returned earlier may no longer fit.
  sinks_.erase(sinks_.begin() + index);
}

TWrapAppLog::TWrapAppLog(IAppLogPtr hostLog) : hostLog_(std::move(hostLog)) {}

bool TWrapAppLog::Write(TLogRecord* record) {
  return hostLog_ ? hostLog_->Write(record) : false;
}

bool TWrapAppLog::IsEnabled(int32_t level) {
  return hostLog_ ? hostLog_->IsEnabled(level) : false;
}

int32_t TWrapAppLog::AddLog(const ILogPtr& log) {
  return hostLog_ ? hostLog_->AddLog(log) : -1;
}

int32_t TWrapAppLog::RemoveLog(const ILogPtr& log) {
  return hostLog_ ? hostLog_->RemoveLog(log) : -1;
}

int32_t TWrapAppLog::Add(const TCustomLogPtr& sink) {
  // The host receives the sink's own ILog pointer, the same one Remove passes later, so the host
  // can match it by address.
  return hostLog_ ? hostLog_->AddLog(sink ? ILogPtr(sink) : ILogPtr()) : -1;
}

int32_t TWrapAppLog::Remove(const TCustomLogPtr& sink) {
  return hostLog_ ? hostLog_->RemoveLog(sink ? ILogPtr(sink) : ILogPtr()) : -1;
}

TCustomLogPtr TWrapAppLog::FindLogIf(const std::function<bool(const TCustomLog&)>& /*isOfClass*/) {
  return nullptr;
}

TAppLogPtr AppLog() {
  return g_appLog;
}

void SetAppLog(TAppLogPtr log) {
  g_appLog = std::move(log);
}

void ReleaseAppLog() {
  // Taken out first, so that sinks destroyed now find no log to write to.
  TAppLogPtr log = std::move(g_appLog);
  g_appLog.reset();
  // The sinks are destroyed here unless someone else still holds the log.
  log.reset();
}

int LoadLogPlugins(TAppLog& log, const std::string& dir) {
  int kept = 0;
  // The try encloses the whole loop, so an exception from one plug-in ends the search.
  try {
    for (const std::string& path : FindLibraries(dir, "ovLog_", kLibrarySuffix)) {
      auto plugin = std::make_shared<TLibLog>(path, OVLOG_WRITE_NAME);
      if (plugin->Mask() == 0) continue;  // Dropping the last reference unloads it.
      log.Add(plugin);
      ++kept;
    }
  } catch (...) {
    // The plug-ins kept so far stay.
  }
  return kept;
}

void InitAppLog(const std::string& programPath, const std::string& debugWindowName) {
  if (g_appLog) return;
  TAppLogPtr log;
  try {
    if (std::shared_ptr<void> object = QueryProcessObject(kAppLogObjectName)) {
      // A cast from void adjusts no address, so the object must have been registered as an IAppLog
      // pointer.
      log = std::make_shared<TWrapAppLog>(std::static_pointer_cast<IAppLog>(object));
    }
  } catch (...) {
    log.reset();
  }
  if (!log) log = std::make_shared<TAppLog>();
  // Set before the plug-ins load, so AppLog() already answers while they do.
  g_appLog = log;
  log->SetName(ExtractFileName(programPath));
  // On a TWrapAppLog, Add would put the plug-ins into the host's log, so only a local log loads
  // them.
  if (dynamic_cast<TWrapAppLog*>(log.get()) == nullptr) {
    if (LoadLogPlugins(*log, ExtractFileDir(programPath)) == 0) {
      log->Add(std::make_shared<TWinLog>(debugWindowName));
    }
  }
}

bool LogEnabled(int32_t level) {
  const TAppLogPtr log = g_appLog;
  return log && log->IsEnabled(level);
}

void WriteLog(const std::string& text, int32_t level) {
  if (const TAppLogPtr log = g_appLog) log->Log(text, level);
}

void WriteLogFmt(int32_t level, const char* format, ...) {
  const TAppLogPtr log = g_appLog;
  // Without a log the format is never applied, so a bad one goes unnoticed.
  if (!log) return;
  va_list args;
  va_start(args, format);
  std::string text;
  try {
    text = FormatV(format, args);
  } catch (...) {
    // va_end must run on the throwing path too.
    va_end(args);
    throw;
  }
  va_end(args);
  log->Log(text, level);
}

}  // namespace morvex
