#include "platform/file_io.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "base/path_utils.h"
#include "platform/clock_system.h"
#include "platform/file_ops.h"
#include "platform/os_error.h"

namespace morvex {

namespace {

// Days from 1899-12-30 (date-time zero) to 1970-01-01.
constexpr double kDateTimeUnixEpochDays = 25569.0;

}  // namespace

int64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds) noexcept {
  return seconds * 10000000LL + nanoseconds / 100 + kFileTimeUnixEpoch;
}

UnixFileTime FileTimeToUnix(int64_t fileTime) noexcept {
  const int64_t sinceEpoch = fileTime - kFileTimeUnixEpoch;
  UnixFileTime out{sinceEpoch / 10000000, sinceEpoch % 10000000};
  if (out.ticks < 0) {
    out.ticks += 10000000;
    --out.seconds;
  }
  return out;
}

int64_t GetFileInfo(const std::string& path, bool toLocal, DateTime& time) noexcept {
  const auto info = LookupFile(path);
  if (!info || info->isDirectory) return -1;
  time = FileTimeToDateTime(info->fileTime, toLocal);
  return info->size;
}

DateTime FileTimeToDateTime(int64_t fileTime, bool toLocal) noexcept {
  if (fileTime < 0) return 0;
  const auto [unixSeconds, rest] = FileTimeToUnix(fileTime);
  int64_t seconds = unixSeconds;
  if (toLocal) seconds += LocalUtcOffset(seconds);
  return kDateTimeUnixEpochDays + (static_cast<double>(seconds) + rest / 1e7) / 86400.0;
}

namespace {

#ifdef __linux__
constexpr size_t kHugePage = size_t{2} << 20;
#endif

// Fresh memory for n bytes; `mapped` receives its size when it was mapped
// for them. Several MiB are mapped on a huge-page boundary and offered huge
// pages: the first touch of every 4 KiB page is a fault of its own, and the
// faults are a good part of reading a large list into fresh memory.
char* NewBytes(size_t n, size_t& mapped) {
  mapped = 0;
#ifdef __linux__
  if (n >= 2 * kHugePage) {
    const size_t size = (n + 4095) / 4096 * 4096;
    void* room = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room != MAP_FAILED) {
      const auto start = reinterpret_cast<uintptr_t>(room);
      const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
      if (aligned > start) ::munmap(room, aligned - start);
      const uintptr_t end = start + size + kHugePage;
      if (end > aligned + size)
        ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
      // The part after the last whole huge page stays in small pages: no
      // more memory counts than the bytes take.
      (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
      mapped = size;
      return reinterpret_cast<char*>(aligned);
    }
  }
#endif
  return new char[n];
}

}  // namespace

void FileBytes::Release::operator()(char* bytes) const noexcept {
#ifdef __linux__
  if (mapped) {
    ::munmap(bytes, mapped);
    return;
  }
#endif
  delete[] bytes;
}

void FileBytes::resize(size_t n) {
  if (n > capacity_) {
    // Doubling: a file that grows while it is read, or one of no known
    // size, is read in pieces.
    const size_t capacity = std::max(n, capacity_ * 2);
    size_t mapped = 0;
    char* bytes = NewBytes(capacity, mapped);
    std::unique_ptr<char[], Release> grown(bytes, Release{mapped});
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  size_ = n;
}

void WriteStringToFile(const std::string& path, std::string_view data) {
  if (int error = ReplaceFileContent(path, data)) {
    RaiseOSError(error, "Cannot write file \"" + path + "\"");
  }
}

bool ForceDirectories(std::string_view dir) {
  if (dir.empty()) return false;
  std::string path(dir);
  // All trailing separators go: "a//" names the same directory as "a".
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return true;  // the root
  if (DirectoryExists(path)) return true;
  const std::string parent = ExtractFilePath(path);
  if (!parent.empty() && !ForceDirectories(parent)) return false;
  // The parent exists now; a concurrent creator counts as success.
  return CreateDir(path) || DirectoryExists(path);
}

void LoadFromFile(StringList& lines, const std::string& fileName) {
  lines.SetText(ReadFileToString(fileName));
}

namespace {

// lines.Text() to fd through one buffer: a list of a million files would
// otherwise be joined into a second copy of itself first.
int WriteLines(int fd, const StringList& lines) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::string chunk;
  chunk.reserve(kChunk);
  for (const std::string& line : lines) {
    if (chunk.size() + line.size() + 2 > kChunk) {
      if (int error = WriteAll(fd, chunk)) return error;
      chunk.clear();
    }
    if (line.size() + 2 > kChunk) {
      if (int error = WriteAll(fd, line)) return error;
      chunk.append("\r\n");
      continue;
    }
    chunk.append(line);
    chunk.append("\r\n");
  }
  return WriteAll(fd, chunk);
}

}  // namespace

void SaveToFile(const StringList& lines, const std::string& fileName) {
  const int error =
      ReplaceFileContentWith(fileName, [&lines](int fd) { return WriteLines(fd, lines); });
  if (error) RaiseOSError(error, "Cannot write file \"" + fileName + "\"");
}

}  // namespace morvex
