/*
 * Checks the code that turns file names into MD5, SFV and CSV list lines, and the block-wise
 * digests under it. Most tests write small files into a sandbox directory, run a builder over a
 * list of names that it rewrites in place, and compare the lines left with independently computed
 * ones. A recording front end captures progress and notes and can abort a run midway. Digests of
 * whole files are compared with OpenSSL and zlib, while a scripted reader stands in for a file to
 * produce short reads and errors at chosen points. The last test hands finished lists to
 * command-line checkers when they are present.
 */
#include "hashlist/list_builder.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "hashlist/crc32.h"
#include "hashlist/file_filter.h"
#include "hashlist/list_formats.h"
#include "hashlist/md5.h"
#include "tests/support/recording_front.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

using morvex::testing::RecordingFront;

class BuilderTest : public morvex::testing::SandboxTest {};

TEST_F(BuilderTest, UnreadableItemsDropOutAndDigestsStayWithTheirNames) {
  Write("empty", "");
  Write("sub/one", "1");
  Write("two", "22");
  Write("dir/x", "");
  ASSERT_EQ(::symlink((Path("gone")).c_str(), (Path("dangling")).c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a builder that waited on it would hang the test.
  ASSERT_EQ(::mkfifo((Path("pipe")).c_str(), 0600), 0);
  const StringList names{"empty", "dangling", "sub\\one", "dir", "pipe", "two"};

  StringList md5 = names;
  RecordingFront front;
  // A dropped item leaves the index where it is and shrinks the count: "dangling" is tried at {1,
  // 5}, then "sub\one" takes its place at {1, 4}. After "dir" and "pipe" go the same way, "two" is
  // opened at {2, 2}.
  BuildMD5Lines(Path(""), md5, &front);
  EXPECT_EQ(md5.Lines(), (std::vector<std::string>{"D41D8CD98F00B204E9800998ECF8427E *empty",
                                                   MD5OfString("1") + " *sub\\one",
                                                   MD5OfString("22") + " *two"}));
  // Index of the item being opened, and the current count minus one.
  EXPECT_EQ(front.progress, (std::vector<std::pair<int32_t, int32_t>>{
                                {0, 5}, {1, 5}, {1, 4}, {2, 4}, {2, 3}, {2, 2}}));
  // Names that fail to open are noted too, hence six notes for three surviving lines. The note
  // carries the path on disk, with the list's backslash turned into a slash.
  ASSERT_EQ(front.notes.size(), 6u);
  EXPECT_EQ(front.notes[2], std::make_pair(Path("sub/one"), nfFileProgress));

  StringList sfv = names;
  BuildSFVLines(Root(), sfv, nullptr);
  EXPECT_EQ(sfv.Lines(), (std::vector<std::string>{std::string(kSFVUnitHeader), "empty 00000000",
                                                   "sub\\one " + CRCText(CRC32("1")),
                                                   "two " + CRCText(CRC32("22"))}));

  StringList csv = names;
  BuildCSVLines(Path(""), csv, nullptr);
  ASSERT_EQ(csv.Count(), 3);
  // The fields are name, file time and size. The time differs on each run, so it is looked up
  // rather than written out.
  EXPECT_EQ(csv[1], "sub\\one;" + std::to_string(LookupFile(Path("sub/one"))->fileTime) + ";1");

  StringList none;
  // An empty list still gets the header line.
  BuildSFVLines(Path(""), none, nullptr);
  EXPECT_EQ(none.Lines(), std::vector<std::string>{std::string(kSFVUnitHeader)});
}

TEST_F(BuilderTest, BlockBoundariesMatchTheOracles) {
  std::mt19937 rng(3);
  // These sizes end one byte short of a block, exactly on it, one byte past it, and seven bytes
  // into a fourth block.
  for (size_t size : {kHashReadSize - 1, kHashReadSize, kHashReadSize + 1, 3 * kHashReadSize + 7}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    Write("f", data);
    auto reader = FileReader::Open(Path("f"));
    ASSERT_TRUE(reader);
    unsigned char oracle[16];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ::MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), oracle);
#pragma GCC diagnostic pop
    MD5Digest d;
    std::copy(oracle, oracle + 16, d.begin());
    EXPECT_EQ(MD5OfFile(*reader), MD5DigestText(d));
    // The MD5 pass has read the first reader to its end, so the CRC needs a fresh one.
    reader = FileReader::Open(Path("f"));
    const auto crc = static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // CRC32OfFile takes and returns the raw register, so the caller supplies the all-ones start
    // and the final inversion, both of which zlib's crc32 does internally.
    EXPECT_EQ(~CRC32OfFile(0xFFFFFFFFu, *reader), crc);
  }
}

// Serves `data` in reads of at most `chunk` bytes, then fails once `failAt`
// bytes have been served; records the sizes asked for.
class ScriptedReader : public ByteReader {
 public:
  ScriptedReader(std::string data, size_t chunk, size_t failAt)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}
  ptrdiff_t Read(void* buffer, size_t size) noexcept override {
    // Recorded before the failure check, so a read that fails is counted as well.
    asked.push_back(size);
    // This check also keeps failAt_ - pos_ below from wrapping around. A failAt of SIZE_MAX means
    // no error, and reads at the end of the data return 0.
    if (pos_ >= failAt_) return -1;
    const size_t n = std::min({size, chunk_, data_.size() - pos_, failAt_ - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<ptrdiff_t>(n);
  }
  std::vector<size_t> asked;

 private:
  std::string data_;
  size_t chunk_, failAt_, pos_ = 0;
};

TEST(DigestOfReaderTest, ReadsInBlocksAndStopsAtErrorsOrShortReads) {
  const std::string data(3 * kHashReadSize, 'q');
  struct Case {
    const char* what;
    size_t size, chunk, failAt;
    size_t digested;  // bytes the digest must cover
    size_t reads;
  };
  // A read shorter than the block ends the loop, so 1 MiB + 1 takes two reads: a full one and one
  // of a single byte. A full block proves nothing about the end, so exactly 1 MiB needs a second
  // read too.
  const std::vector<Case> cases = {
      {"exactly 1 MiB: a second read gives 0", kHashReadSize, kHashReadSize, SIZE_MAX,
       kHashReadSize, 2},
      {"1 MiB + 1", kHashReadSize + 1, kHashReadSize, SIZE_MAX, kHashReadSize + 1, 2},
      {"error after one block", 3 * kHashReadSize, kHashReadSize, kHashReadSize, kHashReadSize, 2},
      {"a short read ends the data", 3 * kHashReadSize, 1000, SIZE_MAX, 1000, 1},
      {"error at once", 10, kHashReadSize, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = data.substr(0, c.size);
    ScriptedReader md5(content, c.chunk, c.failAt);
    // An error is not reported to the caller: the result is simply the digest of the bytes served
    // before it.
    EXPECT_EQ(MD5OfFile(md5), MD5OfString(content.substr(0, c.digested)));
    EXPECT_EQ(md5.asked.size(), c.reads);
    for (size_t asked : md5.asked) EXPECT_EQ(asked, kHashReadSize);
    ScriptedReader crc(content, c.chunk, c.failAt);
    EXPECT_EQ(~CRC32OfFile(0xFFFFFFFFu, crc), CRC32(content.substr(0, c.digested)));
    EXPECT_EQ(crc.asked.size(), c.reads);
  }
}

TEST_F(BuilderTest, CancellationPropagatesAndLeavesAConsistentList) {
  Write("a", "a");
  Write("b", "b");
  Write("c", "c");
  StringList names{"a", "missing", "b", "c"};
  RecordingFront front;
  front.abortAtProgressCall = 3;  // while opening "b"
  EXPECT_THROW(BuildMD5Lines(Path(""), names, &front), EAbort);
  // The third progress call comes after "a" was replaced by its line and "missing" was removed, so
  // the names not yet reached stay as they were.
  EXPECT_EQ(names.Lines(), (std::vector<std::string>{MD5OfString("a") + " *a", "b", "c"}));
}

TEST_F(BuilderTest, BuildListLinesPerType) {
  Write("x.txt", "x");
  Write("s/y.txt", "yy");
  auto front = std::make_shared<RecordingFront>();
  TFileFilter f;
  f.Dir = Path("");
  f.Front = front;
  EXPECT_EQ(
      f.BuildListLines(ltMD5).Lines(),
      (std::vector<std::string>{MD5OfString("yy") + " *s\\y.txt", MD5OfString("x") + " *x.txt"}));
  EXPECT_EQ(front->progress.size(), 2u);
  // Two files plus the header line.
  EXPECT_EQ(f.BuildListLines(ltSFV).Count(), 3);
  // The SFV run reported to the same front, so its records must go before the CSV run is judged.
  front->progress.clear();
  front->notes.clear();
  const StringList csv = f.BuildListLines(ltCSV);
  ASSERT_EQ(csv.Count(), 2);
  EXPECT_EQ(csv[0].rfind("s\\y.txt;", 0), 0u);
  EXPECT_TRUE(csv[0].ends_with(";2"));
  EXPECT_TRUE(front->progress.empty());  // the CSV path reports no progress
  EXPECT_TRUE(front->notes.empty());
}

// The lists pass the standard checkers, when they are installed.
TEST_F(BuilderTest, ListsPassExternalCheckers) {
  const bool haveMd5sum = std::system("command -v md5sum >/dev/null 2>&1") == 0;
  const bool haveRhash = std::system("command -v rhash >/dev/null 2>&1") == 0;
  const bool haveCksfv = std::system("command -v cksfv >/dev/null 2>&1") == 0;
  if (!haveMd5sum && !haveRhash && !haveCksfv) GTEST_SKIP() << "no checker installed";
  std::mt19937 rng(5);
  for (int k = 0; k < 12; ++k) {
    std::string data(rng() % 70000, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    Write("file" + std::to_string(k) + (k % 2 ? ".bin" : ".TXT"), data);
  }
  TFileFilter f;
  f.Dir = Path("");
  // Both texts are built before either is written, because the lists land in the directory being
  // listed and could otherwise appear in each other.
  const std::string md5Text = f.BuildListLines(ltMD5).Text();
  const std::string sfvText = f.BuildListLines(ltSFV).Text();
  Write("FileList.md5", md5Text);
  Write("FileList.sfv", sfvText);
  // Path() appends its argument to the sandbox root, so the closing quote and the && end up right
  // after the directory name.
  const std::string cd = "cd '" + Path("' && ");
  if (haveMd5sum) {
    EXPECT_EQ(std::system((cd + "md5sum --quiet -c FileList.md5 >/dev/null 2>&1").c_str()), 0);
  }
  if (haveRhash) {
    EXPECT_EQ(std::system((cd + "rhash --skip-ok -c FileList.sfv >/dev/null 2>&1").c_str()), 0);
  }
  if (haveCksfv) {
    EXPECT_EQ(std::system((cd + "cksfv -q -f FileList.sfv >/dev/null 2>&1").c_str()), 0);
  }
  // And a damaged file is caught by them, so the checks above mean something.
  Write("file3.bin", "changed");
  if (haveMd5sum) {
    EXPECT_NE(std::system((cd + "md5sum --quiet -c FileList.md5 >/dev/null 2>&1").c_str()), 0);
  }
  if (haveCksfv) {
    EXPECT_NE(std::system((cd + "cksfv -q -f FileList.sfv >/dev/null 2>&1").c_str()), 0);
  }
}

}  // namespace
}  // namespace morvex
