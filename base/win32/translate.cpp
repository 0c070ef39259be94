#include "base/translate.h"

namespace morvex {

// No message catalogues are built for Windows (no gettext for the cross
// compiler): every text is its source.
const char* Tr(const char* source) {
  return source;
}

}  // namespace morvex
