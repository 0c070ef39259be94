// Files as the hash lists and the settings see them: existence tests, the
// size and last-write time of one file, whole-file reading and writing, a
// plain reader for hashing, and the file-time conversions. Paths are native
// ("/"-separated). Stateless; any thread.
//
// File times are FILETIME counts: 100-ns intervals since 1601-01-01 UTC, the
// number the CSV lists store. DateTime is the date-time value of the
// settings and the window: days since 1899-12-30 with the time of day as
// the fraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

#include "base/string_list.h"

namespace morvex {

class DirHandle;
struct FileStart;

using DateTime = double;

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

[[nodiscard]] int64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds) noexcept;
// The way back: Unix seconds and the 100-ns intervals after them (0 to
// 9,999,999), rounded down, so that a time before 1970 keeps its fraction.
struct UnixFileTime {
  int64_t seconds = 0;
  int64_t ticks = 0;
};
[[nodiscard]] UnixFileTime FileTimeToUnix(int64_t fileTime) noexcept;

// An existing entry that is not a directory (symlinks followed).
[[nodiscard]] bool FileExists(const std::string& path) noexcept;
// Path names an existing directory (symlinks followed). Never raises.
[[nodiscard]] bool DirectoryExists(const std::string& path) noexcept;
// Creates one directory (mode 0777 less umask); false when that fails.
[[nodiscard]] bool CreateDir(const std::string& path) noexcept;

// Creates dir and every missing parent, top down. True when dir exists
// afterwards as a directory; false (never an exception) when dir is empty or
// a level cannot be created, for example below a file. A relative dir is
// taken from the current directory.
[[nodiscard]] bool ForceDirectories(std::string_view dir);

struct FileInfo {
  int64_t size = 0;
  int64_t fileTime = 0;  // last write, FILETIME count
  bool isDirectory = false;
  bool isRegular = false;  // a plain file (not a device, pipe or socket)
};

// Looks one path up (symlinks followed: a link to a file counts as the
// file). Nothing when it does not exist or cannot be looked up.
[[nodiscard]] std::optional<FileInfo> LookupFile(const std::string& path) noexcept;

// The size of a file and, through `time`, its last-write time; -1 and `time`
// untouched when the path is missing or a directory. Never raises.
[[nodiscard]] int64_t GetFileInfo(const std::string& path, bool toLocal, DateTime& time) noexcept;

// A FILETIME count as a date-time, converted from UTC to local time first
// when toLocal; 0 when the conversion fails.
[[nodiscard]] DateTime FileTimeToDateTime(int64_t fileTime, bool toLocal) noexcept;

// The whole file. A file that does not exist gives an empty text; one that
// exists but cannot be opened or read raises EOSError naming it. The bytes
// are one state of the file: a regular file whose size or last-write time
// moved while it was read (someone wrote it in place) is read again, and
// one that keeps changing raises Exception naming it.
[[nodiscard]] std::string ReadFileToString(const std::string& path);

// A file's bytes in memory of their own: unlike a mapping of the file, they
// stay as they were read when the file is written in place or shortened
// afterwards. Growing them leaves the new bytes uncleared, for the read to
// fill: a large list file is then written to its memory once, not twice.
class FileBytes {
 public:
  // Never a null pointer, even when empty: the parsers search it.
  [[nodiscard]] std::string_view View() const noexcept {
    return data_ ? std::string_view(data_.get(), size_) : std::string_view("");
  }
  [[nodiscard]] char* data() noexcept { return data_.get(); }
  [[nodiscard]] size_t size() const noexcept { return size_; }
  // Keeps the first min(size, n) bytes.
  void resize(size_t n);

 private:
  // Gives the memory back: mapped for the bytes alone (`mapped` bytes of
  // it), or allocated.
  struct Release {
    size_t mapped;  // 0 when allocated; value-initialised by data_
    void operator()(char* bytes) const noexcept;
  };
  std::unique_ptr<char[], Release> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads of a large file beside each other: run(bytes, read) calls
// read(part, parts) once for every part in [0, parts), on threads of the
// caller's choosing, parts chosen for a file of that many bytes.
using PartedRead =
    std::function<void(size_t bytes, const std::function<void(size_t part, size_t parts)>& read)>;

// ReadFileToString into FileBytes, with its errors and its one state of the
// file. A regular file of several MiB is read in the parts that `parted`
// makes, when given (where the system reads from one thread at a time, in
// order). afterEachRead, when given, runs after every read of at most 1 MiB
// of the file, on the thread that read it: the tests change the file there.
[[nodiscard]] FileBytes ReadFileBytes(const std::string& path, const PartedRead& parted = {},
                                      const std::function<void()>& afterEachRead = {});

// Creates or replaces the file with `data` as ReplaceFileContent does
// (through a link to its file, mode and owner kept, a temporary renamed over
// it, in place when no temporary can be made). A read-only file (no owner
// write bit) is refused with EACCES. Raises EOSError naming the file.
void WriteStringToFile(const std::string& path, std::string_view data);

// A list file into `lines` (StringList::SetText). Missing file: the list
// becomes empty. A file that exists but cannot be read raises EOSError naming
// it, and the list keeps its lines.
void LoadFromFile(StringList& lines, const std::string& fileName);
// Writes lines.Text() as WriteStringToFile does.
void SaveToFile(const StringList& lines, const std::string& fileName);

// A source of bytes read front to back: the digests read through it, so that
// tests can put a failing source in place of a file.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // One read of up to `size` bytes: fewer near the end, 0 at the end, -1 on
  // a read error (the data ends there for the caller).
  [[nodiscard]] virtual ptrdiff_t Read(void* buffer, size_t size) noexcept = 0;
};

// A file opened for plain sequential reading, closed by the destructor.
// Open refuses directories, pipes, sockets and devices, so hashing never
// blocks or reads something that is not file content.
class FileReader : public ByteReader {
 public:
  // Nothing when the path cannot be opened as a regular file; `error`
  // receives the errno then (EISDIR/ENODEV for entries that are no file).
  [[nodiscard]] static std::optional<FileReader> Open(const std::string& path,
                                                      int* error = nullptr) noexcept;
  // The same for the file `name` (a native path relative to dir).
  [[nodiscard]] static std::optional<FileReader> OpenIn(const DirHandle& dir,
                                                        const std::string& name,
                                                        int* error = nullptr) noexcept;
  [[nodiscard]] static std::optional<FileReader> OpenIn(const DirHandle& dir, const char* name,
                                                        int* error = nullptr) noexcept;

  // Takes over a descriptor opened for reading (for example beneath a
  // directory descriptor) whose regular-file size the caller has checked.
  FileReader(UniqueFd fd, int64_t size) noexcept : fd_(std::move(fd)), sizeAtOpen_(size) {}
  FileReader(FileReader&&) noexcept = default;
  FileReader& operator=(FileReader&&) noexcept = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Fills the request unless the file ends or a read fails: fewer bytes
  // than asked for mean the end of the data (or an error after them).
  [[nodiscard]] ptrdiff_t Read(void* buffer, size_t size) noexcept override;

 private:
  // Sets up the reader it hands on after its first read.
  friend FileStart OpenAndRead(const DirHandle& dir, const char* name, void* buffer, size_t size,
                               bool shortReadEnds, int* error) noexcept;
  static std::optional<FileReader> OpenAt(int dirFd, const char* name, int* error) noexcept;
  UniqueFd fd_;
  int64_t sizeAtOpen_;
  int64_t position_ = 0;
  bool blocking_ = false;  // O_NONBLOCK taken off after a read said EAGAIN
};

// What OpenAndRead found.
struct FileStart {
  bool opened = false;  // false: refused as FileReader::OpenIn refuses it; error tells why
  // Bytes read into the buffer; -1 when the first read failed, which ends
  // the data there as FileReader::Read's -1 does.
  ptrdiff_t length = 0;
  // Set when the buffer was filled and the file may go on: the file, opened
  // as OpenIn opens it and positioned after those bytes.
  std::optional<FileReader> rest;
};

// The file `name` in dir opened and its first `size` bytes read into
// `buffer`: for the many small files of a tree, which this reads whole with
// fewer system calls than FileReader::OpenIn and Read. With shortReadEnds
// (ShortReadEnds of dir) a file that fills less than the buffer is taken to
// end there without a size lookup; a pipe, socket or terminal put where a
// file was listed is still refused without being read, and whatever reads
// as empty or fills the buffer is looked up and refused as OpenIn refuses
// it. Without it, the same as OpenIn followed by Read.
[[nodiscard]] FileStart OpenAndRead(const DirHandle& dir, const char* name, void* buffer,
                                    size_t size, bool shortReadEnds, int* error = nullptr) noexcept;
// Whether the file system of dir returns fewer bytes than asked from a
// regular file only at the file's end (local disks and memory), where
// network and user-space file systems may return less before it. False when
// unknown.
[[nodiscard]] bool ShortReadEnds(const DirHandle& dir) noexcept;

}  // namespace morvex
