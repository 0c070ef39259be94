// FileLog: the sink behind `morvex -log FILE`. It appends each record of
// the error and info levels (the report lines: tasks, messages, results of
// file operations, errors; not the per-file reading progress) to the file as
// one line, "YYYY-MM-DD HH:MM:SS " in local time, then the text, with the
// CR LF inside a text turned into LF, the lines after a text's first indented
// by the stamp's width (so only a record's first line begins with a stamp) and
// control characters replaced as on a terminal. The file is opened when the sink is
// made and stays open; a failed write is ignored (the run goes on). Main
// thread, like every sink.
#pragma once

#include <string>

#include "log/custom_log.h"
#include "platform/append_file.h"

namespace morvex {

class FileLog : public TCustomLog {
 public:
  // Raises EOSError naming the path when the file cannot be opened.
  explicit FileLog(const std::string& path);
  bool Write(TLogRecord* record) override;

 private:
  AppendFile file_;
};

}  // namespace morvex
