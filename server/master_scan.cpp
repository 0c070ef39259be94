#include "server/master_scan.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/path_utils.h"
#include "hashlist/list_builder.h"
#include "hashlist/walk_hash.h"
#include "platform/dir_enum.h"
#include "platform/file_io.h"
#include "platform/open_beneath.h"

namespace morvex::server {

namespace {

std::string NativeRel(std::string relDir) {
  if (!relDir.empty() && relDir.back() == '\\') relDir.pop_back();
  return ListNameToNative(relDir);
}

// A walker that reads every level through descriptors beneath the master.
template <class Base>
class BeneathLister final : public Base {
 public:
  explicit BeneathLister(int masterFd) : masterFd_(masterFd) {}

 protected:
  bool ReadLevel(const std::string& /*dir*/, const std::string& relDir,
                 std::vector<DirEntry>& entries) override {
    UniqueFd fd = relDir.empty() ? OpenBeneath(masterFd_, ".", O_RDONLY | O_DIRECTORY)
                                 : OpenDirBeneath(masterFd_, NativeRel(relDir));
    if (!fd.Valid()) {
      // A directory that became a link (or anything else that would lead
      // out) is, for this walk, not there.
      if (errno == ELOOP || errno == EXDEV || errno == ENOTDIR) errno = ENOENT;
      return false;
    }
    const std::string prefix = relDir.empty() ? std::string() : NativeRel(relDir) + "/";
    const int masterFd = masterFd_;
    return ReadDirectoryFd(std::move(fd), entries, this->WantStats,
                           [masterFd, &prefix](const char* name, FdInfo& target) {
                             const UniqueFd at = OpenBeneath(masterFd, prefix + name, O_PATH);
                             return at.Valid() && StatFd(at.Get(), target);
                           });
  }

 private:
  int masterFd_;
};

}  // namespace

std::string ScanMasterList(int masterFd, const std::string& masterPath, const TFileFilter& filter,
                           uint8_t kind) {
  std::string dir = masterPath;
  if (dir.empty() || dir.back() != '/') dir += '/';
  if (kind == ltCSV) {
    BeneathLister<TCSVLister> lister(masterFd);
    filter.ApplyTo(lister);
    lister.Execute(dir, false);
    return lister.List.Text();
  }
  BeneathLister<TFileLister> lister(masterFd);
  filter.ApplyTo(lister);
  lister.WantStats = false;
  HashOptions options;
  options.open = [masterFd, dir](const std::string& full) -> std::unique_ptr<ByteReader> {
    if (full.compare(0, dir.size(), dir) != 0) return nullptr;
    // Non-blocking, so a FIFO swapped in for a file cannot hang the scan.
    UniqueFd fd = OpenBeneath(masterFd, full.substr(dir.size()), O_RDONLY | O_NONBLOCK);
    FdInfo info;
    if (!fd.Valid() || !StatFd(fd.Get(), info) || !info.regular) return nullptr;
    return std::make_unique<FileReader>(std::move(fd), info.size);
  };
  // Hashed while the walk goes on: a client waits for the whole list.
  const StringList lines = WalkAndHash(
      lister, dir, kind == ltSFV ? DigestKind::kCRC32 : DigestKind::kMD5, nullptr, options);
  return lines.Text();
}

}  // namespace morvex::server
