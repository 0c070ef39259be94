#include "platform/dynamic_library.h"

#include <algorithm>
#include <utility>

#include "platform/dynamic_library_system.h"

namespace morvex {

// Loading, looking up and unloading are the system half's
// (dynamic_library_system.cpp); owning the handle and choosing among the
// names of a directory are the same everywhere.

DynamicLibrary::~DynamicLibrary() {
  Unload();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(other.handle_), error_(std::move(other.error_)) {
  other.handle_ = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = other.handle_;
    error_ = std::move(other.error_);
    other.handle_ = nullptr;
  }
  return *this;
}

void KeepLibraryNames(std::vector<std::string>& names, std::string_view prefix,
                      std::string_view suffix) {
  std::erase_if(names, [&](std::string_view name) {
    return name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
           !name.ends_with(suffix);
  });
  std::sort(names.begin(), names.end());
}

}  // namespace morvex
