/*
 * Holds the platform-neutral half of the file operations: the path and root types, the
 * process-wide FileOps slot, and the fault-injecting wrapper. Callers build a TreePath, fetch the
 * instance with CurrentFileOps and call it; a ScopedFileOps swaps the pointer in that slot for its
 * lifetime. In a FaultyFileOps, an overridden operation first consults the list filled by Fail,
 * then either returns the chosen errno or goes on to SystemFileOps. The base-class defaults for
 * copies made ahead decline, which sends the caller back to a plain copy.
 */
#include "platform/file_ops.h"

#include <unistd.h>

#include <cerrno>

#include "base/path_utils.h"
#include "platform/file_ops_system.h"
#include "platform/unique_fd.h"

namespace morvex {

int WriteAll(int out, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(out, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than asked: of 10 bytes with 4 taken, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return 0;
}

namespace {

constexpr std::string_view kTempPrefix = ".morvex-tmp-";
constexpr std::string_view kOldTempSuffix = ".morvex-tmp";

// Returns a reference to the pointer itself, so that ScopedFileOps can assign through it. Both
// statics are set up on first use, whatever the initialisation order of other files.
FileOps*& CurrentSlot() {
  static SystemFileOps posix;
  static FileOps* current = &posix;
  return current;
}

}  // namespace

TreePath::TreePath(std::string path) : full(std::move(path)) {
  // Splits full, not path, which has been moved from by now.
  rootLength = SplitPath(full).dir.size();
}

// Root "/data" with relative "/a/b" gives full "/data/a/b" and rootLength 6, so Relative() is
// "a/b". Leading slashes must go, or Relative() would be an absolute path. An empty root gets no
// "/", which would make it the system's root.
TreePath::TreePath(std::string_view root, std::string_view relative) : full(root) {
  if (!full.empty() && full.back() != '/') full.push_back('/');
  rootLength = full.size();
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  full.append(relative);
}

struct TreeDirs::Impl {
  UniqueFd root;
};

TreeDirs::TreeDirs(std::string root) : root_(std::move(root)), impl_(new Impl) {
  if (!root_.empty() && root_.back() != '/') root_.push_back('/');
}

TreeDirs::~TreeDirs() {
  delete impl_;
}

int TreeDirs::Open(int& error) {
  error = 0;
  // A kept descriptor is returned without looking whether its directory still exists; Gone answers
  // that, and Forget makes the next call open the path again.
  if (!impl_->root.Valid() && (error = OpenTreeRoot(root_, impl_->root)) != 0) return -1;
  return impl_->root.Get();
}

bool TreeDirs::Gone() const {
  return impl_->root.Valid() && TreeRootRemoved(impl_->root.Get());
}

void TreeDirs::Forget() {
  impl_->root.Reset();
}

bool IsTempFileName(std::string_view fileName) {
  // The digits are not checked: anything after the prefix counts, but the bare prefix does not.
  if (fileName.size() > kTempPrefix.size() && fileName.starts_with(kTempPrefix)) return true;
  // The 1 is the leading dot, so at least one character must stand between it and the suffix:
  // ".a.morvex-tmp" matches, "..morvex-tmp" does not.
  return fileName.size() > 1 + kOldTempSuffix.size() && fileName.front() == '.' &&
         fileName.ends_with(kOldTempSuffix);
}

int FileOps::PrepareCopy(int, const std::string&, int, const WritePlan&, PreparedCopy& out) {
  out.Reset();
  return EOPNOTSUPP;
}

int FileOps::CommitCopy(PreparedCopy&, const TreePath&, const WritePlan&) {
  return EXDEV;
}

int FileOps::PlaceAhead(PreparedCopy&, int, const TreePath&, size_t, AheadDir&) {
  return EOPNOTSUPP;
}

void FileOps::UndoPlaceAhead(PreparedCopy&) {}

FileOps& CurrentFileOps() {
  return *CurrentSlot();
}

// previous_ is read before the slot is overwritten, so guards nest, provided they end in reverse
// order.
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
  // The enum value is the index: a new FileOp needs calls_ enlarged.
  return calls_[static_cast<size_t>(op)];
}

// The first live match in order of Fail calls wins. With times 2, two matching calls fail (2, 1,
// then 0) and the third passes or meets a later fault. An empty suffix matches every path.
int FaultyFileOps::Check(FileOp op, const std::string& path) {
  ++calls_[static_cast<size_t>(op)];
  for (Fault& fault : faults_) {
    if (fault.op != op || fault.times == 0 || !path.ends_with(fault.suffix)) continue;
    if (fault.times > 0) --fault.times;
    return fault.error;
  }
  return 0;
}

int FaultyFileOps::CopyFile(const std::string& source, const TreePath& target,
                            const WritePlan& plan) {
  if (int error = Check(FileOp::Copy, target.full)) return error;
  return SystemFileOps::CopyFile(source, target, plan);
}

int FaultyFileOps::CommitCopy(PreparedCopy& prepared, const TreePath& target,
                              const WritePlan& plan) {
  if (int error = Check(FileOp::Copy, target.full)) {
    // Failed as the copy would have failed at its turn: not in the tree.
    if (prepared.Placed()) UndoPlaceAhead(prepared);
    return error;
  }
  return SystemFileOps::CommitCopy(prepared, target, plan);
}

int FaultyFileOps::PlaceAhead(PreparedCopy& prepared, int root, const TreePath& target,
                              size_t makeFrom, AheadDir& last) {
  // Called on the workers: only what no run changes is read here (not the
  // counts, nor how many times a fault is left).
  for (const Fault& fault : faults_) {
    // Even a used-up Copy fault still matches here, until Clear removes it.
    if (fault.op == FileOp::Copy && target.full.ends_with(fault.suffix)) return EOPNOTSUPP;
    // No directory index reaches SIZE_MAX, so none is made ahead.
    if (fault.op == FileOp::MakeDirs) makeFrom = SIZE_MAX;
  }
  return SystemFileOps::PlaceAhead(prepared, root, target, makeFrom, last);
}

int FaultyFileOps::WriteFile(const TreePath& target, std::string_view data, const WritePlan& plan) {
  if (int error = Check(FileOp::Write, target.full)) return error;
  return SystemFileOps::WriteFile(target, data, plan);
}

int FaultyFileOps::WriteStream(const TreePath& target, int64_t size, const ContentSource& source,
                               const WritePlan& plan) {
  if (int error = Check(FileOp::Write, target.full)) return error;
  return SystemFileOps::WriteStream(target, size, source, plan);
}

int FaultyFileOps::MakeDirs(const TreePath& dir) {
  if (int error = Check(FileOp::MakeDirs, dir.full)) return error;
  return SystemFileOps::MakeDirs(dir);
}

int FaultyFileOps::RenameNoReplace(const TreePath& from, const TreePath& to) {
  if (int error = Check(FileOp::Rename, from.full)) return error;
  return SystemFileOps::RenameNoReplace(from, to);
}

int FaultyFileOps::DeleteFile(const TreePath& path) {
  if (int error = Check(FileOp::Delete, path.full)) return error;
  return SystemFileOps::DeleteFile(path);
}

int FaultyFileOps::SetFileTime(const TreePath& path, int64_t fileTime) {
  if (int error = Check(FileOp::SetTime, path.full)) return error;
  return SystemFileOps::SetFileTime(path, fileTime);
}

int FaultyFileOps::GetAttributes(const TreePath& path, uint32_t& attributes) {
  if (int error = Check(FileOp::GetAttributes, path.full)) return error;
  return SystemFileOps::GetAttributes(path, attributes);
}

int FaultyFileOps::ClearReadOnly(const TreePath& path) {
  if (int error = Check(FileOp::ClearReadOnly, path.full)) return error;
  return SystemFileOps::ClearReadOnly(path);
}

int FaultyFileOps::Flush(const std::string& dir) {
  if (int error = Check(FileOp::Flush, dir)) return error;
  return SystemFileOps::Flush(dir);
}

}  // namespace morvex
