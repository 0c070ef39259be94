// TServSync: the sync engine for a master that lives on a remote sync server.
// It is a THashSync whose source side (the master's settings, its hash list,
// each file's bytes) comes through an ISyncSource; the target side, the
// comparison, deletions, error modes, ".bak" handling, storing the list and
// saving the descriptor are THashSync's.
//
// The engine holds its source by shared reference; SetSource(nullptr) drops
// it (the window does that whenever the server field is edited). Files are
// fetched into a temporary file beside the target and renamed onto it, so an
// interrupted fetch never leaves a half-written target. Main thread only, like
// THashSync.
#pragma once

#include <string>

#include "remote/vx_sync.h"
#include "sync/hash_sync.h"

namespace morvex {

class TServSync : public THashSync {
 public:
  using THashSync::THashSync;

  void SetSource(ISyncSourcePtr source) { source_ = std::move(source); }
  [[nodiscard]] const ISyncSourcePtr& Source() const { return source_; }

  // Throws "Не задан интерфейс подключения к серверу" when there is no source.
  void RequireSource() const;

 private:
  ISyncSourcePtr source_;
};

}  // namespace morvex
