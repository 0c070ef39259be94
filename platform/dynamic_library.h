// DynamicLibrary: owns one loaded shared library (dlopen; LoadLibraryW on
// Windows) and unloads it when destroyed. A failed load is not an error
// here: the object is then empty and LoadError() says why, because callers
// (log plug-ins) drop such libraries silently. Not copyable; movable. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// How the file of a loadable library ends here.
#ifdef _WIN32
inline constexpr std::string_view kLibrarySuffix = ".dll";
#else
inline constexpr std::string_view kLibrarySuffix = ".so";
#endif

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Loads `path` now (RTLD_NOW | RTLD_LOCAL), so that a library with missing
  // symbols fails here and not in the middle of a call.
  explicit DynamicLibrary(const std::string& path);
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  [[nodiscard]] bool IsLoaded() const { return handle_ != nullptr; }
  // The address of the exported symbol, or nullptr (also when not loaded).
  [[nodiscard]] void* Symbol(const char* name) const;
  // The loader's message for a failed load; empty after success.
  [[nodiscard]] const std::string& LoadError() const { return error_; }
  // Unloads now; the object is empty afterwards.
  void Unload();

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The full paths of the regular files (or links to them) in `dir` whose names
// begin with `prefix` and end with `suffix` (both compared exactly), sorted by
// name byte by byte. Empty when the directory cannot be read.
[[nodiscard]] std::vector<std::string> FindLibraries(const std::string& dir,
                                                     std::string_view prefix,
                                                     std::string_view suffix);

}  // namespace morvex
