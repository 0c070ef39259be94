// The one translation layer of Morvex's user-facing texts: every message of
// the console and the window is looked up here by its source text. The
// source texts are the program's own Russian texts; they are what the C and
// POSIX locales and the Russian locales show. Other languages come from the
// gettext catalogues of the text domain "morvex" (English is shipped), which
// platform/translation.h binds at start-up. Before that, and for a text the
// catalogue lacks, the source text is returned. Any thread may call Tr.
#pragma once

namespace morvex {

inline constexpr const char* kTextDomain = "morvex";

// The translation of `source` for the user's language, or `source` itself.
// The result lives as long as the program. format_arg keeps printf checking
// of a translated format on the source literal.
[[nodiscard]] const char* Tr(const char* source) __attribute__((format_arg(1)));

// Marks a source text for the catalogue where it is stored rather than shown
// (a table, a constant); Tr translates it where it is shown.
constexpr const char* TrNoop(const char* source) {
  return source;
}

}  // namespace morvex
