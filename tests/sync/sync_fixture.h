// A master tree "m", a target tree "t" with its descriptor "t/App.ini", and
// an engine on that descriptor reporting to a recording front.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/errors.h"
#include "sync/hash_sync.h"
#include "tests/support/recording_front.h"
#include "tests/support/sandbox.h"

namespace morvex::testing {

class SyncFixture : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::filesystem::create_directories(Path("m"));
    std::filesystem::create_directories(Path("t"));
  }

  // Writes t/App.ini with master=<m> and the extra settings lines, and opens
  // it.
  THashSync& Open(const std::string& extraLines = {}) {
    Write("t/App.ini", "[source]\r\nmaster=" + Path("m") + "\r\n" + extraLines);
    return Reopen();
  }
  THashSync& Reopen(const std::string& descriptor = "t/App.ini") {
    sync_.reset();
    front_ = std::make_shared<RecordingFront>();
    sync_ = std::make_unique<THashSync>(front_);
    sync_->LoadDescriptor(Path(descriptor));
    return *sync_;
  }

  // The changes as applied lines, "+a.txt" style.
  static std::string Signs(const ChangeList& changes) {
    std::string out;
    for (const Change& c : changes) out += std::string(1, OpToChar(c.op)) + c.name + " ";
    return out;
  }

  std::shared_ptr<RecordingFront> front_;
  std::unique_ptr<THashSync> sync_;
};

}  // namespace morvex::testing
