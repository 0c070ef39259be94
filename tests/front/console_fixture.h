// The console front's test bench: the millisecond tick under the test's
// control (tick_, from the start the fixture names), the log captured, and
// the streams the front writes to and reads from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/clock.h"
#include "platform/console_text.h"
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
  StringOutput out_;
  StringInput in_;

 private:
  uint32_t startTick_;
  TickSource previous_ = nullptr;
};

}  // namespace morvex::testing
