#include "log/file_log.h"

#include "base/text_utils.h"
#include "platform/clock.h"

namespace morvex {

FileLog::FileLog(const std::string& path) : file_(path) {
  SetMask(llError | llInfo);
}

bool FileLog::Write(TLogRecord* record) {
  if (record == nullptr || record->Level == 0 || !IsEnabled(record->Level)) return false;
  std::string line = FormatIsoDateTime(Now()) + " ";
  const size_t stampLength = line.size();
  const std::string_view text(record->Text != nullptr ? record->Text : "",
                              record->TextLen > 0 ? static_cast<size_t>(record->TextLen) : 0);
  // Names in a record can come from a master or a server someone else runs:
  // a line feed in one must not start a line that reads as a record of its
  // own, nor an escape sequence reach whoever looks at the file. The lines of
  // a message after its first are indented by the width of the stamp, so
  // every line that begins with a stamp is a record.
  std::string lf;  // a CRLF line end reads as a line feed
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  const std::string clean = ReplaceControlChars(lf);
  const std::string indent(stampLength, ' ');
  for (size_t i = 0; i < clean.size(); ++i) {
    line += clean[i];
    if (clean[i] == '\n' && i + 1 < clean.size()) line += indent;
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  return file_.Append(line);
}

}  // namespace morvex
