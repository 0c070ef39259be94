#include "platform/translation.h"

namespace morvex {

// The Windows programs carry no catalogues (base/win32/translate.cpp): there
// is nothing to bind, and TranslationDir stays empty.
void InitTranslation(const std::string& /*programDir*/) {}

const std::string& TranslationDir() {
  static const std::string none;
  return none;
}

}  // namespace morvex
