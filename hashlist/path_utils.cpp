/*
 * Converts names between list and native separators, adjusts trailing slashes and creates chains
 * of directories. The conversions edit a copy of their argument and return it, and NativePathOf is
 * built from two of them. ForceDirectories recurses up to the nearest existing ancestor, then
 * creates the levels on the way back.
 */
#include "hashlist/path_utils.h"

#include <algorithm>

#include "platform/file_io.h"

namespace morvex {

std::string ListNameToNative(std::string_view listName) {
  std::string out(listName);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string NativeToListName(std::string_view nativeName) {
  std::string out(nativeName);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string IncludeTrailingSlash(std::string_view dir) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  return out;
}

std::string ExcludeTrailingSlash(std::string_view dir) {
  std::string out(dir);
  // Only one slash goes, so "a//" becomes "a/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string NativePathOf(std::string_view dir, std::string_view listName) {
  std::string out = IncludeTrailingSlash(dir);
  out += ListNameToNative(listName);
  return out;
}

bool ForceDirectories(std::string_view dir) {
  if (dir.empty()) return false;
  std::string path(dir);
  // All trailing separators go: "a//" names the same directory as "a".
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return true;  // the root
  if (DirectoryExists(path)) return true;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // The parent keeps its slash: for "/a" it is "/", which the call accepts as the root, where an
    // empty string would fail.
    const std::string parent = path.substr(0, slash + 1);
    if (!ForceDirectories(parent)) return false;
  }
  // The parent exists now; a concurrent creator counts as success.
  return CreateDir(path) || DirectoryExists(path);
}

}  // namespace morvex
