// Path helpers shared by the lists, the engine and the server. Lists, change
// files and the `del` key keep "\" between the components of a relative
// name, so their bytes are those the other platform writes; the file system
// takes "/". ListNameToNative is the one place where a list name becomes a
// native relative path, NativeToListName the way back. Directories held by
// the engine end with "/". Pure functions except ForceDirectories; any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvex {

// "sub\dir\a.txt" -> "sub/dir/a.txt".
[[nodiscard]] std::string ListNameToNative(std::string_view listName);
// "sub/dir/a.txt" -> "sub\dir\a.txt".
[[nodiscard]] std::string NativeToListName(std::string_view nativeName);

// dir with one "/" at the end (an empty dir stays empty).
[[nodiscard]] std::string IncludeTrailingSlash(std::string_view dir);
// dir without its trailing "/" ("/" itself stays).
[[nodiscard]] std::string ExcludeTrailingSlash(std::string_view dir);

// The native path of a list name below a directory: dir + "/" + name with
// "\" turned into "/".
[[nodiscard]] std::string NativePathOf(std::string_view dir, std::string_view listName);

// Creates dir and every missing parent, top down. True when dir exists
// afterwards as a directory; false (never an exception) when dir is empty or
// a level cannot be created, for example below a file. A relative dir is
// taken from the current directory.
[[nodiscard]] bool ForceDirectories(std::string_view dir);

}  // namespace morvex
