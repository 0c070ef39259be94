#include "base/translate.h"

#include <libintl.h>

namespace morvex {

const char* Tr(const char* source) {
  // Never the empty text: gettext answers it with the catalogue's header.
  if (source == nullptr || *source == '\0') return source;
  return dgettext(kTextDomain, source);
}

}  // namespace morvex
