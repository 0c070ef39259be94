// One directory level as the walker needs it: its entries with kind, size and
// last-write time, read with getdents64 into a large buffer and looked up
// with statx for only those fields.
// The entries come in the order the file system returns them; the walker sorts
// them. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/open_beneath.h"
#include "platform/unique_fd.h"

namespace morvex {

struct DirEntry {
  enum class Kind : uint8_t {
    File,             // a regular file, or a symbolic link to one
    Directory,        // a real directory (entered by a recursive walk)
    LinkToDirectory,  // a symbolic link to a directory: never entered
    Other,            // a pipe, socket, device, or a dangling link
  };
  std::string name;
  Kind kind = Kind::Other;
  int64_t size = 0;      // bytes, for files
  int64_t fileTime = 0;  // last write, 100-ns intervals since 1601-01-01 UTC
};

// The entries of dir ("." and ".." left out). False when the directory cannot
// be opened (missing, not a directory, unreadable) or reading it fails part
// way; errno then says why (ENOENT or ENOTDIR: it is not there), and entries
// is empty. Entries that vanish while being read are left out. Without
// withStats, size and fileTime stay 0 for entries whose kind the directory
// itself reports (no lookup per entry); on Windows the directory search
// gives them with the names, so they are there in any case. The lookups of a large directory are
// shared out over up to `threads` threads, the calling one included; the
// entries and their order are the same whatever the count.
[[nodiscard]] bool ReadDirectory(const std::string& dir, std::vector<DirEntry>& entries,
                                 bool withStats = true, unsigned threads = 1);

// For tests, which run as root and cannot make a directory unreadable with
// permission bits: while set, a nonzero result of `fault` for a directory
// fails its ReadDirectory with that errno. Not for use while another thread
// reads directories.
void SetDirectoryReadFault(std::function<int(const std::string& dir)> fault);

// An open directory that files and subdirectories are opened relative to, so
// that a tree of files costs one open per directory and one per file rather
// than a path walk per file. Owns its descriptor; movable; any thread may
// open relative to one handle at the same time.
class DirHandle {
 public:
  // Nothing when path is not a directory that can be opened.
  [[nodiscard]] static std::optional<DirHandle> Open(const std::string& path) noexcept;
  // The directory at the relative native path rel ("a/b"; an empty rel or
  // leading "/" stay below this one); nothing when it cannot be opened.
  [[nodiscard]] std::optional<DirHandle> OpenSub(std::string_view rel) const noexcept;

  // For the platform layer's own *at calls.
  [[nodiscard]] int Fd() const noexcept { return fd_.Get(); }

 private:
  explicit DirHandle(int fd) noexcept : fd_(fd) {}
  UniqueFd fd_;
};
// Looks up what the symbolic link `name` of the directory being read points
// to; false when it is to be taken as dangling (refused or missing).
using LinkTargetFn = std::function<bool(const char* name, FdInfo& target)>;

// ReadDirectory of a directory already open (the descriptor is taken over
// and closed). linkTarget, when given, replaces the plain stat through a
// symbolic link, so a walk that must stay beneath a directory can decide
// where a link may lead.
// linkTarget may be called on several threads at once when threads > 1.
[[nodiscard]] bool ReadDirectoryFd(UniqueFd dir, std::vector<DirEntry>& entries, bool withStats,
                                   const LinkTargetFn& linkTarget, unsigned threads = 1);

}  // namespace morvex
