// Reading the levels of a directory walk ahead of it on worker threads. The
// walk itself stays on its own thread and visits the entries exactly as it
// would reading each level when it gets there: the workers only read (and
// look up) the directories it is expected to enter next, each a task of its
// own, and hand the levels over whole. Whatever reading a level gave (its
// entries, an errno, an exception) reaches the walk at the point where it
// takes that level, so the walk reports errors and calls its front in the
// same order whatever the thread count.
//
// The tasks run in the walk's own order (a directory before its
// subdirectories, those in entry order), so the levels read ahead are the
// ones needed soonest; once kWalkAheadEntries entries wait unvisited the
// workers pause. When the walk comes to a level that no worker has started,
// it reads that level itself instead of waiting. A guess that the walk would
// enter a directory which it then passes over costs a read, never a result:
// what was read below it is dropped.
//
// Each worker starts on a core that the walking thread and the other
// workers were not on (MoveToFreeCore), and the system is free to move it
// from there.
//
// Owned by one walking thread; the destructor stops and joins the workers,
// so no thread outlives one walk. The read and enter functions run on the
// workers, several at once, and must only read shared state.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "platform/dir_enum.h"

namespace morvex {

// How many entries read ahead may wait for the walk before the workers stop
// reading more.
inline constexpr size_t kWalkAheadEntries = size_t{1} << 16;

// One level as the walk visits it.
struct WalkLevel {
  bool read = false;  // false: the directory could not be read, see error
  int error = 0;      // errno of the failed read
  std::exception_ptr raised;
  std::vector<DirEntry> entries;       // in visiting order
  std::vector<std::string> leftovers;  // names taken out of entries, in the order read
};

class WalkAhead {
 public:
  struct Node;
  // Reads the level of dir (native, ends with "/"; relDir is its list name
  // relative to the walk's root) into level, which starts empty.
  using ReadFn =
      std::function<void(const std::string& dir, const std::string& relDir, WalkLevel& level)>;
  // Whether the walk is expected to enter the subdirectory entry of relDir.
  using EnterFn = std::function<bool(const std::string& relDir, const DirEntry& entry)>;

  // Up to `workers` threads, started as there are directories to read
  // ahead; 0: the walk reads every level itself.
  WalkAhead(unsigned workers, ReadFn read, EnterFn enter);
  ~WalkAhead();
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  // The node of the walk's root directory.
  [[nodiscard]] std::shared_ptr<Node> Root(const std::string& dir);
  // The level of node, waiting for it when a worker is reading it and
  // reading it here when none has started; once per node.
  [[nodiscard]] WalkLevel Take(Node& node);
  // The node of subdirectory entries[index] of parent's level (named name),
  // which the walk is about to enter.
  [[nodiscard]] std::shared_ptr<Node> Enter(Node& parent, size_t index, const std::string& name);
  // The walk is done with parent's level: what was read ahead below the
  // subdirectories it did not enter is dropped.
  void Leave(Node& parent);

 private:
  struct Later {
    bool operator()(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) const;
  };
  void Work();
  // The first queued level no thread has started, marked as being read;
  // null when there is none or no room ahead. With mutex_ held.
  std::shared_ptr<Node> NextTask();
  void Read(Node& node, WalkLevel& level);
  // Files level into node and queues the subdirectories expected to be
  // entered; the caller's own levels do not count as read ahead.
  void Finish(Node& node, WalkLevel level, bool byWalk);
  void Drop(Node& node);  // with mutex_ held
  void StartWorkers();    // with mutex_ held

  const unsigned maxWorkers_;
  const ReadFn read_;
  const EnterFn enter_;
  std::mutex mutex_;
  std::condition_variable workCv_;   // workers: a task, room, or stop
  std::condition_variable readyCv_;  // the walk: a level it waits for is read
  std::priority_queue<std::shared_ptr<Node>, std::vector<std::shared_ptr<Node>>, Later> queue_;
  size_t ahead_ = 0;  // entries read ahead and not yet taken
  bool stop_ = false;
  std::vector<std::thread> workers_;
  // The cores the walking thread and the workers were on when each worker
  // started: every new worker moves to one none of them is on.
  std::vector<int> cores_;
};

}  // namespace morvex
