// SyncServerObject: one sync server object, as a client creates it over a
// connection. SyncParams names the master (a directory below the served
// root) and hands over the client's settings; the object remembers both for
// the GetFile calls that follow: the master's hash list in the kind of the
// client's `list` setting, or the bytes of one file below the master.
//
// Read-only: nothing a client sends makes the object write, create, rename or
// delete anything. Each object belongs to the connection thread that created
// it; the root it serves from is shared, read-only, by all of them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/string_list.h"
#include "server/list_cache.h"
#include "server/root_dir.h"

namespace morvex::server {

class SyncServerObject {
 public:
  // descriptorName: the file name under which a master's descriptor is
  // looked for ("" = none).
  // cache: where computed lists are kept for other clients (may be null:
  // every request scans); shared, it must outlive the object.
  // codePage: of the masters' list files and descriptors, and of the lists
  // served (clients set to the same code page read them).
  SyncServerObject(const RootDir& root, std::string descriptorName, ListCache* cache = nullptr,
                   int codePage = 0);

  // The client's settings text (lines ended by CR LF). The reply: the
  // settings of the master's descriptor when it has one, else the client's
  // text unchanged; empty when there is no such master below the root (which
  // the client reports as "not found").
  [[nodiscard]] std::string SyncParams(const std::string& settingsText);

  // The master's hash list: the master's list file of the client's list name
  // when it is fresh by the client's `listlive`, else a scan of the master
  // with the client's filter. Nothing before a successful SyncParams.
  [[nodiscard]] std::optional<std::string> ListText();

  // A file below the master by its list name; nothing when there is no
  // master yet, the name is unsafe or leaves the master, or the file is
  // missing or not a regular file.
  [[nodiscard]] std::optional<OpenedFile> OpenFile(const std::string& name) const;

  // The master as the client named it, for log lines ("" before SyncParams).
  [[nodiscard]] const std::string& MasterName() const { return masterName_; }

 private:
  const RootDir& root_;
  std::string descriptorName_;
  ListCache* cache_;
  int codePage_ = 0;
  std::shared_ptr<const MasterDir> master_;
  std::string masterName_;
  StringList clientSettings_;
};

}  // namespace morvex::server
