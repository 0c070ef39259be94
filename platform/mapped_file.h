// A file's bytes mapped into memory read-only, for large files that are read
// once and whose bytes are kept as they are (list files): no copy, and no
// fresh memory to clear, since the pages are the system's cached ones.
// A mapping reflects the file: a file written in place by someone else while
// it is mapped changes under the reader (and a shortened one faults), so
// only files that are replaced as a whole, as this program writes them,
// should be read this way. Immutable once made; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace morvex {

class MappedFile {
 public:
  // The regular file at path mapped whole, when it holds at least minSize
  // bytes; null when it does not exist, is no regular file, is smaller, or
  // cannot be mapped (the caller then reads it the ordinary way, which gives
  // the errors their usual form). Unsupported systems always give null.
  [[nodiscard]] static std::unique_ptr<MappedFile> Open(const std::string& path, size_t minSize);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  [[nodiscard]] std::string_view Bytes() const noexcept {
    return {static_cast<const char*>(data_), size_};
  }
  // Lets the system take the whole pages of [offset, offset + size) out of
  // this process's memory; they are read from the file again when touched.
  // A large file read once through the mapping then never counts whole.
  void Release(size_t offset, size_t size) const noexcept;

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_;
  size_t size_;
};

}  // namespace morvex
