#include "server/list_cache.h"

namespace morvex::server {

namespace {

MD5Digest DigestOf(const std::string& text) {
  MD5Context ctx;
  ctx.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return ctx.Final();
}

}  // namespace

ListCache::CacheStats ListCache::Stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

void ListCache::Touch(const std::string& key, CacheEntry& entry) {
  if (entry.inLru) lru_.erase(entry.lru);
  lru_.push_front(key);
  entry.lru = lru_.begin();
  entry.inLru = true;
}

void ListCache::Keep(const std::string& key, CacheEntry& entry, SharedText text,
                     const MD5Digest& state) {
  if (entry.text) stats_.bytes -= static_cast<int64_t>(entry.text->size());
  entry.text.reset();
  const auto size = static_cast<int64_t>(text->size());
  if (size > maxBytes_) return;
  entry.text = std::move(text);
  entry.textState = state;
  stats_.bytes += size;
  Touch(key, entry);
  // Room for it: the least recently used lists go first (never one that a
  // request is computing).
  for (auto it = lru_.end(); stats_.bytes > maxBytes_ && it != lru_.begin();) {
    --it;
    CacheEntry& old = entries_[*it];
    if (&old == &entry || !old.text) continue;
    stats_.bytes -= static_cast<int64_t>(old.text->size());
    old.text.reset();
  }
}

ListCache::SharedText ListCache::Get(const std::string& key, bool checkIsList, const CheckFn& check,
                                     const BuildFn& build) {
  const Clock::time_point arrival = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  CacheEntry& entry = entries_[key];
  // 1. A check of the master that began after this request arrived.
  MD5Digest state{};
  SharedText checkText;
  for (;;) {
    if (entry.checked && entry.checkStart >= arrival) {
      state = entry.state;
      checkText = entry.checkText;
      break;
    }
    if (entry.checking) {
      changed_.wait(lock);
      continue;
    }
    entry.checking = true;
    const Clock::time_point start = Clock::now();
    lock.unlock();
    std::string text;
    try {
      text = check();
    } catch (...) {
      lock.lock();
      entry.checking = false;
      changed_.notify_all();
      throw;
    }
    auto shared = std::make_shared<const std::string>(std::move(text));
    const MD5Digest digest = DigestOf(*shared);
    lock.lock();
    stats_.checks++;
    entry.checking = false;
    entry.checked = true;
    entry.checkStart = start;
    entry.state = digest;
    // Kept for the requests that share this check only when it is the list.
    entry.checkText = checkIsList ? shared : nullptr;
    changed_.notify_all();
    state = digest;
    checkText = shared;
    break;
  }
  if (checkIsList) {
    if (entry.text && entry.textState == state) {
      stats_.hits++;
      Touch(key, entry);
      return entry.text;
    }
    Keep(key, entry, checkText, state);
    return checkText;
  }
  // 2. The list computed from that state, once for all who share it.
  for (;;) {
    if (entry.text && entry.textState == state) {
      stats_.hits++;
      Touch(key, entry);
      return entry.text;
    }
    if (entry.building) {
      changed_.wait(lock);
      continue;
    }
    entry.building = true;
    lock.unlock();
    std::string text;
    try {
      text = build();
    } catch (...) {
      lock.lock();
      entry.building = false;
      changed_.notify_all();
      throw;
    }
    auto shared = std::make_shared<const std::string>(std::move(text));
    lock.lock();
    stats_.builds++;
    entry.building = false;
    // Computed after the check, so it is at least as new as the state it is
    // filed under: a change in between makes the next check differ, and the
    // list is computed again then.
    Keep(key, entry, shared, state);
    changed_.notify_all();
    return shared;
  }
}

}  // namespace morvex::server
