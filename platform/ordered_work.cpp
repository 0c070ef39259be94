#include "platform/ordered_work.h"

#include <algorithm>
#include <stdexcept>

namespace morvex {

OrderedWork::OrderedWork(size_t total, size_t window, size_t maxBatch, size_t wakeRun)
    : total_(total),
      window_(std::max<size_t>(window, 1)),
      maxBatch_(std::max<size_t>(maxBatch, 1)),
      ready_(std::make_unique<std::atomic<bool>[]>(window_)) {
  // Waking a run of items later than needed must never make a batch wait
  // for room that only the waiting side can make.
  slack_ = std::min(wakeRun, window_ - std::min(maxBatch_, window_));
}

OrderedWork::~OrderedWork() {
  Stop();
}

size_t OrderedWork::Start(size_t threads, BatchFn batch) {
  threads = std::min(threads, total_);
  if (threads <= 1) return 0;
  batch_ = std::move(batch);
  threads_ = threads;
  try {
    workers_.reserve(threads);
    for (size_t k = 0; k < threads; ++k) workers_.emplace_back([this] { Work(); });
  } catch (...) {
    // Fewer workers only make it slower.
  }
  return workers_.size();
}

void OrderedWork::Stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  roomCv_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

bool OrderedWork::Claim(size_t& first, size_t& count) {
  size_t start = next_.load(std::memory_order_relaxed);
  for (;;) {
    if (stop_.load(std::memory_order_relaxed) || start >= total_) return false;
    // Smaller batches towards the end, so that the last items are spread
    // over every worker instead of queued behind one.
    const size_t share = (total_ - start) / (threads_ * 4);
    const size_t n = std::clamp<size_t>(share, 1, std::min(maxBatch_, window_));
    if (next_.compare_exchange_weak(start, start + n, std::memory_order_relaxed)) {
      first = start;
      count = n;
      break;
    }
  }
  // Every item of the batch must have its slot free: the caller has taken
  // the item a window before it. Batches are claimed in order, so the items
  // the caller waits for are never behind a worker that waits here. Once
  // asleep, a worker waits for slack_ items more, so that it is woken once
  // per run of items rather than for each one.
  if (first + count <= taken_.load() + window_) return true;
  std::unique_lock lock(mutex_);
  const size_t need = first + count + slack_ - window_;
  for (;;) {
    if (stop_.load()) return false;
    if (taken_.load() >= need) return true;
    workersSleeping_.fetch_add(1);
    roomAt_.store(std::min(roomAt_.load(), need));
    if (!stop_.load() && taken_.load() < need) roomCv_.wait(lock);
    workersSleeping_.fetch_sub(1);
  }
}

void OrderedWork::Publish(size_t index) {
  // Sequentially consistent with the caller's flag: either it sees the item
  // ready before it sleeps, or this side sees it asleep.
  ready_[SlotOf(index)].store(true);
  if (callerSleeps_.load() && wakeAt_.load() == index) {
    std::lock_guard lock(mutex_);
    readyCv_.notify_one();
  }
}

void OrderedWork::Work() {
  size_t first = 0;
  size_t count = 0;
  while (Claim(first, count)) batch_(first, count);
}

void OrderedWork::Await(size_t index) {
  // Waiting for an item out of turn would wait for ever: the window only
  // moves when the caller takes the oldest item.
  if (index != taken_.load(std::memory_order_relaxed))
    throw std::logic_error("ordered items taken out of order");
  const std::atomic<bool>& ready = ready_[SlotOf(index)];
  while (!ready.load()) {
    // Woken for a run of items, not for each: the workers are likely to
    // finish the next ones by the time this one is ready. When the end of
    // that run is ready already (another worker's batch), the wait is for
    // this item itself: waiting for a ready one would not sleep at all, and
    // on few cores the caller would spin against the very worker it waits
    // for.
    size_t wakeAt = std::min(index + slack_, total_ - 1);
    if (ready_[SlotOf(wakeAt)].load()) wakeAt = index;
    const std::atomic<bool>& last = ready_[SlotOf(wakeAt)];
    std::unique_lock lock(mutex_);
    wakeAt_.store(wakeAt);
    callerSleeps_.store(true);
    while (!last.load()) readyCv_.wait(lock);
    callerSleeps_.store(false);
  }
}

void OrderedWork::Release(size_t index) {
  ready_[SlotOf(index)].store(false, std::memory_order_relaxed);
  taken_.store(index + 1);
  if (workersSleeping_.load() > 0 && index + 1 >= roomAt_.load()) {
    std::lock_guard lock(mutex_);
    roomAt_.store(SIZE_MAX);
    roomCv_.notify_all();
  }
}

}  // namespace morvex
