/*
 * Carries console text over the C library's streams, and serves lines from memory through the same
 * TextInput interface. The three accessors each hand out one object that lives until the program
 * ends. Error text may be held back by the buffer in error_output.h, so a write to any other
 * stream first calls that buffer's flush.
 */
#include "platform/console_text.h"

#include <cstdio>

#include "platform/error_output.h"

namespace morvex {

namespace {

class FileOutput : public TextOutput {
 public:
  explicit FileOutput(std::FILE* file) : file_(file) {}
  void Write(std::string_view text) override {
    if (file_ == stderr) {
      if (BufferErrorOutput(text)) return;
    } else {
      FlushErrorOutputBeforeStandardOutput();
    }
    // Empty text skips the write but still flushes the stream.
    if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), file_);
    (void)std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

class FileInput : public TextInput {
 public:
  explicit FileInput(std::FILE* file) : file_(file) {}
  // A last line without a line break still counts as read; a '\r' before the break stays in
  // `line`.
  bool ReadLine(std::string& line) override {
    line.clear();
    bool any = false;
    for (int c; (c = std::getc(file_)) != EOF;) {
      any = true;
      if (c == '\n') return true;
      line += static_cast<char>(c);
    }
    return any;
  }

 private:
  std::FILE* file_;
};

}  // namespace

TextOutput& StandardOutput() {
  static FileOutput out(stdout);
  return out;
}

TextOutput& StandardError() {
  static FileOutput err(stderr);
  return err;
}

TextInput& StandardInput() {
  static FileInput in(stdin);
  return in;
}

bool StringInput::ReadLine(std::string& line) {
  if (next_ >= text_.size()) return false;
  size_t end = text_.find('\n', next_);
  if (end == std::string::npos) end = text_.size();
  line.assign(text_, next_, end - next_);
  // Steps past the break, or past the end after the last line, so "a\n" gives one line and not an
  // empty second one.
  next_ = end + 1;
  return true;
}

}  // namespace morvex
