/*
 * Turns text into records and gives sinks their default behaviour. LogFmt formats and calls Log,
 * which fills a record and hands it to the virtual Write of the derived sink. Log does not ask
 * IsEnabled first.
 */
#include "log/custom_log.h"

#include <climits>
#include <cstdio>

#include "base/text_utils.h"

namespace morvex {

namespace {

// Record lengths are 32-bit: 3000000000 bytes are reported as 2147483647.
int32_t ClampLength(size_t length) {
  return length > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
}

}  // namespace

bool TCustomLog::Write(TLogRecord* /*record*/) {
  return false;
}

bool TCustomLog::IsEnabled(int32_t level) {
  // With the default mask, level 8 passes and 0x01000000 does not.
  return level == 0 || (level & mask_) != 0;
}

std::shared_ptr<TWrapLog> TCustomLog::CreateNamed(const std::string& name) {
  return std::make_shared<TWrapLog>(shared_from_this(), name);
}

bool TCustomLog::Log(const std::string& text, const std::string& source, int32_t level) {
  // Zeroed so that the fields the writer leaves unset never carry stack
  // contents to a sink that sends the record elsewhere.
  TLogRecord record{};
  record.ThreadId = 0;
  record.SourceLen = ClampLength(source.size());
  // Source and Text borrow the caller's strings, so a sink that keeps them after Write must copy.
  record.Source = source.c_str();
  record.TextLen = ClampLength(text.size());
  record.Text = text.c_str();
  record.Level = level;
  return Write(&record);
}

bool TCustomLog::Log(const std::string& text, int32_t level) {
  return Log(text, name_, level);
}

bool TCustomLog::LogFmt(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  try {
    text = FormatV(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return Log(text, name_, level);
}

TWrapLog::TWrapLog(ILogPtr inner, const std::string& name) : inner_(std::move(inner)) {
  SetName(name);
}

bool TWrapLog::Write(TLogRecord* record) {
  return inner_ ? inner_->Write(record) : false;
}

bool TWrapLog::IsEnabled(int32_t level) {
  // The inner sink decides; the wrapper's own mask plays no part.
  return inner_ ? inner_->IsEnabled(level) : false;
}

}  // namespace morvex
