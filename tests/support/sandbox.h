// A fresh directory per test under the system's temporary directory, removed
// with everything in it afterwards.
//
// One path convention for every test: paths are std::string, absolute and
// native; Path("a/b") is the sandbox root + "/" + "a/b", and Path("") is the
// root with a trailing "/" (for the APIs that want a directory ending in a
// separator). Root() is the root without one.
//
//   class MyTest : public morvex::testing::SandboxTest {};   // gtest fixture
//   TEST_F(MyTest, X) { Write("sub/a.txt", "x"); EXPECT_EQ(Read("sub/a.txt"), "x"); }
//
//   morvex::testing::Sandbox tmp;                  // a member or a local
//   RunSomething(tmp.Path("master"));
//
// Write and MakeDir create parent directories; Write raises on failure so a
// test never goes on with a file it believes is there. Read of a missing file
// gives "" (tests compare it to what should be there). Not thread-safe beyond
// what the file system gives; one sandbox per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvex::testing {

// A UTF-8 path, as the program's, as a path of the library, and back (with
// "/" between components): on Windows a narrow path would be read in the
// ANSI code page.
[[nodiscard]] std::filesystem::path U8Path(std::string_view utf8);
[[nodiscard]] std::string U8String(const std::filesystem::path& path);

class Sandbox {
 public:
  // Raises std::runtime_error when no directory can be made.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] std::string Path(std::string_view rel) const;

  // Writes the file below the sandbox (replacing it) and returns its path.
  std::string Write(std::string_view rel, std::string_view content = {}) const;
  [[nodiscard]] std::string Read(std::string_view rel) const;
  // True when the name exists (a dangling symbolic link counts).
  [[nodiscard]] bool Exists(std::string_view rel) const;
  // Creates the directory and its parents; returns its path.
  std::string MakeDir(std::string_view rel) const;
  // Removes the file or the directory with everything in it, read-only
  // entries included (Windows refuses to delete those); nothing when absent.
  void RemoveAll(std::string_view rel) const;

 private:
  std::string root_;
};

// The gtest fixture: a Sandbox per test, its members callable unqualified.
class SandboxTest : public ::testing::Test, public Sandbox {};

// The same for any absolute path: parents created, raises on failure.
void WriteFile(const std::string& path, std::string_view content);
// Sandbox::RemoveAll for any path; raises std::filesystem::filesystem_error
// when something stays.
void RemoveTree(const std::string& path);
// The whole file; "" when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::string& path);
// The last-write time in nanoseconds since the epoch; -1 when it cannot be
// read.
[[nodiscard]] int64_t MTimeNs(const std::string& path);
// Sets the access and last-write times to whole seconds since the epoch;
// raises std::runtime_error naming the path on failure.
void SetMTime(const std::string& path, int64_t seconds);
// The same to the nanosecond since the epoch (kept to the 100 ns a Windows
// file time holds there).
void SetMTimeNs(const std::string& path, int64_t nanoseconds);

}  // namespace morvex::testing
