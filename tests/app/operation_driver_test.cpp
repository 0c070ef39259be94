/*
 * Runs OperationDriver on real directories and checks what it leaves on disk, what it reports and
 * which exit code it returns. The fixture builds a master and a target that differ by one changed,
 * one added and one deleted file, while a recording host and front collect the calls a window
 * would get. Some tests open the descriptor and call one operation directly. Others fill the
 * globals Command, DescriptorArg and Params() and go through RunCommand, so the fixture resets
 * these globals before each test.
 */
#include "app/operation_driver.h"

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/globals.h"
#include "base/errors.h"
#include "base/string_list.h"
#include "platform/file_ops.h"
#include "sync/hash_sync.h"
#include "sync/serv_sync.h"
#include "tests/support/in_process_server.h"
#include "tests/support/recording_front.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Takes the place of the window: it counts or stores each call and answers the two file choosers
// from saveChoice and openChoice. An empty choice means that the user cancelled.
class RecordingHost : public IDriverHost {
 public:
  void TaskStarted(const std::string&) override { ++started; }
  void TaskFinished() override { ++finished; }
  void ShowSettings() override { ++settingsShown; }
  void RefreshListInfo() override { ++listInfo; }
  void AddLogLine(const std::string& text) override { logLines.push_back(text); }
  void ShowText(const std::string& text) override { texts.push_back(text); }
  std::string ChooseChangeFileToSave() override { return saveChoice; }
  std::string ChooseChangeFileToOpen() override { return openChoice; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ApplicationErrorHandler(const std::string& message) override { errors.push_back(message); }

  int started = 0, finished = 0, settingsShown = 0, listInfo = 0;
  std::vector<std::string> logLines, texts, messages, errors;
  std::string saveChoice, openChoice;
};

class OperationDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = root_ / "master";
    target_ = root_ / "target";
    desc_ = target_ / "App.ini";
    WriteFile(master_ / "a.txt", "alpha\n");
    WriteFile(master_ / "sub/b.txt", "beta\n");
    WriteFile(target_ / "a.txt", "old alpha\n");
    WriteFile(target_ / "gone.txt", "obsolete\n");
    WriteDescriptor({"master=" + master_.string(), "list=FileList.md5"});
    // Task titles reach the host as the window's front passes them on.
    front_->onNotify = [this](const std::string& text, int32_t flags) {
      if (flags == nfTask && !text.empty()) host_.TaskStarted(text);
    };
    Command.clear();
    DescriptorArg.clear();
    Params().Clear();
    SilentMode = true;
  }
  void TearDown() override {
    // The driver is destroyed while the globals still hold this test's values and while the host
    // and front it was given still exist.
    driver_.reset();
    Params().Clear();
    SilentMode = false;
  }

  void WriteDescriptor(const std::vector<std::string>& lines) {
    std::string text = "[source]\r\n";
    for (const auto& l : lines) text += l + "\r\n";
    WriteFile(desc_, text);
  }
  // Creates the driver on first use, so a test can prepare files and globals beforehand. After
  // driver_.reset() the next call makes a fresh one, which has to read the descriptor again.
  OperationDriver& Driver() {
    if (!driver_) driver_ = std::make_unique<OperationDriver>(host_, front_);
    return *driver_;
  }
  OperationDriver& Opened() {
    Driver().OpenDescriptor(desc_.string(), nullptr);
    return *driver_;
  }
  // Looks only at the fixture's own files: the two from the master must be equal and gone.txt must
  // have been deleted. A file that a test adds, such as c.txt, needs its own check.
  [[nodiscard]] bool TargetMatchesMaster() const {
    for (const char* name : {"a.txt", "sub/b.txt"}) {
      if (ReadFile(target_ / name) != ReadFile(master_ / name)) return false;
    }
    return !fs::exists(target_ / "gone.txt");
  }
  [[nodiscard]] std::string Dir() { return Driver().HashSync().GetDir(); }

  // Members are initialised in the order of declaration and root_ takes its path from sandbox_, so
  // sandbox_ has to stay in front of it.
  testing::Sandbox sandbox_;
  fs::path root_ = sandbox_.Root();
  fs::path master_, target_, desc_;
  RecordingHost host_;
  std::shared_ptr<testing::RecordingFront> front_ = std::make_shared<testing::RecordingFront>();
  std::unique_ptr<OperationDriver> driver_;
};

TEST_F(OperationDriverTest, OpenDescriptorMergesOptionsAndFollowsVerbose) {
  StringList options{"master=" + (root_ / "other").string()};
  Driver().OpenDescriptor(desc_.string(), &options);
  EXPECT_EQ(Driver().HashSync().Settings().Value("master"), (root_ / "other").string());
  EXPECT_TRUE(Driver().HashSync().Modified());
  EXPECT_TRUE(SilentMode) << "only verbose=1 makes the run ask";
  EXPECT_EQ(host_.settingsShown, 1);

  // Blanks around the value do not matter: " 1 " still counts as 1 and switches SilentMode off.
  // The empty path shows that options are merged without a descriptor file too.
  StringList verbose{"verbose= 1 "};
  Driver().OpenDescriptor("", &verbose);
  EXPECT_FALSE(SilentMode);
  EXPECT_EQ(host_.settingsShown, 2);
}

TEST_F(OperationDriverTest, RunSyncBracketsTheTaskAndSyncs) {
  OperationDriver& driver = Opened();
  // Only the increase is compared, so the one refresh expected below belongs to the run and not to
  // opening the descriptor.
  const int refreshed = host_.listInfo;
  driver.RunSync();
  EXPECT_TRUE(TargetMatchesMaster());
  // The list file was rewritten: its information line must follow.
  EXPECT_EQ(host_.listInfo, refreshed + 1);
  const auto titles = front_->With(nfTask);
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.front(), "Синхронизация \"" + master_.string() + "\" => \"" + Dir() + "\"");
  EXPECT_EQ(host_.started, host_.finished);
}

TEST_F(OperationDriverTest, RunSyncNamesTheServerAndClosesTheTaskWhenTheEngineCannotConnect) {
  // Nothing is expected to listen on port 1 of the local machine, so connecting fails without a
  // real server.
  WriteDescriptor({"master=app", "server=127.0.0.1:1"});
  OperationDriver& driver = Opened();
  THashSync* before = &driver.HashSync();
  EXPECT_THROW(driver.RunSync(), Exception);
  ASSERT_FALSE(front_->With(nfTask).empty());
  // The title is sent before the connection is tried, so it exists although the run failed. For a
  // server it joins the address and the master name with a backslash.
  EXPECT_EQ(front_->With(nfTask).front(),
            "Синхронизация \"127.0.0.1:1\\app\" => \"" + Dir() + "\"");
  EXPECT_EQ(host_.finished, 1);
  EXPECT_EQ(&driver.HashSync(), before) << "a failed swap keeps the old object";
  EXPECT_EQ(dynamic_cast<TServSync*>(&driver.HashSync()), nullptr);
}

TEST_F(OperationDriverTest, PrepareWritesThePairAndCompleteAppliesIt) {
  // A base typed with the extension keeps it: x.diff gives x.diff.diff.
  host_.saveChoice = (root_ / "x.diff").string();
  ASSERT_TRUE(Opened().SyncPrepare());
  const fs::path diff = root_ / "x.diff.diff";
  const fs::path list = root_ / "x.diff.list";
  ASSERT_TRUE(fs::exists(diff));
  ASSERT_TRUE(fs::exists(list));
  // One line per file, marked * for changed, - for deleted and + for added. Paths are written with
  // backslashes, so sub/b.txt becomes sub\b.txt.
  EXPECT_EQ(ReadFile(diff), "*a.txt\r\n-gone.txt\r\n+sub\\b.txt\r\n");
  // Preparing only records the changes; the target keeps its old content until the pair is
  // applied.
  EXPECT_EQ(ReadFile(target_ / "a.txt"), "old alpha\n");
  EXPECT_EQ(host_.started, 1);
  EXPECT_EQ(host_.finished, 1);
  EXPECT_EQ(front_->With(nfTask).front(),
            "Подготовка синхронизации \"" + master_.string() + "\" => \"" + Dir() + "\"");

  // Only the .diff file is chosen; the .list file with the same base name is expected beside it.
  host_.openChoice = diff.string();
  Driver().SyncResume();
  EXPECT_TRUE(TargetMatchesMaster());
  EXPECT_TRUE(fs::exists(diff)) << "only the resume command deletes the pair";
  EXPECT_TRUE(fs::exists(list));
  EXPECT_EQ(front_->With(nfTask).back(),
            "Завершение сихронизации \"" + master_.string() + "\" => \"" + Dir() + "\"");
  EXPECT_EQ(host_.finished, 2);
}

TEST_F(OperationDriverTest, PrepareWritesNothingWhenCancelledOrUnchanged) {
  host_.saveChoice.clear();
  EXPECT_FALSE(Opened().SyncPrepare());
  // The two entries are the master and target directories themselves, so no file of the pair was
  // written.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);

  // A full sync first removes all differences. The next SyncPrepare then returns false although a
  // file name was chosen.
  Driver().RunSync();
  ASSERT_TRUE(TargetMatchesMaster());
  host_.saveChoice = (root_ / "y").string();
  EXPECT_FALSE(Driver().SyncPrepare());
  EXPECT_FALSE(fs::exists(root_ / "y.diff"));
  const auto messages = front_->With(nfMessage);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Изменений не обнаружено при сихронизации \"" + master_.string() +
                                 "\" => \"" + Dir() + "\"");
  EXPECT_EQ(host_.started, host_.finished);
}

TEST_F(OperationDriverTest, CompleteSyncWithoutItsListChangesNothing) {
  WriteFile(root_ / "z.diff", "*a.txt\r\n");
  // z.list does not exist. This has to be noticed before the first change is applied, or a.txt
  // would already be replaced.
  EXPECT_THROW(Opened().CompleteSync((root_ / "z.diff").string()), Exception);
  EXPECT_EQ(ReadFile(target_ / "a.txt"), "old alpha\n");
  EXPECT_EQ(host_.finished, 1);
  EXPECT_EQ(Driver().HashSync().SourceListText(), nullptr) << "lists are cleared";

  EXPECT_THROW(Driver().CompleteSync((root_ / "missing.diff").string()), Exception);
  // The task is closed on the error path as well, so the second failure raises the count from 1 to
  // 2.
  EXPECT_EQ(host_.finished, 2);
}

TEST_F(OperationDriverTest, BuildThenCheckReportsTheDifferences) {
  Opened().BuildList();
  const std::string listPath = Driver().HashSync().GetListPath();
  ASSERT_TRUE(fs::exists(listPath));
  EXPECT_EQ(host_.messages,
            std::vector<std::string>{"Список файлов \"" + listPath + "\" перестроен."});
  EXPECT_EQ(host_.listInfo, 1);
  EXPECT_EQ(front_->With(nfTask).front(), "Построение списка файлов \"" + listPath + "\"");

  WriteFile(target_ / "a.txt", "edited\n");
  WriteFile(target_ / "new.txt", "not listed\n");
  // The list was built from a.txt and gone.txt. Only a.txt was edited since, which gives one
  // changed and one unchanged file; the return value is the number of differences.
  EXPECT_EQ(Driver().ListCheck(false), 1) << "without cbNew only listed files are hashed";
  ASSERT_EQ(host_.texts.size(), 1u);
  const std::string& text = host_.texts[0];
  // The processing time differs from run to run, so the text is checked by its beginning and its
  // end only.
  EXPECT_TRUE(
      text.starts_with("*a.txt\r\n\r\nНеизменно: 1; Добавлено: 0; Удалено: 0; "
                       "Изменено: 1\r\nВремя обработки: "))
      << text;
  EXPECT_TRUE(text.ends_with(" s")) << text;
  EXPECT_EQ(host_.logLines, host_.texts);
  EXPECT_EQ(front_->With(nfTask).back(),
            "Проверка списка файлов \"FileList.md5\" для содержимого \"" + Dir() + "\"");

  // With true, files missing from the list count too: new.txt joins a.txt and the result is 2.
  EXPECT_EQ(Driver().ListCheck(true), 2);
  EXPECT_NE(host_.texts.back().find("+new.txt\r\n"), std::string::npos) << host_.texts.back();
  EXPECT_EQ(host_.started, host_.finished);
}

TEST_F(OperationDriverTest, EngineFollowsTheServerSetting) {
  fs::create_directories(root_ / "served");
  testing::InProcessServer server((root_ / "served").string());
  const std::string address = server.Text();

  OperationDriver& driver = Opened();
  // Kept to show later that switching to a server and back loses no setting, and that an emptied
  // server value leaves no line behind.
  const std::string settingsBefore = driver.HashSync().Settings().Text();
  driver.HashSync().Settings().SetValue("server", address);
  driver.SelectSyncEngine();
  auto* serv = dynamic_cast<TServSync*>(&driver.HashSync());
  ASSERT_NE(serv, nullptr);
  EXPECT_NE(serv->Source(), nullptr);
  EXPECT_EQ(serv->DescriptorPath(), desc_.string());
  EXPECT_EQ(serv->Front(), front_);

  // The window drops the connection when the server field is edited.
  serv->SetSource(nullptr);
  driver.SelectSyncEngine();
  // The engine object stays the same and only its source is replaced, so pointers to it remain
  // usable.
  EXPECT_EQ(&driver.HashSync(), serv);
  EXPECT_NE(serv->Source(), nullptr) << "a new connection for the server now named";

  driver.HashSync().Settings().SetValue("server", "");
  // The driver changes to another engine here, so serv must not be used after this call.
  driver.SelectSyncEngine();
  EXPECT_EQ(dynamic_cast<TServSync*>(&driver.HashSync()), nullptr);
  EXPECT_EQ(driver.HashSync().Settings().Text(), settingsBefore);
  EXPECT_EQ(driver.HashSync().DescriptorPath(), desc_.string());

  driver.SelectSyncEngine();
  EXPECT_EQ(dynamic_cast<TServSync*>(&driver.HashSync()), nullptr) << "local stays local";
}

TEST_F(OperationDriverTest, RunCommandExitCodesAndErrors) {
  Command = "frobnicate";
  EXPECT_EQ(Driver().RunCommand(), 1);
  ASSERT_EQ(host_.errors.size(), 1u);
  EXPECT_TRUE(host_.errors[0].starts_with("Неизвестная команда \"frobnicate\":\r\n"))
      << host_.errors[0];
  EXPECT_NE(host_.errors[0].find("app_test"), std::string::npos) << "the raw command line";

  // The same driver and host serve all three cases, so the recorded errors are cleared to count
  // only those of the next command.
  host_.errors.clear();
  Command = "RUN";  // command words ignore case
  DescriptorArg = (root_ / "no-such-program").string();
  EXPECT_EQ(Driver().RunCommand(), 1);
  EXPECT_EQ(host_.errors.size(), 1u);

  host_.errors.clear();
  Command = "sync";
  DescriptorArg = desc_.string();
  Params() = StringList{"run=" + (root_ / "no-such-program").string()};
  // The run line is started after the sync. The target is therefore already up to date when the
  // start fails and turns the exit code into 1.
  EXPECT_EQ(Driver().RunCommand(), 1) << "a run line that cannot start is an error";
  EXPECT_TRUE(TargetMatchesMaster());
  EXPECT_EQ(front_->With(nfInfo).back(),
            "Запуск процесса: " + (root_ / "no-such-program").string());
}

TEST_F(OperationDriverTest, SyncOptionsOverrideTheDescriptor) {
  const fs::path other = root_ / "other";
  WriteFile(other / "only-here.txt", "other master\n");
  Command = "sync";
  DescriptorArg = desc_.string();
  // Both take effect in this run, also dir, which the engine keeps in a
  // field of its own; both are saved with the descriptor.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string targetBefore = ReadFile(target_ / "a.txt");
  Params() = StringList{"master=" + other.string(), "dir=" + elsewhere.string()};
  ASSERT_EQ(Driver().RunCommand(), 0) << (host_.errors.empty() ? "" : host_.errors[0]);
  EXPECT_EQ(ReadFile(elsewhere / "only-here.txt"), "other master\n");
  EXPECT_FALSE(fs::exists(target_ / "only-here.txt"));
  EXPECT_EQ(ReadFile(target_ / "a.txt"), targetBefore);
  // The descriptor is read only after the driver is gone, so whatever it still had to save is on
  // disk.
  driver_.reset();
  EXPECT_NE(ReadFile(desc_).find("master=" + other.string() + "\r\n"), std::string::npos)
      << ReadFile(desc_);
  EXPECT_NE(ReadFile(desc_).find("dir=" + elsewhere.string()), std::string::npos)
      << ReadFile(desc_);
}

// -no-flush leaves the flush out of that run only: the changes and the list
// are made as ever, and the switch is not kept in the descriptor.
TEST_F(OperationDriverTest, NoFlushHoldsForItsRunOnly) {
  FaultyFileOps ops;
  ScopedFileOps guard(ops);
  Command = "sync";
  DescriptorArg = desc_.string();
  // This is the form in which ParseCommandLine stores --no-flush.
  Params() = StringList{"noflush=1"};
  ASSERT_EQ(Driver().RunCommand(), 0) << (host_.errors.empty() ? "" : host_.errors[0]);
  EXPECT_TRUE(TargetMatchesMaster());
  EXPECT_TRUE(fs::exists(target_ / "FileList.md5"));
  EXPECT_EQ(ops.Calls(FileOp::Flush), 0);
  driver_.reset();
  EXPECT_EQ(ReadFile(desc_).find("flush"), std::string::npos) << ReadFile(desc_);

  // The second run needs a change of its own, because the first one left master and target equal.
  WriteFile(master_ / "c.txt", "gamma\n");
  Params().Clear();
  ASSERT_EQ(Driver().RunCommand(), 0) << (host_.errors.empty() ? "" : host_.errors[0]);
  EXPECT_EQ(ReadFile(target_ / "c.txt"), "gamma\n");
  // The counter covers both runs. It was 0 after the first, so this one flush belongs to the
  // second and shows that the switch did not carry over.
  EXPECT_EQ(ops.Calls(FileOp::Flush), 1);
}

TEST_F(OperationDriverTest, CancellationIsSilentAndEndsWithCodeOne) {
  // The front aborts at the first step notification, before a.txt is replaced.
  front_->abortOnFlags = nfStep;
  Command = "sync";
  DescriptorArg = desc_.string();
  // The marker file would appear if the run line were still started after a cancelled sync.
  Params() = StringList{"run=touch " + (root_ / "marker").string()};
  EXPECT_EQ(Driver().RunCommand(), 1);
  EXPECT_TRUE(host_.errors.empty());
  // No error box, but the log says why the operation stopped.
  EXPECT_EQ(host_.logLines, std::vector<std::string>{"Операция прервана пользователем"});
  EXPECT_EQ(host_.started, host_.finished);
  EXPECT_FALSE(fs::exists(root_ / "marker"));
  EXPECT_EQ(ReadFile(target_ / "a.txt"), "old alpha\n");
}

TEST_F(OperationDriverTest, ResumeCommandDeletesThePairAfterFailure) {
  // The change names a file that the master does not have, so applying it must fail.
  WriteFile(root_ / "p.diff", "*no-such-file.txt\r\n");
  // The list file exists, though empty, so that the failure comes from the change and not from an
  // incomplete pair.
  WriteFile(root_ / "p.list", "");
  Command = "resume";
  DescriptorArg = desc_.string();
  Params() = StringList{"diff=" + (root_ / "p.diff").string(), "error=1"};
  EXPECT_EQ(Driver().RunCommand(), 1);
  EXPECT_EQ(host_.errors.size(), 1u);
  // The resume command removes both files even when applying them failed, unlike SyncResume, which
  // keeps them.
  EXPECT_FALSE(fs::exists(root_ / "p.diff"));
  EXPECT_FALSE(fs::exists(root_ / "p.list"));
  EXPECT_FALSE(Driver().HashSync().Modified()) << "merged options alone do not mark it";
}

TEST_F(OperationDriverTest, CheckCommandExitCodes) {
  Command = "build";
  DescriptorArg = desc_.string();
  ASSERT_EQ(Driver().RunCommand(), 0) << (host_.errors.empty() ? "" : host_.errors[0]);
  Command = "check";
  EXPECT_EQ(Driver().RunCommand(), 0);
  WriteFile(target_ / "added.txt", "x");
  Params() = StringList{"new=1"};
  // A check returns 0 without differences and 2 when it finds some, which keeps it apart from the
  // 1 of a failed command. Here added.txt is found only because new=1 is set.
  EXPECT_EQ(Driver().RunCommand(), 2);
  EXPECT_EQ(Driver().HashSync().Settings().Value("new"), "") << "-new is not a setting";
  EXPECT_TRUE(host_.texts.empty()) << "a silent check prints its report instead of a dialog";
  // One report for each of the two checks; the build adds no log line.
  EXPECT_EQ(host_.logLines.size(), 2u);
}

TEST(ChangeFileBase, MapsTheDiffOption) {
  struct Case {
    const char* option;
    const char* base;
  };
  // The extension is dropped in any case of letters, other extensions stay, and a name that is
  // nothing but ".diff" is kept because no base would remain.
  static constexpr std::array<Case, 5> kCases{{
      {"/u/x.diff", "/u/x"},
      {"/u/x.DIFF", "/u/x"},
      {"/u/x", "/u/x"},
      {"/u/x.txt", "/u/x.txt"},
      {".diff", ".diff"},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(ChangeFileBase(c.option), c.base);
  }
}

}  // namespace
}  // namespace morvex
