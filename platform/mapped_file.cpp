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
  // Populated at once: the pages are cached after a recent write or read,
  // and one call maps them all instead of a fault per few pages.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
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
