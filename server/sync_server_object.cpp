#include "server/sync_server_object.h"

#include <cmath>
#include <ctime>

#include "base/path_utils.h"
#include "base/text_utils.h"
#include "front/app_front.h"
#include "hashlist/file_filter.h"
#include "hashlist/hash_list.h"
#include "hashlist/sfv_header.h"
#include "platform/open_beneath.h"
#include "sync/descriptor.h"
#include "sync/hash_sync.h"

namespace morvex::server {

namespace {

// The engine that builds a master's list reports nothing: the server's log
// carries one line per connection and per failed request, not scan steps.
class TSilentFront final : public IAppFront {
 public:
  bool Request(const std::string&, const std::string&) override { return true; }
  void Notify(const std::string&, int32_t) override {}
  void Progress(int32_t, int32_t) override {}
};

bool EndsWithText(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameTextAscii(s.substr(s.size() - suffix.size()), suffix);
}

// The list file is fresh by the same rule the client applies to its own:
// any age when the lifetime is negative, never when it is zero, else younger
// than the lifetime in days.
bool Fresh(int fd, double listLive) {
  if (std::fabs(listLive) <= 0.001) return false;
  if (listLive < 0) return true;
  FdInfo info;
  if (!StatFd(fd, info)) return false;
  const double ageDays =
      std::difftime(std::time(nullptr), static_cast<std::time_t>(info.mtimeSec)) / 86400.0;
  return ageDays < listLive;
}

}  // namespace

TSyncServerObject::TSyncServerObject(const TRootDir& root, std::string descriptorName)
    : root_(root), descriptorName_(std::move(descriptorName)) {}

std::string TSyncServerObject::SyncParams(const std::string& settingsText) {
  TStringList settings;
  settings.SetText(settingsText);
  master_ = root_.OpenMaster(Trim(settings.Value("master")));
  masterName_ = settings.Value("master");
  if (!master_) {
    clientSettings_.Clear();
    return {};
  }
  clientSettings_ = settings;
  if (!descriptorName_.empty()) {
    if (std::optional<TOpenFile> file = master_->OpenFile(descriptorName_)) {
      TStringList lines;
      lines.SetText(ReadToEnd(file->fd.Get()));
      TStringList theirs;
      if (EndsWithText(descriptorName_, ".ini")) {
        ReadIniSection(lines, kDescriptorSection, theirs);
      } else if (EndsWithText(descriptorName_, ".sfv")) {
        ReadHeaderSettings(lines, theirs);
      }
      if (!theirs.Empty()) {
        // The client adopts these settings when their priority is higher
        // than its own (which it sends), keeping its six local keys. The list
        // it asks for next must be scanned with the filter it then has.
        const int mine = StrToIntDef(Trim(settings.Value("priority")), 0);
        if (StrToIntDef(Trim(theirs.Value("priority")), 0) > mine) {
          TStringList effective = theirs;
          for (const char* key : {"dir", "list", "master", "priority", "server", "del"}) {
            effective.SetValue(key, settings.Value(key));
          }
          clientSettings_ = effective;
        }
        return theirs.Text();
      }
    }
  }
  return settingsText;
}

std::optional<std::string> TSyncServerObject::ListText() {
  if (!master_) return std::nullopt;
  // The client's settings drive the scan (filter, list kind, list lifetime),
  // but the engine must neither touch the client's directory nor delete the
  // client's pending ".bak" names below the master, so those keys are
  // replaced before the settings are loaded.
  TStringList settings = clientSettings_;
  const std::string listName(SplitPath(Trim(settings.Value("list")), "\\/").name);
  settings.SetValue("del", "");
  settings.SetValue("dir", master_->Path());
  settings.SetValue("list", listName);
  if (!descriptorName_.empty()) {
    std::string exPath = settings.Value("expath");
    AppendWithSep(exPath, descriptorName_, ";");
    settings.SetValue("expath", exPath);
  }
  THashSync engine(std::make_shared<TSilentFront>());
  engine.LoadSettings(settings);

  if (!listName.empty()) {
    if (std::optional<TOpenFile> file = master_->OpenFile(listName)) {
      if (Fresh(file->fd.Get(), engine.ListLive())) return ReadToEnd(file->fd.Get());
    }
  }
  std::unique_ptr<TFileFilter> filter = engine.MakeScanFilter();
  std::unique_ptr<TStringList> lines = engine.BuildList(*filter, nullptr);
  std::string text = lines->Text();
  // A scan counts a link to a file as that file. A link that leads out of
  // the master is left out of the list: its file is never served, and its
  // size, time or digest is not the client's business either.
  std::unique_ptr<THashList> list = engine.NewHashList();
  list->ParseText(text);
  bool dropped = false;
  for (int i = list->Count() - 1; i >= 0; --i) {
    if (master_->IsSymlink(list->Name(i)) && !master_->OpenFile(std::string(list->Name(i)))) {
      list->Delete(i);
      dropped = true;
    }
  }
  return dropped ? list->GetListText() : text;
}

std::optional<TOpenFile> TSyncServerObject::OpenFile(const std::string& name) const {
  if (!master_) return std::nullopt;
  return master_->OpenFile(name);
}

}  // namespace morvex::server
