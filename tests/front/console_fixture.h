// The console front's test bench: the millisecond tick under the test's
// control (tick_, from the start the fixture names), the log captured, and
// the streams the front writes to and reads from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "platform/clock.h"
#include "tests/support/log_capture.h"

namespace morvex::testing {

class ConsoleFixture : public ::testing::Test {
 protected:
  explicit ConsoleFixture(uint32_t startTick) : startTick_(startTick) {}
  void SetUp() override {
    previous_ = SetTickSource(&Tick);
    tick_ = startTick_;
  }
  void TearDown() override { SetTickSource(previous_); }

  static uint32_t Tick() { return tick_; }

  inline static uint32_t tick_ = 0;
  ScopedAppLog log_;
  std::ostringstream out_;
  std::istringstream in_;

 private:
  uint32_t startTick_;
  TickSource previous_ = nullptr;
};

}  // namespace morvex::testing
