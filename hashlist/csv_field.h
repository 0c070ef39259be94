// The CSV field codec the CSV list format reads and writes its rows with: one
// field at a time, quoted where reading it back needs it. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace morvex {

// Appends sep to a non-empty line, then the field: quoted ("...", inner
// quotes doubled) when it holds a byte below 0x20, a double quote or sep, and
// also when it is the line's first field and is empty or equals "ID" in any
// case; unchanged otherwise.
void AppendCSVField(std::string& line, std::string_view field, char sep);
// Whether AppendCSVField writes the first field of a line, made of head and
// tail joined, as it stands: a row can then be made of the two parts
// without joining them first.
[[nodiscard]] bool CSVFirstFieldPlain(std::string_view head, std::string_view tail, char sep);

// Reads one field at the cursor (the rest of a text; a zero byte ends it),
// moving the cursor past it and past one following sep. Returns TRUE WHEN
// THERE IS NO FIELD: the text is at its end, or the line is empty (the cursor
// then stands after its LF). A quoted field may span line breaks; one whose
// closing quote is missing runs to the end of the text.
[[nodiscard]] bool ReadCSVField(std::string_view& cursor, char sep, std::string& value);
// Moves the cursor as ReadCSVField does, without building the value.
[[nodiscard]] bool SkipCSVField(std::string_view& cursor, char sep);

}  // namespace morvex
