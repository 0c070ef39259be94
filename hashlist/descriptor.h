// The two descriptor layouts: an ".ini" file whose section "source" holds the
// settings, and an ".sfv" hash list whose leading "; $" comment lines hold
// them. These readers and writers work on whole files held as lines; the
// engine (THashSync) and the server decide when to call them. Lines outside the settings
// (other sections, the list entries) belong to others and are kept.
#pragma once

#include <string>
#include <string_view>

namespace morvex {

class StringList;

// Kinds of descriptor (the engine's DescriptorKind).
inline constexpr int kDescriptorIni = 0;
inline constexpr int kDescriptorSfv = 1;
inline constexpr int kDescriptorNone = -1;

// The section of an ".ini" descriptor that carries the settings.
inline constexpr const char* kDescriptorSection = "source";

// Reads the descriptor at `path` into `settings` by its extension
// (case-insensitive): ".ini" gives 0 (the list cleared, then the lines of
// the section "source"; none when the section is absent), ".sfv" gives 1
// (the list cleared, then the header settings), any other extension gives
// -1 and leaves the list unchanged. An absent file counts as empty; an
// existing file that cannot be read raises EOSError naming it.
// The file's text is decoded from the code page that its own `codepage`
// setting names (an ASCII key, readable before decoding), or from
// `codePage` when it names none.
int ReadDescriptor(const std::string& path, StringList& settings, int codePage = 0);
// ReadDescriptor on a descriptor already read: `fileName` gives the kind and
// the name in errors, `text` the file's bytes.
int ParseDescriptorText(std::string_view fileName, std::string_view text, StringList& settings,
                        int codePage = 0);
// The descriptor's bytes as UTF-8 text, decoded as ReadDescriptor decodes
// them; `codePageOut` gets the code page they were in.
[[nodiscard]] std::string DecodeDescriptor(std::string_view bytes, std::string_view fileName,
                                           int codePage, int& codePageOut);

// Clears `settings` and copies into it, unchanged, the lines of the first
// section `name` of `lines` (header compared case-insensitively after
// trimming), up to the next section header.
void ReadIniSection(const StringList& lines, const std::string& name, StringList& settings);

// Replaces the first section `name` of `lines` by a header and the settings
// lines at the same position, or appends them when there is no such section.
void WriteIniSection(StringList& lines, const std::string& name, const StringList& settings);

// True when `line`, trimmed of blanks and control characters, is "[x]" with
// at least one character between the brackets.
[[nodiscard]] bool IsIniSectionHeader(const std::string& line);

}  // namespace morvex
