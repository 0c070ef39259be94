// A small tmpfs mounted on a directory for the life of the object, for tests
// that need a full disk (root may write past permission bits, not past a full
// file system). Mounting needs root with the capability; where this process
// may not mount, Mounted() is false and the test skips what needs it.
//
//   morvex::testing::SmallTmpfs full(sandbox.Path("small"), "64k");
//   if (!full.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace morvex::testing {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& dir, const char* size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  [[nodiscard]] bool Mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace morvex::testing
