#include "sync/hash_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/string_list.h"
#include "hashlist/md5.h"
#include "platform/file_ops.h"
#include "tests/sync/sync_fixture.h"

namespace morvex {
namespace {

using testing::SyncFixture;

class HashSyncTest : public SyncFixture {
 protected:
  int Count(const std::string& text, int32_t flags) const {
    int n = 0;
    for (const auto& [t, f] : front_->notes) n += (t == text && f == flags);
    return n;
  }
  // Sets a file's last-write time to `hours` hours ago.
  void Age(const std::string& name, double hours) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t fileTime = 116444736000000000LL +
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 -
                       static_cast<int64_t>(hours * 36000000000.0);
    ASSERT_EQ(SystemFileOps().SetFileTime(Path(name), fileTime), 0);
  }
};

TEST_F(HashSyncTest, SyncMakesTheTargetIdenticalAndReportsEachChange) {
  Write("m/a.txt", "A");
  Write("m/sub/deep/b.txt", "B");
  Write("m/c.txt", "C-new");
  Write("t/c.txt", "C-older");
  Write("t/old/z.txt", "Z");
  THashSync& sync = Open();
  sync.Sync();

  EXPECT_EQ(Read("t/a.txt"), "A");
  EXPECT_EQ(Read("t/sub/deep/b.txt"), "B");  // new directories are created
  EXPECT_EQ(Read("t/c.txt"), "C-new");
  EXPECT_FALSE(Exists("t/old/z.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(Path("t/old")));  // emptied directories stay

  const std::string m = Path("m/"), t = Path("t/");
  EXPECT_EQ(front_->With(nfProgress),
            (std::vector<std::string>{
                "+File: \"" + m + "a.txt\" => \"" + t + "a.txt\". Result: 1",
                "*File: \"" + m + "c.txt\" => \"" + t + "c.txt\". Result: 1",
                "-File: \"" + t + "old/z.txt\". Result: 1",
                "+File: \"" + m + "sub/deep/b.txt\" => \"" + t + "sub/deep/b.txt\". Result: 1",
            }));
  ASSERT_EQ(front_->requests.size(), 1u);
  EXPECT_EQ(front_->requests[0].first, "Синхронизация файлов");
  EXPECT_EQ(front_->requests[0].second,
            "+a.txt\r\n*c.txt\r\n-old\\z.txt\r\n+sub\\deep\\b.txt\r\n\r\n"
            "Неизменно: 0; Добавлено: 2; Удалено: 1; Изменено: 1");
  EXPECT_EQ(front_->progress,
            (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_TRUE(front_->Saw(
      "Синхронизация \"" + m + "\" => \"" + t + "\" завершена. Изменено 4 файлов.", nfMessage));
  // Without a list name nothing but the files themselves is written.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("t")), {}), 5);

  // Copies keep time and size, so the size-and-time comparison finds nothing.
  Reopen().Sync();
  EXPECT_TRUE(front_->Saw("Изменений не обнаружено при сихронизации \"" + m + "\" => \"" + t + "\"",
                          nfMessage));
  EXPECT_TRUE(front_->requests.empty());
  EXPECT_EQ(sync_->SourceList(), nullptr);  // lists are freed after the operation
}

TEST_F(HashSyncTest, EmptyMasterStopsBeforeAnyScan) {
  Write("t/App.ini", "[source]\r\n");
  Reopen();
  try {
    sync_->Sync();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Исходный каталог \"\" не существует");
  }
  EXPECT_EQ(Count("Сканирование файловой системы...", nfStep), 0);

  // A target directory that does not exist is refused as well.
  EXPECT_THROW(Open("dir=" + Path("nowhere") + "\r\n").Sync(), Exception);
}

TEST_F(HashSyncTest, OwnListIsReusedWhileFreshAndUnmodified) {
  Write("m/a.txt", "A");
  Write("m/b.txt", "B");
  THashSync& sync = Open("list=FileList.md5\r\n");
  sync.Sync();
  EXPECT_FALSE(Exists("m/FileList.md5"));  // a master's scan is never saved there
  const std::string stored = Read("t/FileList.md5");
  EXPECT_NE(stored.find(" *a.txt\r\n"), std::string::npos);
  EXPECT_NE(stored.find(" *b.txt\r\n"), std::string::npos);

  // Changed behind the engine's back: the fresh list still stands for the
  // directory, so nothing is noticed...
  Write("t/a.txt", "changed");
  Reopen().Sync();
  EXPECT_EQ(Read("t/a.txt"), "changed");
  EXPECT_EQ(Count("Сканирование файловой системы...", nfStep), 1);  // the master only

  // ...until a setting changes: then the own list is built again.
  Reopen().Settings().SetValue("exmask", "*.none");
  sync_->SetModified(true);
  sync_->Sync();
  EXPECT_EQ(Read("t/a.txt"), "A");
  EXPECT_EQ(Count("Сканирование файловой системы...", nfStep), 2);
}

TEST_F(HashSyncTest, ListLifetime) {
  Write("m/a.txt", "A");
  struct Case {
    const char* listlive;
    double ageHours;
    bool reused;
  };
  static constexpr std::array kCases = {
      Case{"1.5", 35, true},
      Case{"1.5", 37, false},
      Case{"0", 0, false},
      Case{"-1", 100000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.listlive) + " " + std::to_string(c.ageHours));
    Write("t/a.txt", "A");
    // A list that claims a.txt differs from the master, so a reused list
    // shows as a change of a.txt.
    Write("t/FileList.md5", "00000000000000000000000000000000 *a.txt\r\n");
    Age("t/FileList.md5", c.ageHours);
    THashSync& sync = Open(std::string("list=FileList.md5\r\nlistlive=") + c.listlive + "\r\n");
    std::unique_ptr<ChangeList> changes = sync.ComputeChanges();
    EXPECT_EQ(Signs(*changes), c.reused ? "*a.txt " : "");
    sync.ClearLists();
  }
  // listlive 0: nothing is saved, and a check needs a list built beforehand.
  std::filesystem::remove(Path("t/FileList.md5"));
  Open("list=FileList.md5\r\nlistlive=0\r\n").Sync();
  EXPECT_FALSE(Exists("t/FileList.md5"));
  int total = 0;
  EXPECT_THROW((void)sync_->CheckList(false, total), Exception);
  sync_->RebuildList();  // an explicit rebuild writes it
  EXPECT_TRUE(Exists("t/FileList.md5"));
}

TEST_F(HashSyncTest, FreshMasterListIsReadInsteadOfScanned) {
  Write("m/a.txt", "A");
  Write("m/sub/b.txt", "B");
  Write("m/App.ini", "[source]\r\nlist=FileList.md5\r\n");
  {
    THashSync master;
    master.LoadDescriptor(Path("m/App.ini"));
    master.RebuildList();
  }
  const std::string masterList = Read("m/FileList.md5");
  ASSERT_FALSE(masterList.empty());
  THashSync& sync = Open("list=FileList.md5\r\n");
  sync.Sync();
  EXPECT_EQ(Read("t/sub/b.txt"), "B");
  EXPECT_EQ(Read("t/FileList.md5"), masterList);  // the source's list text, unchanged
  EXPECT_EQ(Count("Сканирование файловой системы...", nfStep), 1);  // the target only
}

// A fresh own list holding the master's list byte for byte is that list; one
// that differs anywhere, even in one byte of the same length, is read as
// its own.
TEST_F(HashSyncTest, AnOwnListLikeTheMastersIsComparedByItsBytes) {
  Write("m/a.txt", "A");
  Write("m/sub/b.txt", "B");
  // The master's descriptor lies outside it: nothing of it is adopted, so
  // the target's settings, and with them its list, stay as they are.
  Write("master.ini", "[source]\r\nlist=FileList.md5\r\ndir=" + Path("m") + "\r\n");
  {
    THashSync master;
    master.LoadDescriptor(Path("master.ini"));
    master.RebuildList();
  }
  const std::string masterList = Read("m/FileList.md5");
  ASSERT_EQ(masterList.find(MD5OfString("A")), 0U);  // a.txt's line comes first
  std::string flipped = masterList;
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string own;
    const char* signs;
  };
  const std::vector<Case> cases = {
      {"the same bytes", masterList, ""},
      {"one digit changed", flipped, "*a.txt "},
      {"a line short", masterList.substr(0, masterList.find('\n') + 1), "+sub\\b.txt "},
      {"a line more", masterList + MD5OfString("C") + " *c.txt\r\n", "-c.txt "},
      {"empty", "", "+a.txt +sub\\b.txt "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("t/a.txt", "A");
    Write("t/sub/b.txt", "B");
    Write("t/FileList.md5", c.own);
    THashSync& sync = Open("list=FileList.md5\r\nlistlive=-1\r\n");
    std::unique_ptr<ChangeList> changes = sync.ComputeChanges();
    EXPECT_EQ(Signs(*changes), c.signs);
    EXPECT_EQ(Count("Сканирование файловой системы...", nfStep), 0);
    sync.ClearLists();
  }
}

TEST_F(HashSyncTest, AFreshMasterListIsStoredAsItsLinesWhateverItsLineEnds) {
  Write("m/a.txt", "A");
  Write("m/sub/b.txt", "B");
  // Written by another tool: lower-case digits, "/" and LF alone, out of order.
  const std::string a = MD5OfString("A"), b = MD5OfString("B");
  std::string lower = b + " *sub/b.txt\n" + a + " *a.txt\n";
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Write("m/FileList.md5", lower);
  THashSync& sync = Open("list=FileList.md5\r\n");
  sync.Sync();
  EXPECT_EQ(Read("t/sub/b.txt"), "B");
  std::string expected = lower;
  expected.replace(expected.find('\n'), 1, "\r\n");
  expected.replace(expected.rfind('\n'), 1, "\r\n");
  EXPECT_EQ(Read("t/FileList.md5"), expected);
  Reopen().Sync();  // and the stored list is in step with the target
  EXPECT_TRUE(front_->With(nfProgress).empty());
}

TEST_F(HashSyncTest, DeclinedConfirmationChangesNothingButSavesModifiedSettings) {
  Write("m/a.txt", "A");
  THashSync& sync = Open("list=FileList.md5\r\nlistlive=0\r\n");
  StringList option{"verbose=1"};
  (void)sync.MergeSettings(option, true);
  ASSERT_TRUE(sync.Modified());
  front_->answer = false;
  sync.Sync();
  EXPECT_FALSE(Exists("t/a.txt"));
  EXPECT_FALSE(Exists("t/FileList.md5"));
  EXPECT_NE(Read("t/App.ini").find("verbose=1"), std::string::npos);
  EXPECT_TRUE(front_->With(nfMessage).empty());  // no further report
}

TEST_F(HashSyncTest, CancellationStopsBetweenChangesAndFreesTheLists) {
  Write("m/a.txt", "A");
  Write("m/b.txt", "B");
  Write("m/c.txt", "C");
  THashSync& sync = Open("list=FileList.md5\r\n");
  front_->abortAfterChanges = 1;
  EXPECT_THROW(sync.Sync(), EAbort);
  EXPECT_TRUE(Exists("t/a.txt"));
  EXPECT_FALSE(Exists("t/b.txt"));
  EXPECT_FALSE(Exists("t/FileList.md5"));  // no list claims the half-done state
  EXPECT_EQ(sync.SourceList(), nullptr);
  EXPECT_EQ(sync.SourceListText(), nullptr);
  Reopen().Sync();
  EXPECT_EQ(front_->With(nfProgress).size(), 2u);  // b and c, a is there already
  EXPECT_EQ(Read("t/c.txt"), "C");
}

TEST_F(HashSyncTest, SfvDescriptorIsAlsoTheListAndKeepsItsSettingsHeader) {
  Write("m/a.txt", "A");
  Write("m/b.txt", "B");
  Write("t/App.sfv",
        "; Generated by Morvex 2010 utility\r\n; $master=" + Path("m") + "\r\n; $verbose=1\r\n");
  THashSync& sync = Reopen("t/App.sfv");
  EXPECT_EQ(sync.ListKind(), ltSFV);
  EXPECT_EQ(sync.GetListPath(), Path("t/App.sfv"));
  sync.Sync();
  EXPECT_EQ(Read("t/b.txt"), "B");
  EXPECT_FALSE(sync.Modified());
  const std::string text = Read("t/App.sfv");
  EXPECT_EQ(text.rfind("; Generated by Morvex 2010 utility\r\n; $master=" + Path("m") +
                           "\r\n; $verbose=1\r\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\r\na.txt "), std::string::npos);
  EXPECT_EQ(text.find("Orvane HashList"), std::string::npos);  // the unit header is replaced

  // The descriptor is not listed as a file of the tree, and the stored list
  // is taken as the own list next time.
  Reopen("t/App.sfv").Sync();
  EXPECT_TRUE(front_->With(nfProgress).empty());
  EXPECT_EQ(Count("Сканирование файловой системы...", nfStep), 1);

  // A rebuild of the list writes the settings as its header as well.
  Write("t/c.txt", "C");
  Reopen("t/App.sfv").RebuildList();
  const std::string rebuilt = Read("t/App.sfv");
  EXPECT_EQ(rebuilt.rfind("; Generated by Morvex 2010 utility\r\n; $master=" + Path("m") +
                              "\r\n; $verbose=1\r\n",
                          0),
            0u)
      << rebuilt;
  EXPECT_NE(rebuilt.find("\r\nc.txt "), std::string::npos);
  EXPECT_EQ(rebuilt.find("App.sfv "), std::string::npos);
  EXPECT_EQ(Reopen("t/App.sfv").Settings().Value("verbose"), "1");
}

TEST_F(HashSyncTest, CheckListRehashesListedNamesOrScansForNewOnes) {
  Write("t/a.txt", "A");
  Write("t/d.txt", "D");
  Write("t/keep.txt", "K");
  THashSync& sync = Open("list=FileList.md5\r\n");
  sync.RebuildList();
  EXPECT_TRUE(front_->Saw(
      "Список файлов из 3 элементов сохранен в \"" + Path("t/FileList.md5") + "\"", nfStep));
  Write("t/a.txt", "A2");
  std::filesystem::remove(Path("t/d.txt"));
  Write("t/n.txt", "N");
  int total = 0;
  EXPECT_EQ(Signs(*sync.CheckList(false, total)), "*a.txt -d.txt ");
  EXPECT_EQ(total, 3);
  EXPECT_EQ(Signs(*sync.CheckList(true, total)), "*a.txt -d.txt +n.txt ");

  Open("");  // no list name
  EXPECT_THROW((void)sync_->CheckList(false, total), Exception);
}

TEST_F(HashSyncTest, LoadSourceListRefusesAMissingFile) {
  THashSync& sync = Open();
  EXPECT_THROW(sync.LoadSourceList(Path("none.list")), EOSError);
  Write("x.list", "a.txt;1;1\r\n");
  sync.LoadSourceList(Path("x.list"));
  ASSERT_NE(sync.SourceList(), nullptr);
  EXPECT_EQ(sync.SourceList()->Count(), 1);
  EXPECT_EQ(sync.SourceListText()->Text(), "a.txt;1;1\r\n");
}

TEST_F(HashSyncTest, AssignCarriesSettingsDescriptorAndFront) {
  THashSync& sync = Open("list=FileList.md5\r\nerror=0\r\n");
  THashSync other;
  other.Assign(sync);
  EXPECT_EQ(other.Settings(), sync.Settings());
  EXPECT_EQ(other.DescriptorPath(), sync.DescriptorPath());
  EXPECT_EQ(other.GetListPath(), Path("t/FileList.md5"));
  EXPECT_EQ(other.ErrorMode(), 0);
  EXPECT_EQ(other.Front(), sync.Front());

  // A list file opened without a descriptor keeps naming list and directory.
  Write("l/files.md5", "");
  THashSync listOnly;
  listOnly.LoadDescriptor(Path("l/files.md5"));
  THashSync swapped;
  swapped.Assign(listOnly);
  EXPECT_EQ(swapped.GetDir(), Path("l/"));
  EXPECT_EQ(swapped.GetListPath(), Path("l/files.md5"));
}

// ---- Settings from the master's descriptor ---------------------------------

class MergeSettingsTest : public SyncFixture {};

TEST_F(MergeSettingsTest, PriorityDecidesWhoseSettingsWin) {
  struct Case {
    const char* name;
    bool descriptorInDir;
    const char* mine;    // priority of the target, or "" for none
    const char* theirs;  // priority of the master, or "" for none
    bool adopted;
  };
  static constexpr std::array kCases = {
      Case{"in the directory, no priorities", true, "", "", true},
      Case{"elsewhere, no priorities", false, "", "", false},
      Case{"elsewhere, master 1", false, "", "1", true},
      Case{"equal", true, "5", "5", false},
      Case{"master lower", true, "5", "3", false},
      Case{"unreadable master priority", true, "0", "x", false},
  };
  auto priorityLine = [](const std::string& value) {
    return value.empty() ? value : "priority=" + value + "\r\n";
  };
  std::filesystem::create_directories(Path("cfg"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Write("m/App.ini", "[source]\r\nexmask=*.tmp\r\nerror=0\r\n" + priorityLine(c.theirs) +
                           "dir=/elsewhere\r\nlist=other.md5\r\nmaster=/x\r\nserver=srv\r\n"
                           "del=zz\r\n");
    const std::string own = "[source]\r\nmaster=" + Path("m") + "\r\nlist=FileList.csv\r\n" +
                            priorityLine(c.mine) +
                            (c.descriptorInDir ? "" : "dir=" + Path("t") + "\r\n");
    const char* descriptor = c.descriptorInDir ? "t/App.ini" : "cfg/App.ini";
    Write(descriptor, own);
    THashSync& sync = Reopen(descriptor);
    sync.PrepareSource();
    EXPECT_EQ(front_->Saw("Сервер обновил параметры синхронизации", nfInfo), c.adopted);
    EXPECT_EQ(sync.Filter().ExMask, c.adopted ? "*.tmp" : "");
    EXPECT_EQ(sync.ErrorMode(), c.adopted ? 0 : 2);
    EXPECT_EQ(sync.Modified(), c.adopted);
    // The six local keys stay the target's in every case.
    EXPECT_EQ(sync.GetDir(), c.descriptorInDir ? Path("t/") : Path("t"));
    EXPECT_EQ(sync.ListName(), "FileList.csv");
    EXPECT_EQ(sync.Settings().Value("master"), Path("m"));
    EXPECT_EQ(sync.Settings().Value("server"), "");
    EXPECT_EQ(sync.DelList(), "");
    EXPECT_EQ(sync.Settings().Value("priority"), c.mine);
  }
}

TEST_F(MergeSettingsTest, OverrideModeWritesEveryOptionWithoutReloading) {
  THashSync& sync = Open("error=1\r\n");
  StringList options{"master = /new ", "error=0", "no equals sign", "dir="};
  EXPECT_FALSE(sync.MergeSettings(options, true));
  EXPECT_TRUE(sync.Modified());
  EXPECT_EQ(sync.Settings().Value("master"), "/new");
  EXPECT_EQ(sync.Settings().Value("error"), "0");
  EXPECT_EQ(sync.ErrorMode(), 1);  // fields follow at the next load only
  EXPECT_EQ(sync.Settings().IndexOf("no equals sign"), -1);

  sync.SetModified(false);
  StringList same{"master=/new"};
  (void)sync.MergeSettings(same, true);
  EXPECT_FALSE(sync.Modified());
}

TEST_F(MergeSettingsTest, EmptySettingsAdoptEverythingNormalised) {
  THashSync sync(front_);
  StringList incoming{"exmask=*.log", "listlive=2", "error=2", "custom=1"};
  EXPECT_TRUE(sync.MergeSettings(incoming, false));
  EXPECT_TRUE(sync.Modified());
  // As this engine would write them: error 2 is the default, listlive gets
  // two decimals.
  EXPECT_EQ(sync.Settings().Text(), "exmask=*.log\r\nlistlive=2.00\r\ncustom=1\r\n");
  StringList again = sync.Settings();
  EXPECT_FALSE(sync.MergeSettings(again, false));  // nothing new: equal priorities
}

}  // namespace
}  // namespace morvex
