// Path helpers shared by the lists, the engine, the log and the server. Lists,
// change files and the `del` key keep "\" between the components of a
// relative name, so their bytes are those the other platform writes; the file
// system takes "/". ListNameToNative is the one place where a list name
// becomes a native relative path, NativeToListName the way back. Directories
// held by the engine end with "/". SplitPath is the one place that cuts a
// path into its directory and file name; the other splitting helpers are
// built on it. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// "sub\dir\a.txt" -> "sub/dir/a.txt".
[[nodiscard]] std::string ListNameToNative(std::string_view listName);
// "sub/dir/a.txt" -> "sub\dir\a.txt".
[[nodiscard]] std::string NativeToListName(std::string_view nativeName);

// A path as the operator wrote it (an option, a descriptor's directory
// key) in the program's form: on Windows "\" becomes "/" ("C:\a" ->
// "C:/a"); elsewhere it stays as it is.
[[nodiscard]] std::string UserPathToNative(std::string_view path);
// Whether a native path is absolute: "/..." everywhere; on Windows also a
// drive ("C:/...").
[[nodiscard]] bool IsAbsolutePath(std::string_view path) noexcept;

// dir with one "/" at the end (an empty dir stays empty).
[[nodiscard]] std::string IncludeTrailingSlash(std::string_view dir);
// dir without its trailing "/" ("/" itself stays).
[[nodiscard]] std::string ExcludeTrailingSlash(std::string_view dir);

// The native path of a list name below a directory: dir + "/" + name with
// "\" turned into "/".
[[nodiscard]] std::string NativePathOf(std::string_view dir, std::string_view listName);

// A path cut after its last separator: `dir` is the text up to and including
// it (empty when there is none), `name` the rest. Both view into the path.
struct PathParts {
  std::string_view dir;
  std::string_view name;
};
// `separators` lists the bytes that count as separators: "/" for native
// paths, "\\/" for a name that may come from either platform.
[[nodiscard]] PathParts SplitPath(std::string_view path,
                                  std::string_view separators = "/") noexcept;
// SplitPath's dir: "a/b/c.txt" -> "a/b/", "c.txt" -> "".
[[nodiscard]] std::string ExtractFilePath(std::string_view path);
// SplitPath's name: "a/b/c.txt" -> "c.txt".
[[nodiscard]] std::string ExtractFileName(std::string_view path);
// The directory of a path as a directory name for the file system: "a/b/c"
// -> "a/b", "/c" -> "/", "c" -> ".".
[[nodiscard]] std::string ExtractFileDir(std::string_view path);
// The extension of the file name, dot included ("" when the name has no dot):
// "a.d/x" -> "", "a/x.tar.gz" -> ".gz".
[[nodiscard]] std::string ExtractFileExt(std::string_view path);
// The path with the extension of its file name replaced, or `ext` appended
// when the name has none.
[[nodiscard]] std::string ChangeFileExt(std::string_view path, std::string_view ext);
// The names between the "/" of a path, without empty ones and ".": "/a//b/./c/"
// -> {"a", "b", "c"}. ".." is kept, for the caller to refuse or follow. They
// view into the path.
[[nodiscard]] std::vector<std::string_view> PathComponents(std::string_view path);

// A name that stays inside its directory: not empty, no leading "\" or "/",
// no drive ("C:"), no ".." component between "\" or "/", no zero byte.
// Names from change files, lists of a master or a server, the `del` key and
// names a server is asked for must pass it before they are used.
[[nodiscard]] bool IsSafeRelativeName(std::string_view name) noexcept;
// Raises Exception("<what>: \"<name>\"") unless IsSafeRelativeName; what
// defaults to "Недопустимое имя файла".
void CheckRelativeName(std::string_view name, std::string_view what = {});

}  // namespace morvex
