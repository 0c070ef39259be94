// Log sinks: the ILog and IAppLog interfaces, TCustomLog (the base of every
// sink) and TWrapLog. A writer builds one TLogRecord on its stack and hands
// its address to a sink; a sink that needs ThreadId, ProcessId and Time and
// finds ThreadId 0 fills them in the given record, so later sinks of the same
// write see them. Sinks are held by shared_ptr and must be created with
// make_shared (CreateNamed wraps the sink itself). No locks: the program
// writes from the main thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "base/guid.h"
#include "log/ovlog_plugin.h"

namespace morvex {

inline constexpr int32_t llError = 2;
inline constexpr int32_t llInfo = 8;
inline constexpr int32_t llDetail = 16;
// The mask every sink starts with.
inline constexpr int32_t kDefaultLogMask = 0x00FFFFFF;

// The interface of a sink.
class ILog {
 public:
  static constexpr Guid IID = GUIDLiteral("{24B6AD23-25B3-4C94-92F9-6C43CC5B9CE1}");
  virtual ~ILog() = default;
  // `record` may be null. True when the record was accepted.
  virtual bool Write(TLogRecord* record) = 0;
  virtual bool IsEnabled(int32_t level) = 0;
};
using ILogPtr = std::shared_ptr<ILog>;

// The interface of an application log: a sink that passes records on to
// sinks of its own.
class IAppLog {
 public:
  static constexpr Guid IID = GUIDLiteral("{489AAE92-E82B-42C6-8563-917A0B7A85D5}");
  virtual ~IAppLog() = default;
  virtual bool Write(TLogRecord* record) = 0;
  virtual bool IsEnabled(int32_t level) = 0;
  // The index of the new sink, or -1 when none is given.
  virtual int32_t AddLog(const ILogPtr& log) = 0;
  // The index the sink had, or -1 when it was not added through AddLog.
  virtual int32_t RemoveLog(const ILogPtr& log) = 0;
};
using IAppLogPtr = std::shared_ptr<IAppLog>;

class TWrapLog;

class TCustomLog : public ILog, public std::enable_shared_from_this<TCustomLog> {
 public:
  TCustomLog() = default;
  TCustomLog(const TCustomLog&) = delete;
  TCustomLog& operator=(const TCustomLog&) = delete;

  // Base: accepts nothing.
  bool Write(TLogRecord* record) override;
  // Level 0, or a level sharing a bit with Mask().
  bool IsEnabled(int32_t level) override;
  // A new TWrapLog over this sink, with the given name.
  virtual std::shared_ptr<TWrapLog> CreateNamed(const std::string& name);

  // Builds a record (ThreadId 0, the rest of the unset fields zero) pointing
  // into `text` and `source` and passes it to Write.
  bool Log(const std::string& text, const std::string& source, int32_t level);
  // Log with Name() as the source.
  bool Log(const std::string& text, int32_t level);
  // printf-like formatting, then Log with Name(). Throws Exception when the
  // format cannot be applied.
  bool LogFmt(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  [[nodiscard]] const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  [[nodiscard]] int32_t Mask() const { return mask_; }
  void SetMask(int32_t mask) { mask_ = mask; }

 private:
  std::string name_;
  int32_t mask_ = kDefaultLogMask;
};
using TCustomLogPtr = std::shared_ptr<TCustomLog>;

// A sink that forwards Write and IsEnabled unchanged to another ILog, under a
// name of its own.
class TWrapLog : public TCustomLog {
 public:
  TWrapLog(ILogPtr inner, const std::string& name);
  bool Write(TLogRecord* record) override;
  bool IsEnabled(int32_t level) override;
  [[nodiscard]] const ILogPtr& Inner() const { return inner_; }

 private:
  ILogPtr inner_;
};

}  // namespace morvex
