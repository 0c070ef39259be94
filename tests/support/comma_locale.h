// A locale whose decimal point is a comma, for tests that numbers written and
// read by the program keep "." whatever the process locale.
#pragma once

#include <clocale>
#include <string>

namespace morvex::testing {

// Sets LC_NUMERIC to the first installed locale with a decimal comma and
// returns its name; nullptr, with LC_NUMERIC back at "C", when none is
// installed. The set-up script generates ru_RU.UTF-8; any other serves too.
inline const char* SetCommaNumericLocale() {
  for (const char* name :
       {"ru_RU.UTF-8", "ru_RU.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU", "de_DE"})
    if (std::setlocale(LC_NUMERIC, name) && std::string(std::localeconv()->decimal_point) == ",")
      return name;
  std::setlocale(LC_NUMERIC, "C");
  return nullptr;
}

}  // namespace morvex::testing
