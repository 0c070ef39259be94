// The comma text the recently used list is stored in: items joined with ",";
// an item with a blank, a control character, a quote or a comma is quoted
// with inner quotes doubled; a list of one empty item is written as "".
// Reading skips blanks around items and separators; an unquoted item ends at
// a blank. Pure functions.
#pragma once

#include <string>
#include <vector>

namespace morvex::ui {

[[nodiscard]] std::string ToCommaText(const std::vector<std::string>& items);
[[nodiscard]] std::vector<std::string> FromCommaText(const std::string& text);

}  // namespace morvex::ui
