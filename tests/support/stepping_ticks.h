// A millisecond tick that moves on by a fixed step at every reading, for as
// long as the scope lives, starting from the tick at its start: with a step
// longer than a throttle's interval, every throttled report from then on
// passes its throttle, however fast the machine runs the work between two
// of them. The previous tick source is restored when the scope goes.
//
//   morvex::testing::SteppingTicks ticks(ui::TGUIFront::kProgressIntervalMs + 1);
//
// One at a time; readings from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace morvex::testing {

class SteppingTicks {
 public:
  explicit SteppingTicks(uint32_t step) {
    step_.store(step);
    now_.store(GetTickCount());
    previous_ = SetTickSource(&Read);
  }
  ~SteppingTicks() { SetTickSource(previous_); }
  SteppingTicks(const SteppingTicks&) = delete;
  SteppingTicks& operator=(const SteppingTicks&) = delete;

 private:
  static uint32_t Read() { return now_.fetch_add(step_.load()) + step_.load(); }

  inline static std::atomic<uint32_t> now_{0};
  inline static std::atomic<uint32_t> step_{0};
  TickSource previous_ = nullptr;
};

}  // namespace morvex::testing
