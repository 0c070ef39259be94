// Synchronising with Windows peers whose list files and descriptors are in
// code page 1251, while the trees on this side have UTF-8 names. The 1251
// bytes are written out here by hand, not by our converter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/errors.h"
#include "base/safe_call.h"
#include "hashlist/md5.h"
#include "sync/serv_sync.h"
#include "tests/support/in_process_server.h"
#include "tests/support/tree.h"
#include "tests/sync/sync_fixture.h"

namespace morvex {
namespace {

using morvex::testing::InProcessServer;
using morvex::testing::SnapshotTree;
using morvex::testing::TreeDiff;
using morvex::testing::TreeSnapshot;
namespace fs = std::filesystem;

// The names of the trees (UTF-8) and the same names in code page 1251.
constexpr const char* kReport = "Отчёт.txt";
constexpr const char* kReport1251 = "\xCE\xF2\xF7\xB8\xF2.txt";
constexpr const char* kData = "Папка/Данные.bin";
constexpr const char* kData1251 = "\xCF\xE0\xEF\xEA\xE0\\\xC4\xE0\xED\xED\xFB\xE5.bin";
// "*.журнал" and a file it excludes.
constexpr const char* kLogMask1251 = "*.\xE6\xF3\xF0\xED\xE0\xEB";
constexpr const char* kLogFile = "x.журнал";

// Writes the master's files below `master`; returns its MD5 list in 1251.
std::string WriteMaster(const std::string& master) {
  const std::string report = "report", data = "data", plain = "plain";
  morvex::testing::WriteFile(master + "/" + kReport, report);
  morvex::testing::WriteFile(master + "/" + kData, data);
  morvex::testing::WriteFile(master + "/a.txt", plain);
  morvex::testing::WriteFile(master + "/" + kLogFile, "not for the target");
  return MD5OfString(report) + " *" + kReport1251 + "\r\n" + MD5OfString(data) + " *" + kData1251 +
         "\r\n" + MD5OfString(plain) + " *a.txt\r\n";
}

const TreeSnapshot kExpected = {{kReport, "report"}, {kData, "data"}, {"a.txt", "plain"}};

class CodePageSyncTest : public morvex::testing::SyncFixture {};

TEST_F(CodePageSyncTest, MasterListIn1251SyncsIntoTheTargetWithTheRightNames) {
  const std::string list1251 = WriteMaster(Path("m"));
  Write("m/files.md5", list1251);
  // A target file the descriptor's Cyrillic mask keeps out of the target's
  // list: deleted unless the descriptor was read in its code page.
  Write(std::string("t/old.") + "журнал", "kept");
  Write("t/App.ini", "[source]\r\nmaster=" + Path("m") +
                         "\r\nlist=files.md5\r\ncodepage=1251\r\nexmask=" + kLogMask1251 + "\r\n");
  THashSync& sync = Reopen();
  sync.Sync();
  EXPECT_EQ(sync.FailedCount(), 0);
  TreeSnapshot expected = kExpected;
  expected[std::string("old.") + "журнал"] = "kept";
  EXPECT_EQ(TreeDiff(SnapshotTree(Path("t"), {"App.ini", "files.md5"}), expected), "");
  // The target's own list is written in the code page, and read back in it.
  EXPECT_EQ(Read("t/files.md5"), list1251);
  EXPECT_TRUE(Reopen().ComputeChanges()->empty());
  // A saved descriptor stays in its code page.
  sync_->SaveDescriptor(Path("t/App.ini"));
  EXPECT_NE(Read("t/App.ini").find(std::string("exmask=") + kLogMask1251), std::string::npos);
}

TEST_F(CodePageSyncTest, DescriptorSavedInANewCodePageKeepsEveryOtherLine) {
  // A UTF-8 descriptor whose code page is then set (as an option sets it):
  // the whole file, other sections too, is rewritten in 1251 and reads back.
  Write("t/App.ini", "[other]\r\nname=Отчёт\r\n[source]\r\nmaster=" + Path("m") + "\r\n");
  THashSync& sync = Reopen();
  sync.Settings().SetValue("codepage", "1251");
  sync.LoadSettings(sync.Settings());
  sync.SaveDescriptor(Path("t/App.ini"));
  const std::string saved = Read("t/App.ini");
  EXPECT_NE(saved.find("name=\xCE\xF2\xF7\xB8\xF2\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("codepage=1251\r\n"), std::string::npos) << saved;
  EXPECT_EQ(Reopen().CodePage(), 1251);
  sync_->SaveDescriptor(Path("t/App.ini"));
  EXPECT_EQ(Read("t/App.ini"), saved);
}

TEST_F(CodePageSyncTest, NameThatTheCodePageCannotHoldIsRefusedBeforeAnythingChanges) {
  Write("m/a.txt", "new");
  Write("m/日本.txt", "x");
  Write("t/a.txt", "old");
  Write("t/gone.txt", "would be deleted");
  THashSync& sync = Open("list=files.md5\r\ncodepage=1251\r\n");
  const TreeSnapshot before = SnapshotTree(Path("t"));
  try {
    sync.Sync();
    ADD_FAILURE() << "synchronised";
  } catch (const Exception& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("日本.txt"), std::string::npos) << m;
    EXPECT_NE(m.find(Path("t/files.md5")), std::string::npos) << m;
  }
  EXPECT_EQ(TreeDiff(SnapshotTree(Path("t")), before), "");
}

TEST_F(CodePageSyncTest, ServerStartedWith1251ServesAClientSetTo1251) {
  const std::string root = Path("root");
  const std::string master = root + "/m";
  const std::string list1251 = WriteMaster(master);
  // The master's descriptor, in 1251, offers a Cyrillic mask at a higher
  // priority; the server reads it in its code page.
  Write("root/m/App.ini", std::string("[source]\r\npriority=5\r\nexmask=") + kLogMask1251 + "\r\n");
  InstallSafeCallErrorHook();
  InProcessServer server(root, [](server::ServerOptions& o) {
    o.codePage = 1251;
    o.descriptor = "App.ini";
  });
  struct Case {
    const char* what;
    bool listFile;  // the master's own list file, else the server's scan
  };
  for (const Case c : {Case{"master list file", true}, Case{"scan", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Path("t"));
    Write("t/stale.txt", "deleted");
    if (c.listFile) {
      Write("root/m/files.md5", list1251);
    } else {
      fs::remove(Path("root/m/files.md5"));
    }
    auto engine = std::make_unique<TServSync>(front_ = std::make_shared<testing::RecordingFront>());
    StringList& s = engine->Settings();
    s.SetValue("dir", Path("t"));
    s.SetValue("master", "m");
    s.SetValue("list", "files.md5");
    s.SetValue("codepage", "1251");
    engine->LoadSettings(s);
    engine->SetSource(TVXSync::Create(server.Text()));
    engine->Sync();
    EXPECT_EQ(engine->FailedCount(), 0);
    EXPECT_EQ(TreeDiff(SnapshotTree(Path("t"), {"files.md5"}), kExpected), "");
    EXPECT_EQ(Read("t/files.md5").find('\xD0'), std::string::npos) << "UTF-8 in the 1251 list";
    EXPECT_NE(Read("t/files.md5").find(kData1251), std::string::npos);
  }
}

}  // namespace
}  // namespace morvex
