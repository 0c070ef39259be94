/*
 * Loads plug-in libraries and lists the candidates in a directory. A DynamicLibrary owns one
 * module handle: the constructor either fills it or leaves it null with the reason in error_, a
 * move hands it on, and Unload, which the destructor also runs, frees it. FindLibraries stands
 * apart from the class and returns paths without loading anything.
 */
#include "platform/dynamic_library.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/wide_text.h"

namespace morvex {

DynamicLibrary::DynamicLibrary(const std::string& path) {
  // No message box for a damaged or missing library: plug-ins that fail to
  // load are dropped without a word.
  const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The plug-in's own directory is searched for the libraries it needs,
  // not the current one.
  handle_ = ::LoadLibraryExW(Utf8ToWide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Read before the error mode is put back, since a later system call may replace the thread's
  // last error.
  const DWORD code = ::GetLastError();
  ::SetErrorMode(oldMode);
  if (handle_ == nullptr) error_ = path + ": " + WindowsErrorMessage(code);
}

DynamicLibrary::~DynamicLibrary() {
  Unload();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(other.handle_), error_(std::move(other.error_)) {
  // With two owners, the module would be freed twice.
  other.handle_ = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The module held so far goes first, or its handle would be lost when handle_ is overwritten.
    Unload();
    handle_ = other.handle_;
    error_ = std::move(other.error_);
    other.handle_ = nullptr;
  }
  return *this;
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// Addresses got from Symbol may dangle afterwards. Clearing handle_ makes a second call do
// nothing.
void DynamicLibrary::Unload() {
  if (handle_ != nullptr) {
    ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
  }
}

std::vector<std::string> FindLibraries(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix) {
  std::vector<std::string> paths;
  std::string base = dir.empty() ? std::string(".") : dir;
  // Forward slashes, as every path inside the program has them.
  if (base.back() != '/' && base.back() != '\\') base += '/';
  WIN32_FIND_DATAW entry{};
  const HANDLE find = ::FindFirstFileW(Utf8ToWide(base + "*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return paths;
  std::vector<std::string> names;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string name = WideToUtf8(entry.cFileName);
    // The length test keeps prefix and suffix from sharing characters: with "ab" and "bc", the
    // name "abc" has 3 of the 4 needed and is skipped.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    names.push_back(name);
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  // The search promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  // The "./" served the search alone: an empty dir yields bare names.
  if (dir.empty()) base.clear();
  for (const std::string& name : names) paths.push_back(base + name);
  return paths;
}

}  // namespace morvex
