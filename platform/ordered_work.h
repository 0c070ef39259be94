// Items 0..total-1 worked on by a few threads while one caller takes the
// results in item order. The workers run ahead of the caller by at most a
// window of items and claim consecutive items in batches (fewer near the end,
// so that every worker keeps busy); the caller waits for an item when it is
// not ready yet.
//
// Nobody sleeps or wakes anyone while there is work: a finished item is
// published with one atomic store, and the lock is taken only to sleep, and
// by the other side only when someone sleeps. Small items would otherwise
// spend as much time being handed over as being worked on. A sleeping side is
// woken for a run of items rather than for each one.
//
// The results live with the user, in a window of slots: item i in slot
// SlotOf(i). A worker fills the slot and calls Publish; the caller calls
// Await, reads the slot, and Release hands the slot back. Owned by the one
// calling thread; the destructor stops the workers and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morvex {

class OrderedWork {
 public:
  // Works on items [first, first + count), publishing each; stops early
  // (leaving the rest unpublished) once Stopping() is true.
  using BatchFn = std::function<void(size_t first, size_t count)>;

  // A sleeper is woken for a run of up to `wakeRun` items (fewer where the
  // window leaves no room for them): a user whose workers may hold an item
  // back until the caller has come near it keeps this below that distance.
  OrderedWork(size_t total, size_t window, size_t maxBatch, size_t wakeRun = 32);
  ~OrderedWork();
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Starts up to `threads` workers (never more than there are items, none
  // for one); returns how many run. A thread that cannot be started only
  // makes it slower.
  size_t Start(size_t threads, BatchFn batch);
  [[nodiscard]] size_t WorkerCount() const noexcept { return workers_.size(); }
  [[nodiscard]] size_t Window() const noexcept { return window_; }
  [[nodiscard]] size_t SlotOf(size_t index) const noexcept { return index % window_; }

  // A worker: the slot of `index` is filled.
  void Publish(size_t index);
  [[nodiscard]] bool Stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }
  // The flag behind Stopping, for loops that take one.
  [[nodiscard]] const std::atomic<bool>* StopFlag() const noexcept { return &stop_; }

  // The caller: waits until item `index`, which must be the next one not
  // yet released (else std::logic_error), is published.
  void Await(size_t index);
  // The caller is done with the slot of `index` (the one awaited last).
  void Release(size_t index);

  // Stops the workers (each at its next item) and joins them. Idempotent.
  void Stop() noexcept;

 private:
  bool Claim(size_t& first, size_t& count);
  void Work();

  const size_t total_;
  const size_t window_;
  const size_t maxBatch_;
  size_t threads_ = 1;  // asked for; batches are shared out among them
  size_t slack_ = 0;    // how many items later than needed a sleeper is woken
  BatchFn batch_;
  std::unique_ptr<std::atomic<bool>[]> ready_;
  std::atomic<size_t> next_{0};   // the next item a worker claims
  std::atomic<size_t> taken_{0};  // items the caller has released
  std::atomic<bool> stop_{false};
  std::atomic<bool> callerSleeps_{false};
  std::atomic<size_t> wakeAt_{0};  // the item whose worker wakes the caller
  std::atomic<int> workersSleeping_{0};
  std::atomic<size_t> roomAt_{SIZE_MAX};  // taken_ that wakes the workers
  std::mutex mutex_;                      // only for sleeping and waking
  std::condition_variable readyCv_;       // the caller: its item became ready
  std::condition_variable roomCv_;        // workers: the window moved, or stop
  std::vector<std::thread> workers_;
};

}  // namespace morvex
