#include "front/default_front.h"

#include "log/app_log.h"

namespace morvex {

bool TDefAppFront::DefaultLogLine(const std::string& text, int32_t flags, std::string& line) {
  if (text.empty()) return false;
  if (flags == nfTask) {
    line = "Task: " + text;
  } else if (flags == nfMessage) {
    line = "Info: " + text;
  } else if (flags == nfFileProgress || flags == nfProgress || flags <= 255) {
    line = text;
  } else {
    return false;
  }
  return true;
}

bool TDefAppFront::Request(const std::string& caption, const std::string& /*text*/) {
  TDefAppFront::Notify("Request: " + caption, nfInfo);
  return true;
}

void TDefAppFront::Notify(const std::string& text, int32_t flags) {
  // A list build notes every file: those logged as they are go to the log
  // without a copy each.
  if (text.empty()) return;
  if (flags == nfFileProgress || flags == nfProgress) {
    WriteLog(text, flags & 255);
    return;
  }
  std::string line;
  if (DefaultLogLine(text, flags, line)) WriteLog(line, flags & 255);
}

void TDefAppFront::Progress(int32_t /*position*/, int32_t /*maximum*/) {}

}  // namespace morvex
