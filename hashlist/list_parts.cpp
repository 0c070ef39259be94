/*
 * Splits work by item count and runs the parts on threads that live for one call, the calling
 * thread doing a share itself.
 */
#include "hashlist/list_parts.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cpu.h"

namespace morvex {

size_t PartsFor(size_t items, const ListThreads& threads) {
  const size_t allowed = threads.threads ? threads.threads : UsableCores();
  const size_t per = threads.minPerPart ? threads.minPerPart : 1;
  // Rounds down, so a split never goes below the minimum: 100000 / 32768 gives 3.
  size_t parts = items / per;
  if (parts > allowed) parts = allowed;
  return parts ? parts : 1;
}

void RunParts(size_t parts, const std::function<void(size_t part)>& fn) {
  if (parts <= 1) {
    fn(0);
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  auto run = [&](size_t part) {
    try {
      fn(part);
    } catch (...) {
      // An exception leaving a thread would end the process, so it is kept until after the join.
      errors[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  std::vector<size_t> left;
  for (size_t part = 1; part < parts; ++part) {
    try {
      threads.emplace_back(run, part);
    } catch (const std::system_error&) {
      left.push_back(part);
    }
  }
  run(0);
  for (const size_t part : left) run(part);
  // The threads use errors and fn by reference, so they must end before anything is rethrown.
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace morvex
