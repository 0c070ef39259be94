// The served tree: the root directory given on the command line and the
// masters and files below it. Every look-up is made relative to an open
// directory with the kernel refusing any step that would leave it (a ".."
// above the start, an absolute path, a symbolic link pointing outside), so a
// link planted or swapped in while the server runs cannot lead out either.
// Everything here opens for reading only.
//
// Objects are immutable after construction and may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace morvex::server {

// A regular file opened below a master.
struct OpenedFile {
  UniqueFd fd;
  int64_t size = 0;
};

// A master directory below the root, opened.
class MasterDir {
 public:
  MasterDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // The directory's real path, for scanning it.
  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] int Fd() const { return fd_.Get(); }

  // The regular file of a list name ("\" or "/" separators) below this
  // master; nothing when the name is unsafe, would leave the master, is
  // missing or is not a regular file.
  [[nodiscard]] std::optional<OpenedFile> OpenFile(std::string_view name) const;

 private:
  UniqueFd fd_;
  std::string path_;
};

class RootDir {
 public:
  // Throws EOSError naming the directory when it cannot be opened.
  explicit RootDir(const std::string& root);

  [[nodiscard]] const std::string& Path() const { return path_; }

  // The master named by a client's `master` setting: a path relative to the
  // root with "\" or "/" separators. Nothing when it is empty, absolute,
  // carries a drive or a "." or ".." component, leaves the root through a
  // symbolic link, or is not a directory.
  [[nodiscard]] std::shared_ptr<const MasterDir> OpenMaster(std::string_view master) const;

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace morvex::server
