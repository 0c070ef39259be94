#include "hashlist/walk_ahead.h"

#include <algorithm>
#include <utility>

#include "platform/cpu.h"

namespace morvex {

struct WalkAhead::Node {
  enum class State : uint8_t { kQueued, kReading, kRead, kTaken };
  std::string dir;
  std::string relDir;
  // The entry indices from the root down: the walk visits nodes in the
  // order of these keys.
  std::vector<uint32_t> key;
  State state = State::kQueued;
  bool dropped = false;
  WalkLevel level;  // kRead only
  // Per entry of the level, the subdirectories read ahead (null: none).
  std::vector<std::shared_ptr<Node>> children;
};

bool WalkAhead::Later::operator()(const std::shared_ptr<Node>& a,
                                  const std::shared_ptr<Node>& b) const {
  return b->key < a->key;
}

WalkAhead::WalkAhead(unsigned workers, ReadFn read, EnterFn enter)
    : maxWorkers_(workers), read_(std::move(read)), enter_(std::move(enter)) {}

WalkAhead::~WalkAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  workCv_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::shared_ptr<WalkAhead::Node> WalkAhead::Root(const std::string& dir) {
  auto node = std::make_shared<Node>();
  node->dir = dir;
  return node;
}

void WalkAhead::StartWorkers() {
  // One more worker for each task that no worker is free for, so that a
  // tree of a few directories starts a few threads, not all of them. None
  // once stopping: the destructor joins the workers there are.
  if (stop_) return;
  try {
    if (workers_.empty()) cores_.assign(1, CurrentCore());
    while (workers_.size() < maxWorkers_ && workers_.size() < queue_.size())
      workers_.emplace_back([this] { Work(); });
  } catch (...) {
    // Fewer workers only make the walk slower: it reads what no worker has
    // started itself.
  }
}

void WalkAhead::Read(Node& node, WalkLevel& level) {
  try {
    read_(node.dir, node.relDir, level);
  } catch (...) {
    level.entries.clear();
    level.leftovers.clear();
    level.raised = std::current_exception();
  }
}

void WalkAhead::Finish(Node& node, WalkLevel level, bool byWalk) {
  std::vector<std::shared_ptr<Node>> children;
  try {
    for (size_t i = 0; i < level.entries.size(); ++i) {
      const DirEntry& e = level.entries[i];
      if (e.kind != DirEntry::Kind::Directory || !enter_(node.relDir, e)) continue;
      if (children.empty()) children.resize(level.entries.size());
      auto child = std::make_shared<Node>();
      child->dir = node.dir + e.name + "/";
      child->relDir = node.relDir + e.name + "\\";
      child->key = node.key;
      child->key.push_back(static_cast<uint32_t>(i));
      children[i] = std::move(child);
    }
  } catch (...) {
    // Nothing read ahead below this level: the walk reads it as it goes.
    children.clear();
  }
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (node.dropped || stop_) return;
    for (const auto& child : children) {
      if (!child) continue;
      queue_.push(child);
      queued = true;
    }
    if (!byWalk) ahead_ += level.entries.size();
    node.level = std::move(level);
    node.children = std::move(children);
    node.state = Node::State::kRead;
    if (queued) StartWorkers();
  }
  if (queued) workCv_.notify_all();
  if (!byWalk) readyCv_.notify_all();
}

std::shared_ptr<WalkAhead::Node> WalkAhead::NextTask() {
  while (!queue_.empty() && ahead_ < kWalkAheadEntries) {
    std::shared_ptr<Node> node = queue_.top();
    queue_.pop();
    // Taken by the walk itself meanwhile, or below a directory it passed.
    if (node->state != Node::State::kQueued || node->dropped) continue;
    node->state = Node::State::kReading;
    return node;
  }
  return nullptr;
}

void WalkAhead::Work() {
  {
    // Each thread of a walk reads levels until the walk ends: left beside
    // the thread that started it, a worker would share that core with it.
    std::lock_guard lock(mutex_);
    const int core = MoveToFreeCore(cores_);
    if (core >= 0) cores_.push_back(core);
  }
  for (;;) {
    std::shared_ptr<Node> node;
    {
      std::unique_lock lock(mutex_);
      workCv_.wait(lock,
                   [this] { return stop_ || (!queue_.empty() && ahead_ < kWalkAheadEntries); });
      if (stop_) return;
      node = NextTask();
      if (!node) continue;
    }
    WalkLevel level;
    Read(*node, level);
    Finish(*node, std::move(level), false);
  }
}

WalkLevel WalkAhead::Take(Node& node) {
  std::unique_lock lock(mutex_);
  if (node.state == Node::State::kQueued) {
    node.state = Node::State::kReading;
    lock.unlock();
    WalkLevel level;
    Read(node, level);
    Finish(node, std::move(level), true);
    lock.lock();
  } else {
    // While a worker reads this level the walk reads the next one waiting,
    // as a worker would, instead of sleeping: every thread reads until the
    // level is there.
    while (node.state != Node::State::kRead) {
      if (const auto next = NextTask()) {
        lock.unlock();
        WalkLevel level;
        Read(*next, level);
        Finish(*next, std::move(level), false);
        lock.lock();
        continue;
      }
      readyCv_.wait(lock);
    }
    // Only a worker paused for room needs waking: one waiting for a task
    // would look and wait again, for every level the walk takes.
    const bool wasFull = ahead_ >= kWalkAheadEntries;
    ahead_ -= node.level.entries.size();
    if (wasFull && ahead_ < kWalkAheadEntries) workCv_.notify_all();
  }
  node.state = Node::State::kTaken;
  return std::move(node.level);
}

std::shared_ptr<WalkAhead::Node> WalkAhead::Enter(Node& parent, size_t index,
                                                  const std::string& name) {
  std::lock_guard lock(mutex_);
  if (index < parent.children.size() && parent.children[index])
    return std::move(parent.children[index]);
  auto node = std::make_shared<Node>();
  node->dir = parent.dir + name + "/";
  node->relDir = parent.relDir + name + "\\";
  node->key = parent.key;
  node->key.push_back(static_cast<uint32_t>(index));
  return node;
}

void WalkAhead::Drop(Node& node) {
  node.dropped = true;
  if (node.state == Node::State::kRead) {
    ahead_ -= node.level.entries.size();
    node.level = WalkLevel();
  }
  for (auto& child : node.children)
    if (child) Drop(*child);
  node.children.clear();
}

void WalkAhead::Leave(Node& parent) {
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    const bool wasFull = ahead_ >= kWalkAheadEntries;
    for (auto& child : parent.children)
      if (child) Drop(*child);
    parent.children.clear();
    room = wasFull && ahead_ < kWalkAheadEntries;
  }
  if (room) workCv_.notify_all();
}

}  // namespace morvex
