#include "platform/file_ops.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/path_utils.h"
#include "platform/file_io.h"
#include "platform/file_ops_system.h"
#include "platform/open_beneath.h"
#include "platform/unique_fd.h"

namespace morvex {

namespace {

constexpr std::string_view kTempPrefix = ".morvex-tmp-";
constexpr size_t kTempHexDigits = 16;

// Opens the root as the caller gave it: the root is trusted, links in it
// included.
int OpenRoot(std::string_view root, UniqueFd& out) {
  const std::string path = root.empty() ? std::string(".") : std::string(root);
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.Reset(fd);
  return 0;
}

// One step down through a real directory; a link there is ELOOP.
int OpenChildDir(int dirFd, std::string_view name, UniqueFd& out) {
  if (name == "..") return EXDEV;
  const std::string child(name);
  const int fd = ::openat(dirFd, child.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    out.Reset(fd);
    return 0;
  }
  const int error = errno;
  struct stat st;
  if (error == ENOTDIR && ::fstatat(dirFd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return ELOOP;
  return error;
}

// Opens a directory below `dirFd` through real directories only: one openat2
// call where the kernel has it, else a step per component.
int OpenDirNoLinks(int dirFd, std::string_view rel, UniqueFd& out) {
  if (rel.size() >= PATH_MAX) return ENAMETOOLONG;
  static std::atomic<bool> noOpenat2{false};
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    out = OpenBeneath(dirFd, std::string(rel), O_RDONLY | O_DIRECTORY, BeneathLinks::NoSymlinks);
    if (out.Valid()) return 0;
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know
    // the call. Anything else is the answer.
    if (errno != ENOSYS && errno != EPERM) return errno;
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  UniqueFd current;
  int at = dirFd;
  for (std::string_view part : PathComponents(rel)) {
    UniqueFd next;
    if (int error = OpenChildDir(at, part, next)) return error;
    current.Reset(-1);
    std::swap(current, next);
    at = current.Get();
  }
  if (at == dirFd) {
    const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    out.Reset(fd);
    return 0;
  }
  std::swap(out, current);
  return 0;
}

// The directory holding a path's last component, and that component.
struct Parent {
  UniqueFd dir;   // when opened for this call
  int kept = -1;  // the kept root of TreePath::dirs
  std::string dirRel;
  std::string leaf;
  [[nodiscard]] int Dir() const { return kept >= 0 ? kept : dir.Get(); }
};

int OpenParent(const TreePath& path, Parent& out) {
  if (path.full.size() >= PATH_MAX) return ENAMETOOLONG;
  std::string_view rel = path.Relative();
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const PathParts parts = SplitPath(rel);
  out.leaf = std::string(parts.name);
  if (out.leaf.empty() || out.leaf == "." || out.leaf == "..") return EINVAL;
  out.dirRel =
      parts.dir.empty() ? std::string() : std::string(parts.dir.substr(0, parts.dir.size() - 1));
  if (path.dirs != nullptr && path.dirs->Root() == path.Root()) {
    int error = 0;
    const int root = path.dirs->Open(error);
    if (root < 0) return error;
    if (out.dirRel.empty()) {
      out.kept = root;
      return 0;
    }
    // Below the root every change opens its way down again, in one call:
    // a directory kept open could have been moved out of the tree since.
    return OpenDirNoLinks(root, out.dirRel, out.dir);
  }
  UniqueFd root;
  if (int error = OpenRoot(path.Root(), root)) return error;
  if (out.dirRel.empty()) {
    std::swap(out.dir, root);
    return 0;
  }
  return OpenDirNoLinks(root.Get(), out.dirRel, out.dir);
}

int RandomHex(std::string& out) {
  unsigned char bytes[kTempHexDigits / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return 0;
}

// A temporary file in a directory: unnamed where the file system allows it,
// else under a fresh name. Removed by the destructor unless committed.
class TempFile {
 public:
  explicit TempFile(int dirFd) : dirFd_(dirFd) {}
  ~TempFile() { Discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Create(mode_t mode) { return Create(mode, mode); }
  // With `unnamedMode` for an unnamed file, which nobody else can open
  // while it is being filled, and `mode` for a named one.
  int Create(mode_t unnamedMode, mode_t mode) {
    const int fd = ::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, unnamedMode);
    if (fd >= 0) {
      fd_.Reset(fd);
      return 0;
    }
    // File systems without unnamed files say so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string name = NewTempFileName();
      const int named = ::openat(dirFd_, name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (named >= 0) {
        fd_.Reset(named);
        name_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  [[nodiscard]] int fd() const { return fd_.Get(); }

  // Puts the finished file under `leaf`: exclusively (EEXIST when taken) or
  // replacing what is there.
  int Commit(const std::string& leaf, bool exclusive) {
    return CommitInto(dirFd_, leaf, exclusive, true);
  }

  // The same under `leaf` of `dir`, a directory of the same file system.
  // When it fails the temporary stays as it was, still open, and can be
  // committed again, unless `closeNamed` let a named one be closed first (so
  // that a late write error is seen before the rename).
  int CommitInto(int dir, const std::string& leaf, bool exclusive, bool closeNamed) {
    if (name_.empty()) {
      if (exclusive) {
        if (int error = LinkAs(dir, leaf)) return error;
        committed_ = true;
        return 0;
      }
      // An unnamed file cannot replace a name; it gets a name of its own
      // beside the target for the moment of the rename.
      int error = EEXIST;
      std::string name;
      for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
        name = NewTempFileName();
        error = LinkAs(dir, name);
      }
      if (error != 0) return error;
      if (::renameat(dir, name.c_str(), dir, leaf.c_str()) != 0) {
        error = errno;
        (void)::unlinkat(dir, name.c_str(), 0);
        return error;
      }
      committed_ = true;
      return 0;
    }
    if (closeNamed) {
      if (int error = CloseNamed()) return error;
    }
    if (exclusive) {
      if (::renameat2(dirFd_, name_.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error != EINVAL && error != ENOSYS) return error;
        // File systems without RENAME_NOREPLACE: link refuses a taken name too.
        if (::linkat(dirFd_, name_.c_str(), dir, leaf.c_str(), 0) != 0) return errno;
        (void)::unlinkat(dirFd_, name_.c_str(), 0);
      }
    } else if (::renameat(dirFd_, name_.c_str(), dir, leaf.c_str()) != 0) {
      return errno;
    }
    name_.clear();
    committed_ = true;
    return 0;
  }

  [[nodiscard]] bool Committed() const { return committed_; }
  // Made, and without a name of its own (O_TMPFILE).
  [[nodiscard]] bool Unnamed() const { return fd_.Valid() && name_.empty() && !committed_; }

  // Lets go of the descriptor of a file committed under its final name: the
  // name holds it now.
  void ForgetCommitted() {
    if (committed_ && name_.empty()) fd_.Reset(-1);
  }

 private:
  int LinkAs(int dir, const std::string& name) {
    // Linking the descriptor itself needs CAP_DAC_READ_SEARCH; where the
    // process has it (as root, usually) it spares the look-up of the
    // descriptor's name in /proc, which is a good part of putting a small
    // file in place. Refused once, it is not asked again.
    static std::atomic<int> byDescriptor{0};  // 1 works, -1 refused, 0 not known
    const int known = byDescriptor.load(std::memory_order_relaxed);
    if (known >= 0) {
      if (::linkat(fd_.Get(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) {
        if (known == 0) byDescriptor.store(1, std::memory_order_relaxed);
        return 0;
      }
      // The refusal is ENOENT, which is also the answer for a directory
      // that is gone: the name in /proc tells the two apart.
      if (errno != ENOENT || known == 1) return errno;
    }
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.Get());
    if (::linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (known == 0) byDescriptor.store(-1, std::memory_order_relaxed);
      return 0;
    }
    if (errno != ENOENT || known == 0) return errno;
    // No /proc either.
    return ::linkat(fd_.Get(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
  }
  int CloseNamed() { return fd_.Valid() ? fd_.Close() : 0; }
  void Discard() {
    if (!name_.empty()) (void)::unlinkat(dirFd_, name_.c_str(), 0);
    name_.clear();
  }

  int dirFd_;
  UniqueFd fd_;
  std::string name_;  // empty while unnamed or once committed
  bool committed_ = false;
};

// What an existing target allows; `existing` is set for a regular file that
// will be replaced.
int JudgeTarget(int dirFd, const std::string& leaf, bool failIfExists, struct stat& st,
                bool& existing) {
  existing = false;
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  if (failIfExists) return EEXIST;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode)) {
    if ((st.st_mode & S_IWUSR) == 0) return EACCES;
    existing = true;
  }
  return 0;
}

// Content up to this size is written before the target is looked at: the
// target usually does not exist, and a look at it would cost more than now
// and then writing a small temporary in vain. Larger content is only written
// once the target is known to accept it.
constexpr uint64_t kCheckFirstBytes = 1 << 20;

int CheckLargeTarget(int dirFd, const std::string& leaf, uint64_t size, bool failIfExists) {
  if (size <= kCheckFirstBytes) return 0;
  struct stat st;
  bool existing = false;
  return JudgeTarget(dirFd, leaf, failIfExists, st, existing);
}

// A large file is handed to the disk in pieces of this size while it is
// written (WritePlan::writeBack): long runs for the disk, and a 1 GiB file
// does not pile up as dirty pages for the flush at the end.
constexpr int64_t kWriteBackPiece = 8 << 20;

// Starts the writing to the disk of what a file being written has got so
// far, without waiting for it. Errors are not looked at: the flush that
// follows writes whatever was not started here and reports what fails.
class WriteBack {
 public:
  WriteBack(int fd, bool on, int64_t piece = kWriteBackPiece) : fd_(fd), on_(on), piece_(piece) {}

  // The file holds `end` bytes now: a full piece since the last start is
  // started.
  void Wrote(int64_t end) {
    if (on_ && end - started_ >= piece_) Start(end);
  }
  // The file is complete at `end` bytes.
  void Finish(int64_t end) {
    if (on_ && end > started_) Start(end);
  }

 private:
  void Start(int64_t end) {
    (void)::sync_file_range(fd_, started_, end - started_, SYNC_FILE_RANGE_WRITE);
    started_ = end;
  }

  int fd_;
  bool on_;
  int64_t piece_;
  int64_t started_ = 0;
};

// Copies `size` bytes (the source's size when it was opened): the kernel
// copies unless someone wants to see the bytes. A source that shrank ends
// the copy early; one that grew is caught by the caller's second look.
int CopyContent(int in, int out, int64_t size, const WritePlan& plan, int64_t& copied) {
  copied = 0;
  WriteBack back(out, plan.writeBack);
  // Pieces only where the disk is to get them as they come.
  const int64_t most = plan.writeBack ? kWriteBackPiece : size;
  if (!plan.observe) {
    while (copied < size) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr,
                                          static_cast<size_t>(std::min(size - copied, most)), 0);
      if (n > 0) {
        copied += n;
        back.Wrote(copied);
        continue;
      }
      if (n == 0) {
        back.Finish(copied);
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM)
        return errno;
      break;  // nothing was copied by the failed call; read on from here
    }
    if (copied >= size) {
      back.Finish(copied);
      return 0;
    }
  }
  std::vector<char> buffer(static_cast<size_t>(std::clamp<int64_t>(size - copied, 1, 1 << 18)));
  while (copied < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - copied, buffer.size()));
    const ssize_t n = ::read(in, buffer.data(), want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const std::string_view piece(buffer.data(), static_cast<size_t>(n));
    if (plan.observe) plan.observe(piece);
    if (int error = WriteAll(out, piece)) return error;
    copied += n;
    back.Wrote(copied);
  }
  back.Finish(copied);
  return 0;
}

// As root, a replaced file keeps its owner and group. chown clears the
// set-id bits, so it comes before the mode is set.
int KeepOwner(int fd, const struct stat& old, bool* changed = nullptr) {
  if (::geteuid() != 0) return 0;
  struct stat now;
  if (::fstat(fd, &now) != 0) return errno;
  if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return 0;
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) return errno;
  if (changed != nullptr) *changed = true;
  return 0;
}

struct timespec ToTimespec(int64_t fileTime) {
  const UnixFileTime since = FileTimeToUnix(fileTime);
  struct timespec t;
  t.tv_sec = static_cast<time_t>(since.seconds);
  t.tv_nsec = static_cast<long>(since.ticks * 100);
  return t;
}

// Opens the file itself (never a link) to change its mode.
int ChangeMode(const TreePath& path, mode_t set, mode_t clear) {
  Parent parent;
  if (int error = OpenParent(path, parent)) return error;
  UniqueFd fd(::openat(parent.Dir(), parent.leaf.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) return errno;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return errno;
  const mode_t mode = ((st.st_mode & 07777) | set) & ~clear;
  return ::fchmod(fd.Get(), mode) == 0 ? 0 : errno;
}

int MakeRoot(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const std::string_view parent = SplitPath(path).dir;
  if (parent.size() <= 1) return ENOENT;  // no parent, or the root itself
  if (int error = MakeRoot(std::string(parent.substr(0, parent.size() - 1)))) return error;
  return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace

int OpenTreeRoot(const std::string& root, UniqueFd& out) {
  return OpenRoot(root, out);
}

bool TreeRootRemoved(int rootFd) {
  struct stat st;
  return ::fstat(rootFd, &st) == 0 && st.st_nlink == 0;
}

std::string NewTempFileName() {
  std::string name(kTempPrefix);
  if (RandomHex(name) != 0) {
    // getrandom cannot fail on a kernel with openat2; a counter keeps the
    // names apart all the same.
    static std::atomic<uint64_t> counter{0};
    char hex[kTempHexDigits + 1];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(::getpid()) << 40 | counter++);
    name.append(hex);
  }
  return name;
}

namespace {

// The file a path names once symbolic links at its end are followed, also
// when the last one dangles (the file is then made where it points).
int FollowLinks(std::string path, std::string& out) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = std::move(path);
      return 0;
    }
    std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    std::string target(buffer.data(), static_cast<size_t>(n));
    if (target.empty()) return ENOENT;
    if (target.front() != '/') {
      target.insert(0, SplitPath(path).dir);
    }
    path = std::move(target);
  }
  return ELOOP;
}

// Rewrites an existing file in place: not atomic, the last resort.
int RewriteInPlace(const std::string& path, const ContentWriter& write) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) return errno;
  if (int error = write(fd.Get())) return error;
  const off_t size = ::lseek(fd.Get(), 0, SEEK_CUR);
  if (size < 0) return errno;
  if (::ftruncate(fd.Get(), size) != 0) return errno;
  if (::fsync(fd.Get()) != 0) return errno;
  return fd.Close();
}

bool NoRoomForTemporary(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY || error == EXDEV;
}

}  // namespace

int ReplaceFileContent(const std::string& path, std::string_view data) {
  return ReplaceFileContentWith(path, [data](int fd) { return WriteAll(fd, data); });
}

int ReplaceFileContentWith(const std::string& path, const ContentWriter& write) {
  std::string file;
  if (int error = FollowLinks(path, file)) return error;
  Parent parent;
  if (int error = OpenParent(TreePath(file), parent)) return error;
  const int dir = parent.Dir();
  struct stat old;
  bool existing = false;
  if (int error = JudgeTarget(dir, parent.leaf, false, old, existing)) return error;
  TempFile temp(dir);
  int error = temp.Create(0666);
  if (error == 0) {
    if (existing) {
      error = KeepOwner(temp.fd(), old);
      if (error == 0 && ::fchmod(temp.fd(), old.st_mode & 07777) != 0) error = errno;
    }
    if (error == 0) error = write(temp.fd());
    // Settings and lists are few and small: each is made durable before it
    // replaces the old file, so a power cut leaves one or the other.
    if (error == 0 && ::fsync(temp.fd()) != 0) error = errno;
    if (error == 0) error = temp.Commit(parent.leaf, false);
    if (error == 0) return 0;
  }
  if (existing && NoRoomForTemporary(error)) return RewriteInPlace(file, write);
  return error;
}

void ReportFileSizeLimitAsError() {
  ::signal(SIGXFSZ, SIG_IGN);
}

// A replacement stream's pieces: a few writes and disk hand-overs for a list
// of a million files, and the disk busy with the first ones long before the
// last.
constexpr size_t kReplacementPiece = size_t{1} << 20;

struct ReplacementStream::State {
  explicit State(Parent&& p) : parent(std::move(p)), temp(parent.Dir()) {}
  Parent parent;
  TempFile temp;
  std::optional<WriteBack> back;
  std::string buffer;
  int64_t written = 0;
  int error = 0;

  void Flush() {
    if (error == 0) error = WriteAll(temp.fd(), buffer);
    written += static_cast<int64_t>(buffer.size());
    buffer.clear();
    if (error == 0) back->Wrote(written);
  }
};

ReplacementStream::ReplacementStream() = default;
ReplacementStream::~ReplacementStream() = default;

bool ReplacementStream::Begin(const std::string& path) {
  state_.reset();
  std::string file;
  if (FollowLinks(path, file) != 0) return false;
  Parent parent;
  if (OpenParent(TreePath(file), parent) != 0) return false;
  auto state = std::make_unique<State>(std::move(parent));
  if (state->temp.Create(0666) != 0 || !state->temp.Unnamed()) return false;
  state->back.emplace(state->temp.fd(), true, static_cast<int64_t>(kReplacementPiece));
  state->buffer.reserve(kReplacementPiece + kReplacementPiece / 8);
  state_ = std::move(state);
  return true;
}

void ReplacementStream::Append(std::string_view data) {
  if (!state_ || state_->error != 0) return;
  state_->buffer.append(data);
  if (state_->buffer.size() >= kReplacementPiece) state_->Flush();
}

int ReplacementStream::Finish() {
  if (!state_) return EINVAL;
  const std::unique_ptr<State> state = std::move(state_);
  if (!state->buffer.empty()) state->Flush();
  if (state->error != 0) return state->error;
  const int dir = state->parent.Dir();
  const int fd = state->temp.fd();
  struct stat old;
  bool existing = false;
  if (int error = JudgeTarget(dir, state->parent.leaf, false, old, existing)) return error;
  if (existing) {
    if (int error = KeepOwner(fd, old)) return error;
    if (::fchmod(fd, old.st_mode & 07777) != 0) return errno;
  }
  state->back->Finish(state->written);
  if (::fsync(fd) != 0) return errno;
  return state->temp.Commit(state->parent.leaf, false);
}

std::string FindLinkBeneath(const TreePath& path) {
  UniqueFd current;
  if (OpenRoot(path.Root(), current) != 0) return {};
  std::string walked(path.Root());
  for (std::string_view part : PathComponents(path.Relative())) {
    const std::string name(part);
    struct stat st;
    if (::fstatat(current.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!walked.empty() && walked.back() != '/') walked.push_back('/');
    walked.append(name);
    if (S_ISLNK(st.st_mode)) return walked;
    if (!S_ISDIR(st.st_mode)) return {};
    UniqueFd next;
    if (OpenChildDir(current.Get(), part, next) != 0) return {};
    std::swap(current, next);
  }
  return {};
}

// Opens a copy's source: O_NONBLOCK keeps a pipe swapped in for it from
// blocking the open; only regular files are copied.
static int OpenSource(int dir, const char* path, UniqueFd& in, struct stat& st) {
  in.Reset(::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.Get() < 0) return errno;
  if (::fstat(in.Get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENODEV;
  return 0;
}

// A copy's content, checked, with the source's mode and times, in `temp`.
// With `modeLater`, an unnamed temporary gets the permission bits when it is
// made instead of by a call of their own; the umask or a default ACL may
// have taken some of them, which *modeLater then says is still to be seen
// to (SetModeLater), by a caller that looks at the file anyway.
static int FillCopy(int in, const struct stat& st, TempFile& temp, const WritePlan& plan,
                    int64_t& bytes, bool* modeLater = nullptr) {
  // Set-id bits are not all given at creation: those always get their call.
  const bool early = modeLater != nullptr && (st.st_mode & 07000) == 0;
  if (modeLater != nullptr) *modeLater = false;
  if (int error = temp.Create(early ? st.st_mode & 0777 : S_IRUSR | S_IWUSR, S_IRUSR | S_IWUSR))
    return error;
  WriteResult result;
  result.sourceSize = static_cast<int64_t>(st.st_size);
  if (int error = CopyContent(in, temp.fd(), result.sourceSize, plan, result.bytes)) return error;
  struct stat after;
  if (::fstat(in, &after) != 0) return errno;
  result.sourceChanged = after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
                         after.st_mtim.tv_nsec != st.st_mtim.tv_nsec ||
                         result.bytes != result.sourceSize;
  if (plan.verify) {
    if (int error = plan.verify(result)) return error;
  }
  bytes = result.bytes;
  if (early && temp.Unnamed()) {
    *modeLater = true;
  } else if (::fchmod(temp.fd(), st.st_mode & 07777) != 0) {
    return errno;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(temp.fd(), times) == 0 ? 0 : errno;
}

// The permission bits of a copy made with `modeLater` (FillCopy): `now` is
// what the file has (-1: not known); the call is made only where it differs.
static int SetModeLater(TempFile& temp, mode_t mode, bool& modeLater, int now = -1) {
  if (!modeLater) return 0;
  if (now < 0 || (static_cast<mode_t>(now) & 07777) != (mode & 07777)) {
    if (::fchmod(temp.fd(), mode & 07777) != 0) return errno;
  }
  modeLater = false;
  return 0;
}

// Puts a filled copy under `leaf` of `dir`. An addition needs no look: the
// exclusive link refuses a taken name. As root a replaced file keeps its
// owner and group; the chown clears set-id bits, which are then set again.
static int PlaceCopy(int dir, const std::string& leaf, TempFile& temp, mode_t mode,
                     const WritePlan& plan, bool closeNamed) {
  struct stat old;
  bool existing = false;
  if (!plan.failIfExists) {
    if (int error = JudgeTarget(dir, leaf, false, old, existing)) return error;
  }
  if (existing) {
    bool chowned = false;
    if (int error = KeepOwner(temp.fd(), old, &chowned)) return error;
    if (chowned && (mode & 07000) != 0 && ::fchmod(temp.fd(), mode & 07777) != 0) return errno;
  }
  return temp.CommitInto(dir, leaf, plan.failIfExists, closeNamed);
}

// One attempt; `kept` tells whether a kept directory was used.
static int CopyFileOnce(const std::string& source, const TreePath& target, const WritePlan& plan,
                        bool& kept) {
  kept = target.dirs != nullptr;
  UniqueFd in;
  struct stat st {};
  if (int error = OpenSource(AT_FDCWD, source.c_str(), in, st)) return error;
  Parent parent;
  if (int error = OpenParent(target, parent)) return error;
  const int dir = parent.Dir();
  if (int error =
          CheckLargeTarget(dir, parent.leaf, static_cast<uint64_t>(st.st_size), plan.failIfExists))
    return error;
  TempFile temp(dir);
  int64_t bytes = 0;
  if (int error = FillCopy(in.Get(), st, temp, plan, bytes)) return error;
  return PlaceCopy(dir, parent.leaf, temp, st.st_mode, plan, true);
}

// A directory made for a copy placed ahead: where, and which one it was.
struct MadeDir {
  std::string relative;  // below the root
  dev_t dev = 0;
  ino_t ino = 0;
};

// Which file a copy placed ahead became, for taking it out again. Its
// descriptor is let go once the name holds the file where the file system
// tells when an inode was made: an inode number is used again once its file
// is gone, the moment it was made is not. Elsewhere the descriptor is kept,
// which keeps the number the file's.
struct PlacedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  bool born = false;  // `birth` is known
  struct statx_timestamp birth {};
};

static void UndoPlaced(int root, const std::string& relative, const PlacedFile* own,
                       std::vector<MadeDir>& made);

struct PreparedCopy::Impl {
  explicit Impl(int dir) : root(dir), temp(dir) {}
  ~Impl() {
    if (placed) UndoPlaced(root, placedAs, &placedFile, made);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int root;  // the target's root, where the temporary was made
  TempFile temp;
  mode_t mode = 0;
  bool modeLater = false;  // the mode given at creation is yet to be checked
  int64_t bytes = 0;
  // Put in place ahead of its turn under `placedAs` (below the root), with
  // the directories made for it, in the order they were made.
  bool placed = false;
  std::string placedAs;
  PlacedFile placedFile;
  std::vector<MadeDir> made;
};

PreparedCopy::PreparedCopy() = default;
PreparedCopy::~PreparedCopy() = default;
PreparedCopy::PreparedCopy(PreparedCopy&&) noexcept = default;
PreparedCopy& PreparedCopy::operator=(PreparedCopy&&) noexcept = default;

bool PreparedCopy::Ready() const {
  return impl_ != nullptr && !impl_->temp.Committed();
}

bool PreparedCopy::Placed() const {
  return impl_ != nullptr && impl_->placed;
}

void PreparedCopy::Reset() {
  impl_.reset();
}

bool PreparedCopy::HoldsDescriptor() const {
  return impl_ != nullptr && impl_->temp.fd() >= 0;
}

int64_t PreparedCopy::Bytes() const {
  return impl_ != nullptr ? impl_->bytes : 0;
}

// The end of a write: the content in `temp` is complete.
static int FinishWrite(int dir, const std::string& leaf, TempFile& temp, const WriteResult& result,
                       const WritePlan& plan) {
  if (plan.verify) {
    if (int error = plan.verify(result)) return error;
  }
  struct stat old;
  bool existing = false;
  if (!plan.failIfExists) {
    if (int error = JudgeTarget(dir, leaf, false, old, existing)) return error;
  }
  if (existing) {
    if (int error = KeepOwner(temp.fd(), old)) return error;
    if (::fchmod(temp.fd(), old.st_mode & 07777) != 0) return errno;
  }
  if (plan.fileTime > 0) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = ToTimespec(plan.fileTime);
    if (::futimens(temp.fd(), times) != 0) return errno;
  }
  return temp.Commit(leaf, plan.failIfExists);
}

static int WriteFileOnce(const TreePath& target, std::string_view data, const WritePlan& plan,
                         bool& kept) {
  kept = target.dirs != nullptr;
  Parent parent;
  if (int error = OpenParent(target, parent)) return error;
  const int dir = parent.Dir();
  if (int error = CheckLargeTarget(dir, parent.leaf, data.size(), plan.failIfExists)) return error;
  TempFile temp(dir);
  // The kernel takes the umask off the mode of a new file.
  if (int error = temp.Create(plan.executable ? 0777 : 0666)) return error;
  if (plan.observe) plan.observe(data);
  if (int error = WriteAll(temp.fd(), data)) return error;
  WriteBack(temp.fd(), plan.writeBack).Finish(static_cast<int64_t>(data.size()));
  WriteResult result;
  result.bytes = static_cast<int64_t>(data.size());
  return FinishWrite(dir, parent.leaf, temp, result, plan);
}

// Pieces of a streamed write: large enough that one system call moves a
// lot, small enough to stay in the caches.
constexpr size_t kStreamPiece = 1 << 20;

// Writes the pieces it is handed on a thread of its own, so that the next
// piece is received while this one is written. One piece is handed over at
// a time; Hand waits until the one before it is written.
class PieceWriter {
 public:
  PieceWriter(int fd, const WritePlan& plan)
      : fd_(fd), plan_(plan), back_(fd, plan.writeBack), thread_([this] { Run(); }) {}
  ~PieceWriter() { Finish(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // False once a write has failed (Finish gives the error).
  bool Hand(std::string_view piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !full_; });
    if (error_ != 0) return false;
    piece_ = piece;
    full_ = true;
    changed_.notify_all();
    return true;
  }
  // Waits for the last piece; the first write error, or 0.
  int Finish() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !full_; });
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return full_ || done_; });
      if (!full_) {
        back_.Finish(written_);
        return;
      }
      const std::string_view piece = piece_;
      lock.unlock();
      if (plan_.observe) plan_.observe(piece);
      const int error = WriteAll(fd_, piece);
      if (error == 0) {
        written_ += static_cast<int64_t>(piece.size());
        back_.Wrote(written_);
      }
      lock.lock();
      if (error != 0 && error_ == 0) error_ = error;
      full_ = false;
      changed_.notify_all();
    }
  }

  int fd_;
  const WritePlan& plan_;
  WriteBack back_;       // the writing thread's
  int64_t written_ = 0;  // the writing thread's
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string_view piece_;
  bool full_ = false;
  bool done_ = false;
  int error_ = 0;
  std::thread thread_;  // last: starts once the rest is set
};

// `started` tells whether the source has been called.
static int WriteStreamOnce(const TreePath& target, int64_t size, const ContentSource& source,
                           const WritePlan& plan, bool& kept, bool& started) {
  kept = target.dirs != nullptr;
  Parent parent;
  if (int error = OpenParent(target, parent)) return error;
  const int dir = parent.Dir();
  const uint64_t expected = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  if (int error = CheckLargeTarget(dir, parent.leaf, expected, plan.failIfExists)) return error;
  TempFile temp(dir);
  if (int error = temp.Create(plan.executable ? 0777 : 0666)) return error;
  WriteResult result;
  started = true;
  if (source.moveTo && !plan.observe) {
    // Nothing needs to see the bytes: the kernel puts them into the file.
    WriteBack back(temp.fd(), plan.writeBack);
    while (result.bytes < size) {
      int fileError = 0;
      const size_t n =
          source.moveTo(temp.fd(), static_cast<size_t>(size - result.bytes), fileError);
      if (fileError != 0) return fileError;
      if (n == 0) break;
      result.bytes += static_cast<int64_t>(n);
      back.Wrote(result.bytes);
    }
    back.Finish(result.bytes);
    return FinishWrite(dir, parent.leaf, temp, result, plan);
  }
  const size_t pieceSize = static_cast<size_t>(std::clamp<int64_t>(size, 1, kStreamPiece));
  std::vector<char> buffers[2] = {std::vector<char>(pieceSize), std::vector<char>(pieceSize)};
  {
    // Declared after the buffers: it is done with them before they go,
    // also when the source throws.
    PieceWriter writer(temp.fd(), plan);
    for (int next = 0; result.bytes < size; next ^= 1) {
      std::vector<char>& buffer = buffers[next];
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(size - result.bytes, buffer.size()));
      const size_t n = std::min(source.read(buffer.data(), want), want);
      if (n == 0 || !writer.Hand(std::string_view(buffer.data(), n))) break;
      result.bytes += static_cast<int64_t>(n);
    }
    if (int error = writer.Finish()) return error;
  }
  return FinishWrite(dir, parent.leaf, temp, result, plan);
}

// A kept root that was removed meanwhile (a removed directory answers with
// ENOENT or EPERM, as it likes) is forgotten, and the call is
// made once more on the way down as it is now.
int SystemFileOps::CopyFile(const std::string& source, const TreePath& target,
                            const WritePlan& plan) {
  bool kept = false;
  const int rc = CopyFileOnce(source, target, plan, kept);
  if (rc == 0 || !kept || !target.dirs->Gone()) return rc;
  target.dirs->Forget();
  TreePath fresh = target;
  fresh.dirs = nullptr;
  return CopyFileOnce(source, fresh, plan, kept);
}

int SystemFileOps::PrepareCopy(int sourceDir, const std::string& source, int tempDir,
                               const WritePlan& plan, PreparedCopy& out) {
  out.Reset();
  UniqueFd in;
  struct stat st {};
  if (int error = OpenSource(sourceDir, source.c_str(), in, st)) return error;
  // A large file is only written once the target is known to accept it,
  // which is for its turn to say.
  if (static_cast<uint64_t>(st.st_size) > kCheckFirstBytes) return EFBIG;
  auto impl = std::make_unique<PreparedCopy::Impl>(tempDir);
  if (int error = FillCopy(in.Get(), st, impl->temp, plan, impl->bytes, &impl->modeLater))
    return error;
  impl->mode = st.st_mode;
  out.impl_ = std::move(impl);
  return 0;
}

static int CommitCopyOnce(PreparedCopy::Impl& prepared, const TreePath& target,
                          const WritePlan& plan, bool& kept) {
  kept = target.dirs != nullptr;
  Parent parent;
  if (int error = OpenParent(target, parent)) return error;
  if (int error = SetModeLater(prepared.temp, prepared.mode, prepared.modeLater)) return error;
  // Kept open: a second try of the same change must still reach it.
  return PlaceCopy(parent.Dir(), parent.leaf, prepared.temp, prepared.mode, plan, false);
}

int SystemFileOps::CommitCopy(PreparedCopy& prepared, const TreePath& target,
                              const WritePlan& plan) {
  if (prepared.Placed()) {
    // Its turn: what was put in place ahead stays.
    prepared.impl_->placed = false;
    prepared.impl_->made.clear();
    return 0;
  }
  if (!prepared.Ready()) return EINVAL;
  bool kept = false;
  const int rc = CommitCopyOnce(*prepared.impl_, target, plan, kept);
  if (rc == 0 || !kept || !target.dirs->Gone()) return rc;
  target.dirs->Forget();
  TreePath fresh = target;
  fresh.dirs = nullptr;
  return CommitCopyOnce(*prepared.impl_, fresh, plan, kept);
}

// `name` below `dir` is the directory `st` describes (lstat: a link there
// is never it).
static bool SameDirectory(int dir, const std::string& name, const struct stat& st) {
  struct stat now;
  return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino && S_ISDIR(now.st_mode);
}

// `name` below `dir` is still the file placed there.
static bool SamePlacedFile(int dir, const std::string& name, const PlacedFile& own) {
  struct statx now;
  if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &now) !=
      0)
    return false;
  if (!S_ISREG(now.stx_mode) || makedev(now.stx_dev_major, now.stx_dev_minor) != own.dev ||
      now.stx_ino != own.ino)
    return false;
  return !own.born ||
         ((now.stx_mask & STATX_BTIME) != 0 && now.stx_btime.tv_sec == own.birth.tv_sec &&
          now.stx_btime.tv_nsec == own.birth.tv_nsec);
}

// Removes, below `root`, the name `relative` while it is the file `own`
// (none: nothing but directories), then the directories of `made`, last
// first, while each is the one made and empty. Each parent is opened afresh
// beneath the root: nothing outside the tree can be reached, and only what
// is ours is removed.
static void UndoPlaced(int root, const std::string& relative, const PlacedFile* own,
                       std::vector<MadeDir>& made) {
  const auto removeBelow = [root](const std::string& rel, const auto& ours, int flags) {
    const PathParts parts = SplitPath(rel);
    const std::string leaf(parts.name);
    UniqueFd dir;
    int at = root;
    if (!parts.dir.empty()) {
      if (OpenDirNoLinks(root, parts.dir.substr(0, parts.dir.size() - 1), dir) != 0) return;
      at = dir.Get();
    }
    if (ours(at, leaf)) (void)::unlinkat(at, leaf.c_str(), flags);
  };
  if (own != nullptr) {
    removeBelow(
        relative, [own](int at, const std::string& leaf) { return SamePlacedFile(at, leaf, *own); },
        0);
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    struct stat st {};
    st.st_dev = it->dev;
    st.st_ino = it->ino;
    // Fails, as it should, while anything is in it.
    removeBelow(
        it->relative,
        [&st](int at, const std::string& leaf) { return SameDirectory(at, leaf, st); },
        AT_REMOVEDIR);
  }
  made.clear();
}

// Opens the directory `relative` below `root` for a copy placed ahead,
// making its missing components from the `makeFrom`-th on and recording
// each one made in `made`.
static int OpenAheadDir(int root, std::string_view relative, size_t makeFrom, UniqueFd& out,
                        std::vector<MadeDir>& made) {
  const int first = OpenDirNoLinks(root, relative, out);
  if (first != ENOENT || makeFrom == SIZE_MAX) return first;
  UniqueFd current;
  int at = root;
  size_t depth = 0;
  size_t end = 0;
  for (std::string_view part : PathComponents(relative)) {
    end = static_cast<size_t>(part.data() - relative.data()) + part.size();
    UniqueFd next;
    int step = OpenChildDir(at, part, next);
    if (step == ENOENT && depth >= makeFrom) {
      const std::string name(part);
      if (::mkdirat(at, name.c_str(), 0777) == 0) {
        step = OpenChildDir(at, part, next);
        struct stat st;
        if (step == 0 && ::fstat(next.Get(), &st) == 0) {
          made.push_back({std::string(relative.substr(0, end)), st.st_dev, st.st_ino});
        } else if (step == 0) {
          step = errno;
        }
      } else if (errno == EEXIST) {
        step = OpenChildDir(at, part, next);
      } else {
        step = errno;
      }
    }
    if (step != 0) return step;
    std::swap(current, next);
    at = current.Get();
    ++depth;
  }
  std::swap(out, current);
  return 0;
}

int SystemFileOps::PlaceAhead(PreparedCopy& prepared, int root, const TreePath& target,
                              size_t makeFrom, AheadDir& last) {
  if (!prepared.Ready() || prepared.Placed()) return EINVAL;
  PreparedCopy::Impl& impl = *prepared.impl_;
  // Linked from the directory it was made in: the same file system.
  if (root != impl.root) return EXDEV;
  if (target.full.size() >= PATH_MAX) return ENAMETOOLONG;
  const std::string_view rel = target.Relative();
  const PathParts parts = SplitPath(rel);
  const std::string leaf(parts.name);
  if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
  const std::string_view dirRel =
      parts.dir.empty() ? std::string_view() : parts.dir.substr(0, parts.dir.size() - 1);
  int dir = root;
  if (!dirRel.empty()) {
    if (!last.fd.Valid() || last.relative != dirRel) {
      last.fd.Reset(-1);
      last.relative.clear();
      UniqueFd opened;
      if (int error = OpenAheadDir(root, dirRel, makeFrom, opened, impl.made)) {
        UndoPlaced(root, std::string(), nullptr, impl.made);
        return error;
      }
      last.fd = std::move(opened);
      last.relative.assign(dirRel);
    }
    dir = last.fd.Get();
  }
  // Known before the link: once linked, the file is only told from
  // another one under its name by device and inode.
  // The same look tells whether the mode given at creation is the one.
  struct statx own;
  int error =
      ::statx(impl.temp.fd(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME | STATX_MODE, &own) == 0
          ? 0
          : errno;
  if (error == 0) {
    error = SetModeLater(impl.temp, impl.mode, impl.modeLater,
                         (own.stx_mask & STATX_MODE) != 0 ? own.stx_mode : -1);
  }
  if (error == 0) error = impl.temp.CommitInto(dir, leaf, true, false);
  if (error != 0) {
    if (!impl.made.empty()) {
      // The directory it was to go in is taken back with it.
      last.fd.Reset(-1);
      last.relative.clear();
      UndoPlaced(root, std::string(), nullptr, impl.made);
    }
    return error;
  }
  impl.placed = true;
  impl.placedAs.assign(rel);
  impl.placedFile.dev = makedev(own.stx_dev_major, own.stx_dev_minor);
  impl.placedFile.ino = own.stx_ino;
  impl.placedFile.born = (own.stx_mask & STATX_BTIME) != 0;
  impl.placedFile.birth = own.stx_btime;
  // A copy waiting for its turn in place holds no descriptor where it can
  // be told apart without one, so that many can wait.
  if (impl.placedFile.born) impl.temp.ForgetCommitted();
  return 0;
}

void SystemFileOps::UndoPlaceAhead(PreparedCopy& prepared) {
  if (!prepared.Placed()) return;
  PreparedCopy::Impl& impl = *prepared.impl_;
  UndoPlaced(impl.root, impl.placedAs, &impl.placedFile, impl.made);
  impl.placed = false;
}

int SystemFileOps::WriteFile(const TreePath& target, std::string_view data, const WritePlan& plan) {
  bool kept = false;
  const int rc = WriteFileOnce(target, data, plan, kept);
  if (rc == 0 || !kept || !target.dirs->Gone()) return rc;
  target.dirs->Forget();
  TreePath fresh = target;
  fresh.dirs = nullptr;
  return WriteFileOnce(fresh, data, plan, kept);
}

int SystemFileOps::WriteStream(const TreePath& target, int64_t size, const ContentSource& source,
                               const WritePlan& plan) {
  bool kept = false;
  bool started = false;
  const int rc = WriteStreamOnce(target, size, source, plan, kept, started);
  // Content already taken cannot be taken again.
  if (rc == 0 || started || !kept || !target.dirs->Gone()) return rc;
  target.dirs->Forget();
  TreePath fresh = target;
  fresh.dirs = nullptr;
  return WriteStreamOnce(fresh, size, source, plan, kept, started);
}

int SystemFileOps::MakeDirs(const TreePath& dir) {
  // Checked before anything is made: a name nested deeper than a path can
  // be must not leave thousands of directories behind when it fails.
  if (dir.full.size() >= PATH_MAX) return ENAMETOOLONG;
  UniqueFd root;
  int error = OpenRoot(dir.Root(), root);
  if (error == ENOENT) {
    // The root is the caller's own directory, trusted as written: made
    // with its parents like any path.
    if (int made = MakeRoot(std::string(dir.Root()))) return made;
    error = OpenRoot(dir.Root(), root);
  }
  if (error != 0) return error;
  UniqueFd whole;
  const int first = OpenDirNoLinks(root.Get(), dir.Relative(), whole);
  if (first != ENOENT) return first;
  UniqueFd current;
  int at = root.Get();
  for (std::string_view part : PathComponents(dir.Relative())) {
    UniqueFd next;
    int step = OpenChildDir(at, part, next);
    if (step == ENOENT) {
      const std::string name(part);
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
      step = OpenChildDir(at, part, next);
    }
    if (step != 0) return step;
    std::swap(current, next);
    at = current.Get();
  }
  return 0;
}

int SystemFileOps::RenameNoReplace(const TreePath& from, const TreePath& to) {
  Parent a;
  Parent b;
  if (int error = OpenParent(from, a)) return error;
  if (int error = OpenParent(to, b)) return error;
  if (::renameat2(a.Dir(), a.leaf.c_str(), b.Dir(), b.leaf.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  if (::linkat(a.Dir(), a.leaf.c_str(), b.Dir(), b.leaf.c_str(), 0) != 0) return errno;
  (void)::unlinkat(a.Dir(), a.leaf.c_str(), 0);
  return 0;
}

int SystemFileOps::DeleteFile(const TreePath& path) {
  Parent parent;
  if (int error = OpenParent(path, parent)) return error;
  struct stat st;
  if (::fstatat(parent.Dir(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // A read-only file is not deleted, as on the platform the lists come from.
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return EACCES;
  return ::unlinkat(parent.Dir(), parent.leaf.c_str(), 0) == 0 ? 0 : errno;
}

int SystemFileOps::SetFileTime(const TreePath& path, int64_t fileTime) {
  Parent parent;
  if (int error = OpenParent(path, parent)) return error;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = ToTimespec(fileTime);
  return ::utimensat(parent.Dir(), parent.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                         : errno;
}

int SystemFileOps::GetAttributes(const TreePath& path, uint32_t& attributes) {
  Parent parent;
  if (int error = OpenParent(path, parent)) return error;
  struct stat st;
  if (::fstatat(parent.Dir(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // A link is replaced, never written through, so it has nothing to reset.
  attributes = !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0 ? kAttrReadOnly : 0;
  return 0;
}

int SystemFileOps::ClearReadOnly(const TreePath& path) {
  return ChangeMode(path, S_IWUSR, 0);
}

int SystemFileOps::SetReadOnly(const TreePath& path) {
  return ChangeMode(path, 0, S_IWUSR | S_IWGRP | S_IWOTH);
}

int SystemFileOps::Flush(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return errno;
  if (::syncfs(fd.Get()) != 0) return errno;
  return 0;
}

}  // namespace morvex
