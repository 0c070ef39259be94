#include "server/root_dir.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/errors.h"
#include "base/path_utils.h"
#include "base/text_utils.h"
#include "hashlist/change_list.h"
#include "platform/dir_enum.h"
#include "platform/file_ops.h"
#include "platform/open_beneath.h"
#include "platform/os_error.h"

namespace morvex::server {

namespace {

// A "." step stays where it is, so it adds no danger of its own; but "."
// alone names the root itself as a master, exposing the files that lie in
// the root beside the masters, and no list ever holds such a step.
bool HasDotStep(std::string_view name) {
  const std::string path = "/" + ListNameToNative(name) + "/";
  return path.find("/./") != std::string::npos;
}

bool IsServableName(std::string_view name) {
  return IsSafeRelativeName(name) && !HasDotStep(name);
}

// Opens path beneath dirFd as it is spelt; when that finds nothing, each
// component is looked up by the program's name comparison instead, so a list
// written elsewhere with other letter case still names its files. Only a
// unique match counts: two entries that differ in case alone are an error
// naming both.
UniqueFd OpenResolvingCase(int dirFd, std::string_view listName, int flags) {
  UniqueFd fd = OpenBeneath(dirFd, ListNameToNative(listName), flags);
  if (fd.Valid() || errno != ENOENT) return fd;
  std::vector<std::string> parts;
  for (size_t start = 0; start <= listName.size();) {
    const size_t end = listName.find_first_of("\\/", start);
    const size_t stop = end == std::string_view::npos ? listName.size() : end;
    if (stop > start) parts.emplace_back(listName.substr(start, stop - start));
    start = stop + 1;
  }
  UniqueFd dir;
  int at = dirFd;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int stepFlags = last ? flags : O_RDONLY | O_DIRECTORY;
    UniqueFd next = OpenBeneath(at, parts[i], stepFlags);
    if (!next.Valid() && errno == ENOENT) {
      std::vector<DirEntry> entries;
      if (!ReadDirectoryFd(OpenBeneath(at, ".", O_RDONLY | O_DIRECTORY), entries, false, nullptr)) {
        return UniqueFd();
      }
      const DirEntry* match = nullptr;
      for (const DirEntry& e : entries) {
        if (!SameNames(e.name, parts[i])) continue;
        if (match) {
          throw Exception("\"" + parts[i] + "\" matches both \"" + match->name + "\" and \"" +
                          e.name + "\"");
        }
        match = &e;
      }
      if (!match) {
        errno = ENOENT;
        return UniqueFd();
      }
      next = OpenBeneath(at, match->name, stepFlags);
    }
    if (!next.Valid() || last) return next;
    dir = std::move(next);
    at = dir.Get();
  }
  return UniqueFd();
}

}  // namespace

std::optional<OpenedFile> MasterDir::OpenFile(std::string_view name) const {
  if (!IsServableName(name)) return std::nullopt;
  // A temporary a killed run left in the master is no file of it.
  if (IsTempFileName(SplitPath(name, "\\/").name)) return std::nullopt;
  // Non-blocking, so that a FIFO planted in the master cannot hang the open.
  UniqueFd fd = OpenResolvingCase(fd_.Get(), name, O_RDONLY | O_NONBLOCK);
  if (!fd.Valid()) return std::nullopt;
  FdInfo info;
  if (!StatFd(fd.Get(), info) || !info.regular) return std::nullopt;
  // O_NONBLOCK has no effect on reading a regular file, so it may stay.
  return OpenedFile{std::move(fd), info.size};
}

RootDir::RootDir(const std::string& root) {
  fd_ = OpenDirectory(root);
  if (!fd_.Valid()) RaiseLastOSError("Cannot open the root directory \"" + root + "\"");
  path_ = DescriptorPath(fd_.Get());
  if (path_.empty()) path_ = root;
}

std::shared_ptr<const MasterDir> RootDir::OpenMaster(std::string_view master) const {
  // A trailing separator is how Windows users write directories.
  while (master.size() > 1 && (master.back() == '\\' || master.back() == '/')) {
    master.remove_suffix(1);
  }
  if (!IsServableName(master)) return nullptr;
  UniqueFd fd = OpenResolvingCase(fd_.Get(), master, O_RDONLY | O_DIRECTORY);
  if (!fd.Valid()) return nullptr;
  std::string path = DescriptorPath(fd.Get());
  if (path.empty()) return nullptr;
  return std::make_shared<const MasterDir>(std::move(fd), std::move(path));
}

}  // namespace morvex::server
