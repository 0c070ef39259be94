#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvex::testing {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "morvex-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  root_ = pattern;
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Root ignores permission bits, but a non-root run must not leave a tree
  // behind because a test made part of it read-only.
  for (const auto& entry : fs::recursive_directory_iterator(root_, ec))
    if (!entry.is_symlink(ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

std::string Sandbox::Path(std::string_view rel) const {
  std::string path = root_;
  path += '/';
  path += rel;
  return path;
}

std::string Sandbox::Write(std::string_view rel, std::string_view content) const {
  std::string path = Path(rel);
  WriteFile(path, content);
  return path;
}

std::string Sandbox::Read(std::string_view rel) const {
  return ReadFile(Path(rel));
}

bool Sandbox::Exists(std::string_view rel) const {
  struct stat st;
  return ::lstat(Path(rel).c_str(), &st) == 0;
}

std::string Sandbox::MakeDir(std::string_view rel) const {
  std::string path = Path(rel);
  fs::create_directories(path);
  return path;
}

void WriteFile(const std::string& path, std::string_view content) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int64_t MTimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void SetMTime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path);
}

}  // namespace morvex::testing
