// StringList: the program's ordered list of text lines, with the name=value
// access of a settings list. It holds Params, descriptor settings, INI lines,
// the settings exchanged with a server, list lines and change lines. A value
// type (copyable, movable); not synchronised, one thread at a time. List
// files are read and written by the platform layer (platform/file_io.h).
//
// Settings rules: the name of a line is its text before the first "=" (a
// line without "=" has no name and is only carried along); lookups take the
// first line whose name equals the key case-insensitively (CompareNames);
// assigning a non-empty value replaces that line in place or appends one;
// assigning an empty value deletes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvex {

class StringList {
 public:
  StringList() = default;
  StringList(std::initializer_list<std::string> lines) : lines_(lines) {}
  explicit StringList(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  [[nodiscard]] int Count() const { return static_cast<int>(lines_.size()); }
  [[nodiscard]] bool Empty() const { return lines_.empty(); }
  [[nodiscard]] const std::string& operator[](int i) const {
    return lines_[static_cast<size_t>(i)];
  }
  [[nodiscard]] std::string& operator[](int i) { return lines_[static_cast<size_t>(i)]; }

  int Add(std::string line);
  void Insert(int index, std::string line);
  void Delete(int index);
  void Clear() { lines_.clear(); }
  void Append(const StringList& other);

  // Index of the first line equal to s ignoring case, or -1.
  [[nodiscard]] int IndexOf(std::string_view s) const;
  // Sorts the lines ascending with CompareNames (stable).
  void Sort();

  // ---- name=value access
  // The line's text before its first "=" (empty when it has none).
  [[nodiscard]] std::string_view Name(int i) const;
  // The line's text after its first "=" (empty when it has none).
  [[nodiscard]] std::string_view ValueFromIndex(int i) const;
  // Index of the first line whose name matches, or -1.
  [[nodiscard]] int IndexOfName(std::string_view name) const;
  // The value of the first line whose name matches; empty when none does.
  [[nodiscard]] std::string Value(std::string_view name) const;
  // Non-empty: replaces the first match in place or appends name=value.
  // Empty: deletes the first match.
  void SetValue(std::string_view name, std::string_view value);

  // ---- whole text
  // Every line followed by CR LF (empty list: empty text).
  [[nodiscard]] std::string Text() const;
  // Replaces the lines by those of text: split at CR LF, LF or CR; a zero byte
  // ends the text; a final line break adds no empty line.
  void SetText(std::string_view text);

  [[nodiscard]] const std::vector<std::string>& Lines() const { return lines_; }
  [[nodiscard]] std::vector<std::string>& Lines() { return lines_; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }
  auto begin() { return lines_.begin(); }
  auto end() { return lines_.end(); }

  friend bool operator==(const StringList&, const StringList&) = default;

 private:
  std::vector<std::string> lines_;
};

// Whether text is already what SetText then Text make of it: empty, or
// lines each ended by CR LF, with no other CR or LF and no zero byte.
[[nodiscard]] bool IsLineText(std::string_view text) noexcept;

}  // namespace morvex
