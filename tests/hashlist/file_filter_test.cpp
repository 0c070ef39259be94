/*
 * Checks name matching and the directory walk built on it, from single masks to a CSV listing with
 * times and sizes. The table tests call the match functions directly; the walk tests build a small
 * tree in a sandbox and compare the names listed, order included. Two sets of matching rules meet
 * in the walk: a search pattern, in which "_" and "%" are plain characters, and MatchMask, in
 * which they are wildcards. The remaining tests cover what a walk leaves out, reports or refuses
 * to pass over, and how a filter's settings are stored and handed to a lister.
 */
#include "hashlist/file_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text_utils.h"
#include "platform/file_io.h"
#include "tests/support/recording_front.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

TEST(MatchMaskTest, Table) {
  constexpr MatchOptions plain{};
  // Here "*" stands for itself while "%" still spans characters, so "axb" matches "a%b" but not
  // "a*b".
  constexpr MatchOptions noStar{true, true, false, '\0'};
  // Here "_" stands for itself, so "axb" no longer matches "a_b".
  constexpr MatchOptions noPercent{true, false, true, '\0'};
  // The escape character makes the mask character after it plain: "a!*b" matches "a*b" and not
  // "axb". With nothing after it, as in "a!", the mask does not match "a".
  constexpr MatchOptions escape{true, false, false, '!'};
  struct Case {
    std::string_view name, mask;
    MatchOptions options;
    bool match;
  };
  // Two rows are about going back to a star. In "abcabd" the first "ab" leaves too much text for
  // "?", so "*ab?" must try again at the second. The long row of "a" has no "c" for the end of its
  // mask, and a matcher that tried each way to share the letters among the stars would take far
  // too long to say no.
  const std::vector<Case> cases = {
      {"a.txt", "*.txt", kWalkMatch, true},
      {"A.TXT", "*.txt", kWalkMatch, true},
      {"A.TXT", "*.txt", plain, false},
      {"a.txt.bak", "*.txt", kWalkMatch, false},
      {"noext", "*.*", kWalkMatch, false},  // the mask needs a "."
      {"", "*", kWalkMatch, true},
      {"", "", kWalkMatch, true},
      {"a", "", kWalkMatch, false},
      {"", "?", kWalkMatch, false},
      {"myXfile.txt", "my_file.txt", kWalkMatch, true},
      {"myfile.txt", "my_file.txt", kWalkMatch, false},
      {"100abc.dat", "100%.dat", kWalkMatch, true},
      {"100.dat", "100%.dat", kWalkMatch, true},
      {"sub\\deep\\x.tmp", "sub\\*.tmp", kWalkMatch, true},  // "*" spans "\"
      {"ФАЙЛ.txt", "файл.*", kWalkMatch, true},              // folding, not bytes
      {"ä", "?", kWalkMatch, true},                          // one character, two bytes
      {"a*b", "a*b", noStar, true},
      {"axb", "a*b", noStar, false},
      {"axb", "a%b", noStar, true},
      {"a_b", "a_b", noPercent, true},
      {"axb", "a_b", noPercent, false},
      {"a*b", "a!*b", escape, true},
      {"axb", "a!*b", escape, false},
      {"a", "a!", escape, false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*c", kWalkMatch, false},
      {"abcabd", "*ab?", kWalkMatch, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + std::string(c.mask));
    EXPECT_EQ(MatchMask(c.name, c.mask, c.options), c.match);
  }
}

TEST(MatchMaskTest, ListsAndCounts) {
  struct Case {
    std::string_view name, masks;
    bool match;
  };
  static constexpr std::array<Case, 8> cases = {{
      {"b.doc", "*.txt; *.doc", false},  // the second item starts with a blank
      {"b.doc", "*.txt;*.doc", true},
      {" b.doc", "*.txt; *.doc", true},
      {"", "a;;b", true},  // an empty item matches an empty name
      {"", "a;b;", true},
      {"x", ";x", true},  // one leading separator is passed over
      {"x", "", false},
      {"bin", "obj;BIN", true},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + std::string(c.masks));
    EXPECT_EQ(MatchMaskList(c.name, c.masks, kWalkMatch), c.match);
  }
  EXPECT_EQ(CountItems("*", ';', 1), 1);
  EXPECT_EQ(CountItems("a;b;c", ';', 1), 3);
  // The last argument is a position counted from 1: from the third character on, the text is
  // "b;c", which has two items.
  EXPECT_EQ(CountItems("a;b;c", ';', 3), 2);
  // A lone separator has an empty item on either side of it.
  EXPECT_EQ(CountItems(";", ';', 1), 2);
}

TEST(MatchMaskTest, FindPatternRules) {
  struct Case {
    std::string_view name, pattern;
    bool match;
  };
  // These rules differ from kWalkMatch on the same input: "*.*" takes "noext", which the walk's
  // mask refuses for want of a dot. "*." takes names that have no dot, so "README" but not "a.b".
  static constexpr std::array<Case, 8> cases = {{
      {"noext", "*.*", true},
      {"a.TXT", "*.txt", true},
      {"my_file.txt", "my_file.txt", true},
      {"myXfile.txt", "my_file.txt", false},  // "_" is a plain character here
      {"100abc.dat", "100%.dat", false},
      {"README", "*.", true},
      {"a.b", "*.", false},
      {"ab", "a?", true},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + std::string(c.pattern));
    EXPECT_EQ(MatchFindPattern(c.name, c.pattern), c.match);
  }
}

// A walk whose levels reach it in an order of the test's choosing.
class ArrangingLister : public TFileLister {
 public:
  // Called on the entries of a level once it has been read; left empty, the level stays as the
  // file system gave it.
  std::function<void(std::vector<DirEntry>&)> arrange;

 protected:
  bool ReadLevel(const std::string& dir, const std::string& relDir,
                 std::vector<DirEntry>& entries) override {
    // A level that could not be read is reported as such before the arranging function sees its
    // entries.
    if (!TFileLister::ReadLevel(dir, relDir, entries)) return false;
    if (arrange) arrange(entries);
    return true;
  }
};

class WalkTest : public morvex::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A file's content is its own path, which fixes its size: "sub/d.txt" holds 9 bytes, and the
    // CSV test counts on that.
    for (const char* f :
         {"a.txt", "B.doc", "my_file.txt", "myXfile.txt", "100%.dat", "100abc.dat", "noext",
          "sub/d.txt", "sub/x.tmp", "sub/deep/y.tmp", "bin/z.txt", "deep/BIN/v.txt", "a/b/c.txt"})
      Write(f, f);
  }
  StringList Walk(const TFileFilter& f) {
    // The cases are const and know nothing of the sandbox, so the directory is set on a copy.
    TFileFilter copy = f;
    copy.Dir = Path("");
    return copy.ListFiles();
  }
};

TEST_F(WalkTest, SelectionTable) {
  struct Case {
    const char* what;
    TFileFilter filter;
    std::vector<std::string> files;
  };
  auto filter = [](std::string in, std::string ex, std::string exDir, std::string exPath,
                   bool recurse) {
    TFileFilter f;
    f.InMask = std::move(in);
    f.ExMask = std::move(ex);
    f.ExDir = std::move(exDir);
    f.ExPath = std::move(exPath);
    f.Recurse = recurse;
    return f;
  };
  // The order is that of a walk level by level, not of sorted whole paths. The directory "a" comes
  // before "a.txt" in the root and is entered at its place, so "a\b\c.txt" leads although "\" is
  // greater than "." as a byte.
  const std::vector<std::string> all = {
      "100%.dat",   "100abc.dat",       "a\\b\\c.txt", "a.txt",       "B.doc",
      "bin\\z.txt", "deep\\BIN\\v.txt", "my_file.txt", "myXfile.txt", "noext",
      "sub\\d.txt", "sub\\deep\\y.tmp", "sub\\x.tmp"};
  // With one mask and no recursion the search pattern decides; recursion or a second mask brings
  // in MatchMask. The item "none" matches no file and is there just to make the mask a list.
  // ExMask goes by MatchMask even without recursion, so excluding "my_file.txt" drops
  // "myXfile.txt" as well. ExDir "bin" removes both "bin" and "deep\BIN", while ExPath "bin" is
  // compared with the path from the root and leaves the second.
  const std::vector<Case> cases = {
      {"everything", filter("", "", "", "", true), all},
      {"root only",
       filter("", "", "", "", false),
       {"100%.dat", "100abc.dat", "a.txt", "B.doc", "my_file.txt", "myXfile.txt", "noext"}},
      {"one mask, no recursion: the search filters",
       filter("*.txt", "", "", "", false),
       {"a.txt", "my_file.txt", "myXfile.txt"}},
      {"one mask with recursion: MatchMask filters, every directory entered",
       filter("*.txt", "", "", "", true),
       {"a\\b\\c.txt", "a.txt", "bin\\z.txt", "deep\\BIN\\v.txt", "my_file.txt", "myXfile.txt",
        "sub\\d.txt"}},
      {"*.* with recursion needs a dot",
       filter("*.*", "", "", "", true),
       {"100%.dat", "100abc.dat", "a\\b\\c.txt", "a.txt", "B.doc", "bin\\z.txt", "deep\\BIN\\v.txt",
        "my_file.txt", "myXfile.txt", "sub\\d.txt", "sub\\deep\\y.tmp", "sub\\x.tmp"}},
      {"*.* without recursion matches every name",
       filter("*.*", "", "", "", false),
       {"100%.dat", "100abc.dat", "a.txt", "B.doc", "my_file.txt", "myXfile.txt", "noext"}},
      {"_ is plain for the search", filter("my_file.txt", "", "", "", false), {"my_file.txt"}},
      {"_ is a wildcard with recursion",
       filter("my_file.txt", "", "", "", true),
       {"my_file.txt", "myXfile.txt"}},
      {"_ is a wildcard with a second mask",
       filter("my_file.txt;none", "", "", "", false),
       {"my_file.txt", "myXfile.txt"}},
      {"second item with a blank",
       filter("*.txt; *.doc", "", "", "", false),
       {"a.txt", "my_file.txt", "myXfile.txt"}},
      {"second item without a blank",
       filter("*.txt;*.doc", "", "", "", false),
       {"a.txt", "B.doc", "my_file.txt", "myXfile.txt"}},
      {"ExMask with _",
       filter("", "my_file.txt", "", "", false),
       {"100%.dat", "100abc.dat", "a.txt", "B.doc", "noext"}},
      {"ExMask with %",
       filter("", "100%.dat", "", "", false),
       {"a.txt", "B.doc", "my_file.txt", "myXfile.txt", "noext"}},
      {"ExDir at any depth, any case",
       filter("*.txt", "", "bin", "", true),
       {"a\\b\\c.txt", "a.txt", "my_file.txt", "myXfile.txt", "sub\\d.txt"}},
      {"ExPath at the root only",
       filter("*.txt", "", "", "bin", true),
       {"a\\b\\c.txt", "a.txt", "deep\\BIN\\v.txt", "my_file.txt", "myXfile.txt", "sub\\d.txt"}},
      {"ExPath with a star spans directories",
       filter("", "", "", "sub\\*.tmp", true),
       {"100%.dat", "100abc.dat", "a\\b\\c.txt", "a.txt", "B.doc", "bin\\z.txt", "deep\\BIN\\v.txt",
        "my_file.txt", "myXfile.txt", "noext", "sub\\d.txt"}},
      {"ExPath with / for \\",
       filter("", "", "", "sub/*.tmp", true),
       {"100%.dat", "100abc.dat", "a\\b\\c.txt", "a.txt", "B.doc", "bin\\z.txt", "deep\\BIN\\v.txt",
        "my_file.txt", "myXfile.txt", "noext", "sub\\d.txt"}},
      {"ExPath of a nested directory",
       filter("", "", "", "sub\\deep;a\\b", true),
       {"100%.dat", "100abc.dat", "a.txt", "B.doc", "bin\\z.txt", "deep\\BIN\\v.txt", "my_file.txt",
        "myXfile.txt", "noext", "sub\\d.txt", "sub\\x.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Walk(c.filter).Lines(), c.files);
  }
}

TEST_F(WalkTest, FullNamesCountsAndLimits) {
  TFileLister lister;
  lister.SetOption(ListerOption::loRecurse, false);
  lister.InMask = "*.txt";
  lister.Execute(Root(), false);  // without the trailing "/"
  EXPECT_EQ(lister.List.Lines(),
            (std::vector<std::string>{Path("a.txt"), Path("my_file.txt"), Path("myXfile.txt")}));
  EXPECT_EQ(lister.Count, 3);
  EXPECT_TRUE(lister.Root.empty());
  // "sub" itself holds one match, "d.txt", which joins the three names kept from the first run.
  lister.Execute(Path("sub"), true);  // appends
  EXPECT_EQ(lister.List.Count(), 4);

  TFileLister limited;
  limited.MaxCount = 2;
  limited.Execute(Path(""), false);
  EXPECT_EQ(limited.List.Count(), 2);
  // Stopped tells a list cut off by MaxCount from a directory that simply holds two files.
  EXPECT_TRUE(limited.Stopped);

  TFileLister none;
  // A missing directory gives an empty list and no exception, unlike one that exists but cannot be
  // read.
  none.Execute(Path("missing"), false);
  EXPECT_TRUE(none.List.Empty());
  // With no current entry the accessors still answer, with an empty name and size 0.
  EXPECT_FALSE(none.HasEntry());
  EXPECT_EQ(none.EntryName(), "");
  EXPECT_EQ(none.EntrySize(), 0);
}

TEST_F(WalkTest, LinksSpecialFilesAndUnlistableNames) {
  // Of these four, only the link to a regular file is listed. The link to a directory, the
  // dangling link and the pipe are left out without a note.
  ASSERT_EQ(::symlink((Path("sub")).c_str(), (Path("link_dir")).c_str()), 0);
  ASSERT_EQ(::symlink((Path("a.txt")).c_str(), (Path("link_file")).c_str()), 0);
  ASSERT_EQ(::symlink((Path("nowhere")).c_str(), (Path("dangling")).c_str()), 0);
  ASSERT_EQ(::mkfifo((Path("pipe")).c_str(), 0600), 0);
  // A "\" inside a name would look like a separator in the list, and a line break would split the
  // line, so such names are reported and not listed.
  Write("back\\slash.txt", "x");
  Write("line\nbreak.txt", "x");
  // The directory is reported though this walk does not recurse, and the note names the directory,
  // not the file in it.
  Write("bad\\dir/inner.txt", "x");
  auto front = std::make_shared<morvex::testing::RecordingFront>();
  TFileFilter f;
  f.Dir = Path("");
  f.Recurse = false;
  f.Front = front;
  const StringList files = f.ListFiles();
  EXPECT_EQ(files.Lines(),
            (std::vector<std::string>{"100%.dat", "100abc.dat", "a.txt", "B.doc", "link_file",
                                      "my_file.txt", "myXfile.txt", "noext"}));
  ASSERT_EQ(front->notes.size(), 3u);  // each once, naming the file
  for (const auto& [text, flags] : front->notes) EXPECT_EQ(flags, nfError) << text;
  // The notes follow the name order of the level: "back\slash.txt", then "bad\dir", then the name
  // with the line break.
  EXPECT_NE(front->notes[0].first.find(Path("back\\slash.txt")), std::string::npos);
  EXPECT_NE(front->notes[1].first.find(Path("bad\\dir")), std::string::npos);
  EXPECT_NE(front->notes[2].first.find(Path("line\nbreak.txt")), std::string::npos);
  // The recursive walk does not enter the link to a directory.
  f.Recurse = true;
  f.Front = nullptr;
  // A search backwards from position 0 can match only at the start of the name, so a result of 0
  // would mean a path that begins with "link_dir".
  for (const std::string& name : f.ListFiles()) EXPECT_NE(name.rfind("link_dir", 0), 0u) << name;
}

// A directory that exists but cannot be read (here: its path is longer than
// the system takes) must stop the walk; passing for empty, its files would
// look deleted.
TEST_F(WalkTest, UnreadableDirectoryStopsTheWalk) {
  const std::string part(200, 'd');
  // Holds an open descriptor for each level, the sandbox root first. The tree is built relative to
  // these, because a full path to its lower levels would be too long for the system calls.
  std::vector<int> fds{::open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(fds.back(), 0);
  const auto cleanup = [&] {
    ::unlinkat(fds.back(), "deep.txt", 0);
    // Goes from the deepest level up, since a directory must be empty to be removed. It stops
    // before index 0, so the root is closed but stays.
    for (size_t k = fds.size() - 1; k > 0; --k) {
      ::close(fds[k]);
      ::unlinkat(fds[k - 1], part.c_str(), AT_REMOVEDIR);
    }
    ::close(fds[0]);
  };
  // Each level adds 201 bytes to the path, the name and its "/". With a PATH_MAX of 4096 the loop
  // ends at 22 levels, or 4422 bytes.
  while ((fds.size() - 1) * (part.size() + 1) < PATH_MAX + part.size()) {
    if (::mkdirat(fds.back(), part.c_str(), 0700) != 0) break;
    const int next = ::openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    fds.push_back(next);
  }
  // This file is what a walk would lose without a word if it took the unreadable level for an
  // empty one.
  const int file = ::openat(fds.back(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (file >= 0) ::close(file);
  // If a step of the building failed, the path may be too short to cause the error; the test must
  // then fail and not judge the walk.
  const bool built = file >= 0 && (fds.size() - 1) * (part.size() + 1) >= PATH_MAX;
  TFileFilter f;
  f.Dir = Path("");
  std::string error;
  size_t listed = 0;
  // The exception is caught here and only its text kept, so that the cleanup runs whether or not
  // the walk throws.
  try {
    listed = static_cast<size_t>(f.ListFiles().Count());
  } catch (const EOSError& e) {
    error = e.what();
  }
  // Must come before the checks: a failed ASSERT returns from the function and would leave the
  // deep tree behind.
  cleanup();
  ASSERT_TRUE(built);
  EXPECT_NE(error.find("Cannot read directory"), std::string::npos) << "listed " << listed;
  // The message must name the path that failed; two levels in a row show that it holds the nested
  // path and not just the last name.
  EXPECT_NE(error.find(part + "/" + part), std::string::npos) << error;
}

TEST_F(WalkTest, LevelsComeInNameOrder) {
  // Names alike in their first eight bytes and apart only after them, or
  // only in case; shorter than eight bytes; with bytes beyond ASCII in front
  // or behind (one that folds to an ASCII letter among them); more than a
  // short sort handles alone. The order is the one CompareNames gives.
  std::vector<std::string> names = {
      "abcdefgh1", "ABCDEFGH0", "abcdefg", "abcdefg!", "abcdefgé",  "abcdefgH2", "Ärger",
      "zeta",      "éclair",    "\u212Ab", "ka",       "KC",        "_x",        "~x",
      "Z",         "y",         "0",       "00000000", "00000000a", "0000000",   "Ы",
      "ы1",        "a b",       "a-b",     "A.b",      "ab"};
  for (const auto& name : names) Write("order/" + name, "x");
  const auto byName = [](const DirEntry& a, const DirEntry& b) {
    return CompareNames(a.name, b.name) < 0;
  };
  // However the level comes: as the file system lists it, already in name
  // order (which the walk takes as it is), in reverse, or in order but for
  // its last two names.
  struct Case {
    const char* what;
    std::function<void(std::vector<DirEntry>&)> arrange;
  };
  // Swapping the last two names catches a check for "already in order" that stops before the final
  // pair.
  const Case cases[] = {
      {"as listed", nullptr},
      {"in order", [&](std::vector<DirEntry>& e) { std::sort(e.begin(), e.end(), byName); }},
      {"reversed",
       [&](std::vector<DirEntry>& e) {
         std::sort(e.begin(), e.end(), byName);
         std::reverse(e.begin(), e.end());
       }},
      {"last two swapped",
       [&](std::vector<DirEntry>& e) {
         std::sort(e.begin(), e.end(), byName);
         std::swap(e[e.size() - 2], e.back());
       }},
  };
  // The names differ by more than case, so there is one right order and an unstable sort is
  // enough.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArrangingLister lister;
    lister.arrange = c.arrange;
    // Relative names leave out "order", so the list can be compared with the plain names.
    lister.SetOption(ListerOption::loRelative, true);
    lister.SetOption(ListerOption::loRecurse, false);
    lister.Execute(Path("order"), false);
    EXPECT_EQ(lister.List.Lines(), names);
  }
}

TEST_F(WalkTest, CSVListerRecordsTimeAndSize) {
  // UTIME_OMIT leaves the access time alone; the second item sets the modification time, with 500
  // nanoseconds beyond the full second.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Path("sub/d.txt")).c_str(), times, 0), 0);
  Write("ID", "12345");
  // Quoted for the directory's part of the name, and for the file's own.
  Write("semi;dir/f.txt", "1");
  Write("sub/say\"hi\".txt", "22");
  TCSVLister lister;
  lister.SetOption(ListerOption::loRelative, false);  // rows stay relative anyway
  // Several items make this a MatchMask list, and it is tested against the file's own name, so
  // "d.txt" is found inside "sub".
  lister.InMask = "d.txt;ID;f.txt;say\"hi\".txt";
  lister.Execute(Path(""), false);
  // File times count units of 100 nanoseconds: the seconds times 10000000, plus 500 / 100 = 5,
  // plus the offset of the Unix epoch.
  const std::string time = std::to_string(1600000000LL * 10000000 + 5 + kFileTimeUnixEpoch);
  const auto timeOf = [&](const std::string& name) {
    // The other files carry the time at which they were written, so it is read back from the file.
    return std::to_string(LookupFile(Path(name))->fileTime);
  };
  // The quotes belong to the written row and play no part in the order, which is that of the
  // names. "ID" is quoted because it would be the first field of its row.
  EXPECT_EQ(lister.List.Lines(),
            (std::vector<std::string>{
                "\"ID\";" + timeOf("ID") + ";5",
                "\"semi;dir\\f.txt\";" + timeOf("semi;dir/f.txt") + ";1",
                "sub\\d.txt;" + time + ";9",
                "\"sub\\say\"\"hi\"\".txt\";" + timeOf("sub/say\"hi\".txt") + ";2",
            }));
}

TEST(FileFilterTest, SettingsRoundTrip) {
  struct Case {
    const char* recurse;  // nullptr: no line
    bool value;
  };
  // Of these values just "0" turns recursion off; a missing line, an empty value and text that is
  // no number leave it on.
  static constexpr std::array<Case, 6> cases = {
      {{nullptr, true}, {"", true}, {"x", true}, {"0", false}, {"2", true}, {"-1", true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recurse ? c.recurse : "(none)");
    StringList s{"dir=/m", "InMask=*.txt"};
    if (c.recurse) s.Add(std::string("recurse=") + c.recurse);
    TFileFilter f;
    f.LoadFromStrings(s);
    EXPECT_EQ(f.Recurse, c.value);
    EXPECT_EQ(f.Dir, "/m");
    EXPECT_EQ(f.InMask, "*.txt");
    EXPECT_EQ(f.ExMask, "");
  }
  StringList s{"exmask=*.bak", "recurse=0", "other=1"};
  TFileFilter f;
  f.Dir = "/d";
  f.ExDir = "bin";
  // Saving replaces the filter's own keys and leaves others alone. ExMask is empty and Recurse is
  // true, the default, so their old lines go and no new ones are written; "other=1" stays in
  // front.
  f.SaveToStrings(s);
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"other=1", "dir=/d", "exdir=bin"}));
  f.Recurse = false;
  f.SaveToStrings(s);
  // Only a value that differs from the default needs a line, so "recurse" appears once it is
  // false.
  EXPECT_EQ(s.Value("recurse"), "0");
  TFileFilter g;
  g.Assign(f);
  EXPECT_EQ(g.Dir, "/d");
  EXPECT_FALSE(g.Recurse);

  TFileLister lister;
  g.ApplyTo(lister);
  // The filter has no setting for this; ApplyTo turns relative names on by itself.
  EXPECT_TRUE(lister.HasOption(ListerOption::loRelative));
  EXPECT_FALSE(lister.HasOption(ListerOption::loRecurse));
  EXPECT_EQ(lister.ExDir, "bin");
}

}  // namespace
}  // namespace morvex
