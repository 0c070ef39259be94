#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string>

#include "platform/file_io.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

class MappedFileTest : public morvex::testing::SandboxTest {};

TEST_F(MappedFileTest, LargeRegularFilesOnly) {
  std::string bytes(100000, 'x');
  for (size_t k = 0; k < bytes.size(); k += 7) bytes[k] = static_cast<char>(k % 251);
  Write("big", bytes);
  Write("small", "abc");
  Write("empty", "");
  MakeDir("dir");
#ifdef _WIN32
  // Not offered here: callers read instead.
  EXPECT_FALSE(MappedFile::Open(Path("big"), 1));
#else
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  auto mapped = MappedFile::Open(Path("big"), 4096);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Bytes(), bytes);
  // Replaced as a whole, as lists are written: the mapping keeps the old bytes.
  WriteStringToFile(Path("big"), "new");
  EXPECT_EQ(mapped->Bytes(), bytes);
  // Pages let go of come back from the file the mapping holds.
  mapped->Release(1000, 50000);
  mapped->Release(90000, 20000);
  EXPECT_EQ(mapped->Bytes(), bytes);
  struct Case {
    const char* name;
    size_t minSize;
  };
  for (const Case& c :
       {Case{"small", 4}, Case{"empty", 0}, Case{"dir", 0}, Case{"fifo", 0}, Case{"missing", 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(MappedFile::Open(Path(c.name), c.minSize));
  }
  auto exact = MappedFile::Open(Path("small"), 3);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Bytes(), "abc");
#endif
}

}  // namespace
}  // namespace morvex
