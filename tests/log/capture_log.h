// A sink that keeps every record it is given, and a scope that makes a fresh
// application log with it the process-wide AppLog.
#pragma once

#include <string>
#include <vector>

#include "log/app_log.h"

namespace morvex::testing {

struct CapturedRecord {
  std::string source;
  std::string text;
  int32_t level;
  friend bool operator==(const CapturedRecord&, const CapturedRecord&) = default;
};

class CaptureLog : public TCustomLog {
 public:
  explicit CaptureLog(bool accept = true) : accept_(accept) {}
  bool Write(TLogRecord* record) override {
    if (record == nullptr) return false;
    records.push_back({std::string(record->Source, static_cast<size_t>(record->SourceLen)),
                       std::string(record->Text, static_cast<size_t>(record->TextLen)),
                       record->Level});
    return accept_;
  }
  std::vector<CapturedRecord> records;

 private:
  bool accept_;
};

class ScopedAppLog {
 public:
  ScopedAppLog() : log(std::make_shared<TAppLog>()), capture(std::make_shared<CaptureLog>()) {
    log->SetName("morvex");
    log->Add(capture);
    SetAppLog(log);
  }
  ~ScopedAppLog() { ReleaseAppLog(); }
  TAppLogPtr log;
  std::shared_ptr<CaptureLog> capture;
};

}  // namespace morvex::testing
