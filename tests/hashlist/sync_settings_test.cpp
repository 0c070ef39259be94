/*
 * Feeds SyncSettings literal key lists and made-up paths, and checks the fields Load derives, the
 * lines Save writes back, and the questions answered from those fields, such as the scan filter
 * and list freshness. The descriptor path is set before Load because relative directories are
 * resolved against it. The last test covers AdoptIfHigherPriority, which edits the other side's
 * list in place.
 */
#include "hashlist/sync_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvex {
namespace {

TEST(SyncSettingsTest, LoadAndSaveFollowTheKeyRules) {
  SyncSettings values;
  values.DescriptorPath = "/d/App.ini";
  const StringList in{"master=/m",         "dir=.",    "error=258", "ForceCopy=0", "listlive=1,5",
                      "list=/d/files.md5", "del=a.bak"};
  values.Load(in);
  EXPECT_EQ(values.GetDir(), "/d/");
  EXPECT_EQ(values.ListName, "files.md5");  // kept relative to the directory
  EXPECT_EQ(values.GetListPath(), "/d/files.md5");
  // 258 is 256 + 2, so 2 remains.
  EXPECT_EQ(values.ErrorMode, 2);  // low 8 bits
  EXPECT_FALSE(values.ForceCopy);
  EXPECT_EQ(values.ListLive, -1.0);  // a comma is unreadable
  EXPECT_EQ(values.DelList, "a.bak");
  EXPECT_TRUE(values.DescriptorInDir());
  EXPECT_EQ(values.DefaultPriority(), -1);

  // Save edits the list it is given, so it starts from a copy of the input: the dir and error
  // lines go, the others keep their places, and the list path is shortened to its relative form.
  StringList out = in;
  values.ListLive = 1.5;
  values.Save(out);
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"master=/m", "ForceCopy=0", "listlive=1.50",
                                                   "list=files.md5", "del=a.bak"}));

  // A relative `dir` is the descriptor's, and is written back as it was.
  StringList relative{"dir=sub/../sub"};
  // The descriptor path set above still applies, so the text resolves to /d/sub.
  values.Load(relative);
  EXPECT_EQ(values.GetDir(), "/d/sub");
  values.Save(relative);
  EXPECT_EQ(relative.Value("dir"), "sub/../sub");

  // An ".sfv" descriptor is its own list: its name, and no `list` key.
  SyncSettings sfv;
  sfv.DescriptorPath = "/d/App.sfv";
  sfv.DescriptorKind = kDescriptorSfv;
  sfv.Load(StringList{"list=other.md5"});
  EXPECT_EQ(sfv.ListName, "App.sfv");
  EXPECT_EQ(sfv.ListKind(), ltSFV);
  StringList written;
  sfv.Save(written);
  EXPECT_EQ(written.IndexOfName("list"), -1);
}

TEST(SyncSettingsTest, ListNameKindAndScanFilter) {
  SyncSettings values;
  values.SetListName("/t/sub/files.CSV");  // no directory yet: the list's own
  EXPECT_EQ(values.GetDir(), "/t/sub/");
  EXPECT_EQ(values.GetListPath(), "/t/sub/files.CSV");
  // The extension is matched whatever its case.
  EXPECT_EQ(values.ListKind(), ltCSV);
  values.SetListName("/elsewhere/x.md5");  // outside the directory: kept whole
  EXPECT_EQ(values.GetListPath(), "/elsewhere/x.md5");
  EXPECT_EQ(values.ListKind(), ltMD5);

  SyncSettings scan;
  scan.DescriptorPath = "/t/App.ini";
  scan.Load(StringList{"expath=keep", "list=lists/files.md5"});
  // Both files lie under the scanned directory, so their relative names follow the user's pattern,
  // with backslashes as separators.
  EXPECT_EQ(scan.ScanFilter().ExPath, "keep;lists\\files.md5;App.ini");
  EXPECT_EQ(scan.Filter.ExPath, "keep");  // the value itself is unchanged
  // A second Load starts afresh: the absent expath no longer yields keep.
  scan.Load(StringList{"dir=/other", "list=files.md5"});
  EXPECT_EQ(scan.ScanFilter().ExPath, "files.md5");  // the descriptor lies elsewhere
}

TEST(SyncSettingsTest, ListFreshness) {
  struct Case {
    double live;
    std::optional<double> age;
    bool fresh;
  };
  // A negative limit is fresh at any age, even an unknown one. A limit of 0.0005 counts as zero,
  // so even age 0 is stale. Otherwise the age must be known and strictly below the limit: 1.9
  // passes for 2, while 2 does not.
  const std::vector<Case> cases = {
      {-1, 1000, true}, {-1, std::nullopt, true}, {0, 0, false}, {0.0005, 0, false}, {2, 1.9, true},
      {2, 2, false},    {2, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.live << " " << c.age.value_or(-99));
    SyncSettings values;
    values.ListLive = c.live;
    EXPECT_EQ(values.ListFresh(c.age), c.fresh);
    EXPECT_EQ(values.UsesListFiles(), c.live < 0 || c.live > 0.001);
  }
}

TEST(SyncSettingsTest, HigherPriorityIsAdoptedWithTheLocalKeysKept) {
  const StringList mine{"dir=/t", "list=t.md5", "master=/m", "server=", "exmask=*.log"};
  StringList theirs{"priority=1", "dir=/x", "list=x.md5", "exmask=*.tmp", "del=y.bak"};
  ASSERT_TRUE(AdoptIfHigherPriority(mine, 0, theirs));
  // Local dir and list replace theirs in position, and master is appended. The empty server is not
  // carried over, their del and priority lines go, and exmask stays theirs.
  EXPECT_EQ(theirs.Lines(),
            (std::vector<std::string>{"dir=/t", "list=t.md5", "exmask=*.tmp", "master=/m"}));

  struct Case {
    const char* mine;
    int myDefault;
    const char* theirs;
    bool adopted;
  };
  // Only a strictly higher priority wins, so ties are refused. An unreadable x falls back to the
  // default 0 and loses to 1, while the padded 3 is read as 3 and ties.
  const std::vector<Case> cases = {
      {"", 0, "priority=0", false},
      {"", -1, "", true},  // theirs defaults to 0
      {"priority=x", 0, "priority=1", true},
      {"priority=2", 0, "priority=1", false},
      {"priority= 3 ", -1, "priority=3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mine) + " / " + c.theirs);
    StringList t{c.theirs};
    const StringList before = t;
    EXPECT_EQ(AdoptIfHigherPriority(StringList{c.mine}, c.myDefault, t), c.adopted);
    if (!c.adopted) {
      EXPECT_EQ(t, before);
    }
  }
}

}  // namespace
}  // namespace morvex
