// Start-up of the translation layer (base/translate.h): reads the user's
// message language from the environment (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG, as gettext does) and binds the catalogue directory. The catalogues
// are looked up beside the program first (<program dir>/../share/locale, which
// is both the build tree and an installed prefix), then in the directory the
// build was configured to install into. Main thread, before any text is shown.
#pragma once

#include <string>

namespace morvex {

// Sets the message category of the C locale from the environment (only that
// category: numbers and character classes stay as the program expects them)
// and binds the text domain to the first catalogue directory that exists.
void InitTranslation(const std::string& programDir);

// The directory bound by InitTranslation; empty before it ran, when none of
// the candidates exists or when the environment asks for the messages of the
// C locale (every text is then its source).
[[nodiscard]] const std::string& TranslationDir();

}  // namespace morvex
