#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/path_utils.h"
#include "platform/unique_fd.h"

namespace morvex {

namespace {

constexpr std::string_view kTempSuffix = ".morvex-tmp";
constexpr std::string_view kTempHashedPrefix = ".morvex-tmp-";
constexpr size_t kNameMax = 255;
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

std::string TempPathFor(const std::string& target) {
  const PathParts parts = SplitPath(target);
  return std::string(parts.dir) + TempFileNameFor(parts.name);
}

// What an existing target allows before anything is written: 0 to go on.
int CheckTarget(const std::string& target, bool failIfExists) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return 0;  // absent: nothing to check
  if (failIfExists) return EEXIST;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return EACCES;
  return 0;
}

int RenameExclusive(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // File systems without RENAME_NOREPLACE: link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int CopyContent(int in, int out) {
  bool useRange = true;
  for (;;) {
    if (useRange) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM)
        return errno;
      useRange = false;  // nothing was copied by the failed call; read on from here
    }
    std::vector<char> buffer(1 << 18);
    for (;;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += w;
      }
    }
  }
}

int WriteAll(int out, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(out, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

// Creates the temporary file for `target`. O_EXCL and O_NOFOLLOW make sure
// we write into a file we created, never through a link someone planted. A
// leftover of an interrupted run under the same name is only looked for when
// the name is taken, so the usual case costs the one open.
int OpenTemp(const std::string& temp, mode_t mode, int& fd) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fd = ::open(temp.c_str(), kFlags, mode);
  if (fd >= 0) return 0;
  if (errno != EEXIST) return errno;
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
  fd = ::open(temp.c_str(), kFlags, mode);
  return fd < 0 ? errno : 0;
}

// Content up to this size is written before the target is looked at: the
// target usually does not exist, and a look at it would cost more than now
// and then writing a small temporary in vain. Larger content is only written
// once the target is known to accept it.
constexpr uint64_t kCheckFirstBytes = 1 << 20;

int CheckLargeTarget(const std::string& target, uint64_t size, bool failIfExists) {
  return size > kCheckFirstBytes ? CheckTarget(target, failIfExists) : 0;
}

// Renames onto a target that may exist. The exclusive rename settles a new
// target in one call; only a target that is there is looked at before it is
// replaced.
int RenameOnto(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int error = errno;
  if (error != EEXIST && error != EINVAL && error != ENOSYS) return error;
  if (int refused = CheckTarget(target, false)) return refused;
  return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// Moves a finished temporary onto the target; removes it when that fails.
// The target is checked here, at the last moment, so a target that changed
// while the content was written is judged as it is now.
int Commit(const std::string& temp, const std::string& target, bool failIfExists) {
  const int error = failIfExists ? RenameExclusive(temp, target) : RenameOnto(temp, target);
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

FileOps*& CurrentSlot() {
  static PosixFileOps posix;
  static FileOps* current = &posix;
  return current;
}

}  // namespace

std::string TempFileNameFor(std::string_view fileName) {
  if (1 + fileName.size() + kTempSuffix.size() <= kNameMax) {
    std::string name = ".";
    name.append(fileName);
    name.append(kTempSuffix);
    return name;
  }
  // FNV-1a keeps the name fixed per target, like the plain form.
  uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : fileName) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(kTempHashedPrefix) + hex;
}

bool IsTempFileName(std::string_view fileName) {
  if (fileName.size() > kTempHashedPrefix.size() && fileName.starts_with(kTempHashedPrefix))
    return true;
  return fileName.size() > 1 + kTempSuffix.size() && fileName.front() == '.' &&
         fileName.ends_with(kTempSuffix);
}

int PosixFileOps::CopyFile(const std::string& source, const std::string& target,
                           bool failIfExists) {
  // O_NONBLOCK keeps a pipe swapped in for the source from blocking the
  // open; only regular files are copied.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.Valid()) return errno;
  struct stat st;
  if (::fstat(in.Get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENODEV;
  if (int error = CheckLargeTarget(target, static_cast<uint64_t>(st.st_size), failIfExists)) {
    return error;
  }

  const std::string temp = TempPathFor(target);
  int fd = -1;
  if (int error = OpenTemp(temp, S_IRUSR | S_IWUSR, fd)) return error;
  UniqueFd out(fd);
  int error = CopyContent(in.Get(), out.Get());
  if (error == 0 && ::fchmod(out.Get(), st.st_mode & 07777) != 0) error = errno;
  if (error == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.Get(), times) != 0) error = errno;
  }
  if (int closeError = out.Close(); error == 0) error = closeError;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  return Commit(temp, target, failIfExists);
}

int PosixFileOps::WriteFile(const std::string& target, std::string_view data, bool failIfExists) {
  if (int error = CheckLargeTarget(target, data.size(), failIfExists)) return error;
  const std::string temp = TempPathFor(target);
  int fd = -1;
  if (int error = OpenTemp(temp, 0666, fd)) return error;
  UniqueFd out(fd);
  int error = WriteAll(out.Get(), data);
  if (int closeError = out.Close(); error == 0) error = closeError;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  return Commit(temp, target, failIfExists);
}

int PosixFileOps::RenameNoReplace(const std::string& from, const std::string& to) {
  return RenameExclusive(from, to);
}

int PosixFileOps::DeleteFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // A read-only file is not deleted, as on the platform the lists come from.
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return EACCES;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int PosixFileOps::SetFileTime(const std::string& path, int64_t fileTime) {
  int64_t sinceEpoch = fileTime - kUnixEpochAsFileTime;
  int64_t seconds = sinceEpoch / 10000000;
  int64_t rest = sinceEpoch % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(rest * 100);
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

int PosixFileOps::GetAttributes(const std::string& path, uint32_t& attributes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  // A link is replaced, never written through, so it has nothing to reset.
  attributes = !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0 ? kAttrReadOnly : 0;
  return 0;
}

int PosixFileOps::ClearReadOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0 ? 0 : errno;
}

int PosixFileOps::SetReadOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

FileOps& CurrentFileOps() {
  return *CurrentSlot();
}

ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(CurrentSlot()) {
  CurrentSlot() = &ops;
}

ScopedFileOps::~ScopedFileOps() {
  CurrentSlot() = previous_;
}

void FaultyFileOps::Fail(FileOp op, std::string pathSuffix, int error, int times) {
  faults_.push_back({op, std::move(pathSuffix), error, times});
}

void FaultyFileOps::Clear() {
  faults_.clear();
  calls_.fill(0);
}

int FaultyFileOps::Calls(FileOp op) const {
  return calls_[static_cast<size_t>(op)];
}

int FaultyFileOps::Check(FileOp op, const std::string& path) {
  ++calls_[static_cast<size_t>(op)];
  for (Fault& fault : faults_) {
    if (fault.op != op || fault.times == 0 || !path.ends_with(fault.suffix)) continue;
    if (fault.times > 0) --fault.times;
    return fault.error;
  }
  return 0;
}

int FaultyFileOps::CopyFile(const std::string& source, const std::string& target,
                            bool failIfExists) {
  if (int error = Check(FileOp::Copy, target)) return error;
  return PosixFileOps::CopyFile(source, target, failIfExists);
}

int FaultyFileOps::WriteFile(const std::string& target, std::string_view data, bool failIfExists) {
  if (int error = Check(FileOp::Write, target)) return error;
  return PosixFileOps::WriteFile(target, data, failIfExists);
}

int FaultyFileOps::RenameNoReplace(const std::string& from, const std::string& to) {
  if (int error = Check(FileOp::Rename, from)) return error;
  return PosixFileOps::RenameNoReplace(from, to);
}

int FaultyFileOps::DeleteFile(const std::string& path) {
  if (int error = Check(FileOp::Delete, path)) return error;
  return PosixFileOps::DeleteFile(path);
}

int FaultyFileOps::SetFileTime(const std::string& path, int64_t fileTime) {
  if (int error = Check(FileOp::SetTime, path)) return error;
  return PosixFileOps::SetFileTime(path, fileTime);
}

int FaultyFileOps::GetAttributes(const std::string& path, uint32_t& attributes) {
  if (int error = Check(FileOp::GetAttributes, path)) return error;
  return PosixFileOps::GetAttributes(path, attributes);
}

int FaultyFileOps::ClearReadOnly(const std::string& path) {
  if (int error = Check(FileOp::ClearReadOnly, path)) return error;
  return PosixFileOps::ClearReadOnly(path);
}

}  // namespace morvex
