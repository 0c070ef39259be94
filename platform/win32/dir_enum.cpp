#include "platform/dir_enum.h"

#include <windows.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/win32/fd_handle.h"
#include "platform/win32/wide_text.h"

namespace morvex {

// One FindFirstFileExW search over the directory's own path: the search
// gives kind, size and last write of every entry without a look-up each.
// Symbolic links and junctions (reparse points) are opened once to see what
// they lead to, as the other systems stat through a link.

namespace {

bool IsLink(const WIN32_FIND_DATAW& found) {
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
          found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

void Classify(DirEntry& e, const FdInfo& target, bool throughLink) {
  if (target.directory) {
    e.kind = throughLink ? DirEntry::Kind::LinkToDirectory : DirEntry::Kind::Directory;
    if (throughLink) return;
  } else if (target.regular) {
    e.kind = DirEntry::Kind::File;
  } else {
    e.kind = DirEntry::Kind::Other;
    return;
  }
  e.size = target.size;
  e.fileTime = target.fileTime;
}

// What the link at `path` leads to; false when it dangles.
bool Follow(const std::wstring& path, FdInfo& target) {
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const UniqueFd fd(DescriptorOfHandle(handle));
  return fd.Valid() && StatFd(fd.Get(), target);
}

}  // namespace

// The search gives every entry's kind, size and time: nothing is left to
// share out over threads.
bool ReadDirectoryFd(UniqueFd fd, std::vector<DirEntry>& entries, bool /*withStats*/,
                     const LinkTargetFn& linkTarget, unsigned /*threads*/) {
  entries.clear();
  std::wstring dir = FinalPathOf(HandleOfDescriptor(fd.Get()));
  if (dir.empty()) {
    errno = EBADF;
    return false;
  }
  if (dir.back() != L'\\') dir += L'\\';
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW((dir + L"*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return false;
  }
  bool ok = true;
  do {
    const wchar_t* name = found.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    DirEntry e;
    e.name = WideToUtf8(name);
    if (IsLink(found)) {
      FdInfo target;
      const bool leads =
          linkTarget ? linkTarget(e.name.c_str(), target) : Follow(dir + name, target);
      if (leads) Classify(e, target, true);  // else dangling: Other
    } else {
      FdInfo self;
      self.directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      self.regular = !self.directory && !(found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
      self.size = static_cast<int64_t>((static_cast<uint64_t>(found.nFileSizeHigh) << 32) |
                                       found.nFileSizeLow);
      self.fileTime = FileTimeCount(found.ftLastWriteTime);
      Classify(e, self, false);
    }
    entries.push_back(std::move(e));
  } while (FindNextFileW(search, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    // Part way through: the entries read so far are not the directory's
    // content.
    SetErrnoFromLastError();
    entries.clear();
    ok = false;
  }
  const int err = errno;
  FindClose(search);
  errno = err;
  return ok;
}

std::optional<DirHandle> DirHandle::Open(const std::string& path) noexcept {
  UniqueFd fd = OpenDirectory(path);
  if (!fd.Valid()) return std::nullopt;
  return DirHandle(fd.Release());
}

std::optional<DirHandle> DirHandle::OpenSub(std::string_view rel) const noexcept {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  const std::wstring path = PathBeneath(fd_.Get(), rel);
  if (path.empty()) return std::nullopt;
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  UniqueFd fd(DescriptorOfHandle(handle));
  FdInfo info;
  if (!fd.Valid() || !StatFd(fd.Get(), info) || !info.directory) return std::nullopt;
  return DirHandle(fd.Release());
}

}  // namespace morvex
