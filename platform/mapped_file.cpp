#include "platform/mapped_file.h"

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

#else

std::unique_ptr<MappedFile> MappedFile::Open(const std::string&, size_t) {
  return nullptr;
}

MappedFile::~MappedFile() = default;

#endif

}  // namespace morvex
