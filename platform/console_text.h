// Text to and from the console: an output that hands each piece of text on
// whole and at once, and an input of lines. Standard output, standard error
// and standard input go through the C library's streams, so that their text
// keeps its order with anything else written there. The program does not use
// the C++ streams: setting them up (their locale and all its facets) and
// loading their code would cost every start of a short command about a tenth
// of a millisecond. Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace morvex {

class TextOutput {
 public:
  virtual ~TextOutput() = default;
  // All of `text`, delivered before the call returns (flushed), but for
  // standard error while an ErrorOutputBuffer gathers it. A failed write is
  // dropped: the console is where failures would be told.
  virtual void Write(std::string_view text) = 0;
};

class TextInput {
 public:
  virtual ~TextInput() = default;
  // The next line without its line break; false at the end of the input
  // with nothing read.
  virtual bool ReadLine(std::string& line) = 0;
};

[[nodiscard]] TextOutput& StandardOutput();
[[nodiscard]] TextOutput& StandardError();
[[nodiscard]] TextInput& StandardInput();

// Text kept in memory (tests, and whatever is shown later).
class StringOutput : public TextOutput {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  [[nodiscard]] const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

class StringInput : public TextInput {
 public:
  explicit StringInput(std::string text = {}) : text_(std::move(text)) {}
  bool ReadLine(std::string& line) override;

 private:
  std::string text_;
  size_t next_ = 0;
};

}  // namespace morvex
