/*
 * Tests the way from two hash lists to a change list, and from there to a report or a file. Lists
 * parsed from text are merged by CompareHashLists: a name in the source alone is an add, one in
 * the target alone a delete, and a pair with different content a change. The merge must give one
 * answer on one thread or several, and for copies as for lists parsed apart. Change lists are then
 * saved with a sign before each name and read back, where unknown signs and names that lead out of
 * the folder are refused.
 */
#include "hashlist/change_list.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "base/errors.h"
#include "base/path_utils.h"
#include "hashlist/list_formats.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

// The caller picks the type of the lists. The stale entry must be gone from the result, which
// shows that CompareHashLists empties its output first; with noTarget the target is parsed but
// null is passed in its place.
ChangeList Compare(THashList& source, const std::string& srcText, THashList& target,
                   const std::string& tgtText, bool noTarget = false) {
  source.ParseText(srcText);
  target.ParseText(tgtText);
  ChangeList changes{{"stale", foAdd}};
  CompareHashLists(source, noTarget ? nullptr : &target, changes);
  return changes;
}

TEST(CompareHashListsTest, MergeTable) {
  const std::string h1 = "0123456789ABCDEF0123456789ABCDEF";
  const std::string h1lower = "0123456789abcdef0123456789abcdef";
  const std::string h2 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  struct Case {
    const char* what;
    TListType type;
    std::string source, target;
    ChangeList changes;
  };
  // The operations turn the target into the source, in name order: source b against target a and c
  // gives -a, +b, -c. CSV fields compare as text, so 5 and 05 differ, while SFV checksums compare
  // as numbers. Among names that differ by case alone, identical spellings pair first and what
  // remains becomes an add or a delete.
  const std::vector<Case> cases = {
      {"empty target", ltMD5, h1 + " *b\r\n" + h1 + " *a\r\n", "", {{"a", foAdd}, {"b", foAdd}}},
      {"empty source", ltMD5, "", h1 + " *x\r\n", {{"x", foDelete}}},
      {"case-insensitive names and digests",
       ltMD5,
       h1 + " *a.txt\r\n",
       h1lower + " *A.TXT\r\n",
       {}},
      {"changed digest keeps the source spelling",
       ltMD5,
       h1 + " *a.txt\r\n",
       h2 + " *A.TXT\r\n",
       {{"a.txt", foChange}}},
      {"merge order",
       ltMD5,
       h1 + " *b\r\n",
       h1 + " *a\r\n" + h1 + " *c\r\n",
       {{"a", foDelete}, {"b", foAdd}, {"c", foDelete}}},
      {"CSV time differs", ltCSV, "f;200;5\r\n", "f;100;5\r\n", {{"f", foChange}}},
      {"CSV size written differently", ltCSV, "f;100;5\r\n", "f;100;05\r\n", {{"f", foChange}}},
      {"SFV compares numbers",
       ltSFV,
       "f 0000abcd\r\ng 00000001\r\n",
       "F 0000ABCD\r\ng 00000002\r\n",
       {{"g", foChange}}},
      {"the identical spelling pairs first",
       ltMD5,
       h1 + " *d\r\n" + h1 + " *D\r\n",
       h1 + " *d\r\n",
       {{"D", foAdd}}},
      {"several spellings in the target",
       ltMD5,
       h2 + " *Readme.txt\r\n",
       h1 + " *README.TXT\r\n" + h1 + " *Readme.txt\r\n",
       {{"Readme.txt", foChange}, {"README.TXT", foDelete}}},
      {"non-ASCII case", ltMD5, h1 + " *Файл\r\n", h2 + " *файл\r\n", {{"Файл", foChange}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = CreateHashList(c.type);
    auto t = CreateHashList(c.type);
    EXPECT_EQ(Compare(*s, c.source, *t, c.target), c.changes);
  }
  TMD5List s, t;
  EXPECT_EQ(Compare(s, h1 + " *a\r\n", t, h1 + " *a\r\n", true), (ChangeList{{"a", foAdd}}));
}

TEST(CompareHashListsTest, ForASyncSpellingsWithoutAnIdenticalPartnerAreSetApart) {
  const std::string h1 = "0123456789ABCDEF0123456789ABCDEF";
  const std::string h2 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  struct Case {
    const char* what;
    std::string source, target;
    ChangeList changes, unpaired;
  };
  // unpaired takes the leftovers that MergeTable expects among the changes: there README.TXT is
  // deleted, here it is set apart. A lone spelling on each side still pairs, so readme.txt against
  // README.TXT is one change.
  const std::vector<Case> cases = {
      {"one spelling each side stays one file",
       h2 + " *readme.txt\r\n",
       h1 + " *README.TXT\r\n",
       {{"readme.txt", foChange}},
       {}},
      {"an extra target spelling is not deleted",
       h2 + " *Readme.txt\r\n",
       h1 + " *README.TXT\r\n" + h1 + " *Readme.txt\r\n",
       {{"Readme.txt", foChange}},
       {{"README.TXT", foDelete}}},
      {"an extra master spelling is not written over the target's",
       h1 + " *README.TXT\r\n" + h2 + " *Readme.txt\r\n",
       h1 + " *Readme.txt\r\n",
       {{"Readme.txt", foChange}},
       {{"README.TXT", foAdd}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TMD5List s, t;
    s.ParseText(c.source);
    t.ParseText(c.target);
    ChangeList changes, unpaired{{"stale", foAdd}};
    CompareHashLists(s, &t, changes, &unpaired);
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(unpaired, c.unpaired);
  }
}

// The merge in parts gives the changes and the set-apart spellings of the
// merge in one piece, in the same order: lists that share most names, with
// names equal by case folding, listed twice, and runs of one name long enough
// to meet a part's edge; also when a list's neighbour marks are not known.
TEST(CompareHashListsTest, PartsGiveTheSerialChanges) {
  // The pairs in two cases, one of them the UTF-8 for ä and Ä, make names that differ in bytes but
  // fold to the same one.
  static constexpr std::array<std::string_view, 8> pieces = {"a",        "A",     "b", "\xC3\xA4",
                                                             "\xC3\x84", "dir\\", "x", "X"};
  std::mt19937 rng(31);
  auto name = [&] {
    std::string n;
    const int parts = 1 + static_cast<int>(rng() % 5);
    for (int p = 0; p < parts; ++p) n += pieces[rng() % pieces.size()];
    return n;
  };
  for (int round = 0; round < 8; ++round) {
    std::string source, target;
    const int count = round < 4 ? 20 : 2000;
    for (int k = 0; k < count; ++k) {
      const std::string n = name();
      const std::string hash = std::to_string(rng() % 3);
      std::string line = hash;
      line.append(" *").append(n).append("\r\n");
      // 0 leaves the entry to the target alone and 1 to the source alone; 2 gives the target
      // digest 9, which the source's 0 to 2 never equal; 3 doubles the target's line; 4 to 9 put
      // the same line in both.
      const unsigned where = rng() % 10;
      if (where != 0) source += line;
      if (where == 2) {
        target.append("9 *").append(n).append("\r\n");
      } else if (where != 1) {
        target += line;
      }
      if (where == 3) target += line;  // twice in the target
    }
    if (round % 3 == 0)  // one name over and over, across any part's edge
      for (int k = 0; k < 300; ++k) source += std::to_string(k % 2) + " *same\r\n";
    for (const bool withUnpaired : {false, true}) {
      TMD5List s1, t1;
      s1.SetThreads({1, 1});
      s1.ParseText(source);
      t1.ParseText(target);
      ChangeList serial, serialApart;
      CompareHashLists(s1, &t1, serial, withUnpaired ? &serialApart : nullptr);
      // Two empty results would agree without showing anything.
      ASSERT_FALSE(serial.empty());
      for (const unsigned threads : {2U, 3U, 7U}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " threads " << threads);
        TMD5List s, t;
        s.SetThreads({threads, 1});
        s.ParseText(source);
        t.ParseText(target);
        if (round == 5) {  // marks forgotten: the merge finds the runs itself
          // Both targets lose their last entry, so the inputs stay equal; the reference is then
          // computed again for the shortened list.
          t.Delete(t.Count() - 1);
          t1.Delete(t1.Count() - 1);
          CompareHashLists(s1, &t1, serial, withUnpaired ? &serialApart : nullptr);
        }
        ChangeList changes{{"stale", foAdd}}, apart{{"stale", foAdd}};
        CompareHashLists(s, &t, changes, withUnpaired ? &apart : nullptr);
        ASSERT_EQ(changes, serial);
        if (withUnpaired) {
          ASSERT_EQ(apart, serialApart);
        }
        // t1 outlives the thread loop while t is parsed afresh. Without the reload t1 would be one
        // entry shorter than t at 3 threads and two shorter at 7.
        if (round == 5) {
          t1.ParseText(target);
          CompareHashLists(s1, &t1, serial, withUnpaired ? &serialApart : nullptr);
        }
      }
    }
  }
}

// A list against an unchanged copy of itself has no changes, spellings
// listed twice or in several cases included; a copy that changed is merged.
TEST(CompareHashListsTest, AnUnchangedCopyHasNoChanges) {
  TMD5List list;
  list.ParseText("1 *a\r\n2 *A\r\n3 *a\r\n4 *b\r\n5 *b\r\n6 *c\r\n");
  TMD5List copy(list);
  ASSERT_TRUE(list.SameEntriesAs(copy));
  ChangeList changes{{"stale", foAdd}}, apart{{"stale", foAdd}};
  CompareHashLists(list, &copy, changes, &apart);
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(apart.empty());
  TMD5List parsed;
  parsed.ParseText(std::string(list.SourceText()));
  EXPECT_FALSE(list.SameEntriesAs(parsed));  // its own text: merged, with the same answer
  CompareHashLists(list, &parsed, changes, &apart);
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(apart.empty());
  // d is in the copy alone, and the copy is the target, so the one change is a delete.
  copy.Add("d", "7");
  copy.Sort();
  EXPECT_FALSE(list.SameEntriesAs(copy));
  CompareHashLists(list, &copy, changes);
  EXPECT_EQ(changes, (ChangeList{{"d", foDelete}}));
  // Even two empty lists aren't the same when their types differ.
  TSFVList other;
  EXPECT_FALSE(TMD5List().SameEntriesAs(other));
}

TEST(ChangeReportTest, CountersAndLines) {
  const ChangeList changes = {
      {"new", foAdd}, {"old1", foDelete}, {"old2", foDelete}, {"mod", foChange}};
  const std::string lines = "+new\r\n-old1\r\n-old2\r\n*mod\r\n\r\n";
  // Unchanged is the given count less the deletes and changes, 10 - 2 - 1 = 7; the add isn't
  // subtracted. A count of 2 gives -1, which is printed as it is.
  EXPECT_EQ(ChangeReport(changes, 10),
            lines + "Неизменно: 7; Добавлено: 1; Удалено: 2; Изменено: 1");
  EXPECT_EQ(ChangeReport(changes, 2),
            lines + "Неизменно: -1; Добавлено: 1; Удалено: 2; Изменено: 1");
  EXPECT_EQ(ChangeReport({}, 0), "\r\nНеизменно: 0; Добавлено: 0; Удалено: 0; Изменено: 0");
}

TEST(ChangeListTest, OperationSigns) {
  EXPECT_EQ(OpToChar(foAdd), '+');
  EXPECT_EQ(OpToChar(foDelete), '-');
  EXPECT_EQ(OpToChar(foChange), '*');
  EXPECT_EQ(CharToOp('*'), foChange);
  // A change code with the failure flag set has no sign. The message gives the code in decimal, so
  // 0x11 below reads 17.
  try {
    (void)OpToChar(foChange | foFailed);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Не известный код файловой операции: 19");
  }
  try {
    (void)OpToChar(0x11);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Не известный код файловой операции: 17");
  }
  try {
    (void)CharToOp('?');
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Не известный символ файловой операции: ?");
  }
}

class ChangeFileTest : public morvex::testing::SandboxTest {};

TEST_F(ChangeFileTest, RoundTripCutAndSkippedLines) {
  // Six more than the 1024 that loading keeps: the file holds the whole name, and the cut happens
  // on reading.
  const std::string longName(1030, 'n');
  const ChangeList changes = {{"a.txt", foAdd}, {"sub\\b", foDelete}, {longName, foChange}};
  SaveChangeList(changes, Path("x.diff"));
  EXPECT_EQ(Read("x.diff"), "+a.txt\r\n-sub\\b\r\n*" + longName + "\r\n");
  ChangeList back{{"stale", foAdd}};
  LoadChangeList(back, Path("x.diff"));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], changes[0]);
  EXPECT_EQ(back[1], changes[1]);
  EXPECT_EQ(back[2].name, longName.substr(0, 1024));

  // CRLF, LF and a lone CR each end a line, the last line needs no end, and empty lines give no
  // entry.
  Write("y.diff", "+a\r\n\r\n\n-b\r*c");
  LoadChangeList(back, Path("y.diff"));
  EXPECT_EQ(back, (ChangeList{{"a", foAdd}, {"b", foDelete}, {"c", foChange}}));
  SaveChangeList({}, Path("empty.diff"));
  EXPECT_EQ(Read("empty.diff"), "");

  // A bad code is refused before anything is written.
  EXPECT_THROW(SaveChangeList({{"a", foAdd}, {"b", 7}}, Path("y.diff")), Exception);
  EXPECT_EQ(Read("y.diff"), "+a\r\n\r\n\n-b\r*c");
  // back still holds three entries here; a file that can't be opened leaves it empty, not with the
  // old list.
  EXPECT_THROW(LoadChangeList(back, Path("missing.diff")), EOSError);
  EXPECT_TRUE(back.empty());
}

TEST_F(ChangeFileTest, BadSignKeepsEarlierEntries) {
  ChangeList changes;
  try {
    // Parsing stops at the bad sign: a, read before it, stays, and c is never reached.
    ParseChangeList(changes, "+a\r\n?b\r\n+c\r\n");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Не известный символ файловой операции: ?");
  }
  EXPECT_EQ(changes, (ChangeList{{"a", foAdd}}));
}

TEST_F(ChangeFileTest, UnsafeNamesRefuseTheWholeFile) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"+a\r\n-\r\n", "Недопустимое имя в списке изменений, строка 2: \"\""},
      {"+a\r\n\r\n*..\\..\\etc\\passwd\r\n",
       "Недопустимое имя в списке изменений, строка 3: \"..\\..\\etc\\passwd\""},
      {"-\\abs\r\n", "Недопустимое имя в списке изменений, строка 1: \"\\abs\""},
      {"+/etc/x\r\n", "Недопустимое имя в списке изменений, строка 1: \"/etc/x\""},
      {"+ok\n+C:\\x\n", "Недопустимое имя в списке изменений, строка 2: \"C:\\x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Write("bad.diff", c.text);
    ChangeList changes{{"stale", foAdd}};
    try {
      LoadChangeList(changes, Path("bad.diff"));
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Entries from before the bad line, such as a and ok, are dropped along with the stale one.
    EXPECT_TRUE(changes.empty());
  }
}

// Random bytes, zero bytes, missing line ends and huge lines: the reader
// either refuses with one of the program's errors or gives safe entries.
TEST(ChangeListGarbageTest, NeverCrashesNorLetsUnsafeNamesThrough) {
  std::mt19937 rng(17);
  // The megabyte inputs try a line of nothing but signs, one huge name and empty lines in bulk;
  // then come zero bytes and a sign without a name.
  std::vector<std::string> inputs = {std::string(2 << 20, '+'), "+" + std::string(3 << 20, 'a'),
                                     std::string(1 << 20, '\n'), std::string(64, '\0'), "+"};
  for (int k = 0; k < 500; ++k) {
    std::string s(rng() % 300, '\0');
    for (auto& c : s) {
      const unsigned r = rng() % 12;
      // About seven times in twelve this is a sign, a line end or a path character, otherwise any
      // byte, so the inputs often get past the first sign.
      c = r < 7 ? "+-*\r\n\\."[r] : static_cast<char>(rng());
    }
    inputs.push_back(std::move(s));
  }
  int accepted = 0;
  for (const std::string& in : inputs) {
    ChangeList changes;
    try {
      ParseChangeList(changes, in);
      ++accepted;
    } catch (const Exception&) {
      // Refusal is a valid outcome; an exception of another type isn't caught here and fails the
      // test.
      continue;
    }
    for (const Change& c : changes) {
      // The range also rules out the failure flag, which would lift the code above foChange.
      ASSERT_TRUE(c.op >= foAdd && c.op <= foChange);
      ASSERT_LE(c.name.size(), kMaxChangeNameLength);
      ASSERT_TRUE(IsSafeRelativeName(c.name)) << c.name;
    }
  }
  EXPECT_GT(accepted, 0);  // the generator does reach the accepting path
}

}  // namespace
}  // namespace morvex
