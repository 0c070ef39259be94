// Windows-only fixtures for the file tests: what provokes a failure there
// where the POSIX tests use a FIFO or a mount, and the attributes the
// system's files carry besides read-only. Paths are the tests' UTF-8 paths.
//
//   HeldOpenFile held(Path("t"), HeldOpenFile::kNoSharing);
//   EXPECT_NE(ops.CopyFile(Path("src"), Path("t"), false), 0);
#pragma once

#include <cstdint>
#include <string>

namespace morvex::testing {

// A file kept open by this process, refusing other openers what `share`
// does not grant, until the object goes.
class HeldOpenFile {
 public:
  // Sharing that lets others read, and nothing else: the file cannot be
  // written, replaced, renamed or deleted meanwhile.
  static constexpr uint32_t kShareRead = 1;
  // No sharing at all: not even a read gets through.
  static constexpr uint32_t kNoSharing = 0;

  // Raises std::runtime_error naming the path when the file cannot be opened.
  HeldOpenFile(const std::string& path, uint32_t share);
  ~HeldOpenFile();
  HeldOpenFile(const HeldOpenFile&) = delete;
  HeldOpenFile& operator=(const HeldOpenFile&) = delete;

 private:
  void* handle_;
};

// The hidden attribute of a file or directory; SetHidden raises on failure.
void SetHidden(const std::string& path);
[[nodiscard]] bool IsHidden(const std::string& path);

}  // namespace morvex::testing
