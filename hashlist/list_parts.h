// Large lists are parsed, checked, sorted and compared in parts, one thread
// per part. The split never changes a result: each part gives the piece of
// the answer the whole would give at that place, and the pieces are joined
// in part order.
#pragma once

#include <cstddef>
#include <functional>

namespace morvex {

// How many threads the list work of one call may use.
struct ListThreads {
  // 0: one per core this process may run on (UsableCores).
  unsigned threads = 0;
  // Fewer items than this per part are not worth a thread.
  size_t minPerPart = 32768;
};

// The number of parts for `items` items: at most the threads allowed, each
// part at least minPerPart items; 1 when splitting does not pay.
[[nodiscard]] size_t PartsFor(size_t items, const ListThreads& threads);

// Calls fn(part) for every part in [0, parts), the caller taking part 0 and
// a thread each for the others (a thread that cannot be started leaves its
// part to the caller). Returns once every part has ended; the exception of
// the lowest part that raised one is rethrown.
void RunParts(size_t parts, const std::function<void(size_t part)>& fn);

}  // namespace morvex
