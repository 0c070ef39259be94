// Capturing the application log: a sink that keeps every record it is given,
// and a scope that makes a fresh application log with that sink the
// process-wide AppLog for its lifetime (no log afterwards).
//
//   morvex::testing::ScopedAppLog log;
//   WriteLog("text", llInfo);
//   EXPECT_EQ(log.capture->records.back().text, "text");
//
// A sink built with accept = false answers every write with false, as a
// failing plug-in does. Not synchronised: for tests that log from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/app_log.h"
#include "log/custom_log.h"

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
  ScopedAppLog(const ScopedAppLog&) = delete;
  ScopedAppLog& operator=(const ScopedAppLog&) = delete;

  // The records so far, oldest first.
  [[nodiscard]] const std::vector<CapturedRecord>& Records() const { return capture->records; }

  TAppLogPtr log;
  std::shared_ptr<CaptureLog> capture;
};

}  // namespace morvex::testing
