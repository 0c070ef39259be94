// Installs a fresh application log with one sink that records every line and
// its level; restores no log when it goes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log/app_log.h"
#include "log/custom_log.h"

namespace morvex::ui::test {

class CaptureSink : public TCustomLog {
 public:
  bool Write(TLogRecord* record) override {
    if (record == nullptr) return false;
    lines.emplace_back(std::string(record->Text, static_cast<size_t>(record->TextLen)),
                       record->Level);
    return true;
  }
  std::vector<std::pair<std::string, int32_t>> lines;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    auto log = std::make_shared<TAppLog>();
    log->Add(sink_);
    SetAppLog(log);
  }
  ~LogCapture() { SetAppLog(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::pair<std::string, int32_t>>& Lines() { return sink_->lines; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace morvex::ui::test
