/*
 * Gives a test a fresh temporary directory and helpers to write, read, remove and date files in it
 * or anywhere else. The Sandbox constructor sets root_, and the other members only read it: Path
 * joins a relative name to it, and the members that touch files pass the result on to the free
 * functions or the file system calls. Making the directory, testing for a name and handling file
 * times differ between Windows and POSIX; the rest is shared. Removal makes the tree writable
 * first, then deletes it.
 */
#include "tests/support/sandbox.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvex::testing {

namespace fs = std::filesystem;

fs::path U8Path(std::string_view utf8) {
  // The char8_t view tells the library that the bytes are UTF-8, whatever the narrow encoding of
  // the system is.
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string U8String(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  // A u8string does not convert to std::string, so the bytes are copied over unchanged.
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32
namespace {

// 100-ns ticks since 1601 (the system's file times) less those up to 1970.
constexpr int64_t kTicksTo1970 = 116444736000000000;

}  // namespace

Sandbox::Sandbox() {
  // Forward slashes throughout, as the program's own paths have them.
  std::string base = U8String(fs::temp_directory_path());
  // The system gives the directory with its separator at the end.
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/morvex-test-";
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    const std::string path = base + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount64()) + "-" + std::to_string(attempt);
    // Creation fails when the name is already there, so success means the directory is new; a
    // clash moves on to the next attempt number.
    if (CreateDirectoryW(U8Path(path).c_str(), nullptr)) {
      root_ = path;
      return;
    }
  }
  throw std::runtime_error("cannot make a directory below " + base);
}
#else
Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "morvex-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  root_ = pattern;
}
#endif

namespace {

// Root ignores permission bits, but a non-root run must not leave a tree
// behind because a test made part of it read-only; on Windows a read-only
// file cannot be deleted by anyone.
void MakeWritable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Setting permissions follows a link, which could change a file outside the tree.
  if (ec || status.type() == fs::file_type::symlink) return;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  if (status.type() != fs::file_type::directory) return;
  // The iterator enters a directory only when it advances, after the loop body has opened up its
  // permissions, so locked subdirectories can still be listed.
  for (const auto& entry : fs::recursive_directory_iterator(path, ec))
    if (!entry.is_symlink(ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
}

}  // namespace

Sandbox::~Sandbox() {
  MakeWritable(U8Path(root_));
  std::error_code ec;
  // With ec a failed removal does not throw out of the destructor; what could not be deleted
  // stays.
  fs::remove_all(U8Path(root_), ec);
}

void Sandbox::RemoveAll(std::string_view rel) const {
  RemoveTree(Path(rel));
}

void RemoveTree(const std::string& path) {
  MakeWritable(U8Path(path));
  fs::remove_all(U8Path(path));
}

std::string Sandbox::Path(std::string_view rel) const {
  std::string path = root_;
  // Joined as text, since the path operator / would drop the root for an absolute rel: "/a" gives
  // root_ + "//a", still below the root.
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
#ifdef _WIN32
  // The name itself, a link that leads nowhere included.
  return GetFileAttributesW(U8Path(Path(rel)).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return ::lstat(Path(rel).c_str(), &st) == 0;
#endif
}

std::string Sandbox::MakeDir(std::string_view rel) const {
  std::string path = Path(rel);
  fs::create_directories(U8Path(path));
  return path;
}

void WriteFile(const std::string& path, std::string_view content) {
  const fs::path parent = U8Path(path).parent_path();
  // A bare file name has no parent, and there is nothing to create then.
  if (!parent.empty()) fs::create_directories(parent);
  std::ofstream out(U8Path(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open leaves the stream in a failed state and the write does nothing, so this check
  // covers both.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(U8Path(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifdef _WIN32
int64_t MTimeNs(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(U8Path(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  const int64_t ticks = static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                        data.ftLastWriteTime.dwLowDateTime;
  // Ticks of kTicksTo1970 + 10000000 give 1000000000 ns, one second after the epoch.
  return (ticks - kTicksTo1970) * 100;
}

void SetMTime(const std::string& path, int64_t seconds) {
  SetMTimeNs(path, seconds * 1000000000);
}

void SetMTimeNs(const std::string& path, int64_t nanoseconds) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory too.
  const HANDLE file = CreateFileW(U8Path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Rounded down, as the system keeps a time before 1970.
  const int64_t hundreds = nanoseconds / 100 - (nanoseconds % 100 < 0 ? 1 : 0);
  const auto ticks = static_cast<uint64_t>(hundreds + kTicksTo1970);
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool set = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, &time, &time);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!set) throw std::runtime_error("cannot set the time of " + path);
}
#else
int64_t MTimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void SetMTime(const std::string& path, int64_t seconds) {
  SetMTimeNs(path, seconds * 1000000000);
}

void SetMTimeNs(const std::string& path, int64_t nanoseconds) {
  int64_t seconds = nanoseconds / 1000000000;
  int64_t rest = nanoseconds % 1000000000;
  // Division truncates toward zero, but tv_nsec must lie in 0 to 999999999: -1 ns splits into 0
  // and -1, which becomes -1 s and 999999999 ns.
  if (rest < 0) {
    --seconds;
    rest += 1000000000;
  }
  const timespec time{static_cast<time_t>(seconds), static_cast<long>(rest)};
  const timespec times[2] = {time, time};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path);
}
#endif

}  // namespace morvex::testing
