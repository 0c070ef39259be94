// Memory a one-shot run is done with shortly before it ends. Giving back the
// lines of a list of a million files one allocation at a time takes longer
// than the system takes to drop the whole process, so a command-line run
// parks such structures instead: they stay reachable from here until the
// process ends, and the system takes their memory back with the rest of it.
// Every other caller (the window, tests) frees them at once, as usual.
//
// Only for objects whose destructor does nothing but free memory: no file to
// close, no output to flush, nothing another part of the program waits for.
// Any thread.
#pragma once

#include <memory>
#include <utility>

namespace morvex {

// Whether DropOrPark parks from now on; off at the start.
void SetParkingAtExit(bool on) noexcept;
[[nodiscard]] bool ParkingAtExit() noexcept;

// Keeps object until the process ends; it is never destroyed.
void Park(std::shared_ptr<void> object);

// Destroys object now, or parks it while parking is on.
template <class T>
void DropOrPark(std::unique_ptr<T> object) {
  if (object && ParkingAtExit()) {
    Park(std::shared_ptr<T>(std::move(object)));
    return;
  }
  object.reset();
}

}  // namespace morvex
