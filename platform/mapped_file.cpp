#include "platform/mapped_file.h"

#include <algorithm>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#endif

namespace morvex {

#ifndef _WIN32

std::unique_ptr<MappedFile> MappedFile::Open(const std::string& path, size_t minSize) {
  // O_NONBLOCK: a pipe named where a file is expected must not hang us.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  const auto size = static_cast<size_t>(st.st_size);
  if (size < minSize) return nullptr;
  // Not populated: a fault maps a run of cached pages around it, which
  // costs less than populating every page in the mapping call, and the
  // faults fall on the threads that read the parts, beside each other.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  return std::unique_ptr<MappedFile>(new MappedFile(data, size));
}

MappedFile::~MappedFile() {
  ::munmap(data_, size_);
}

void MappedFile::Release(size_t offset, size_t size) const noexcept {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t from = (offset + page - 1) / page * page;
  const size_t to = std::min(offset + size, size_) / page * page;
  if (to > from) ::madvise(static_cast<char*>(data_) + from, to - from, MADV_DONTNEED);
}

#else

std::unique_ptr<MappedFile> MappedFile::Open(const std::string&, size_t) {
  return nullptr;
}

MappedFile::~MappedFile() = default;

void MappedFile::Release(size_t, size_t) const noexcept {}

#endif

}  // namespace morvex
