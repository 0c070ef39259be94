#include "platform/dir_enum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/file_io.h"

namespace morvex {

namespace {

// Big enough that a directory of a few thousand entries comes in one call.
constexpr size_t kDirBufferSize = 256 << 10;

// Only what an entry needs: its kind, size and last write. A file system
// that must fetch the rest (a network one) is spared that.
constexpr unsigned kEntryFields = STATX_TYPE | STATX_SIZE | STATX_MTIME;

// What a lookup found, from either kind of lookup.
struct Found {
  mode_t mode;
  int64_t size;
  int64_t fileTime;
};

Found Of(const struct statx& st) {
  return {st.stx_mode, static_cast<int64_t>(st.stx_size),
          UnixToFileTime(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec)};
}

Found Of(const FdInfo& info) {
  const mode_t mode = info.directory ? S_IFDIR : info.regular ? S_IFREG : S_IFIFO;
  return {mode, info.size, info.fileTime};
}

// The kind of an entry found to be f itself (or, through a link, leading to
// f), with its size and time.
void Classify(DirEntry& e, const Found& f, bool throughLink) {
  if (S_ISDIR(f.mode)) {
    e.kind = throughLink ? DirEntry::Kind::LinkToDirectory : DirEntry::Kind::Directory;
    if (throughLink) return;
  } else if (S_ISREG(f.mode)) {
    e.kind = DirEntry::Kind::File;
  } else {
    e.kind = DirEntry::Kind::Other;
    return;
  }
  e.size = f.size;
  e.fileTime = f.fileTime;
}

// Kept per thread: a walk reads one directory after another.
uint8_t* DirBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDirBufferSize]);
  // The analyzer takes the thread's destructor for one that runs here.
  return buffer.get();  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

}  // namespace

namespace {

// Fills in the kind, size and time of e, named in the directory dfd, whose
// type the directory gave as dtype; false when it is to be left out (gone
// since it was read).
bool LookUp(int dfd, DirEntry& e, unsigned char dtype, bool withStats,
            const LinkTargetFn& linkTarget) {
  if (!withStats && (dtype == DT_REG || dtype == DT_DIR)) {
    e.kind = dtype == DT_REG ? DirEntry::Kind::File : DirEntry::Kind::Directory;
    return true;
  }
  const char* name = e.name.c_str();
  struct statx st;
  // Relative to the open directory: no path building, and no race with a
  // rename of the directory itself.
  if (::statx(dfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryFields, &st) != 0)
    return false;
  if (!S_ISLNK(st.stx_mode)) {
    Classify(e, Of(st), false);
  } else if (linkTarget) {
    FdInfo target;
    if (linkTarget(name, target)) Classify(e, Of(target), true);  // else dangling: Other
  } else {
    struct statx target;
    // A dangling link, or a loop of links, stays Other.
    if (::statx(dfd, name, AT_NO_AUTOMOUNT, kEntryFields, &target) == 0)
      Classify(e, Of(target), true);
  }
  return true;
}

// A directory with fewer entries is looked up on the calling thread alone;
// a larger one is shared out in runs of at least this many.
constexpr size_t kLookupsPerThread = 2048;

// LookUp of every entry, on up to `threads` threads for a large directory
// (each a run of entries), then the entries left out closed up, in order.
void LookUpAll(int dfd, std::vector<DirEntry>& entries, const std::vector<unsigned char>& types,
               bool withStats, const LinkTargetFn& linkTarget, unsigned threads) {
  const size_t n = entries.size();
  std::vector<unsigned char> keep(n, 0);
  auto run = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      keep[i] = LookUp(dfd, entries[i], types[i], withStats, linkTarget) ? 1 : 0;
  };
  // A helper's exception must not end the program; the first one raised
  // comes out of here once every helper is joined.
  std::exception_ptr raised;
  std::mutex raisedMutex;
  auto guarded = [&](size_t from, size_t to) {
    try {
      run(from, to);
    } catch (...) {
      std::lock_guard lock(raisedMutex);
      if (!raised) raised = std::current_exception();
    }
  };
  const size_t runs = std::max<size_t>(1, std::min<size_t>(threads, n / kLookupsPerThread));
  const size_t each = (n + runs - 1) / runs;
  std::vector<std::thread> helpers;
  size_t from = each;  // the first run is this thread's own
  try {
    for (; from < n; from += each) helpers.emplace_back(guarded, from, std::min(n, from + each));
  } catch (...) {
    // Fewer threads: this one also looks up the runs no helper was started
    // for.
  }
  guarded(0, std::min(n, each));
  if (from < n) guarded(from, n);
  for (auto& helper : helpers) helper.join();
  if (raised) std::rethrow_exception(raised);
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (w != i) entries[w] = std::move(entries[i]);
    ++w;
  }
  entries.resize(w);
}

}  // namespace

bool ReadDirectoryFd(UniqueFd fd, std::vector<DirEntry>& entries, bool withStats,
                     const LinkTargetFn& linkTarget, unsigned threads) {
  entries.clear();
  const int dfd = fd.Get();
  uint8_t* const buffer = DirBuffer();
  // The names first, then the lookups: those of a large directory can then
  // be shared out.
  std::vector<unsigned char> types;
  for (;;) {
    const ssize_t got = ::getdents64(dfd, buffer, kDirBufferSize);
    if (got == 0) break;
    if (got < 0) {
      // Part way through: the entries read so far are not the directory's
      // content.
      const int err = errno;
      entries.clear();
      fd.Reset();
      errno = err;
      return false;
    }
    // Room for every record the buffer can hold (24 bytes at the least),
    // growing as a vector would: no entry is moved more than twice.
    const size_t most = entries.size() + static_cast<size_t>(got) / 24;
    if (most > entries.capacity()) {
      const size_t room = std::max(most, 2 * entries.capacity());
      entries.reserve(room);
      types.reserve(room);
    }
    for (ssize_t at = 0; at < got;) {
      const auto* de = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += de->d_reclen;
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      entries.emplace_back().name = name;
      types.push_back(de->d_type);
    }
  }
  LookUpAll(dfd, entries, types, withStats, linkTarget, threads);
  return true;
}

std::optional<DirHandle> DirHandle::Open(const std::string& path) noexcept {
  // O_PATH: only ever a base for *at calls, never read itself.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DirHandle(fd);
}

std::optional<DirHandle> DirHandle::OpenSub(std::string_view rel) const noexcept {
  // "dir" + "/" + "/x" names dir/x, as a path joined by text would.
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) rel = ".";
  std::string path(rel);
  const int fd = ::openat(fd_.Get(), path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DirHandle(fd);
}

}  // namespace morvex
