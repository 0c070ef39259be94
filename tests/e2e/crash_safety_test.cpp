// A sync killed at any moment leaves every target file whole: absent, the
// old content or the new content, never a mixture; the next run completes
// and leaves no temporary file anywhere. Both engines: a local master, and a
// master served by morvex-server on 127.0.0.1.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace morvex::testing {
namespace {

constexpr int kShared = 16;   // in both trees, replaced by the sync
constexpr int kAdded = 4;     // only in the master
constexpr int kObsolete = 2;  // only in the target, deleted by the sync
constexpr size_t kLocalFileSize = 8u << 20;
// The server-backed engine holds each reply whole; smaller files keep its
// runs as short as the local ones.
constexpr size_t kServedFileSize = 1u << 20;
constexpr int kRounds = 6;

// Content that tells apart files, generations and positions, so a file put
// together from pieces never equals a whole one.
std::string Content(int file, int generation, size_t size) {
  std::string data(size, '\0');
  for (size_t k = 0; k < size / 8; ++k) {
    const uint64_t word =
        (static_cast<uint64_t>(file) << 48) | (static_cast<uint64_t>(generation) << 40) | k;
    std::memcpy(&data[k * 8], &word, 8);
  }
  return data;
}

std::string Name(int file) {
  return "f" + std::to_string(file) + ".bin";
}
std::string ObsoleteName(int file) {
  return "sub/obsolete" + std::to_string(file) + ".bin";
}

class CrashSafety : public ::testing::Test {
 protected:
  void Prepare(size_t size) {
    for (int i = 0; i < kShared + kAdded; ++i) {
      newContent_.push_back(Content(i, 2, size));
      WriteFile(master_ / Name(i), newContent_.back());
    }
    for (int i = 0; i < kShared; ++i) oldContent_.push_back(Content(i, 1, size));
    for (int i = 0; i < kObsolete; ++i) obsoleteContent_.push_back(Content(100 + i, 1, size));
    // No list file: both trees are scanned on every run, so leftovers of a
    // killed run are seen by the next one.
    WriteDescriptor(target_ / "App.ini", {"master=" + master_.string()});
  }

  void ResetTarget() {
    for (int i = 0; i < kShared; ++i) WriteFile(target_ / Name(i), oldContent_[i]);
    for (int i = kShared; i < kShared + kAdded; ++i) fs::remove(target_ / Name(i));
    for (int i = 0; i < kObsolete; ++i) WriteFile(target_ / ObsoleteName(i), obsoleteContent_[i]);
  }

  // Every file the sync touches is whole.
  void ExpectWholeFiles() {
    for (int i = 0; i < kShared + kAdded; ++i) {
      const fs::path path = target_ / Name(i);
      if (!fs::exists(path)) continue;
      const std::string data = ReadFile(path);
      const bool whole = data == newContent_[i] || (i < kShared && data == oldContent_[i]);
      EXPECT_TRUE(whole) << Name(i) << " holds partial content (" << data.size() << " bytes)";
    }
    for (int i = 0; i < kObsolete; ++i) {
      const fs::path path = target_ / ObsoleteName(i);
      if (fs::exists(path)) {
        EXPECT_EQ(ReadFile(path), obsoleteContent_[i]) << ObsoleteName(i);
      }
    }
  }

  Sandbox scratch_;
  fs::path master_ = scratch_.Path("master");
  fs::path target_ = scratch_.Path("target");

  // Serves the scratch directory with morvex-server; the descriptor's
  // master becomes "master" on that server.
  void ServeMaster() {
    server_ = std::make_unique<BuiltServer>(scratch_.Root(), std::vector<std::string>{},
                                            scratch_.Path("server.port"));
    ASSERT_NE(server_->Port(), 0) << server_->Log();
    WriteDescriptor(target_ / "App.ini", {"master=master", "server=" + server_->Text()});
  }

  // Kills runs at random moments, then lets one run to its end.
  void KillAndConverge() {
    // How long an undisturbed run takes here sets the range of kill times.
    ResetTarget();
    const auto start = std::chrono::steady_clock::now();
    ProcessResult full = Morvex({"sync", (target_ / "App.ini").string()});
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_EQ(full.exitCode, 0) << full.err;

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(duration.count(), 20));
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ResetTarget();
      ChildProcess child({MORVEX_BIN, "sync", (target_ / "App.ini").string()});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
      kill(child.Pid(), SIGKILL);
      (void)child.Wait();
      ExpectWholeFiles();
    }

    ProcessResult last = Morvex({"sync", (target_ / "App.ini").string()});
    ASSERT_EQ(last.exitCode, 0) << last.err;
    EXPECT_TRUE(SnapshotTree(target_, {"App.ini"}) == SnapshotTree(master_))
        << "the run after the kills leaves the target identical to the master";
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.Root())) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find("morvex-tmp"), std::string::npos) << "left behind: " << entry.path();
    }
  }

  std::vector<std::string> newContent_, oldContent_, obsoleteContent_;
  std::unique_ptr<BuiltServer> server_;
};

TEST_F(CrashSafety, KilledSyncsNeverLeavePartialFilesAndTheNextRunCompletes) {
  Prepare(kLocalFileSize);
  KillAndConverge();
}

TEST_F(CrashSafety, KilledServerBackedSyncsNeverLeavePartialFilesAndTheNextRunCompletes) {
  Prepare(kServedFileSize);
  ServeMaster();
  KillAndConverge();
}

}  // namespace
}  // namespace morvex::testing
