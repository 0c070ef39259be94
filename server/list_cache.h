// ListCache: the lists the server has computed, kept for the next client
// that asks for the same one. A list is named by the master (its real path),
// the list kind and the whole scan filter. Before a cached list is given out
// the master is checked with a quick scan of names, sizes and last-write
// times (the CSV list of the same filter, no file opened); the list is
// reused only when that scan is the one the list was computed with.
//
// Single flight: requests for the same list share one check and one
// computation. A request only accepts a check that began after it arrived,
// so a change made before a request is always seen; requests arriving
// while a check runs wait for it and then share the next one. The cache
// holds at most its byte budget of list text, dropping the least recently
// used lists first; a list larger than the budget is computed and not kept.
//
// Thread-safe; one cache serves every connection of a server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hashlist/md5.h"

namespace morvex::server {

class ListCache {
 public:
  using SharedText = std::shared_ptr<const std::string>;
  // Quick scan of the master: the text that changes when any listed file
  // changes (names, sizes, times).
  using CheckFn = std::function<std::string()>;
  // The full computation of the list (hashing, for MD5 and SFV).
  using BuildFn = std::function<std::string()>;

  explicit ListCache(int64_t maxBytes) : maxBytes_(maxBytes) {}

  // The list of key. When checkIsList, the check's text is the list itself
  // (CSV) and build is not called. Errors of check or build propagate to
  // the requests that shared them.
  [[nodiscard]] SharedText Get(const std::string& key, bool checkIsList, const CheckFn& check,
                               const BuildFn& build);

  // Statistics, for the log and for tests.
  struct CacheStats {
    uint64_t checks = 0;  // quick scans run
    uint64_t builds = 0;  // lists computed
    uint64_t hits = 0;    // requests answered from a kept list
    int64_t bytes = 0;    // list text held
  };
  [[nodiscard]] CacheStats Stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct CacheEntry {
    bool checking = false;
    bool checked = false;
    Clock::time_point checkStart{};
    MD5Digest state{};     // digest of the last check's text
    SharedText checkText;  // that text, while requests are waiting for it
    bool building = false;
    SharedText text;
    MD5Digest textState{};
    std::list<std::string>::iterator lru;
    bool inLru = false;
  };
  void Keep(const std::string& key, CacheEntry& entry, SharedText text, const MD5Digest& state);
  void Touch(const std::string& key, CacheEntry& entry);

  const int64_t maxBytes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, CacheEntry> entries_;
  std::list<std::string> lru_;  // most recently used first
  CacheStats stats_;
};

}  // namespace morvex::server
