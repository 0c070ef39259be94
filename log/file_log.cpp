#include "log/file_log.h"

#include <ctime>

namespace morvex {

TFileLog::TFileLog(const std::string& path) : file_(path) {
  SetMask(llError | llInfo);
}

bool TFileLog::Write(TLogRecord* record) {
  if (record == nullptr || record->Level == 0 || !IsEnabled(record->Level)) return false;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  std::string line(stamp, stampLength);
  const std::string_view text(record->Text != nullptr ? record->Text : "",
                              record->TextLen > 0 ? static_cast<size_t>(record->TextLen) : 0);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += text[i];
  }
  line += '\n';
  return file_.Append(line);
}

}  // namespace morvex
