#include "server/sync_server_object.h"

#include <cmath>
#include <ctime>

#include "base/path_utils.h"
#include "base/text_utils.h"
#include "hashlist/descriptor.h"
#include "hashlist/file_filter.h"
#include "hashlist/hash_list.h"
#include "hashlist/sync_settings.h"
#include "platform/code_page.h"
#include "platform/open_beneath.h"
#include "server/master_scan.h"

namespace morvex::server {

namespace {

// The list file is fresh by the rule the client applies to its own.
bool Fresh(int fd, const SyncSettings& settings) {
  std::optional<double> ageDays;
  FdInfo info;
  if (StatFd(fd, info)) {
    ageDays = std::difftime(std::time(nullptr), static_cast<std::time_t>(info.mtimeSec)) / 86400.0;
  }
  return settings.ListFresh(ageDays);
}

}  // namespace

SyncServerObject::SyncServerObject(const RootDir& root, std::string descriptorName,
                                   ListCache* cache, int codePage)
    : root_(root), descriptorName_(std::move(descriptorName)), cache_(cache), codePage_(codePage) {}

std::string SyncServerObject::SyncParams(const std::string& settingsText) {
  StringList settings;
  settings.SetText(settingsText);
  master_ = root_.OpenMaster(Trim(settings.Value("master")));
  masterName_ = settings.Value("master");
  if (!master_) {
    clientSettings_.Clear();
    return {};
  }
  clientSettings_ = settings;
  if (!descriptorName_.empty()) {
    if (std::optional<OpenedFile> file = master_->OpenFile(descriptorName_)) {
      StringList theirs;
      (void)ParseDescriptorText(descriptorName_, ReadToEnd(file->fd.Get()), theirs, codePage_);
      if (!theirs.Empty()) {
        // The client adopts these settings when their priority is higher
        // than its own (which it sends), keeping its six local keys. The list
        // it asks for next must be scanned with the filter it then has.
        StringList effective = theirs;
        if (AdoptIfHigherPriority(settings, 0, effective)) clientSettings_ = effective;
        return theirs.Text();
      }
    }
  }
  return settingsText;
}

std::optional<std::string> SyncServerObject::ListText() {
  if (!master_) return std::nullopt;
  // The client's settings drive the scan (filter, list kind, list lifetime)
  // of the master, not of the client's directory, and only by the list's
  // file name. Loading them has no side effect, so the client's pending
  // deletions (`del`) stay the client's business.
  StringList settings = clientSettings_;
  const std::string listName(SplitPath(Trim(settings.Value("list")), "\\/").name);
  settings.SetValue("dir", master_->Path());
  settings.SetValue("list", listName);
  // The server's files are in its own code page, whatever the client's is.
  settings.SetValue("codepage", CodePageName(codePage_));
  SyncSettings values;
  values.Load(settings);
  if (!descriptorName_.empty()) AppendWithSep(values.Filter.ExPath, descriptorName_, ";");

  if (!listName.empty()) {
    if (std::optional<OpenedFile> file = master_->OpenFile(listName)) {
      if (Fresh(file->fd.Get(), values)) return ReadToEnd(file->fd.Get());
    }
  }
  // The scan walks the master by descriptor: a directory swapped for a link
  // while it runs is not entered, and a link to a file is listed only when
  // it resolves beneath the master, as GetFile would serve it. The server's
  // log carries one line per connection and per failed request, not scan
  // progress: the filter has no front.
  const TFileFilter filter = values.ScanFilter();
  const uint8_t kind = values.ListKind();
  const int fd = master_->Fd();
  const std::string& path = master_->Path();
  // Lists are made and cached in UTF-8 and sent in the server's code page.
  const auto served = [&](const std::string& text) {
    return codePage_ == kUtf8CodePage
               ? text
               : EncodeToCodePage(text, codePage_, masterName_ + "\\" + listName);
  };
  if (!cache_) return served(ScanMasterList(fd, path, filter, kind));
  // Everything that makes two lists differ names the cached one.
  std::string key = path;
  for (const std::string* part : {&filter.InMask, &filter.ExMask, &filter.ExDir, &filter.ExPath}) {
    key += '\n' + *part;
  }
  key += '\n' + std::to_string(kind) + (filter.Recurse ? "r" : "-");
  ListCache::SharedText text = cache_->Get(
      key, kind == ltCSV, [&] { return ScanMasterList(fd, path, filter, ltCSV); },
      [&] { return ScanMasterList(fd, path, filter, kind); });
  return served(*text);
}

std::optional<OpenedFile> SyncServerObject::OpenFile(const std::string& name) const {
  if (!master_) return std::nullopt;
  return master_->OpenFile(name);
}

}  // namespace morvex::server
