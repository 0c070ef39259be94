#include "base/exit_parking.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace morvex {

namespace {

std::atomic<bool> g_parking{false};

struct Parked {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> objects;
};

// Made once and never destroyed: what is parked must outlive the static
// destructors too, and stays reachable for leak checkers.
Parked& ParkedObjects() {
  static Parked* const parked = new Parked;
  return *parked;
}

}  // namespace

void SetParkingAtExit(bool on) noexcept {
  g_parking.store(on, std::memory_order_relaxed);
}

bool ParkingAtExit() noexcept {
  return g_parking.load(std::memory_order_relaxed);
}

void Park(std::shared_ptr<void> object) {
  Parked& parked = ParkedObjects();
  std::lock_guard lock(parked.mutex);
  parked.objects.push_back(std::move(object));
}

}  // namespace morvex
