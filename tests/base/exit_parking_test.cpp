#include "base/exit_parking.h"

#include <gtest/gtest.h>

#include <memory>

namespace morvex {
namespace {

// Counts its destructions; a parked one is never destroyed, so the count
// lives outside every instance.
int g_destroyed = 0;

struct Probe {
  ~Probe() { ++g_destroyed; }
};

TEST(ExitParkingTest, ObjectsAreFreedAtOnceUnlessParkingIsOn) {
  ASSERT_FALSE(ParkingAtExit());
  g_destroyed = 0;
  DropOrPark(std::make_unique<Probe>());
  EXPECT_EQ(g_destroyed, 1);

  SetParkingAtExit(true);
  DropOrPark(std::make_unique<Probe>());
  DropOrPark(std::unique_ptr<Probe>());  // nothing to park
  EXPECT_EQ(g_destroyed, 1);
  SetParkingAtExit(false);

  DropOrPark(std::make_unique<Probe>());
  EXPECT_EQ(g_destroyed, 2);
}

}  // namespace
}  // namespace morvex
