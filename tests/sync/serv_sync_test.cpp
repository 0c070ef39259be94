// TServSync against our server in the same process, and against a scripted
// source for the replies a correct server never sends.
#include "sync/serv_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/safe_call.h"
#include "base/string_list.h"
#include "hashlist/crc32.h"
#include "hashlist/md5.h"
#include "platform/file_ops.h"
#include "platform/os_error.h"
#include "remote/variant.h"
#include "tests/support/in_process_server.h"
#include "tests/support/recording_front.h"
#include "tests/support/sandbox.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/tree.h"

namespace morvex {
namespace {

using morvex::testing::InProcessServer;
using morvex::testing::MTimeNs;
using morvex::testing::ReadFile;
using morvex::testing::Sandbox;
using morvex::testing::SetMTime;
using morvex::testing::SmallTmpfs;
using morvex::testing::SnapshotTree;
using morvex::testing::TreeDiff;
using morvex::testing::WriteFile;
namespace fs = std::filesystem;

using morvex::testing::RecordingFront;

// A source whose replies the test scripts.
class ScriptedSource final : public SafeInterfaced<ISyncSource> {
 public:
  // Echoes the settings by default, so a test that leaves it alone sees them come back unchanged.
  // A script returning "" plays a server that has no such master.
  std::function<std::string(const std::string&)> params = [](const std::string& s) { return s; };
  // Called with an empty name for the master's list and with a file's name for that file. It has
  // no default, so a test whose run gets as far as the list has to set it first.
  std::function<Variant(const std::string&)> file;
  HRESULT SyncParams(const std::string& settings, std::string& result) override {
    // Cleared before the script runs, so that a script that throws leaves an empty result and not
    // the caller's earlier value.
    result.clear();
    return SafeCall([&] { result = params(settings); });
  }
  HRESULT GetFile(const std::string& name, Variant& result) override {
    result = Variant();
    // A script may throw to play a failed call: the failure goes back to the engine as the
    // HRESULT, and the tests expect its text ("link down", "reply lost") to turn up in the error
    // reported.
    return SafeCall([&] { result = file(name); });
  }
  HRESULT PutItem(const std::string&, const Variant&) override { return E_NOTIMPL; }
  HRESULT GetItem(const std::string&, Variant&) override { return E_NOTIMPL; }
};

// Lists and file contents have to be byte arrays: the same text sent as a string Variant is
// treated as an empty list, which the "list not bytes" case checks.
Variant Bytes(const std::string& s) {
  return Variant::Array(SafeArray::Bytes(s.data(), s.size()));
}

// In seconds, as SetMTime takes it; MTimeNs gives nanoseconds, hence the factor of 1000000000
// where the two are compared. A file just written cannot have this time by chance, so equality
// shows that the time came from the master.
constexpr int64_t kMasterTime = 1300000000;  // 2011, far from "now"

// Lays out a master and a target that differ in each way a sync has to settle: three files are
// missing from the target, changed.txt has other content and extra.txt is not in the master. A
// full sync therefore makes four fetches and one deletion, and tests that count changes or
// failures rely on these numbers.
class ServSyncTest : public ::testing::Test {
 protected:
  // Also called again in the middle of a test, once both trees have been removed, so it has to
  // build everything from nothing.
  void SetUp() override {
    InstallSafeCallErrorHook();
    master_ = tmp_.Path("root/m");
    target_ = tmp_.Path("target");
    WriteFile(master_ / "a.txt", "alpha");
    WriteFile(master_ / "sub" / "b.txt", "bravo bravo");
    WriteFile(master_ / "sub" / "deep" / "c.bin", std::string(300000, 'c'));  // sent by sendfile
    WriteFile(master_ / "changed.txt", "new content");
    WriteFile(target_ / "changed.txt", "old");
    WriteFile(target_ / "extra.txt", "to be deleted");
    // The times are set after all the writes, since each write would stamp the file with the
    // present time again.
    for (const char* f : {"a.txt", "sub/b.txt", "sub/deep/c.bin", "changed.txt"}) {
      SetMTime(master_ / f, kMasterTime);
    }
  }

  // An empty list name and error mode 2 are not written to the settings, so such tests run on the
  // engine's own defaults. Any other mode is stored as "error"; the tests use 0, in which a failed
  // file is counted and the run goes on.
  std::unique_ptr<TServSync> Engine(const std::string& list, int errorMode = 2) {
    auto engine = std::make_unique<TServSync>(front_);
    StringList& s = engine->Settings();
    s.SetValue("dir", target_.string());
    s.SetValue("master", "m");
    if (!list.empty()) s.SetValue("list", list);
    if (errorMode != 2) s.SetValue("error", std::to_string(errorMode));
    engine->LoadSettings(s);
    return engine;
  }

  Sandbox tmp_;
  fs::path master_;
  fs::path target_;
  // One front serves all the engines of a test, so its notes pile up over the cases of a loop. A
  // test that needs the notes of one case alone clears them first.
  std::shared_ptr<RecordingFront> front_ = std::make_shared<RecordingFront>();
};

TEST_F(ServSyncTest, SyncMakesTheTargetIdenticalInEveryListKind) {
  InProcessServer server(tmp_.Path("root"));
  struct Case {
    const char* list;
    bool masterTimes;  // CSV lists carry the master's last-write times
  };
  // The digest lists carry no times, so their files keep the time of writing. With no list name
  // the master's times are expected just as with CSV, though no list file is stored.
  static constexpr Case kCases[] = {
      {"", true}, {"files.csv", true}, {"files.md5", false}, {"files.sfv", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    // Each kind starts from the same differences; otherwise the second case would find a target
    // that is already up to date and fetch nothing.
    fs::remove_all(target_);
    WriteFile(target_ / "changed.txt", "old");
    WriteFile(target_ / "extra.txt", "to be deleted");
    auto engine = Engine(c.list);
    engine->SetSource(TVXSync::Create(server.Text()));
    engine->Sync();
    EXPECT_EQ(engine->FailedCount(), 0);
    // The list file is left out of the target's snapshot because the engine stores it there and
    // the master has none.
    EXPECT_EQ(TreeDiff(SnapshotTree(target_, {c.list}), SnapshotTree(master_)), "");
    for (const char* f : {"a.txt", "sub/b.txt", "sub/deep/c.bin"}) {
      SCOPED_TRACE(f);
      // Checked in both directions: a digest list that somehow carried the master's time over
      // would fail here too.
      EXPECT_EQ(MTimeNs(target_ / f) == kMasterTime * 1000000000LL, c.masterTimes);
    }
    // With an empty name the path would be the target directory itself, which exists in any case,
    // so the check would prove nothing.
    if (*c.list) {
      EXPECT_TRUE(fs::exists(target_ / c.list));
    }
  }
  EXPECT_TRUE(front_->SawPart("Синхронизация настроек источника...", nfStep));
}

TEST_F(ServSyncTest, NothingTheClientSendsWritesBelowTheRoot) {
  InProcessServer server(tmp_.Path("root"));
  WriteFile(master_ / "files.md5", "");  // a stale list file of the client's name
  SetMTime(master_ / "files.md5", kMasterTime);
  const auto before = SnapshotTree(tmp_.Path("root"));
  // Kept beside the snapshot because that compares contents: a file rewritten with the same bytes
  // would show only in its time.
  std::map<std::string, int64_t> times;
  for (const auto& [rel, content] : before) times[rel] = MTimeNs(tmp_.Path("root/" + rel));

  auto engine = Engine("files.md5");
  // A pending deletion naming a master file, and a list lifetime that makes
  // the server's copy of the engine want to rebuild and save lists.
  engine->Settings().SetValue("del", "a.txt;files.md5");
  engine->Settings().SetValue("listlive", "0.00");
  engine->SetSource(TVXSync::Create(server.Text()));
  engine->Sync();

  EXPECT_EQ(TreeDiff(SnapshotTree(tmp_.Path("root")), before), "");
  for (const auto& [rel, t] : times) EXPECT_EQ(MTimeNs(tmp_.Path("root/" + rel)), t) << rel;
}

TEST_F(ServSyncTest, LinksLeavingTheMasterAreNeitherListedNorServed) {
  WriteFile(tmp_.Path("outside/secret.txt"), "secret");
  fs::create_symlink(tmp_.Path("outside/secret.txt"), master_ / "secret.txt");
  // The link text is relative, so it resolves from the link's own directory and stays inside the
  // master. Such a link is served as the content it leads to, unlike the one above, which leaves
  // the root.
  fs::create_symlink("sub/b.txt", master_ / "inside.txt");
  InProcessServer server(tmp_.Path("root"));
  for (const char* list : {"files.csv", "files.md5"}) {
    SCOPED_TRACE(list);
    fs::remove_all(target_);
    fs::create_directories(target_);
    auto engine = Engine(list);
    engine->SetSource(TVXSync::Create(server.Text()));
    engine->Sync();
    EXPECT_EQ(engine->FailedCount(), 0);
    EXPECT_FALSE(fs::exists(target_ / "secret.txt"));
    EXPECT_EQ(ReadFile(target_ / "inside.txt"), "bravo bravo");
    // The name must not show up in the stored list either, even though the file itself was not
    // fetched.
    EXPECT_EQ(ReadFile(target_ / list).find("secret"), std::string::npos);
  }
}

TEST_F(ServSyncTest, MastersDescriptorIsOfferedAndAdoptedByPriority) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The same two settings in both forms a descriptor can take: keys in the [source] section of an
  // INI file, and "; $key=value" comment lines in an SFV file.
  static constexpr Case kCases[] = {
      {"App.ini", "[other]\r\nx=1\r\n[source]\r\npriority=1\r\nexmask=*.log\r\n"},
      {"App.sfv", "; Generated by Morvex 2010 utility\r\n; $priority=1\r\n; $exmask=*.log\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    fs::create_directories(target_);
    WriteFile(master_ / "debug.log", "noise");
    WriteFile(master_ / c.name, c.text);
    InProcessServer server(tmp_.Path("root"), [&](auto& o) { o.descriptor = c.name; });
    // These settings name no priority, and the descriptor's priority of 1 is expected to win over
    // that.
    auto engine = Engine("files.csv");
    engine->SetSource(TVXSync::Create(server.Text()));
    engine->Sync();
    EXPECT_TRUE(front_->SawPart("Сервер обновил параметры синхронизации", nfInfo));
    EXPECT_EQ(engine->Settings().Value("exmask"), "*.log");
    // The target keeps its own master; the descriptor and the excluded file
    // are not copied.
    EXPECT_EQ(engine->Settings().Value("master"), "m");
    EXPECT_FALSE(fs::exists(target_ / "debug.log"));
    EXPECT_FALSE(fs::exists(target_ / c.name));
    EXPECT_EQ(ReadFile(target_ / "a.txt"), "alpha");
    // Removed so that the next case finds only its own descriptor in the master.
    fs::remove(master_ / c.name);
  }
}

TEST_F(ServSyncTest, FilesAskedForAheadStayInStepWithTheChanges) {
  for (int i = 0; i < 40; ++i) {
    WriteFile(master_ / "many" / ("f" + std::to_string(i) + ".txt"),
              "content " + std::to_string(i));
  }
  InProcessServer server(tmp_.Path("root"));
  auto source = TVXSync::Create(server.Text());
  // The changes applied in pairs swapped (1, 0, 3, 2, ...): each second
  // file is not the one asked for ahead, so what is outstanding is dropped
  // and the file fetched directly; every file still gets its own content.
  auto engine = Engine("files.csv");
  engine->SetSource(source);
  std::unique_ptr<ChangeList> changes = engine->ComputeChanges();
  // The 40 files come on top of the fixture's own differences. The check makes sure there are
  // enough changes for requests to run ahead.
  ASSERT_GT(changes->size(), 40u);
  size_t mostAhead = 0;
  for (size_t k = 0; k < changes->size(); ++k) {
    // Takes each index exactly once: k = 0, 1, 2, 3 picks 1, 0, 3, 2. With an odd count the last k
    // has no partner and is clamped to itself, so for 45 changes k = 44 picks 44.
    const size_t pick = (k % 2 == 0) ? std::min(k + 1, changes->size() - 1) : k - 1;
    const Change& change = (*changes)[pick];
    ASSERT_TRUE(engine->ApplyChange(change.name, change.op)) << change.name;
    mostAhead = std::max(mostAhead, source->PendingGetFiles());
  }
  // Without this the test would also pass if nothing were ever asked for ahead, and the swapped
  // order would then prove nothing.
  EXPECT_GT(mostAhead, 0u);
  // The changes are computed and applied by hand here and not by Sync, so the test drops the lists
  // itself before the next pass.
  engine->ClearLists();
  EXPECT_EQ(TreeDiff(SnapshotTree(target_, {"files.csv"}), SnapshotTree(master_)), "");

  // A run broken off after its first change leaves requests outstanding; the
  // next run on the same connection is not thrown out of step by them.
  fs::remove_all(target_);
  // With an empty target there is nothing to delete, so the first change is a fetch, the kind that
  // leaves further requests outstanding.
  fs::create_directories(target_);
  changes = engine->ComputeChanges();
  ASSERT_TRUE(engine->ApplyChange(changes->front().name, changes->front().op));
  EXPECT_GT(source->PendingGetFiles(), 0u);
  engine->ClearLists();
  // The same engine and source, and so the same connection: replies still due from the broken-off
  // run must not be taken for the answers to this one.
  engine->Sync();
  EXPECT_EQ(engine->FailedCount(), 0);
  EXPECT_EQ(source->PendingGetFiles(), 0u);
  EXPECT_EQ(TreeDiff(SnapshotTree(target_, {"files.csv"}), SnapshotTree(master_)), "");
}

TEST_F(ServSyncTest, FileGoneOnTheServerBetweenListAndFetch) {
  for (int errorMode : {0, 2}) {
    SCOPED_TRACE(errorMode);
    fs::remove_all(tmp_.Path("root"));
    fs::remove_all(target_);
    SetUp();
    InProcessServer server(tmp_.Path("root"));
    // Runs on the server when a file is asked for, which is after the list was made. The file is
    // thus listed but gone by the time it is read. Names arrive relative to the master and with
    // backslashes.
    server.Server().SetFetchHook([this](const std::string& name) {
      if (name == "sub\\b.txt") fs::remove(master_ / "sub" / "b.txt");
      return true;
    });
    auto engine = Engine("files.csv", errorMode);
    engine->SetSource(TVXSync::Create(server.Text()));
    // Both modes give the same text: mode 0 notifies it as an error and finishes the run, mode 2
    // throws it out of Sync.
    const std::string missing = "Файл \"m\\sub\\b.txt\" не найден на сервере";
    if (errorMode == 0) {
      engine->Sync();
      EXPECT_EQ(engine->FailedCount(), 1);
      EXPECT_TRUE(front_->SawPart(missing, nfError));
      EXPECT_TRUE(front_->SawPart("Изменено 4 файлов", nfMessage));  // 3 fetched, 1 deleted
      // The list file is still the target's own scan, not the server's list.
      EXPECT_EQ(ReadFile(target_ / "files.csv").find("c.bin"), std::string::npos);
      EXPECT_EQ(ReadFile(target_ / "a.txt"), "alpha");
    } else {
      try {
        engine->Sync();
        // FAIL returns from the test and does not throw, so the handler below sees only what Sync
        // threw.
        FAIL() << "no error";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), missing);
      }
      EXPECT_FALSE(fs::exists(target_ / "sub" / "b.txt"));
    }
    EXPECT_TRUE(server.LogHas("not found"));
  }
}

TEST_F(ServSyncTest, SourceFailuresBeforeAnythingIsChanged) {
  const auto before = SnapshotTree(target_);
  struct Case {
    const char* what;
    std::function<void(ScriptedSource&)> script;
    bool noSource;
    const char* message;
  };
  // A null reply, a block of no bytes and a value that is not bytes all count as an empty list,
  // while a call that fails keeps its own message.
  const std::vector<Case> cases = {
      {"no source", {}, true, "Не задан интерфейс подключения к серверу"},
      {"no such master", [](ScriptedSource& s) { s.params = [](auto&) { return ""; }; }, false,
       "Каталог \"m\\\" не найден на сервере"},
      {"null list", [](ScriptedSource& s) { s.file = [](auto&) { return Variant::Null(); }; },
       false, "Файл-лист сервера для \"m\\\" пуст"},
      {"empty list", [](ScriptedSource& s) { s.file = [](auto&) { return Bytes(""); }; }, false,
       "Файл-лист сервера для \"m\\\" пуст"},
      {"list not bytes",
       [](ScriptedSource& s) { s.file = [](auto&) { return Variant::FromUtf8("a.txt;1;1"); }; },
       false, "Файл-лист сервера для \"m\\\" пуст"},
      {"call fails",
       [](ScriptedSource& s) { s.file = [](auto&) -> Variant { throw Exception("link down"); }; },
       false, "link down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = Engine("");
    // The case without a source has an empty script, and calling that would throw.
    if (!c.noSource) {
      auto source = std::make_shared<ScriptedSource>();
      c.script(*source);
      engine->SetSource(source);
    }
    try {
      engine->Sync();
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // extra.txt has to be there still: nothing may be deleted on the strength of a list that never
    // arrived.
    EXPECT_EQ(TreeDiff(SnapshotTree(target_), before), "");
  }
}

TEST_F(ServSyncTest, UnsafeNamesInTheServersListAreRefusedBeforeAnyChange) {
  // The whole sandbox and not just the target, since a name that climbs out would land beside it.
  const auto before = SnapshotTree(tmp_.Root());
  // The forms in turn: climbing at once, climbing after going down (into sub, back up, then out of
  // the target), rooted with either separator, and starting with a drive.
  for (const char* bad :
       {"..\\evil.txt", "sub\\..\\..\\evil.txt", "\\evil.txt", "/evil.txt", "C:\\evil.txt"}) {
    SCOPED_TRACE(bad);
    auto source = std::make_shared<ScriptedSource>();
    int fetched = 0;
    source->file = [&](const std::string& name) {
      if (name.empty()) {
        // The harmless aaa.txt comes first, so a fetch count of 0 shows that the names are checked
        // for the whole list before the first file is asked for.
        return Bytes(std::string("aaa.txt;1;5\r\n\"") + bad + "\";1;4\r\n");
      }
      ++fetched;
      return Bytes("evil");
    };
    auto engine = Engine("");
    engine->SetSource(source);
    EXPECT_THROW(engine->Sync(), Exception);
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(TreeDiff(SnapshotTree(tmp_.Root()), before), "");
  }
}

TEST_F(ServSyncTest, FailedFetchOrWriteLeavesTheTargetAsItWas) {
  // The server fails the call for changed.txt; the rest goes on (mode 0).
  auto source = std::make_shared<ScriptedSource>();
  source->file = [](const std::string& name) -> Variant {
    // Each CSV row is name, time and size. The sizes have to be true (11 for "new content", 3 for
    // "new"), or the reply would be refused as not matching the list.
    if (name.empty()) return Bytes("changed.txt;2;11\r\nnew.txt;2;3\r\n");
    if (name == "changed.txt") throw Exception("reply lost");
    return Bytes("new");
  };
  auto engine = Engine("", 0);
  engine->SetSource(source);
  FaultyFileOps faulty;
  // Installed before the first run but given no fault yet, so that run writes normally; the
  // failure is armed only for the second.
  ScopedFileOps scoped(faulty);
  engine->Sync();
  EXPECT_EQ(ReadFile(target_ / "changed.txt"), "old");
  EXPECT_EQ(ReadFile(target_ / "new.txt"), "new");
  EXPECT_TRUE(front_->SawPart("reply lost", nfError));

  // Writing fails: the old content stays and nothing half-written is left.
  faulty.Fail(FileOp::Write, "changed.txt", EIO);
  source->file = [](const std::string& name) -> Variant {
    if (name.empty()) return Bytes("changed.txt;2;11\r\n");
    return Bytes("new content");
  };
  engine->Sync();
  // The first run failed one file as well, so 1 and not 2 shows that the count starts afresh with
  // each Sync.
  EXPECT_EQ(engine->FailedCount(), 1);
  EXPECT_EQ(ReadFile(target_ / "changed.txt"), "old");
  // new.txt was deleted as no longer listed; nothing else appeared.
  EXPECT_EQ(SnapshotTree(target_).size(), 1u);
}

TEST_F(ServSyncTest, UnwritableTargetIsMovedAsideInErrorModeTwo) {
  auto source = std::make_shared<ScriptedSource>();
  source->file = [](const std::string& name) -> Variant {
    if (name.empty()) return Bytes("changed.txt;2;11\r\n");
    return Bytes("new content");
  };
  auto engine = Engine("");
  engine->SetSource(source);
  FaultyFileOps faulty;
  ScopedFileOps scoped(faulty);
  // The last argument limits the fault to one write. The first attempt fails, the old file is
  // moved to changed.txt.bak, and the second attempt goes through.
  faulty.Fail(FileOp::Write, "changed.txt", EACCES, 1);
  engine->Sync();
  EXPECT_EQ(ReadFile(target_ / "changed.txt"), "new content");
  EXPECT_EQ(ReadFile(target_ / "changed.txt.bak"), "old");
  // The copy moved aside is kept for this run and only noted for deletion.
  EXPECT_EQ(engine->DelList(), "changed.txt.bak");
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

// Adds a source that can change its answer from one call to the next and counts the calls for each
// name, so that tests can tell how often a file was asked for.
class ServSyncSafetyTest : public ServSyncTest {
 protected:
  // A source that serves `list` and answers each name from `replies`, the
  // n-th call for a name getting the n-th reply (the last one repeats).
  std::shared_ptr<ScriptedSource> Serving(
      const std::string& list, const std::map<std::string, std::vector<std::string>>& replies) {
    auto source = std::make_shared<ScriptedSource>();
    // The list and the replies are captured by value because the source outlives this call. The
    // counters are reached through the fixture, so the source must not be used after the test.
    source->file = [this, list, replies](const std::string& name) -> Variant {
      if (name.empty()) return Bytes(list);
      ++calls_[name];
      const auto it = replies.find(name);
      if (it == replies.end()) return Variant::Null();
      const auto& answers = it->second;
      // With two replies, call 1 gives index 0, and calls 2 and 3 both give index 1. Each name in
      // the map needs at least one reply, or the subtraction would wrap around.
      return Bytes(answers[std::min<size_t>(calls_[name], answers.size()) - 1]);
    };
    return source;
  }
  std::map<std::string, int> calls_;
};

// Uses lstat, so a link would give its own mode and not that of the file it leads to. The mask
// keeps the permission, set-id and sticky bits and drops the file type.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ServSyncSafetyTest, RepliesThatDoNotMatchTheListAreAskedForOnceMoreThenFail) {
  const std::string good = "new content";
  struct Case {
    const char* what;
    std::string listName;
    std::string list;
  };
  const std::vector<Case> cases = {
      {"CSV size", "", "changed.txt;2;11\r\n"},
      {"MD5 digest", "files.md5", MD5OfString(good) + " *changed.txt\r\n"},
      {"SFV CRC-32", "files.sfv", "changed.txt " + CRCText(CRC32(good)) + "\r\n"},
  };
  for (const Case& c : cases) {
    for (bool secondGood : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (secondGood ? ", second reply whole" : ", always short"));
      fs::remove_all(target_);
      WriteFile(target_ / "changed.txt", "old");
      // The counters and the notes belong to the fixture and would otherwise carry over from the
      // case before.
      calls_.clear();
      front_->notes.clear();
      // The same size with other bytes is caught by a digest only.
      const std::string bad = c.listName.empty() ? "new" : "NEW CONTENT";
      auto engine = Engine(c.listName, 0);
      engine->SetSource(Serving(c.list, {{"changed.txt", {bad, secondGood ? good : bad}}}));
      engine->Sync();
      // Two calls in either outcome: one repeat after the bad reply, and no third attempt when the
      // repeat is bad as well.
      EXPECT_EQ(calls_["changed.txt"], 2);
      if (secondGood) {
        EXPECT_EQ(engine->FailedCount(), 0);
        EXPECT_EQ(ReadFile(target_ / "changed.txt"), good);
      } else {
        EXPECT_EQ(engine->FailedCount(), 1);
        EXPECT_EQ(ReadFile(target_ / "changed.txt"), "old");
        EXPECT_TRUE(front_->SawPart("does not match the master's list", nfError));
        // A list stored after a failed file would claim a digest that the target's old content
        // does not have. With no list name there is no file to look for.
        if (!c.listName.empty()) {
          EXPECT_FALSE(fs::exists(target_ / c.listName));
        }
      }
      EXPECT_EQ(TreeDiff(SnapshotTree(target_, {c.listName}),
                         {{"changed.txt", secondGood ? good : "old"}}),
                "");
    }
  }
}

TEST_F(ServSyncSafetyTest, ReplacedFilesKeepModeAndOwnerAndNewOnesFollowExecMask) {
  // The umask can be read only by setting it, so it is put back at once. New files are expected to
  // follow it: with 022, run.sh gets 0755 and plain.txt 0644.
  const mode_t umaskNow = ::umask(0);
  ::umask(umaskNow);
  ASSERT_EQ(::chmod((target_ / "changed.txt").c_str(), 0751), 0);
  // Giving a file to another owner needs root's privilege; without it the test stops here as
  // failed.
  ASSERT_EQ(::chown((target_ / "changed.txt").c_str(), 4321, 4322), 0);
  auto engine = Engine("");
  // "*.SH" has to match run.sh, so case does not count, and "tool" has to match bin\tool, so a
  // mask without a directory applies to the bare file name.
  engine->Settings().SetValue("execmask", "*.SH;tool");
  engine->SetSource(Serving("changed.txt;2;11\r\nrun.sh;2;3\r\nplain.txt;2;3\r\nbin\\tool;2;3\r\n",
                            {{"changed.txt", {"new content"}},
                             {"run.sh", {"#!x"}},
                             {"plain.txt", {"txt"}},
                             {"bin\\tool", {"elf"}}}));
  engine->Sync();
  EXPECT_EQ(engine->FailedCount(), 0);
  EXPECT_EQ(ReadFile(target_ / "changed.txt"), "new content");
  EXPECT_EQ(ModeOf(target_ / "changed.txt"), 0751u);
  struct stat st {};
  ASSERT_EQ(::stat((target_ / "changed.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(ModeOf(target_ / "run.sh"), 0777u & ~umaskNow);
  EXPECT_EQ(ModeOf(target_ / "bin" / "tool"), 0777u & ~umaskNow);
  EXPECT_EQ(ModeOf(target_ / "plain.txt"), 0666u & ~umaskNow);
}

TEST_F(ServSyncSafetyTest, AFailedReplacementOnAFullDiskPutsTheBakBack) {
  // 600 KiB of old content on a 1 MiB file system: neither the temporary
  // beside it nor the one after moving it aside fits.
  const std::string old(600 * 1024, 'o');
  const std::string fresh(600 * 1024, 'n');
  fs::remove_all(target_);
  // The old and the new content together need 1200 KiB where 1024 are to be had. Moving the old
  // file aside frees nothing, so the second attempt fails like the first.
  SmallTmpfs disk(target_, "1m");
  FaultyFileOps faulty;
  ScopedFileOps scoped(faulty);
  // No count is given here, so that the write after moving the old file aside fails too, as it
  // would on the full disk.
  if (!disk.Mounted()) faulty.Fail(FileOp::Write, "/changed.txt", ENOSPC);
  WriteFile(target_ / "changed.txt", old);
  auto engine = Engine("");  // error mode 2
  engine->SetSource(Serving("changed.txt;2;614400\r\n", {{"changed.txt", {fresh}}}));
  try {
    engine->Sync();
    FAIL() << "the full disk was not reported";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(SysErrorMessage(ENOSPC)), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(target_ / "changed.txt"), old);
  EXPECT_FALSE(fs::exists(target_ / "changed.txt.bak"));
  // The restored file must not stay noted for deletion under its .bak name.
  EXPECT_EQ(engine->DelList(), "");
  EXPECT_EQ(TreeDiff(SnapshotTree(target_), {{"changed.txt", old}}), "");
}

TEST_F(ServSyncSafetyTest, NothingIsWrittenOrDeletedThroughALinkInTheTarget) {
  const fs::path outside = tmp_.Path("outside");
  WriteFile(outside / "victim.txt", "outside");
  fs::create_directory_symlink(outside, target_ / "link");
  auto engine = Engine("", 0);
  // The server lists a new file under the link's name, and one to replace.
  engine->SetSource(Serving("changed.txt;2;11\r\nlink\\new.txt;2;3\r\nlink\\victim.txt;2;3\r\n",
                            {{"changed.txt", {"new content"}},
                             {"link\\new.txt", {"new"}},
                             {"link\\victim.txt", {"bad"}}}));
  engine->Sync();
  // Both names below the link fail, the new one and the one to replace. Mode 0 lets the run go on,
  // so changed.txt still arrives.
  EXPECT_EQ(engine->FailedCount(), 2);
  EXPECT_EQ(ReadFile(target_ / "changed.txt"), "new content");
  EXPECT_EQ(TreeDiff(SnapshotTree(outside), {{"victim.txt", "outside"}}), "");
  EXPECT_TRUE(front_->SawPart("symbolic link \"" + (target_ / "link").string() + "\"", nfError));
}

TEST_F(ServSyncSafetyTest, LeftoversOfAKilledRunAreRemovedAndNeverListed) {
  const fs::path leftover = target_ / "sub" / ".morvex-tmp-0123456789abcdef";
  WriteFile(leftover, "half writ");
  auto engine = Engine("files.csv");
  // A list of the target never names it; only a synchronisation removes it.
  THashSync builder(front_);
  // The builder takes over the engine's settings so that it scans the same directory and writes
  // the same list file.
  builder.Settings() = engine->Settings();
  builder.LoadSettings(builder.Settings());
  builder.RebuildList();
  EXPECT_EQ(ReadFile(target_ / "files.csv").find("morvex-tmp"), std::string::npos);
  EXPECT_TRUE(fs::exists(leftover));
  // The run that left it had dropped the target's list before its first
  // change, so the next run scans the target.
  fs::remove(target_ / "files.csv");
  engine->SetSource(Serving("changed.txt;2;11\r\n", {{"changed.txt", {"new content"}}}));
  engine->Sync();
  EXPECT_EQ(engine->FailedCount(), 0);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(ReadFile(target_ / "files.csv").find("morvex-tmp"), std::string::npos);
  EXPECT_EQ(TreeDiff(SnapshotTree(target_, {"files.csv"}), {{"changed.txt", "new content"}}), "");
}

}  // namespace
}  // namespace morvex
