/*
 * Loads, queries and closes shared libraries through the dl functions, and lists a directory's
 * candidate libraries in name order. A null handle_ means nothing is loaded, which Symbol and
 * Unload check first.
 */
#include "platform/dynamic_library.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <memory>

#include "platform/dynamic_library_system.h"

namespace morvex {

DynamicLibrary::DynamicLibrary(const std::string& path) {
  // Clears any earlier error, so the message read below belongs to this dlopen.
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* message = dlerror();
    error_ = message ? message : path + ": cannot be loaded";
  }
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

void DynamicLibrary::Unload() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    // Makes a second Unload, such as the destructor's, do nothing.
    handle_ = nullptr;
  }
}

std::vector<std::string> FindLibraries(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix) {
  std::vector<std::string> paths;
  // An empty dir reads "." but leaves base empty, so paths are then bare names; "/opt" gives
  // "/opt/" plus the name.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.empty() ? "." : dir.c_str()), &closedir);
  if (!handle) return paths;
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  std::vector<std::string> names;
  // The program's directory may be that of every program (/usr/bin): only
  // the names that can be plug-ins are kept while it is read.
  while (const dirent* entry = readdir(handle.get())) {
    if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
  }
  KeepLibraryNames(names, prefix, suffix);
  for (const std::string& name : names) {
    struct stat info {};
    const std::string path = base + name;
    // stat follows links: a link to a regular file counts, a dangling one is dropped.
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) paths.push_back(path);
  }
  return paths;
}

}  // namespace morvex
