#include "platform/translation.h"

#include <libintl.h>
#include <sys/stat.h>

#include <clocale>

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

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void InitTranslation(const std::string& programDir) {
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
