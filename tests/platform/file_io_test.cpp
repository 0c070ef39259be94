#include "platform/file_io.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "platform/dir_enum.h"
#include "tests/support/sandbox.h"
#ifdef _WIN32
#include "tests/support/win32_files.h"
#endif

namespace morvex {
namespace {

class FileIoTest : public morvex::testing::SandboxTest {};

TEST_F(FileIoTest, LookupAndGetFileInfo) {
  const std::string file = Write("f.bin", "12345");
  testing::SetMTimeNs(file, 1700000000LL * 1000000000 + 123456700);

  const auto info = LookupFile(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->fileTime, 1700000000LL * 10000000 + 1234567 + kFileTimeUnixEpoch);
  EXPECT_FALSE(info->isDirectory);
  EXPECT_TRUE(info->isRegular);

  DateTime t = 0;
  EXPECT_EQ(GetFileInfo(file, false, t), 5);
  EXPECT_NEAR(t, 25569.0 + (1700000000 + 0.1234567) / 86400.0, 1e-9);

  DateTime untouched = 42;
  EXPECT_EQ(GetFileInfo(Path(""), false, untouched), -1);
  EXPECT_EQ(GetFileInfo(Path("missing"), false, untouched), -1);
  EXPECT_EQ(untouched, 42);

#ifndef _WIN32
  // A link to a file counts as the file; a dangling link as nothing.
  ASSERT_EQ(::symlink(file.c_str(), (Path("link")).c_str()), 0);
  EXPECT_EQ(GetFileInfo(Path("link"), false, t), 5);
  ASSERT_EQ(::symlink((Path("gone")).c_str(), (Path("dangling")).c_str()), 0);
  EXPECT_FALSE(LookupFile(Path("dangling")));
#endif
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(Path("")));
  EXPECT_TRUE(DirectoryExists(Path("")));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_FALSE(DirectoryExists(""));
}

TEST(FileTimeTest, Conversions) {
  EXPECT_EQ(FileTimeToDateTime(kFileTimeUnixEpoch, false), 25569.0);
  EXPECT_EQ(FileTimeToDateTime(0, false), 25569.0 - 134774.0);  // 1601-01-01
  EXPECT_EQ(FileTimeToDateTime(-1, false), 0.0);
  // Local time differs from UTC by whole minutes of the zone offset.
  const double utc = FileTimeToDateTime(kFileTimeUnixEpoch + 864000000000LL, false);
  const double local = FileTimeToDateTime(kFileTimeUnixEpoch + 864000000000LL, true);
  const double minutes = (local - utc) * 1440.0;
  EXPECT_NEAR(minutes, std::round(minutes), 1e-6);
}

TEST(FileTimeTest, ToUnixRoundsDownAndComesBack) {
  struct Case {
    int64_t fileTime;
    int64_t seconds;
    int64_t ticks;
  };
  const Case cases[] = {
      {kFileTimeUnixEpoch, 0, 0},
      {kFileTimeUnixEpoch + 15000000, 1, 5000000},
      // Before 1970 the second is the one before, the fraction counts up.
      {kFileTimeUnixEpoch - 1, -1, 9999999},
      {kFileTimeUnixEpoch - 15000000, -2, 5000000},
      {0, -11644473600, 0},  // 1601-01-01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileTime);
    const UnixFileTime unixTime = FileTimeToUnix(c.fileTime);
    EXPECT_EQ(unixTime.seconds, c.seconds);
    EXPECT_EQ(unixTime.ticks, c.ticks);
    EXPECT_EQ(UnixToFileTime(unixTime.seconds, unixTime.ticks * 100), c.fileTime);
  }
}

TEST_F(FileIoTest, ReadAndWholeFileWrite) {
  EXPECT_EQ(ReadFileToString(Path("missing")), "");
  std::string big(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteStringToFile(Path("big"), big);
  EXPECT_EQ(ReadFileToString(Path("big")), big);
  WriteStringToFile(Path("big"), "short");
  EXPECT_EQ(ReadFileToString(Path("big")), "short");
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(testing::U8Path(Path(""))))
    entries += e.exists();
  EXPECT_EQ(entries, 1);

  try {
    (void)ReadFileToString(Path(""));
    FAIL() << "reading a directory gave no error";
  } catch (const EOSError& e) {
    EXPECT_NE(std::string(e.what()).find(Path("")), std::string::npos) << e.what();
  }
  Write("d/inner", "x");
  EXPECT_THROW(WriteStringToFile(Path("d"), "x"), EOSError);
  EXPECT_EQ(Read("d/inner"), "x");

  // Permission bits are kept; a read-only file stays as it is, even for root.
#ifndef _WIN32
  ASSERT_EQ(::chmod((Path("big")).c_str(), 0640), 0);
#endif
  WriteStringToFile(Path("big"), "new");
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat((Path("big")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
  // 0444; on Windows the read-only attribute.
  std::filesystem::permissions(testing::U8Path(Path("big")),
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read);
  try {
    WriteStringToFile(Path("big"), "refused");
    ADD_FAILURE() << "read-only file replaced";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Code(), EACCES);
  }
  EXPECT_EQ(Read("big"), "new");

#ifndef _WIN32
  // A pipe where a list is expected reads as empty instead of blocking.
  ASSERT_EQ(::mkfifo((Path("pipe")).c_str(), 0600), 0);
  EXPECT_EQ(ReadFileToString(Path("pipe")), "");
#endif
}

// Bytes of a file several read pieces long, no two pieces alike.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// The ways a file may be read: whole, and in parts, one after the other or
// on threads of their own.
struct Reading {
  const char* label;
  PartedRead parted;
};
std::vector<Reading> Readings() {
  auto inTurn = [](size_t parts) {
    return [parts](size_t, const std::function<void(size_t, size_t)>& read) {
      for (size_t p = 0; p < parts; ++p) read(p, parts);
    };
  };
  return {{"whole", {}},
          {"in 3 parts in turn", inTurn(3)},
          {"in 1 part", inTurn(1)},
          {"in 2 parts on threads", [](size_t, const std::function<void(size_t, size_t)>& read) {
             std::thread other([&] { read(1, 2); });
             read(0, 2);
             other.join();
           }}};
}

TEST_F(FileIoTest, ReadFileBytesReadsAsReadFileToString) {
  Write("empty", "");
  Write("small", "abc\r\n");
  Write("zeros", std::string(3 * 65536 + 17, '\0'));
  Write("pieces", Pattern((5 << 19) + 3));
  for (const Reading& reading : Readings()) {
    for (const char* name : {"missing", "empty", "small", "zeros", "pieces"}) {
      SCOPED_TRACE(std::string(reading.label) + ", " + name);
      EXPECT_EQ(ReadFileBytes(Path(name), reading.parted).View(), ReadFileToString(Path(name)));
    }
    EXPECT_EQ(ReadFileBytes(Path("pieces"), reading.parted).View(), Pattern((5 << 19) + 3));
  }
  try {
    (void)ReadFileBytes(Path(""));
    FAIL() << "reading a directory gave no error";
  } catch (const EOSError& e) {
    EXPECT_NE(std::string(e.what()).find(Path("")), std::string::npos) << e.what();
  }
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((Path("pipe")).c_str(), 0600), 0);
  EXPECT_EQ(ReadFileBytes(Path("pipe")).View(), "");
#endif
}

// A file written in place or shortened while it is read is read again, so
// that the bytes are one state of it and never a mix of two; one that
// changes at every read is an error naming it.
TEST_F(FileIoTest, AFileChangedWhileReadIsReadAgain) {
  namespace fs = std::filesystem;
  const std::string original = Pattern(5 << 19);  // three read pieces
  std::string inPlace = original;
  inPlace.replace(0, 100, 100, 'x');
  inPlace.replace(2 << 20, 100, 100, 'y');
  auto writeAt = [](const std::string& path, size_t at, const std::string& bytes) {
    std::fstream f(testing::U8Path(path), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  struct Case {
    const char* label;
    std::function<void(const std::string&)> change;  // after the first read
    std::string expected;
  };
  const Case cases[] = {
      {"unchanged", nullptr, original},
      {"shortened", [](const std::string& p) { fs::resize_file(testing::U8Path(p), 1000); },
       original.substr(0, 1000)},
      // Before and behind the part read first: a read that went on would
      // hold the old start and the new rest.
      {"written in place",
       [&](const std::string& p) {
         writeAt(p, 0, std::string(100, 'x'));
         writeAt(p, 2 << 20, std::string(100, 'y'));
       },
       inPlace},
      {"grown",
       [](const std::string& p) { std::ofstream(testing::U8Path(p), std::ios::app) << "end"; },
       original + "end"},
  };
  for (const Reading& reading : Readings()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reading.label) + ", " + c.label);
      const std::string path = Write("list", original);
      // Long ago, so that a write in the same tick of the clock still moves it.
      testing::SetMTimeNs(path, 1600000000LL * 1000000000);
      std::atomic<int> reads{0};
      const FileBytes bytes = ReadFileBytes(path, reading.parted, [&] {
        if (++reads == 1 && c.change) c.change(path);
      });
      EXPECT_EQ(bytes.View(), c.expected);
      EXPECT_GE(reads, 3);
    }
    const std::string path = Write("list", original);
    try {
      (void)ReadFileBytes(path, reading.parted,
                          [&] { std::ofstream(testing::U8Path(path), std::ios::app) << "+"; });
      ADD_FAILURE() << reading.label << ": a file that never stood still was read";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

TEST_F(FileIoTest, ReaderRefusesWhatIsNoFile) {
  Write("f", "abc");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((Path("fifo")).c_str(), 0600), 0);
#endif
  int error = 0;
  auto reader = FileReader::Open(Path("f"), &error);
  ASSERT_TRUE(reader);
  char buf[8];
  EXPECT_EQ(reader->Read(buf, sizeof buf), 3);
  EXPECT_EQ(reader->Read(buf, sizeof buf), 0);
  EXPECT_FALSE(FileReader::Open(Path(""), &error));
  EXPECT_EQ(error, EISDIR);
#ifndef _WIN32
  EXPECT_FALSE(FileReader::Open(Path("fifo"), &error));  // would block a read
  EXPECT_EQ(error, ENODEV);
#endif
  EXPECT_FALSE(FileReader::Open(Path("none"), &error));
  EXPECT_EQ(error, ENOENT);
}

// Whether or not the file system may be trusted to end files at a short
// read, the first block comes whole, a longer file is handed on at the
// right place, and whatever is no regular file is refused; a pipe even
// when it holds data, which stays there unread.
TEST_F(FileIoTest, OpenAndReadTakesSmallFilesWholeAndRefusesWhatIsNoFile) {
  constexpr size_t kBuffer = 8;
  const std::string longText = "0123456789abcdefghijklmnopqrstu";
  Write("empty", "");
  Write("small", "abc");
  Write("exact", "01234567");
  Write("long", longText);
  Write("sub/inner", "x");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // Held open for reading and writing, so that opening it does not block
  // and it holds data while it is looked at.
  const int pipe = ::open(Path("fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(pipe, 0);
  ASSERT_EQ(::write(pipe, "data", 4), 4);
  // Devices reached through links: one reads as empty, one fills any buffer.
  ASSERT_EQ(::symlink("/dev/null", Path("null").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
#endif
  const auto dir = DirHandle::Open(Path(""));
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    int error;         // 0: opened
    std::string read;  // what the buffer gets
    std::string rest;  // what the handed-on reader gives after it
    bool handedOn;
  };
  const std::vector<Case> cases{
      {"empty", 0, "", "", false},
      {"small", 0, "abc", "", false},
      {"exact", 0, "01234567", "", true},
      {"long", 0, longText.substr(0, kBuffer), longText.substr(kBuffer), true},
      {"sub", EISDIR, "", "", false},
      {"none", ENOENT, "", "", false},
#ifndef _WIN32
      {"fifo", ENODEV, "", "", false},
      {"null", ENODEV, "", "", false},
      {"zero", ENODEV, "", "", false},
#endif
  };
  for (const bool shortReadEnds : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shortReadEnds ? ", short read ends" : ""));
      char buffer[kBuffer];
      int error = 0;
      FileStart start = OpenAndRead(*dir, c.name, buffer, kBuffer, shortReadEnds, &error);
      EXPECT_EQ(start.opened, c.error == 0);
      if (c.error != 0) {
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(start.rest);
        continue;
      }
      ASSERT_GE(start.length, 0);
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(start.length)), c.read);
      EXPECT_EQ(start.rest.has_value(), c.handedOn);
      if (!start.rest) continue;
      std::string rest;
      char more[5];
      for (ptrdiff_t n; (n = start.rest->Read(more, sizeof more)) > 0;)
        rest.append(more, static_cast<size_t>(n));
      EXPECT_EQ(rest, c.rest);
    }
  }
#ifndef _WIN32
  char left[8];
  EXPECT_EQ(::read(pipe, left, sizeof left), 4);
  ::close(pipe);
#endif
}

#ifndef _WIN32
// Files whose reads end early without being at their end (generated
// contents) must not be taken to end at a short read.
TEST(ShortReadEndsTest, NotTrustedWhereReadsEndEarly) {
  const auto proc = DirHandle::Open("/proc/self");
  if (!proc) GTEST_SKIP() << "no /proc here";
  EXPECT_FALSE(ShortReadEnds(*proc));
}
#endif

TEST_F(FileIoTest, ForceDirectories) {
  EXPECT_TRUE(ForceDirectories(Path("a/b/c/")));
  EXPECT_TRUE(DirectoryExists(Path("a/b/c")));
  EXPECT_TRUE(ForceDirectories(Path("a/b/c")));  // exists already
  EXPECT_TRUE(ForceDirectories("/"));
  EXPECT_FALSE(ForceDirectories(""));
  Write("file", "x");
  EXPECT_FALSE(ForceDirectories(Path("file/sub/deeper")));
  EXPECT_FALSE(DirectoryExists(Path("file/sub")));
}

TEST_F(FileIoTest, StringListSaveAndLoad) {
  StringList s{"; comment", "dir=.", "Файл=значение"};
  SaveToFile(s, Path("a.ini"));
  EXPECT_EQ(Read("a.ini"), "; comment\r\ndir=.\r\nФайл=значение\r\n");
  StringList back{"old"};
  LoadFromFile(back, Path("a.ini"));
  EXPECT_EQ(back, s);
  LoadFromFile(back, Path("missing.ini"));
  EXPECT_TRUE(back.Empty());
}

TEST_F(FileIoTest, LargeStringListIsWrittenAsItsText) {
  // Lines that fill the writer's buffer exactly, pass its end, and one
  // longer than the buffer itself, among short ones and empty ones.
  constexpr size_t kBuffer = size_t{1} << 20;
  StringList s;
  s.Add(std::string(kBuffer - 2, 'a'));
  s.Add("b");
  s.Add(std::string(kBuffer - 4, 'c'));
  s.Add("dd");
  s.Add("");
  s.Add(std::string(kBuffer + 5, 'e'));
  s.Add("f");
  s.Add(std::string(kBuffer - 1, 'g'));
  s.Add("");
  SaveToFile(s, Path("big.lst"));
  const std::string written = Read("big.lst");
  ASSERT_EQ(written.size(), s.Text().size());
  EXPECT_TRUE(written == s.Text());
}

TEST_F(FileIoTest, UnreadableStringListRaisesAndKeepsLines) {
  Write("sub/x", "");  // "sub" is a directory
  StringList s{"keep"};
  try {
    LoadFromFile(s, Path("sub"));
    FAIL() << "no error";
  } catch (const EOSError& e) {
    EXPECT_NE(std::string(e.what()).find(Path("sub")), std::string::npos) << e.what();
  }
  EXPECT_EQ(s.Lines(), std::vector<std::string>{"keep"});
  EXPECT_THROW(SaveToFile(s, Path("sub")), EOSError);
  EXPECT_THROW(SaveToFile(s, Path("nodir/x.ini")), EOSError);
}

#ifdef _WIN32
// A list another program holds open without sharing it exists but cannot be
// read: that is an error, never an empty list (which would stand for a tree
// without files).
TEST_F(FileIoTest, AFileHeldOpenByAnotherIsAnErrorNotAnEmptyFile) {
  Write("list.lst", "line\r\n");
  const testing::HeldOpenFile held(Path("list.lst"), testing::HeldOpenFile::kNoSharing);
  try {
    (void)ReadFileToString(Path("list.lst"));
    ADD_FAILURE() << "a held file read as empty";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Code(), EACCES);
    EXPECT_NE(std::string(e.what()).find(Path("list.lst")), std::string::npos) << e.what();
  }
  StringList lines{"keep"};
  EXPECT_THROW(LoadFromFile(lines, Path("list.lst")), EOSError);
  EXPECT_EQ(lines.Lines(), std::vector<std::string>{"keep"});
  int error = 0;
  EXPECT_FALSE(FileReader::Open(Path("list.lst"), &error));
  EXPECT_EQ(error, EACCES);
  EXPECT_THROW(SaveToFile(lines, Path("list.lst")), EOSError);
  // Its size and time are still there to be seen.
  const auto info = LookupFile(Path("list.lst"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 6);
}
#endif

}  // namespace
}  // namespace morvex
