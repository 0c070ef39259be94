#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/dynamic_library_system.h"
#include "platform/win32/wide_text.h"

namespace morvex {

DynamicLibrary::DynamicLibrary(const std::string& path) {
  // No message box for a damaged or missing library: plug-ins that fail to
  // load are dropped without a word.
  const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The plug-in's own directory is searched for the libraries it needs,
  // not the current one.
  handle_ = ::LoadLibraryExW(Utf8ToWide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD code = ::GetLastError();
  ::SetErrorMode(oldMode);
  if (handle_ == nullptr) error_ = path + ": " + WindowsErrorMessage(code);
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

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
    names.push_back(WideToUtf8(entry.cFileName));
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  KeepLibraryNames(names, prefix, suffix);
  if (dir.empty()) base.clear();
  for (const std::string& name : names) paths.push_back(base + name);
  return paths;
}

}  // namespace morvex
