#include "platform/translation.h"

#include <libintl.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <string_view>

#include "base/translate.h"

namespace morvex {

namespace {

#ifndef MORVEX_LOCALEDIR
#define MORVEX_LOCALEDIR "/usr/share/locale"
#endif

std::string& BoundDir() {
  static std::string dir;
  return dir;
}

// Whether the environment leaves messages in the C locale, in which gettext
// answers every text with its source without looking at LANGUAGE: the
// message category named by LC_ALL, LC_MESSAGES or LANG (the first one set)
// is C or POSIX, or C with a character set (C.UTF-8), and LANGUAGE, which
// gettext would read beside the last, is not set.
bool MessagesInTheCLocale() {
  const auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string_view(v) : std::string_view();
  };
  std::string_view locale = value("LC_ALL");
  if (locale.empty()) locale = value("LC_MESSAGES");
  if (locale.empty()) locale = value("LANG");
  const bool c = locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.");
  return c && value("LANGUAGE").empty();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void InitTranslation(const std::string& programDir) {
  // Messages of the C locale have nothing to translate: the locale's files,
  // the alias table and the catalogue searches that setting the locale from
  // the environment would cost every start are left out.
  if (MessagesInTheCLocale()) {
    std::setlocale(LC_MESSAGES, "C");
    BoundDir().clear();
    return;
  }
  std::setlocale(LC_MESSAGES, "");
  std::string base = programDir;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string candidates[] = {base + "/../share/locale", MORVEX_LOCALEDIR};
  for (const std::string& dir : candidates) {
    if (!IsDirectory(dir + "/en/LC_MESSAGES")) continue;
    bindtextdomain(kTextDomain, dir.c_str());
    // The catalogue's texts reach us as UTF-8 whatever the character type of
    // the locale, as every other text of the program is.
    bind_textdomain_codeset(kTextDomain, "UTF-8");
    BoundDir() = dir;
    return;
  }
}

const std::string& TranslationDir() {
  return BoundDir();
}

}  // namespace morvex
