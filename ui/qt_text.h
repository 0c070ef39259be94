// The translation layer (base/translate.h) for the window: a source text
// looked up and turned into a QString. Main thread or not, like Tr.
#pragma once

#include <QString>

#include "base/translate.h"

namespace morvex::ui {

// The translation of `source` (UTF-8) for the user's language.
inline QString QTr(const char* source) {
  return QString::fromUtf8(Tr(source));
}

}  // namespace morvex::ui
