/*
 * Converts, cuts, joins and checks paths as plain text, without asking the file system anything.
 * SplitPath returns views into its argument; the Extract helpers copy the part they need out of
 * them, so their results outlive the path. NativePathOf joins a list name to a directory but
 * checks nothing itself, so a name from outside has to pass IsSafeRelativeName or
 * CheckRelativeName first.
 */
#include "base/path_utils.h"

#include <algorithm>

#include "base/errors.h"
#include "base/translate.h"

namespace morvex {

// Elsewhere than on Windows "\" is an ordinary byte of a file name, so it must not be turned.
std::string UserPathToNative(std::string_view path) {
  std::string native(path);
#if defined(_WIN32)
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
#endif
  return native;
}

bool IsAbsolutePath(std::string_view path) noexcept {
  if (!path.empty() && path.front() == '/') return true;
#if defined(_WIN32)
  // The length test also covers the reads of path[1] and path[2]; "C:" and "C:a" depend on the
  // drive's current directory and do not count as absolute.
  const bool letter = path.size() >= 3 &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
#else
  return false;
#endif
}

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
  // A "/" added to an empty dir would turn "here" into the root.
  if (!out.empty() && out.back() != '/') out += '/';
  return out;
}

std::string ExcludeTrailingSlash(std::string_view dir) {
  std::string out(dir);
  // Takes off one "/" only: "a//" becomes "a/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string NativePathOf(std::string_view dir, std::string_view listName) {
  std::string out = IncludeTrailingSlash(dir);
  out += ListNameToNative(listName);
  return out;
}

PathParts SplitPath(std::string_view path, std::string_view separators) noexcept {
  // One or two separators are held against each byte backwards:
  // find_last_of searches the separators anew for every byte, and the
  // hashing threads split every name they open.
  size_t end = path.size();
  if (separators.size() <= 2) {
    const char first = separators.empty() ? '\0' : separators.front();
    // With a single separator front and back are the same byte, so one loop serves both cases.
    const char second = separators.empty() ? '\0' : separators.back();
    // Without separators the loop runs down to 0 and the whole path becomes the name.
    const bool none = separators.empty();
    while (end > 0 && (none || (path[end - 1] != first && path[end - 1] != second))) --end;
  } else {
    const size_t at = path.find_last_of(separators);
    end = at == std::string_view::npos ? 0 : at + 1;
  }
  return {path.substr(0, end), path.substr(end)};
}

std::string ExtractFilePath(std::string_view path) {
  return std::string(SplitPath(path).dir);
}

std::string ExtractFileName(std::string_view path) {
  return std::string(SplitPath(path).name);
}

std::string ExtractFileDir(std::string_view path) {
  const std::string_view dir = SplitPath(path).dir;
  if (dir.empty()) return ".";
  // The dir ends with its separator, which is cut off here unless it is the root itself.
  return dir.size() == 1 ? std::string(dir) : std::string(dir.substr(0, dir.size() - 1));
}

std::string ExtractFileExt(std::string_view path) {
  const std::string_view name = SplitPath(path).name;
  // A leading dot counts too: the extension of ".profile" is the whole name.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  // The extension is the tail of the path, so cutting its length off the end leaves a dot in a
  // directory alone: "a.d/x" keeps all of its text.
  const std::string_view stem = path.substr(0, path.size() - ExtractFileExt(path).size());
  std::string out(stem);
  out += ext;
  return out;
}

std::vector<std::string_view> PathComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // start may equal the size, after a final "/" or for an empty path; that last part is empty and
  // is dropped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

bool IsSafeRelativeName(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (name[0] == '\\' || name[0] == '/') return false;
  // Drives are refused on every platform, not just on Windows.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    // Only a component that is exactly ".." is refused; "..a" and "a..b" pass.
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

void CheckRelativeName(std::string_view name, std::string_view what) {
  if (IsSafeRelativeName(name)) return;
  std::string message(what.empty() ? std::string_view(Tr("Недопустимое имя файла")) : what);
  message += ": \"";
  message += name;
  message += '"';
  throw Exception(message);
}

}  // namespace morvex
