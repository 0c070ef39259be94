// The file operations over the wide-character calls. Names below the root
// are joined as paths (Windows has no directory-relative calls); no
// component below the root may be a symbolic link or junction, checked on
// the way down. A temporary gets a fresh name beside its target, is written,
// given its times and attributes, closed and moved over the target
// (MoveFileExW), so a killed run leaves the old file or the new one.
#include <windows.h>
// The system's macros for its own CopyFile and DeleteFile would rename the
// operations of this class.
#undef CopyFile
#undef DeleteFile

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "base/path_utils.h"
#include "platform/file_io.h"
#include "platform/file_ops.h"
#include "platform/file_ops_system.h"
#include "platform/open_beneath.h"
#include "platform/win32/fd_handle.h"
#include "platform/win32/wide_text.h"

namespace morvex {

namespace {

constexpr std::string_view kTempPrefix = ".morvex-tmp-";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a replacement keeps of the file it replaces, and a copy of its source.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

int LastErrno() {
  return ErrnoOfWindowsError(GetLastError());
}

// Attributes without following a link; INVALID_FILE_ATTRIBUTES when absent.
DWORD AttributesOf(const std::wstring& path) {
  return GetFileAttributesW(path.c_str());
}

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::wstring RootPath(std::string_view root) {
  std::wstring path = SystemPath(root.empty() ? std::string_view(".") : root);
  while (path.size() > 1 && path.back() == L'\\' && path[path.size() - 2] != L':') path.pop_back();
  return path;
}

// `rel` below `dir`, each step a real directory: ELOOP at a link, ENOTDIR
// at a file, ENOENT where it ends.
int WalkDown(std::wstring& dir, std::string_view rel) {
  for (std::string_view part : PathComponents(rel)) {
    if (part == "..") return EXDEV;
    dir += L'\\';
    dir += Utf8ToWide(part);
    const DWORD attributes = AttributesOf(dir);
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
    if (IsLink(attributes)) return ELOOP;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  }
  return 0;
}

// The directory holding a path's last component, and that component.
struct Parent {
  std::wstring dir;
  std::wstring leaf;
  [[nodiscard]] std::wstring Full() const { return dir + L'\\' + leaf; }
};

int OpenParent(const TreePath& path, Parent& out) {
  if (path.full.size() >= 32000) return ENAMETOOLONG;
  std::string_view rel = path.Relative();
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const PathParts parts = SplitPath(rel);
  const std::string leaf(parts.name);
  if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
  out.leaf = Utf8ToWide(leaf);
  out.dir = RootPath(path.Root());
  const DWORD root = AttributesOf(out.dir);
  if (root == INVALID_FILE_ATTRIBUTES) return LastErrno();
  if (!(root & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  return WalkDown(out.dir, parts.dir);
}

// A temporary file beside its target under a fresh name, removed by the
// destructor unless committed.
class TempFile {
 public:
  explicit TempFile(std::wstring dir) : dir_(std::move(dir)) {}
  ~TempFile() { Discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Create() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::wstring path = dir_ + L'\\' + Utf8ToWide(NewTempFileName());
      const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        fd_ = UniqueFd(DescriptorOfHandle(handle));
        if (!fd_) return errno;
        path_ = path;
        return 0;
      }
      if (GetLastError() != ERROR_FILE_EXISTS) return LastErrno();
    }
    return EEXIST;
  }

  [[nodiscard]] HANDLE Handle() const { return HandleOfDescriptor(fd_.Get()); }
  [[nodiscard]] int Fd() const { return fd_.Get(); }

  int Write(std::string_view data) {
    while (!data.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!::WriteFile(Handle(), data.data(), chunk, &written, nullptr)) return LastErrno();
      data.remove_prefix(written);
    }
    return 0;
  }

  int SetWriteTime(int64_t fileTime) {
    const FILETIME time = FileTimeOfCount(fileTime);
    return ::SetFileTime(Handle(), nullptr, nullptr, &time) ? 0 : LastErrno();
  }

  // Closes the file (a late write error shows here) and gives it its
  // attributes; then it can be moved.
  int Close(DWORD attributes) {
    if (fd_) {
      if (int error = fd_.Close()) return error;
    }
    if (attributes != 0 && !SetFileAttributesW(path_.c_str(), attributes)) return LastErrno();
    return 0;
  }

  // Puts the closed file under `target`: exclusively (EEXIST when taken)
  // or replacing what is there.
  int Commit(const std::wstring& target, bool exclusive) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (exclusive ? 0 : MOVEFILE_REPLACE_EXISTING);
    if (!MoveFileExW(path_.c_str(), target.c_str(), flags)) {
      const DWORD code = GetLastError();
      return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? EEXIST
                                                                       : ErrnoOfWindowsError(code);
    }
    path_.clear();
    return 0;
  }

 private:
  void Discard() {
    fd_.Reset();
    if (!path_.empty()) {
      SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path_.c_str());
    }
    path_.clear();
  }

  std::wstring dir_;
  std::wstring path_;  // empty once committed
  UniqueFd fd_;
};

// What an existing target allows; the attributes it keeps when it will be
// replaced are put in `kept`.
int JudgeTarget(const std::wstring& target, bool failIfExists, DWORD& kept) {
  kept = 0;
  const DWORD attributes = AttributesOf(target);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const int error = LastErrno();
    return error == ENOENT ? 0 : error;
  }
  if (failIfExists) return EEXIST;
  if (IsLink(attributes)) return 0;  // the link itself is replaced
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  if (attributes & FILE_ATTRIBUTE_READONLY) return EACCES;
  kept = attributes & kKeptAttributes;
  return 0;
}

// Content up to this size is written before the target is looked at, as on
// the other systems; larger content only once the target accepts it.
constexpr uint64_t kCheckFirstBytes = 1 << 20;

int CheckLargeTarget(const std::wstring& target, uint64_t size, bool failIfExists) {
  if (size <= kCheckFirstBytes) return 0;
  DWORD kept = 0;
  return JudgeTarget(target, failIfExists, kept);
}

int Finish(TempFile& temp, const std::wstring& target, const WriteResult& result,
           const WritePlan& plan, DWORD attributes) {
  if (plan.verify) {
    if (int error = plan.verify(result)) return error;
  }
  DWORD kept = 0;
  if (!plan.failIfExists) {
    if (int error = JudgeTarget(target, false, kept)) return error;
  }
  if (plan.fileTime > 0) {
    if (int error = temp.SetWriteTime(plan.fileTime)) return error;
  }
  if (int error = temp.Close(attributes | kept)) return error;
  return temp.Commit(target, plan.failIfExists);
}

int ChangeAttributes(const TreePath& path, DWORD set, DWORD clear) {
  Parent parent;
  if (int error = OpenParent(path, parent)) return error;
  const std::wstring full = parent.Full();
  const DWORD attributes = AttributesOf(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
  if (IsLink(attributes)) return 0;  // a link is left alone
  DWORD wanted = ((attributes | set) & ~clear) &
                 (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesW(full.c_str(), wanted) ? 0 : LastErrno();
}

}  // namespace

int OpenTreeRoot(const std::string& root, UniqueFd& out) {
  UniqueFd fd = OpenDirectory(root);
  if (!fd.Valid()) return errno;
  out = std::move(fd);
  return 0;
}

// The operations here join paths instead of using the kept root, so a root
// removed and made again is simply found again.
bool TreeRootRemoved(int) {
  return false;
}

std::string NewTempFileName() {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  try {
    std::random_device random;
    bits = (static_cast<uint64_t>(random()) << 32) ^ random();
  } catch (...) {
    bits = (static_cast<uint64_t>(GetCurrentProcessId()) << 40) ^ GetTickCount64();
  }
  bits ^= counter++;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return std::string(kTempPrefix) + hex;
}

int ReplaceFileContent(const std::string& path, std::string_view data) {
  return ReplaceFileContentWith(path, [data](int fd) { return WriteAll(fd, data); });
}

int ReplaceFileContentWith(const std::string& path, const ContentWriter& write) {
  const std::wstring file = SystemPath(path);
  const DWORD attributes = AttributesOf(file);
  const bool existing = attributes != INVALID_FILE_ATTRIBUTES;
  if (existing && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(attributes)) return EISDIR;
  if (existing && (attributes & FILE_ATTRIBUTE_READONLY)) return EACCES;
  if (!existing || !IsLink(attributes)) {
    const size_t slash = file.find_last_of(L'\\');
    TempFile temp(slash == std::wstring::npos ? std::wstring(L".") : file.substr(0, slash));
    int error = temp.Create();
    if (error == 0) error = write(temp.Fd());
    // Settings and lists are few and small: each is made durable before it
    // replaces the old file, so a power cut leaves one or the other.
    if (error == 0 && !FlushFileBuffers(temp.Handle())) error = LastErrno();
    if (error == 0) error = temp.Close(existing ? attributes & kKeptAttributes : 0);
    if (error == 0) error = temp.Commit(file, false);
    if (error == 0 || !existing || (error != EACCES && error != EXDEV)) return error;
  }
  // Through a link to its file, or where no temporary can be made: in place.
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                    TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastErrno();
  UniqueFd fd(DescriptorOfHandle(handle));
  if (!fd) return errno;
  int error = write(fd.Get());
  if (error == 0 && !FlushFileBuffers(handle)) error = LastErrno();
  const int closed = fd.Close();
  return error != 0 ? error : closed;
}

// Windows has no file-size limit signal.
void ReportFileSizeLimitAsError() {}

// No stream here: the content is written whole once it is complete.
struct ReplacementStream::State {};
ReplacementStream::ReplacementStream() = default;
ReplacementStream::~ReplacementStream() = default;
bool ReplacementStream::Begin(const std::string& /*path*/) {
  return false;
}
void ReplacementStream::Append(std::string_view /*data*/) {}
int ReplacementStream::Finish() {
  return EINVAL;
}

std::string FindLinkBeneath(const TreePath& path) {
  std::wstring dir = RootPath(path.Root());
  std::string walked(path.Root());
  for (std::string_view part : PathComponents(path.Relative())) {
    dir += L'\\';
    dir += Utf8ToWide(part);
    const DWORD attributes = AttributesOf(dir);
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    if (!walked.empty() && walked.back() != '/') walked.push_back('/');
    walked.append(part);
    if (IsLink(attributes)) return walked;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  }
  return {};
}

int SystemFileOps::CopyFile(const std::string& source, const TreePath& target,
                            const WritePlan& plan) {
  const std::wstring from = SystemPath(source);
  const HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return LastErrno();
  const UniqueFd source_fd(DescriptorOfHandle(in));
  if (!source_fd.Valid()) return errno;
  FdInfo before;
  if (!StatFd(source_fd.Get(), before)) return errno;
  if (before.directory) return EISDIR;
  if (!before.regular) return ENODEV;
  const DWORD sourceAttributes = AttributesOf(from);
  Parent parent;
  if (int error = OpenParent(target, parent)) return error;
  const std::wstring to = parent.Full();
  if (int error = CheckLargeTarget(to, static_cast<uint64_t>(before.size), plan.failIfExists))
    return error;
  TempFile temp(parent.dir);
  if (int error = temp.Create()) return error;
  WriteResult result;
  result.sourceSize = before.size;
  std::vector<char> buffer(static_cast<size_t>(std::clamp<int64_t>(before.size, 1, 1 << 18)));
  while (result.bytes < before.size) {
    DWORD n = 0;
    const DWORD want =
        static_cast<DWORD>(std::min<int64_t>(before.size - result.bytes, buffer.size()));
    if (!ReadFile(in, buffer.data(), want, &n, nullptr)) return LastErrno();
    if (n == 0) break;
    const std::string_view piece(buffer.data(), n);
    if (plan.observe) plan.observe(piece);
    if (int error = temp.Write(piece)) return error;
    result.bytes += n;
  }
  FdInfo after;
  if (!StatFd(source_fd.Get(), after)) return errno;
  result.sourceChanged = after.size != before.size || after.fileTime != before.fileTime ||
                         result.bytes != result.sourceSize;
  WritePlan copyPlan = plan;
  copyPlan.fileTime = before.fileTime;
  const DWORD attributes = sourceAttributes == INVALID_FILE_ATTRIBUTES
                               ? 0
                               : sourceAttributes & (FILE_ATTRIBUTE_READONLY | kKeptAttributes);
  return Finish(temp, to, result, copyPlan, attributes);
}

// Copies are made at their turn here.
int SystemFileOps::PrepareCopy(int sourceDir, const std::string& source, int tempDir,
                               const WritePlan& plan, PreparedCopy& out) {
  return FileOps::PrepareCopy(sourceDir, source, tempDir, plan, out);
}

int SystemFileOps::CommitCopy(PreparedCopy& prepared, const TreePath& target,
                              const WritePlan& plan) {
  return FileOps::CommitCopy(prepared, target, plan);
}

int SystemFileOps::PlaceAhead(PreparedCopy& prepared, int root, const TreePath& target,
                              size_t makeFrom, AheadDir& last) {
  return FileOps::PlaceAhead(prepared, root, target, makeFrom, last);
}

void SystemFileOps::UndoPlaceAhead(PreparedCopy& prepared) {
  FileOps::UndoPlaceAhead(prepared);
}

struct PreparedCopy::Impl {};

PreparedCopy::PreparedCopy() = default;
PreparedCopy::~PreparedCopy() = default;
PreparedCopy::PreparedCopy(PreparedCopy&&) noexcept = default;
PreparedCopy& PreparedCopy::operator=(PreparedCopy&&) noexcept = default;

bool PreparedCopy::Ready() const {
  return false;
}

bool PreparedCopy::Placed() const {
  return false;
}

int64_t PreparedCopy::Bytes() const {
  return 0;
}

bool PreparedCopy::HoldsDescriptor() const {
  return false;
}

void PreparedCopy::Reset() {
  impl_.reset();
}

int SystemFileOps::WriteFile(const TreePath& target, std::string_view data, const WritePlan& plan) {
  Parent parent;
  if (int error = OpenParent(target, parent)) return error;
  const std::wstring to = parent.Full();
  if (int error = CheckLargeTarget(to, data.size(), plan.failIfExists)) return error;
  TempFile temp(parent.dir);
  if (int error = temp.Create()) return error;
  if (plan.observe) plan.observe(data);
  if (int error = temp.Write(data)) return error;
  WriteResult result;
  result.bytes = static_cast<int64_t>(data.size());
  return Finish(temp, to, result, plan, 0);
}

// The content is read through `source.read`: the socket-to-file move of the
// other systems is not needed for it to be right.
int SystemFileOps::WriteStream(const TreePath& target, int64_t size, const ContentSource& source,
                               const WritePlan& plan) {
  Parent parent;
  if (int error = OpenParent(target, parent)) return error;
  const std::wstring to = parent.Full();
  const uint64_t expected = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  if (int error = CheckLargeTarget(to, expected, plan.failIfExists)) return error;
  TempFile temp(parent.dir);
  if (int error = temp.Create()) return error;
  WriteResult result;
  std::vector<char> buffer(static_cast<size_t>(std::clamp<int64_t>(size, 1, 1 << 20)));
  while (result.bytes < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - result.bytes, buffer.size()));
    const size_t n = std::min(source.read(buffer.data(), want), want);
    if (n == 0) break;
    const std::string_view piece(buffer.data(), n);
    if (plan.observe) plan.observe(piece);
    if (int error = temp.Write(piece)) return error;
    result.bytes += static_cast<int64_t>(n);
  }
  return Finish(temp, to, result, plan, 0);
}

int SystemFileOps::MakeDirs(const TreePath& dir) {
  if (dir.full.size() >= 32000) return ENAMETOOLONG;
  const std::string root(dir.Root());
  if (!DirectoryExists(root.empty() ? std::string(".") : root) && !ForceDirectories(root)) {
    return ENOENT;
  }
  std::wstring at = RootPath(dir.Root());
  for (std::string_view part : PathComponents(dir.Relative())) {
    if (part == "..") return EXDEV;
    at += L'\\';
    at += Utf8ToWide(part);
    DWORD attributes = AttributesOf(at);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if (!CreateDirectoryW(at.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return LastErrno();
      }
      attributes = AttributesOf(at);
      if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
    }
    if (IsLink(attributes)) return ELOOP;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  }
  return 0;
}

int SystemFileOps::RenameNoReplace(const TreePath& from, const TreePath& to) {
  Parent a;
  Parent b;
  if (int error = OpenParent(from, a)) return error;
  if (int error = OpenParent(to, b)) return error;
  if (MoveFileExW(a.Full().c_str(), b.Full().c_str(), 0)) return 0;
  const DWORD code = GetLastError();
  return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? EEXIST
                                                                   : ErrnoOfWindowsError(code);
}

int SystemFileOps::DeleteFile(const TreePath& path) {
  Parent parent;
  if (int error = OpenParent(path, parent)) return error;
  const std::wstring full = parent.Full();
  const DWORD attributes = AttributesOf(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
  if (IsLink(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A link to a directory goes as the link it is.
    return RemoveDirectoryW(full.c_str()) ? 0 : LastErrno();
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  // A read-only file is not deleted: deletion does not reset attributes.
  if (attributes & FILE_ATTRIBUTE_READONLY) return EACCES;
  return DeleteFileW(full.c_str()) ? 0 : LastErrno();
}

int SystemFileOps::SetFileTime(const TreePath& path, int64_t fileTime) {
  Parent parent;
  if (int error = OpenParent(path, parent)) return error;
  const HANDLE handle =
      CreateFileW(parent.Full().c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastErrno();
  const FILETIME time = FileTimeOfCount(fileTime);
  const int error = ::SetFileTime(handle, nullptr, nullptr, &time) ? 0 : LastErrno();
  CloseHandle(handle);
  return error;
}

int SystemFileOps::GetAttributes(const TreePath& path, uint32_t& attributes) {
  Parent parent;
  if (int error = OpenParent(path, parent)) return error;
  const DWORD found = AttributesOf(parent.Full());
  if (found == INVALID_FILE_ATTRIBUTES) return LastErrno();
  // A link is replaced, never written through, so it has nothing to reset.
  attributes = !IsLink(found) && (found & FILE_ATTRIBUTE_READONLY) ? kAttrReadOnly : 0;
  return 0;
}

int SystemFileOps::ClearReadOnly(const TreePath& path) {
  return ChangeAttributes(path, 0, FILE_ATTRIBUTE_READONLY);
}

int SystemFileOps::SetReadOnly(const TreePath& path) {
  return ChangeAttributes(path, FILE_ATTRIBUTE_READONLY, 0);
}

// Flushing a whole volume takes administrator rights here; the files are
// left to the system's write-back.
int SystemFileOps::Flush(const std::string& /*dir*/) {
  return 0;
}

}  // namespace morvex
