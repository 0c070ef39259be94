// Changes to the files of a synchronised directory: copy one file in, write
// fetched bytes, make directories, rename aside, delete, set the last-write
// time, read and reset the read-only state. Every operation that replaces a
// file writes the new content to a temporary file beside the target first
// and moves it onto the target, so a run that is killed half-way never
// leaves a target holding partial content: the target is either the old file
// or the new one.
//
// Paths are TreePaths: a trusted root and a name below it. No component
// below the root is resolved through a symbolic link: the target tree may
// hold links that lead anywhere, and a write, rename or deletion through one
// would change a file outside the tree. Such an operation fails with ELOOP;
// FindLinkBeneath names the link for the message. The last component itself
// is never followed either: a link there is replaced, moved or deleted as
// the link it is.
//
// Results are errno values (0 = success) rather than exceptions, because the
// sync engine decides per error mode whether a failure is reported, retried
// after moving the target aside, or raised; it needs the code, not a message.
//
// The operations go through a process-wide FileOps instance. Tests replace it
// (ScopedFileOps) with a FaultyFileOps that makes chosen calls fail with a
// chosen errno: CI runs as root, and permission bits cannot make a copy fail
// for root. The current instance must not be swapped while another thread
// uses it.
//
// Temporary files are unnamed (O_TMPFILE) where the file system allows it and
// get a name only for the moment of the final rename, so a killed run leaves
// nothing behind. Elsewhere they are ".morvex-tmp-" followed by 16 random hex
// digits, in the target's directory. IsTempFileName recognises those names
// (and the fixed names earlier versions used): the walker never lists them,
// the server never sends them, and the next synchronisation removes them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace morvex {

// Read-only in the sense of the program: the owner write bit is clear.
inline constexpr uint32_t kAttrReadOnly = 1;

class TreeDirs;

// A file or directory below a trusted root. Built from a plain path, the root
// is the path's directory part: only the last component is protected.
struct TreePath {
  TreePath(std::string path);  // NOLINT(google-explicit-constructor): plain paths are common
  TreePath(const char* path) : TreePath(std::string(path)) {}  // NOLINT
  // `root` with or without its trailing "/"; `relative` uses "/".
  TreePath(std::string_view root, std::string_view relative);

  [[nodiscard]] std::string_view Root() const {
    return std::string_view(full).substr(0, rootLength);
  }
  [[nodiscard]] std::string_view Relative() const {
    return std::string_view(full).substr(rootLength);
  }

  std::string full;       // root + relative: for messages and fault matching
  size_t rootLength = 0;  // bytes of `full` that are the root, its "/" included
  // Open directories of this root to use instead of opening the way down
  // again; may be null. Not owned.
  TreeDirs* dirs = nullptr;
};

// The root of a tree, opened once for a run of many changes instead of once
// per change. Only the root is kept: the way down below it is opened again
// by every change, since a directory kept open could have been moved out of
// the tree meanwhile. A copy or write that finds the kept root removed opens
// it afresh. One thread at a time.
class TreeDirs {
 public:
  explicit TreeDirs(std::string root);
  ~TreeDirs();
  TreeDirs(const TreeDirs&) = delete;
  TreeDirs& operator=(const TreeDirs&) = delete;

  [[nodiscard]] const std::string& Root() const { return root_; }
  // The root's descriptor (owned here), or -1 with the errno in `error`.
  [[nodiscard]] int Open(int& error);
  // The kept root has been removed (it may have been made again by then).
  [[nodiscard]] bool Gone() const;
  void Forget();

 private:
  struct Impl;
  std::string root_;
  Impl* impl_;
};

// What a finished copy or write saw, handed to WritePlan::verify.
struct WriteResult {
  int64_t bytes = 0;           // content written to the temporary
  int64_t sourceSize = -1;     // the source's size when it was opened (copies)
  bool sourceChanged = false;  // its size or last-write time differed afterwards
};

// How a copy or write treats the target and its content.
struct WritePlan {
  // An existing target (file, directory or link) makes the call fail with
  // EEXIST and stays untouched.
  bool failIfExists = false;
  // WriteFile: a new file gets mode 0666, or 0777 when executable, less
  // umask. A replaced file keeps the mode of the file it replaces. CopyFile
  // always gives the source's permission bits.
  bool executable = false;
  // WriteFile: the last-write time to give the file (FILETIME count); 0
  // leaves the time of writing. CopyFile gives the source's time.
  int64_t fileTime = 0;
  // Sees every piece of content, in order, as it is written: a digest
  // computed while copying. Makes a copy read through this process instead of
  // letting the kernel copy.
  std::function<void(std::string_view)> observe;
  // The caller flushes the file system later (Flush): the content is handed
  // to the disk while it is being written, a large file in pieces, so that
  // the disk works while the next files are copied and the flush finds
  // little left to wait for. Only a hint: where the system cannot start the
  // writing early, the flush still does all of it.
  bool writeBack = false;
  // Called once the content is complete, before anything is replaced: a
  // nonzero result is returned as the call's error and the target is left
  // as it was.
  std::function<int(const WriteResult&)> verify;
};

// A copy made ahead of its turn, on any thread: the source's content,
// checked by the plan's verify, with its permission bits and times, in a
// temporary of the target's tree that no name leads to yet. CommitCopy puts
// it in place at the copy's turn; one never committed is discarded by the
// destructor. An addition may also be put in place before its turn
// (FileOps::PlaceAhead); it then waits for its turn placed, and is taken
// out of the tree again (UndoPlaceAhead, or the destructor) unless its turn
// commits it. Move-only.
class PreparedCopy {
 public:
  PreparedCopy();
  ~PreparedCopy();
  PreparedCopy(PreparedCopy&&) noexcept;
  PreparedCopy& operator=(PreparedCopy&&) noexcept;

  // Made, and not committed yet.
  [[nodiscard]] bool Ready() const;
  // Put in place ahead of its turn, and not committed yet.
  [[nodiscard]] bool Placed() const;
  // The content's size in bytes, as written and checked.
  [[nodiscard]] int64_t Bytes() const;
  // Keeps a descriptor open: every copy not yet in place does, and one in
  // place until it is discarded, except one placed ahead on a file system
  // that tells when each file was made.
  [[nodiscard]] bool HoldsDescriptor() const;
  // Discards the copy; one placed ahead is taken out of the tree first.
  void Reset();

  struct Impl;

 private:
  friend class SystemFileOps;
  std::unique_ptr<Impl> impl_;
};

// The directory a worker put its last copy ahead in (FileOps::PlaceAhead),
// kept open for the next copy into the same directory. One thread's.
struct AheadDir {
  std::string relative;  // below the root, native separators
  UniqueFd fd;
};

// Content that arrives piece by piece (a file received from a server).
// `read` fills up to `count` bytes at `buffer` and returns how many; 0 when
// no more comes. `moveTo`, when the source has it, is used instead where
// nothing observes the content: it moves up to `count` bytes into the open
// file `fd` at its offset without their passing through this process and
// returns how many it took (0 when no more comes), setting `fileError` when
// the file did not take them. Either may throw; the temporary is then
// removed and the target untouched.
struct ContentSource {
  std::function<size_t(char* buffer, size_t count)> read;
  std::function<size_t(int fd, size_t count, int& fileError)> moveTo;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Copies content, permission bits and last-write time of `source` onto
  // `target`; as root a replaced file keeps its owner and group. Without
  // failIfExists an existing target is replaced, unless it is read-only
  // (EACCES, as the original platform refuses to overwrite a read-only file)
  // or a directory (EISDIR). The target's directory must exist (ENOENT
  // otherwise). A source that is no regular file gives EISDIR (a directory)
  // or ENODEV (a pipe, socket or device). A target that is refused costs the
  // writing of a temporary when the content is small; content above 1 MiB is
  // only written after a first look at the target.
  [[nodiscard]] virtual int CopyFile(const std::string& source, const TreePath& target,
                                     const WritePlan& plan) = 0;

  // Writes `data` as the new content of `target`, through a temporary like
  // CopyFile and with the same rules for an existing target; modes as
  // WritePlan says, and as root a replaced file keeps owner and group.
  [[nodiscard]] virtual int WriteFile(const TreePath& target, std::string_view data,
                                      const WritePlan& plan) = 0;

  // As WriteFile, for `size` bytes taken from `source` in bounded pieces,
  // so that a file of any size passes through a fixed amount of memory.
  // Fewer bytes than `size` are written when the source ends early (verify
  // sees the count). The source is only called once the target is known to
  // accept the content (but see verify and the final rename).
  [[nodiscard]] virtual int WriteStream(const TreePath& target, int64_t size,
                                        const ContentSource& source, const WritePlan& plan) = 0;

  // The first half of CopyFile, made ahead of the copy's turn on any
  // thread: `source` opened relative to the directory `sourceDir` (links
  // followed, as CopyFile follows them), its content filled into a
  // temporary in `tempDir`, a directory of the target's tree that must stay
  // open while `out` lives. Nothing of the tree changes. A source above
  // 1 MiB is left to CopyFile (EFBIG): it is only written once the target
  // is known to accept it. Not every FileOps can make copies ahead
  // (EOPNOTSUPP); the caller then copies at the turn.
  [[nodiscard]] virtual int PrepareCopy(int sourceDir, const std::string& source, int tempDir,
                                        const WritePlan& plan, PreparedCopy& out);
  // The second half at the copy's turn: the target judged and replaced as
  // CopyFile does (plan.failIfExists; verify is not called again). On
  // failure `prepared` stays Ready for another try; EXDEV means it cannot
  // be put there (another file system) and the copy is to be made anew. A
  // copy Placed ahead is already where `target` names: it is kept there (0).
  [[nodiscard]] virtual int CommitCopy(PreparedCopy& prepared, const TreePath& target,
                                       const WritePlan& plan);
  // An addition put in place ahead of its turn, on any thread: `prepared`
  // linked to `target`, whose root is open as `root` (the directory the
  // copy was prepared in), failing with EEXIST when the name is taken. The
  // way down is opened beneath the root through real directories only, or
  // taken from `last` when it is the same directory (`last` is then left
  // holding it). Missing directories on the way are made only from the
  // `makeFrom`-th below the root on (counted from 0); each one made is
  // recorded for the undo, and made again by nobody else. On failure
  // nothing of the tree is changed and `prepared` stays Ready for its turn;
  // EOPNOTSUPP: this FileOps leaves every copy to its turn.
  [[nodiscard]] virtual int PlaceAhead(PreparedCopy& prepared, int root, const TreePath& target,
                                       size_t makeFrom, AheadDir& last);
  // Takes a copy placed ahead out of the tree again: its name is removed
  // only while it still is that very file (device and inode; a link there
  // is never followed), then the directories made for it, the last made
  // first, each only while it is the one made and empty. What is not ours
  // any more is left as it is. Nothing for a copy not Placed.
  virtual void UndoPlaceAhead(PreparedCopy& prepared);

  // Creates a directory and its missing parents below the root.
  [[nodiscard]] virtual int MakeDirs(const TreePath& dir) = 0;

  // Renames `from` to `to`; fails with EEXIST when `to` exists.
  [[nodiscard]] virtual int RenameNoReplace(const TreePath& from, const TreePath& to) = 0;

  // Removes a file. ENOENT and ENOTDIR come back as they are: callers treat
  // them as "already gone". A directory gives EISDIR, a read-only file
  // EACCES (deletion does not reset attributes).
  [[nodiscard]] virtual int DeleteFile(const TreePath& path) = 0;

  // Sets the last-write time to a count of 100-ns intervals since 1601-01-01
  // UTC; the access time is left alone.
  [[nodiscard]] virtual int SetFileTime(const TreePath& path, int64_t fileTime) = 0;

  // Reads the attribute word (kAttrReadOnly or 0) of a file or directory; a
  // symbolic link itself is never read-only (its target is not looked at).
  [[nodiscard]] virtual int GetAttributes(const TreePath& path, uint32_t& attributes) = 0;

  // "Set to normal": adds the owner write bit (a link is left alone).
  [[nodiscard]] virtual int ClearReadOnly(const TreePath& path) = 0;

  // Makes a file read-only: clears its write bits.
  [[nodiscard]] virtual int SetReadOnly(const TreePath& path) = 0;

  // Makes everything written below `dir` durable: copies are not flushed one
  // by one (that costs more than the copying), so a run flushes the file
  // system once before it stores a list that vouches for them.
  [[nodiscard]] virtual int Flush(const std::string& dir) = 0;

  // Shorthands with nothing but the existing-target rule.
  [[nodiscard]] int CopyFile(const std::string& source, const TreePath& target, bool failIfExists) {
    WritePlan plan;
    plan.failIfExists = failIfExists;
    return CopyFile(source, target, plan);
  }
  [[nodiscard]] int WriteFile(const TreePath& target, std::string_view data, bool failIfExists) {
    WritePlan plan;
    plan.failIfExists = failIfExists;
    return WriteFile(target, data, plan);
  }
};

// The real implementation over the system's calls (POSIX here, Win32 in platform/win32/).
class SystemFileOps : public FileOps {
 public:
  using FileOps::CopyFile;
  using FileOps::WriteFile;
  int CopyFile(const std::string& source, const TreePath& target, const WritePlan& plan) override;
  int PrepareCopy(int sourceDir, const std::string& source, int tempDir, const WritePlan& plan,
                  PreparedCopy& out) override;
  int CommitCopy(PreparedCopy& prepared, const TreePath& target, const WritePlan& plan) override;
  int PlaceAhead(PreparedCopy& prepared, int root, const TreePath& target, size_t makeFrom,
                 AheadDir& last) override;
  void UndoPlaceAhead(PreparedCopy& prepared) override;
  int WriteFile(const TreePath& target, std::string_view data, const WritePlan& plan) override;
  int WriteStream(const TreePath& target, int64_t size, const ContentSource& source,
                  const WritePlan& plan) override;
  int MakeDirs(const TreePath& dir) override;
  int RenameNoReplace(const TreePath& from, const TreePath& to) override;
  int DeleteFile(const TreePath& path) override;
  int SetFileTime(const TreePath& path, int64_t fileTime) override;
  int GetAttributes(const TreePath& path, uint32_t& attributes) override;
  int ClearReadOnly(const TreePath& path) override;
  int SetReadOnly(const TreePath& path) override;
  int Flush(const std::string& dir) override;
};

// The instance every caller goes through; a SystemFileOps unless a test has
// put another in place.
[[nodiscard]] FileOps& CurrentFileOps();

// Puts `ops` in place for the lifetime of the guard and restores the previous
// instance afterwards. The guard does not own `ops`.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

// The operations a FaultyFileOps can make fail.
enum class FileOp {
  Copy,
  Write,
  Rename,
  Delete,
  SetTime,
  GetAttributes,
  ClearReadOnly,
  MakeDirs,
  Flush
};

// Passes everything to the real operations, except calls of a chosen kind on
// paths that end with a chosen suffix (the target of a copy or write, the
// source of a rename): those fail with the chosen errno, without touching the
// file system, for the next `times` matching calls (negative: always). A copy
// made ahead counts as a Copy when it is committed, on the committing thread;
// everything else is called from one thread at a time. No copy is put in
// place ahead of its turn where a Copy fault could match it, nor a directory
// made ahead while any MakeDirs fault is set: the faults meet the changes at
// their turns. Faults are not to be changed while copies are made ahead.
class FaultyFileOps : public SystemFileOps {
 public:
  void Fail(FileOp op, std::string pathSuffix, int error, int times = -1);
  void Clear();
  // Number of calls of a kind made so far, failed or not.
  [[nodiscard]] int Calls(FileOp op) const;

  using FileOps::CopyFile;
  using FileOps::WriteFile;
  int CopyFile(const std::string& source, const TreePath& target, const WritePlan& plan) override;
  int CommitCopy(PreparedCopy& prepared, const TreePath& target, const WritePlan& plan) override;
  int PlaceAhead(PreparedCopy& prepared, int root, const TreePath& target, size_t makeFrom,
                 AheadDir& last) override;
  int WriteFile(const TreePath& target, std::string_view data, const WritePlan& plan) override;
  int WriteStream(const TreePath& target, int64_t size, const ContentSource& source,
                  const WritePlan& plan) override;
  int MakeDirs(const TreePath& dir) override;
  int RenameNoReplace(const TreePath& from, const TreePath& to) override;
  int DeleteFile(const TreePath& path) override;
  int SetFileTime(const TreePath& path, int64_t fileTime) override;
  int GetAttributes(const TreePath& path, uint32_t& attributes) override;
  int ClearReadOnly(const TreePath& path) override;
  int Flush(const std::string& dir) override;

 private:
  struct Fault {
    FileOp op;
    std::string suffix;
    int error;
    int times;
  };
  // The errno to fail with, or 0 to pass the call on; counts the call.
  int Check(FileOp op, const std::string& path);

  std::vector<Fault> faults_;
  std::array<int, 9> calls_{};
};

// The first component of `path` below its root that is a symbolic link, as a
// full path; empty when there is none (or the path does not reach one).
[[nodiscard]] std::string FindLinkBeneath(const TreePath& path);

// True for the names of the temporary files described above.
[[nodiscard]] bool IsTempFileName(std::string_view fileName);

// Replaces the content of a settings or list file that people keep where it
// suits them: a symbolic link is written through to the file it names (the
// link stays a link), the file keeps its mode and, as root, its owner and
// group, and the bytes go to a temporary beside the file, made durable, and
// renamed over it. When no temporary can be made there (a directory that is
// not writable, a file mounted on its own) the file is rewritten in place.
// A directory gives EISDIR, a read-only file EACCES.
[[nodiscard]] int ReplaceFileContent(const std::string& path, std::string_view data);
// All of data to fd with write calls (EINTR retried); 0 or an errno.
[[nodiscard]] int WriteAll(int fd, std::string_view data);
// Writes the whole content to the descriptor, which is open for writing at
// offset 0, with write calls; 0 or an errno. May be called a second time,
// on another descriptor, when the first one could not be used.
using ContentWriter = std::function<int(int fd)>;
// ReplaceFileContent with the content produced by `write`, for content too
// large to be put together in memory first.
[[nodiscard]] int ReplaceFileContentWith(const std::string& path, const ContentWriter& write);

// Content written out while it is still being made, then put in place of a
// settings or list file as ReplaceFileContent puts it (through links, owner
// and mode kept, made durable, renamed over it). Nothing under the file's
// name changes before Finish succeeds, and a stream dropped unfinished leaves
// nothing behind. The bytes go to the file in pieces as they come, each
// piece handed to the disk at once, so that the flush before the rename
// finds little left to write. Only with a temporary that has no name: a
// named one beside the file would be taken for a killed run's leftover by a
// walk of that directory. One thread.
class ReplacementStream {
 public:
  ReplacementStream();
  ~ReplacementStream();
  ReplacementStream(const ReplacementStream&) = delete;
  ReplacementStream& operator=(const ReplacementStream&) = delete;

  // Starts the temporary for path's file. False when it cannot be made this
  // way; the stream then stays inactive and the caller writes the content
  // the usual way once it is complete.
  bool Begin(const std::string& path);
  [[nodiscard]] bool Active() const noexcept { return state_ != nullptr; }
  // More content (nothing when inactive). A write error is kept for Finish;
  // what comes after it is dropped.
  void Append(std::string_view data);
  // Writes what is left, flushes and renames the temporary over the file: 0
  // or an errno (EINVAL when inactive). The stream is inactive afterwards;
  // after an error the file is as it was.
  [[nodiscard]] int Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Makes a write beyond the file-size limit (ulimit -f) fail with EFBIG, so
// that it is reported as the write error it is, instead of the signal that
// ends the process without a word. Programs started later get the default
// back (they are spawned with every signal at its default).
void ReportFileSizeLimitAsError();

// A fresh name for a temporary file: ".morvex-tmp-" and 16 random hex digits.
[[nodiscard]] std::string NewTempFileName();

}  // namespace morvex
