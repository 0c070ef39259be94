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

#include <cstdint>
#include <deque>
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

  // The source's side (directory == SourceDir()): the server's list, asked
  // for with GetFile(""); an empty reply or one that is not a byte array is
  // the error "Файл-лист сервера для "%s" пуст" (an empty byte array is an
  // empty list when `allowempty` is 1). Any other directory: as
  // THashSync.
  [[nodiscard]] std::unique_ptr<StringList> GetList(bool rebuild,
                                                    const std::string& directory) override;
  // The server's list is never a local file: false for the source.
  [[nodiscard]] bool LoadFreshList(const std::string& directory, THashList& list) override;
  // SourceDir := master + "\" (not tested locally), TargetDir from the
  // directory, then SyncParams with the settings text; an empty reply is
  // "Каталог "%s" не найден на сервере", a reply with a higher priority is
  // adopted as the master's settings are by THashSync.
  void PrepareSource() override;
  // Additions and changes are fetched (FetchOne), deletions as THashSync.
  bool ApplyChange(const std::string& name, int code) override;
  // The content comes from the server, not from files of SourceDir.
  [[nodiscard]] bool CopiesFromSourceDir() const override { return false; }
  // A fetched file's size is known beforehand only from a CSV source list.
  [[nodiscard]] int64_t ChangeSize(const Change& change) const override;

  // Fetches one file through the source into `target`: the report line, and
  // on failure the error text; true on success. The bytes go to a temporary
  // file that is renamed onto the target, so a failed or interrupted fetch
  // leaves the target as it was. With a CSV source list the file gets the
  // master's last-write time. The target's directory is made when the write
  // finds it missing (also when it vanished since the previous file).
  // The content is checked against the source list's entry (size, digest)
  // and asked for once more when it does not match. A replaced file keeps
  // its mode (as root also owner and group); a new one gets the default
  // mode, or the executable mode when its name matches `execmask`.
  bool FetchOne(const std::string& name, const std::string& source, const TreePath& target,
                bool replace, std::string& reportLine, std::string& errorText);

 private:
  // The file name of a list name matches a mask of the `execmask` setting.
  [[nodiscard]] bool MatchesExecMask(const std::string& name) const;
  // With a CSV source list (sizes known) and a socket source, the requests
  // for the next few small files of the run go out before the current file
  // is written, so that the server works while this side writes. They are
  // exactly the next additions and changes of the comparison, in its order.
  bool TakeAhead(const std::string& name, Variant& reply);
  void SendAhead(const std::string& name);

  struct AheadFile {
    std::string name;
    int64_t size;  // as the list gives it
  };
  ISyncSourcePtr source_;
  std::deque<AheadFile> ahead_;
  int64_t aheadBytes_ = 0;  // the sizes of ahead_ added up
  int aheadPos_ = -1;
};

}  // namespace morvex
