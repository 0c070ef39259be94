#include "sync/serv_sync.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <functional>
#include <vector>

#include "base/path_utils.h"
#include "base/safe_call.h"
#include "base/string_list.h"
#include "base/text_utils.h"
#include "base/translate.h"
#include "hashlist/file_filter.h"
#include "hashlist/hash_list.h"
#include "hashlist/list_formats.h"
#include "platform/code_page.h"
#include "platform/file_io.h"
#include "platform/file_ops.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "remote/variant.h"
#include "sync/content_check.h"

namespace morvex {

namespace {

// Change codes (the change list's foAdd and foDelete).
constexpr int kAdd = 1;
constexpr int kDelete = 2;

// The bytes of a one-dimensional byte array; nothing for any other value.
std::string_view ByteArrayView(const Variant& value) {
  const Variant& v = value.Deref();
  if (!v.IsArray() || v.Array().ElementType() != varByte || v.Array().Dimensions() != 1) {
    return {};
  }
  const SafeArray& array = v.Array();
  return {reinterpret_cast<const char*>(array.Data()), array.ByteCount()};
}

bool IsByteArray(const Variant& value) {
  const Variant& v = value.Deref();
  return v.IsArray() && v.Array().ElementType() == varByte && v.Array().Dimensions() == 1;
}

// Files fetched ahead: how many and how many bytes at most, and only files
// up to kAheadBytes each, so that the replies waiting for this side fit the
// socket buffers and the server is seldom kept waiting on a send. The
// look-ahead is refilled once half of it has been taken, so that its
// requests go out in batches.
constexpr size_t kAheadFiles = 32;
constexpr int64_t kAheadBudget = 1024 * 1024;
constexpr int64_t kAheadBytes = 256 * 1024;

// The leading decimal digits of a CSV hash text: the last-write time.
int64_t LeadingFileTime(std::string_view hash) {
  size_t n = 0;
  while (n < hash.size() && std::isdigit(static_cast<unsigned char>(hash[n]))) ++n;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(hash.data(), hash.data() + n, value);
  (void)end;
  return ec == std::errc() ? value : 0;
}

}  // namespace

void TServSync::RequireSource() const {
  if (!source_) throw Exception(Tr("Не задан интерфейс подключения к серверу"));
}

std::unique_ptr<StringList> TServSync::GetList(bool rebuild, const std::string& directory) {
  if (directory != SourceDir()) return THashSync::GetList(rebuild, directory);
  RequireSource();
  Variant reply;
  CheckSafeCall(source_->GetFile("", reply));
  const std::string_view text = ByteArrayView(reply);
  // An empty master is refused unless the run allows it; then it is an
  // empty list, and the deletion guard of ApplyChanges lets it through.
  if (text.empty() && !(IsByteArray(reply) && Trim(RunSetting("allowempty")) == "1")) {
    throw Exception(Format(Tr("Файл-лист сервера для \"%s\" пуст"), SourceDir().c_str()));
  }
  auto list = std::make_unique<StringList>();
  list->SetText(DecodeFromCodePage(
      text, CodePage(),
      Format("%s (%s)", SourceDir().c_str(), Settings().Value("server").c_str())));
  return list;
}

bool TServSync::LoadFreshList(const std::string& directory, THashList& list) {
  if (directory == SourceDir()) return false;
  return THashSync::LoadFreshList(directory, list);
}

void TServSync::PrepareSource() {
  RequireSource();
  ahead_.clear();
  aheadBytes_ = 0;
  aheadPos_ = -1;
  // The master is a path on the server: not tested here, and "\" is added
  // even when it ends in one, as the names sent are relative anyway.
  SetSourceDir(Settings().Value("master") + "\\");
  if (GetDir().empty()) throw Exception(Tr("Каталог назначения не задан"));
  SetTargetDir(IncludeTrailingSlash(GetDir()));
  Report(Tr("Синхронизация настроек источника..."), nfStep);

  // The server learns the kind of list to send from `list`; a descriptor
  // that is its own list (".sfv") or a list given on the command line has
  // no such key, so it is added for the server's copy only.
  StringList sent = Settings();
  if (Trim(sent.Value("list")).empty() && !ListName().empty()) {
    sent.SetValue("list", SplitPath(ListName(), "\\/").name);
  }
  // Likewise the priority the adoption below compares with, so that the
  // server scans the master with the filter this engine will have.
  if (Trim(sent.Value("priority")).empty())
    sent.SetValue("priority", DescriptorInDir() ? "-1" : "0");
  std::string reply;
  CheckSafeCall(source_->SyncParams(sent.Text(), reply));
  StringList lines;
  lines.SetText(reply);
  if (lines.Empty()) {
    throw Exception(Format(Tr("Каталог \"%s\" не найден на сервере"), SourceDir().c_str()));
  }
  if (MergeSettings(lines, false)) {
    Report(Tr("Сервер обновил параметры синхронизации"), nfInfo);
    LoadSettings(Settings());
  }
}

bool TServSync::ApplyChange(const std::string& name, int code) {
  RequireSource();
  // Deleting is the same on both engines.
  if (code == kDelete) return THashSync::ApplyChange(name, code);
  const std::string source = SourceDir() + name;
  const TreePath target = TargetPath(name);
  std::string reportLine;
  std::string errorText;
  const bool ok = FetchOne(name, source, target, code != kAdd, reportLine, errorText);
  return FinishChange(reportLine, ok, errorText);
}

int64_t TServSync::ChangeSize(const Change& change) const {
  if (change.op == kDelete) return THashSync::ChangeSize(change);
  auto* csv = dynamic_cast<TCSVList*>(SourceList());
  if (csv == nullptr) return -1;
  const int i = csv->IndexOfName(change.name);
  return i < 0 ? -1 : CsvEntrySize(csv->Hash(i));
}

bool TServSync::TakeAhead(const std::string& name, Variant& reply) {
  ISyncSourceAhead* fetcher = source_->ReadAhead();
  if (fetcher == nullptr || ahead_.empty()) return false;
  // The source dropped them (another call came first): start afresh.
  if (fetcher->PendingGetFiles() != ahead_.size() || ahead_.front().name != name) {
    // Another call came first, or this is not the predicted file: the direct
    // call drops what is outstanding, and the look-ahead starts afresh.
    ahead_.clear();
    aheadBytes_ = 0;
    aheadPos_ = -1;
    return false;
  }
  aheadBytes_ -= ahead_.front().size;
  ahead_.pop_front();
  std::string answered;
  CheckSafeCall(fetcher->TakeGetFile(answered, reply));
  return true;
}

void TServSync::SendAhead(const std::string& name) {
  ISyncSourceAhead* fetcher = source_->ReadAhead();
  auto* source = dynamic_cast<TCSVList*>(SourceList());
  THashList* target = TargetList();
  if (fetcher == nullptr || source == nullptr || target == nullptr) return;
  const int current = source->IndexOfName(name);
  if (current < 0) return;
  // Entries up to aheadPos_ have been looked at already; each is looked at
  // once per run.
  if (aheadPos_ < current) aheadPos_ = current;
  // Refilled in batches: the requests of a batch go out in one send and
  // wake the server once.
  if (ahead_.size() > kAheadFiles / 2 || aheadBytes_ > kAheadBudget / 2) return;
  std::vector<std::string> batch;
  std::vector<int64_t> sizes;
  int64_t bytes = aheadBytes_;
  int pos = aheadPos_;
  while (ahead_.size() + batch.size() < kAheadFiles && pos + 1 < source->Count()) {
    const int j = pos + 1;
    // Only the entries the comparison makes additions or changes.
    const int t = target->IndexOfName(source->Name(j));
    if (t >= 0 && source->SameHash(j, *target, t)) {
      pos = j;
      continue;
    }
    const int64_t size = CsvEntrySize(source->Hash(j));
    if (size < 0 || size > kAheadBytes) break;  // fetched directly when its turn comes
    if (bytes + size > kAheadBudget) break;     // asked for in a later batch
    batch.emplace_back(source->Name(j));
    sizes.push_back(size);
    bytes += size;
    pos = j;
  }
  if (!batch.empty() && Failed(fetcher->SendGetFiles(batch))) {
    // The direct calls for those files meet the same failure and report
    // it; the record of this one is not wanted.
    ClearErrorInfo();
    return;
  }
  for (size_t i = 0; i < batch.size(); ++i) ahead_.push_back({std::move(batch[i]), sizes[i]});
  aheadBytes_ = bytes;
  aheadPos_ = pos;
}

bool TServSync::FetchOne(const std::string& name, const std::string& source, const TreePath& target,
                         bool replace, std::string& reportLine, std::string& errorText) {
  reportLine =
      Format("%cFile: \"%s\" => \"%s\"", replace ? '*' : '+', source.c_str(), target.full.c_str());
  // The new content is renamed onto the target, so a running program file
  // needs no moving aside where its image keeps the old file; elsewhere it is
  // moved before the content arrives (a streamed one is written as it
  // comes), and back again unless the new one is in place.
  ResetAttributes(target, replace, reportLine);
  const bool programAside = SetRunningProgramAside(target, replace);
  bool replaced = false;
  // However the fetch ends, a program file moved aside comes back unless
  // the new one is in place.
  struct PutBack {
    std::function<void()> run;
    ~PutBack() { run(); }
  } putBack{[&] {
    if (programAside && !replaced) PutRunningProgramBack(target);
  }};
  try {
    WritePlan plan;
    plan.failIfExists = false;
    plan.writeBack = WritesBack();
    // A replaced file keeps its mode; a new one is executable only when its
    // name matches `execmask`, so an updated program can be started again.
    plan.executable = MatchesExecMask(name);
    if (auto* csv = dynamic_cast<TCSVList*>(SourceList())) {
      const int i = EntryOfSpelling(*csv, name);
      if (i >= 0) plan.fileTime = LeadingFileTime(csv->Hash(i));
    }
    auto checkedWrite = [&](const std::function<int(const WritePlan&)>& put) {
      ContentCheck check(SourceList(), name);
      WritePlan checked = plan;
      check.Attach(checked);
      const int rc = put(checked);
      SetMismatch(rc == EBADMSG ? check.Problem() : std::string());
      return rc;
    };
    // A large file goes from the socket to the temporary in pieces. Once
    // its content has been taken, a second write (the directory made
    // meanwhile) has nothing to write and ends with the first one's error.
    const ISyncSource::FileSink sink = [&](int64_t size, const ContentSource& content) {
      bool taken = false;
      int last = 0;
      ContentSource pieces;
      pieces.read = [&](char* buffer, size_t count) {
        taken = true;
        return content.read(buffer, count);
      };
      if (content.moveTo) {
        pieces.moveTo = [&](int fd, size_t count, int& fileError) {
          taken = true;
          return content.moveTo(fd, count, fileError);
        };
      }
      return WithDirectory(target, [&] {
        if (taken) return last;
        last = checkedWrite([&](const WritePlan& checked) {
          return CurrentFileOps().WriteStream(target, size, pieces, checked);
        });
        return last;
      });
    };

    Variant reply;
    bool streamed = false;
    int rc = 0;
    if (!TakeAhead(name, reply))
      CheckSafeCall(source_->GetFileStreamed(name, sink, reply, streamed, rc));
    if (!streamed) {
      if (IsByteArray(reply) && static_cast<int64_t>(ByteArrayView(reply).size()) <= kAheadBytes) {
        SendAhead(name);
      }
      if (reply.Deref().IsNull()) {
        errorText = Format(Tr("Файл \"%s\" не найден на сервере"), source.c_str());
        Report(errorText, nfError);
        return false;
      }
    }
    auto write = [&]() {
      // Held by a running program, it fails here as the system would fail
      // its replacement (the error modes and ".bak" then apply). A streamed
      // content meets the system's own refusal instead.
      if (replace && FileHeldOpen(target.full)) return EBUSY;
      return checkedWrite([&](const WritePlan& checked) {
        return CurrentFileOps().WriteFile(target, ByteArrayView(reply), checked);
      });
    };
    // The file asked for once more and written, streamed or whole.
    auto fetchAgain = [&]() {
      Variant again;
      int written = 0;
      CheckSafeCall(source_->GetFileStreamed(name, sink, again, streamed, written));
      if (streamed) return written;
      if (!IsByteArray(again)) {
        throw Exception(Format("The server sent no file content for \"%s\"", source.c_str()));
      }
      reply = std::move(again);
      return write();
    };
    if (!streamed) {
      if (!IsByteArray(reply)) {
        throw Exception(Format("The server sent no file content for \"%s\"", source.c_str()));
      }
      rc = WithDirectory(target, write);
    }
    // A reply that does not match the list (cut short, or a file that
    // changed on the server) is asked for once more.
    if (rc == EBADMSG) rc = fetchAgain();
    // A streamed content is gone once written: the retry fetches it again.
    if (rc != 0)
      rc = RetryBesideBak(target, rc, streamed ? std::function<int()>(fetchAgain) : write);
    if (rc == ELOOP || rc == EBADMSG) throw Exception(ChangeErrorText(target, rc));
    if (rc != 0) RaiseOSError(rc, "Cannot create file \"" + target.full + "\"");
    replaced = true;
    return true;
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool TServSync::MatchesExecMask(const std::string& name) const {
  const std::string masks = Settings().Value("execmask");
  if (masks.empty()) return false;
  const std::string fileName(SplitPath(name, "\\").name);
  return MatchMaskList(fileName, masks, kWalkMatch, ';');
}

}  // namespace morvex
