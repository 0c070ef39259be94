#include "platform/append_file.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

class AppendFileTest : public testing::SandboxTest {};

// Two writers on one log, as two runs share it: every line lands after what
// is there, never over the other writer's, and nothing that was there is
// lost.
TEST_F(AppendFileTest, WritersAddAtTheEndOfWhatIsThere) {
  Write("run.log", "earlier\n");
  AppendFile first(Path("run.log"));
  AppendFile second(Path("run.log"));
  EXPECT_TRUE(first.Append("one\n"));
  EXPECT_TRUE(second.Append("two, longer\n"));
  EXPECT_TRUE(first.Append("three\n"));
  EXPECT_TRUE(second.Append(""));
  EXPECT_EQ(Read("run.log"), "earlier\none\ntwo, longer\nthree\n");
}

TEST_F(AppendFileTest, MakesAMissingFileAndNamesWhatItCannotOpen) {
  {
    AppendFile log(Path("new.log"));
    EXPECT_TRUE(log.Append(std::string(100000, 'x')));
  }
  EXPECT_EQ(Read("new.log"), std::string(100000, 'x'));
  MakeDir("dir");
  for (const char* rel : {"dir", "nodir/x.log"}) {
    SCOPED_TRACE(rel);
    try {
      AppendFile log(Path(rel));
      ADD_FAILURE() << "opened";
    } catch (const EOSError& e) {
      EXPECT_NE(e.Code(), 0);
      EXPECT_NE(std::string(e.what()).find(Path(rel)), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(Exists("nodir"));
}

}  // namespace
}  // namespace morvex
