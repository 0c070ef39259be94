// Changes to the files of a synchronised directory: copy one file in, write
// fetched bytes, rename aside, delete, set the last-write time, read and reset
// the read-only state. Every operation that replaces a file writes a temporary
// file beside the target first and renames it onto the target, so a run that
// is killed half-way never leaves a target holding partial content: the
// target is either the old file or the new one.
//
// Results are errno values (0 = success) rather than exceptions, because the
// sync engine decides per error mode whether a failure is reported, retried
// after moving the target aside, or raised; it needs the code, not a message.
//
// The operations go through a process-wide FileOps instance. Tests replace it
// (ScopedFileOps) with a FaultyFileOps that makes chosen calls fail with a
// chosen errno: CI runs as root, and permission bits cannot make a copy fail
// for root. Single-threaded like the rest of the engine: the current instance
// must not be swapped while another thread uses it.
//
// Temporary files are named "." + target name + ".morvex-tmp" in the target's
// directory (a hashed short form when that would exceed the name limit). The
// name is fixed per target, so a temporary left behind by a killed run is
// replaced by the next copy of the same file rather than piling up. A stale
// temporary whose file is never copied again stays until a scan of the target
// lists it as an extra file and the next synchronisation deletes it;
// IsTempFileName lets a walker recognise the pattern.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// Read-only in the sense of the program: the owner write bit is clear.
inline constexpr uint32_t kAttrReadOnly = 1;

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Copies content, permission bits and last-write time of `source` onto
  // `target`. With failIfExists an existing target (file, directory or link)
  // makes it fail with EEXIST and stays untouched. Without it an existing
  // target is replaced, unless it is read-only (EACCES, as the original
  // platform refuses to overwrite a read-only file) or a directory (EISDIR).
  // The target's directory must exist (ENOENT otherwise). A source that is
  // no regular file gives EISDIR (a directory) or ENODEV (a pipe, socket or
  // device). The target is judged when the new content is moved onto it, so
  // a refused target costs the writing of a temporary; content above 1 MiB
  // is only written after a first look at the target.
  [[nodiscard]] virtual int CopyFile(const std::string& source, const std::string& target,
                                     bool failIfExists) = 0;

  // Writes `data` as the new content of `target` (mode 0644 less umask, time
  // of writing), through a temporary file like CopyFile and with the same
  // rules for an existing target.
  [[nodiscard]] virtual int WriteFile(const std::string& target, std::string_view data,
                                      bool failIfExists) = 0;

  // Renames `from` to `to`; fails with EEXIST when `to` exists.
  [[nodiscard]] virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;

  // Removes a file. ENOENT and ENOTDIR come back as they are: callers treat
  // them as "already gone". A directory gives EISDIR, a read-only file
  // EACCES (deletion does not reset attributes).
  [[nodiscard]] virtual int DeleteFile(const std::string& path) = 0;

  // Sets the last-write time to a count of 100-ns intervals since 1601-01-01
  // UTC; the access time is left alone.
  [[nodiscard]] virtual int SetFileTime(const std::string& path, int64_t fileTime) = 0;

  // Reads the attribute word (kAttrReadOnly or 0) of a file or directory; a
  // symbolic link itself is never read-only (its target is not looked at).
  [[nodiscard]] virtual int GetAttributes(const std::string& path, uint32_t& attributes) = 0;

  // "Set to normal": adds the owner write bit.
  [[nodiscard]] virtual int ClearReadOnly(const std::string& path) = 0;

  // Makes a file read-only: clears its write bits.
  [[nodiscard]] virtual int SetReadOnly(const std::string& path) = 0;
};

// The real implementation over the POSIX calls.
class PosixFileOps : public FileOps {
 public:
  int CopyFile(const std::string& source, const std::string& target, bool failIfExists) override;
  int WriteFile(const std::string& target, std::string_view data, bool failIfExists) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int DeleteFile(const std::string& path) override;
  int SetFileTime(const std::string& path, int64_t fileTime) override;
  int GetAttributes(const std::string& path, uint32_t& attributes) override;
  int ClearReadOnly(const std::string& path) override;
  int SetReadOnly(const std::string& path) override;
};

// The instance every caller goes through; a PosixFileOps unless a test has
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
enum class FileOp { Copy, Write, Rename, Delete, SetTime, GetAttributes, ClearReadOnly };

// Passes everything to the real operations, except calls of a chosen kind on
// paths that end with a chosen suffix (the target of a copy or write, the
// source of a rename): those fail with the chosen errno,
// without touching the file system, for the next `times` matching calls
// (negative: always).
class FaultyFileOps : public PosixFileOps {
 public:
  void Fail(FileOp op, std::string pathSuffix, int error, int times = -1);
  void Clear();
  // Number of calls of a kind made so far, failed or not.
  [[nodiscard]] int Calls(FileOp op) const;

  int CopyFile(const std::string& source, const std::string& target, bool failIfExists) override;
  int WriteFile(const std::string& target, std::string_view data, bool failIfExists) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int DeleteFile(const std::string& path) override;
  int SetFileTime(const std::string& path, int64_t fileTime) override;
  int GetAttributes(const std::string& path, uint32_t& attributes) override;
  int ClearReadOnly(const std::string& path) override;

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
  std::array<int, 7> calls_{};
};

// True for the names of the temporary files described above.
[[nodiscard]] bool IsTempFileName(std::string_view fileName);

// The temporary file name used for a target file name (no directory part).
[[nodiscard]] std::string TempFileNameFor(std::string_view fileName);

}  // namespace morvex
