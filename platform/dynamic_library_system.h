// What the system halves of the dynamic libraries (dynamic_library_system.cpp
// here, win32/dynamic_library_system.cpp on Windows) share through
// dynamic_library.cpp. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// Keeps the names that begin with `prefix` and end with `suffix` (compared
// exactly, neither overlapping the other) and sorts them byte by byte, as
// FindLibraries promises.
void KeepLibraryNames(std::vector<std::string>& names, std::string_view prefix,
                      std::string_view suffix);

}  // namespace morvex
