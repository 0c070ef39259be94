/*
 * Checks that StdErrIsJournal compares the device and inode in JOURNAL_STREAM with those of
 * standard error, by redirecting standard error to a file whose numbers are known.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace morvex {
namespace {

// Standard error pointed at a scratch file for the test's duration.
class StdErrInFile {
 public:
  StdErrInFile() {
    char path[] = "/tmp/morvex-journal-XXXXXX";
    file_ = mkstemp(path);
    // The file has no name from here on and vanishes when its last descriptor is closed.
    unlink(path);
    // The original must be duplicated before dup2 replaces it, or the destructor could not restore
    // it.
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
  }
  ~StdErrInFile() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
    unsetenv("JOURNAL_STREAM");
  }
  [[nodiscard]] std::string DeviceAndInode() const {
    struct stat st {};
    fstat(file_, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

TEST(StdErrIsJournal, OnlyWhenJournalStreamNamesStandardError) {
  StdErrInFile err;
  const std::string mine = err.DeviceAndInode();
  // An appended 0 turns 8:12 into 8:120, a well-formed value for another inode, while an appended
  // x must spoil the match although the numbers before it are right.
  const std::vector<std::pair<std::string, bool>> cases{
      {mine, true},   {mine + "0", false},  // another inode
      {"0:0", false}, {mine + "x", false}, {"", false}, {"garbage", false},
  };
  for (const auto& [value, expected] : cases) {
    setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_EQ(StdErrIsJournal(), expected) << value;
  }
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StdErrIsJournal()) << "unset";
}

}  // namespace
}  // namespace morvex
