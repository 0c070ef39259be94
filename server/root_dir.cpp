#include "server/root_dir.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path_utils.h"
#include "hashlist/change_list.h"
#include "platform/file_ops.h"
#include "platform/open_beneath.h"
#include "platform/os_error.h"

namespace morvex::server {

namespace {

// A "." step stays where it is, so it adds no danger of its own; but "."
// alone names the root itself as a master, exposing the files that lie in
// the root beside the masters, and no list ever holds such a step.
bool HasDotStep(std::string_view name) {
  std::string path = "/" + std::string(name) + "/";
  std::replace(path.begin(), path.end(), '\\', '/');
  return path.find("/./") != std::string::npos;
}

bool IsServableName(std::string_view name) {
  return IsSafeRelativeName(name) && !HasDotStep(name);
}

}  // namespace

std::optional<TOpenFile> TMasterDir::OpenFile(std::string_view name) const {
  if (!IsServableName(name)) return std::nullopt;
  // A temporary a killed run left in the master is no file of it.
  const size_t slash = name.find_last_of("\\/");
  if (IsTempFileName(slash == std::string_view::npos ? name : name.substr(slash + 1)))
    return std::nullopt;
  // Non-blocking, so that a FIFO planted in the master cannot hang the open.
  UniqueFd fd = OpenBeneath(fd_.Get(), ListNameToNative(name), O_RDONLY | O_NONBLOCK);
  if (!fd.Valid()) return std::nullopt;
  FdInfo info;
  if (!StatFd(fd.Get(), info) || !info.regular) return std::nullopt;
  // O_NONBLOCK has no effect on reading a regular file, so it may stay.
  return TOpenFile{std::move(fd), info.size};
}

TRootDir::TRootDir(const std::string& root) {
  fd_ = OpenDirectory(root);
  if (!fd_.Valid()) RaiseLastOSError("Cannot open the root directory \"" + root + "\"");
  path_ = DescriptorPath(fd_.Get());
  if (path_.empty()) path_ = root;
}

std::shared_ptr<const TMasterDir> TRootDir::OpenMaster(std::string_view master) const {
  // A trailing separator is how Windows users write directories.
  while (master.size() > 1 && (master.back() == '\\' || master.back() == '/')) {
    master.remove_suffix(1);
  }
  if (!IsServableName(master)) return nullptr;
  UniqueFd fd = OpenBeneath(fd_.Get(), ListNameToNative(master), O_RDONLY | O_DIRECTORY);
  if (!fd.Valid()) return nullptr;
  std::string path = DescriptorPath(fd.Get());
  if (path.empty()) return nullptr;
  return std::make_shared<const TMasterDir>(std::move(fd), std::move(path));
}

}  // namespace morvex::server
