/*
 * Converts string lists to one line of comma text and back; the writer quotes the characters that
 * the reader treats as separators or quotes.
 */
#include "ui/comma_text.h"

namespace morvex::ui {

namespace {

bool NeedsQuotes(const std::string& item) {
  for (const char c : item) {
    // Without the cast, UTF-8 bytes above 127 would be negative where char is signed and count as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '"' || c == ',') return true;
  }
  return false;
}

}  // namespace

std::string ToCommaText(const std::vector<std::string>& items) {
  // An empty result already stands for an empty list, so one empty item needs the quotes.
  if (items.size() == 1 && items[0].empty()) return "\"\"";
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    const std::string& item = items[i];
    if (!NeedsQuotes(item)) {
      text += item;
      continue;
    }
    text += '"';
    for (const char c : item) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

std::vector<std::string> FromCommaText(const std::string& text) {
  std::vector<std::string> items;
  const auto blank = [&](size_t i) {
    return i < text.size() && static_cast<unsigned char>(text[i]) <= ' ';
  };
  size_t pos = 0;
  while (blank(pos)) ++pos;
  while (pos < text.size()) {
    std::string item;
    if (text[pos] == '"') {
      ++pos;
      while (pos < text.size()) {
        if (text[pos] == '"') {
          // A doubled quote yields one quote; a single one closes the item, and an unclosed item
          // runs to the end of the text.
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            item += '"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        item += text[pos++];
      }
    } else {
      while (pos < text.size() && !blank(pos) && text[pos] != ',') item += text[pos++];
    }
    items.push_back(std::move(item));
    while (blank(pos)) ++pos;
    // The comma is optional: "a b" gives two items, as "a,b" does.
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      while (blank(pos)) ++pos;
    }
  }
  return items;
}

}  // namespace morvex::ui
