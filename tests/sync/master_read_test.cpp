// A master file that is there but cannot be read stops the run: left out of
// the master's list, it would be deleted from the target.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/file_io.h"
#include "tests/sync/sync_fixture.h"

namespace morvex {
namespace {

using testing::SyncFixture;

class MasterReadTest : public SyncFixture {};

TEST_F(MasterReadTest, AnUnreadableMasterFileStopsTheRunBeforeAnyChange) {
  for (const char* list : {"FileList.md5", "FileList.sfv"}) {
    SCOPED_TRACE(list);
    Write("m/a.txt", "A new");
    Write("m/locked.bin", "L");
    Write("t/a.txt", "A old");
    Write("t/locked.bin", "L");
    THashSync& sync = Open(std::string("list=") + list + "\r\n");
    sync.SetHashOpener([this](const std::string& path) -> std::unique_ptr<ByteReader> {
      // Root reads every file whatever its mode, so the refusal comes from
      // the opener the engine hashes through.
      if (path == Path("m/locked.bin")) return nullptr;
      std::optional<FileReader> file = FileReader::Open(path);
      return file ? std::make_unique<FileReader>(std::move(*file)) : nullptr;
    });
    try {
      sync.Sync();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(Path("m/locked.bin")), std::string::npos) << e.what();
    }
    EXPECT_EQ(Read("t/locked.bin"), "L");
    EXPECT_EQ(Read("t/a.txt"), "A old") << "nothing is applied";
  }
}

}  // namespace
}  // namespace morvex
