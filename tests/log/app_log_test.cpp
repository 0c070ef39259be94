/*
 * Checks how records travel from a writer through a log to its sinks, using in-memory CaptureLog
 * sinks that keep what they receive. The first tests build TAppLog and its wrappers directly; the
 * later ones go through the process-wide log that WriteLog uses and InitAppLog sets up. Those
 * begin with ReleaseAppLog, because InitAppLog leaves an existing log in place.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/app_log.h"
#include "log/win_log.h"
#include "platform/process.h"
#include "platform/process_window.h"
#include "tests/support/log_capture.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

using testing::CapturedRecord;
using testing::CaptureLog;

TEST(AppLog, WritesToEverySinkAndReportsAcceptance) {
  auto log = std::make_shared<TAppLog>();
  log->SetName("morvex");
  // Without sinks nobody can accept a record, and even level 0 is disabled.
  EXPECT_FALSE(log->Log("nobody", llInfo));
  EXPECT_FALSE(log->IsEnabled(0));
  // The constructor argument is the answer the sink gives to a write; a refusing sink still
  // records the text.
  auto refusing = std::make_shared<CaptureLog>(false);
  auto accepting = std::make_shared<CaptureLog>(true);
  EXPECT_EQ(log->Add(refusing), 0);
  EXPECT_FALSE(log->Log("one", llInfo));
  EXPECT_EQ(log->Add(accepting), 1);
  // One accepting sink is enough for true, although the sink before it refuses.
  EXPECT_TRUE(log->Log("two", "src", llError));
  EXPECT_TRUE(log->LogFmt(llDetail, "%s=%d", "n", 5));
  // A record carries the log's own name unless the call passes a source, as the second one does.
  const std::vector<CapturedRecord> all = {
      {"morvex", "one", llInfo}, {"src", "two", llError}, {"morvex", "n=5", llDetail}};
  EXPECT_EQ(refusing->records, all);
  // This sink was added after the first write, so it lacks that record.
  EXPECT_EQ(accepting->records, std::vector<CapturedRecord>(all.begin() + 1, all.end()));
}

TEST(AppLog, IsEnabledWhenAnySinkWantsTheLevel) {
  auto log = std::make_shared<TAppLog>();
  auto errorsOnly = std::make_shared<CaptureLog>();
  errorsOnly->SetMask(llError);
  log->Add(errorsOnly);
  struct Case {
    int32_t level;
    bool enabled;
  };
  // Level 0 passes as soon as there is a sink. Any other level needs a bit in common with a sink's
  // mask, so the combined level passes on its error bit alone.
  for (const Case c : {Case{0, true}, Case{llError, true}, Case{llInfo, false},
                       Case{llInfo | llError, true}, Case{0x01000000, false}}) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(log->IsEnabled(c.level), c.enabled);
  }
  log->Add(std::make_shared<CaptureLog>());  // default mask 0x00FFFFFF
  EXPECT_TRUE(log->IsEnabled(llInfo));
  // This bit lies just above the default mask, so the second sink does not let it through either.
  EXPECT_FALSE(log->IsEnabled(0x01000000));
}

TEST(AppLog, AddsAndRemovesSinksByIdentity) {
  auto log = std::make_shared<TAppLog>();
  EXPECT_EQ(log->Add(nullptr), -1);
  EXPECT_EQ(log->AddLog(nullptr), -1);
  auto a = std::make_shared<CaptureLog>();
  auto b = std::make_shared<CaptureLog>();
  const ILogPtr outside = std::make_shared<CaptureLog>();
  EXPECT_EQ(log->Add(a), 0);
  EXPECT_EQ(log->AddLog(outside), 1);
  EXPECT_EQ(log->Add(b), 2);
  EXPECT_EQ(log->RemoveLog(std::make_shared<CaptureLog>()), -1);  // never added
  EXPECT_EQ(log->RemoveLog(a), -1);  // added directly, not through AddLog
  EXPECT_EQ(log->Sinks().size(), 3u);
  EXPECT_EQ(log->RemoveLog(outside), 1);
  EXPECT_EQ(log->Remove(std::make_shared<CaptureLog>()), -1);
  // Indexes close up after a removal: b was added at 2 and moved to 1 when the outside log went.
  EXPECT_EQ(log->Remove(b), 1);
  EXPECT_EQ(log->Sinks(), std::vector<TCustomLogPtr>{a});
  // One reference is the local variable and the other is the log's; the vector compared above was
  // a temporary and is already gone.
  EXPECT_EQ(a.use_count(), 2);
  log->Delete(0);
  EXPECT_EQ(a.use_count(), 1);  // the log's reference is released
}

TEST(AppLog, FindLogMatchesTheClassAndItsDerivedClasses) {
  auto log = std::make_shared<TAppLog>();
  EXPECT_EQ(log->FindLog<TCustomLog>(), nullptr);
  auto capture = std::make_shared<CaptureLog>();
  auto window = std::make_shared<TWinLog>("morvex-test-unused");
  log->Add(capture);
  log->Add(window);
  EXPECT_EQ(log->FindLog<TWinLog>(), window);
  // Both sinks derive from TCustomLog, and the one added first is returned.
  EXPECT_EQ(log->FindLog<TCustomLog>(), capture);
  EXPECT_EQ(log->FindLog<TWrapLog>(), nullptr);
}

TEST(WrapLog, ForwardsUnderItsOwnName) {
  auto inner = std::make_shared<CaptureLog>();
  inner->SetMask(llError);
  const std::shared_ptr<TWrapLog> named = inner->CreateNamed("sub");
  EXPECT_EQ(named->Inner(), inner);
  // The mask only answers IsEnabled. Writing does not consult it, so this info record reaches a
  // sink whose mask is llError.
  EXPECT_TRUE(named->Log("text", llInfo));
  EXPECT_FALSE(named->IsEnabled(llInfo));
  EXPECT_TRUE(named->IsEnabled(llError));
  EXPECT_EQ(inner->records, (std::vector<CapturedRecord>{{"sub", "text", llInfo}}));
}

TEST(WrapAppLog, ForwardsEverythingToTheHost) {
  auto host = std::make_shared<TAppLog>();
  auto hostSink = std::make_shared<CaptureLog>();
  host->Add(hostSink);
  auto wrap = std::make_shared<TWrapAppLog>(host);
  wrap->SetName("morvex");
  EXPECT_TRUE(wrap->Log("to host", llInfo));
  EXPECT_EQ(hostSink->records, (std::vector<CapturedRecord>{{"morvex", "to host", llInfo}}));
  auto mine = std::make_shared<CaptureLog>();
  // The index is the host's, where hostSink already holds 0.
  EXPECT_EQ(wrap->Add(mine), 1);  // becomes a sink of the host
  EXPECT_EQ(wrap->Add(nullptr), -1);
  // The wrapper shows no sinks of its own, so neither the list nor FindLog reveals the one just
  // added.
  EXPECT_TRUE(wrap->Sinks().empty());
  EXPECT_EQ(wrap->FindLog<CaptureLog>(), nullptr);
  EXPECT_TRUE(wrap->Log("both", llInfo));
  EXPECT_EQ(mine->records.size(), 1u);
  EXPECT_EQ(wrap->Remove(mine), 1);
  EXPECT_EQ(wrap->Remove(mine), -1);
  EXPECT_EQ(host->Sinks().size(), 1u);
  // This must follow the removal of the other sink, whose default mask would still let llInfo
  // through; now hostSink alone decides.
  hostSink->SetMask(llError);
  EXPECT_FALSE(wrap->IsEnabled(llInfo));
}

TEST(WriteLog, DoesNothingWithoutAnApplicationLogAndFormatsLikePrintf) {
  ReleaseAppLog();
  EXPECT_FALSE(LogEnabled(llInfo));
  WriteLog("dropped", llInfo);
  WriteLogFmt(llInfo, "dropped %d", 1);
  testing::ScopedAppLog scope;
  WriteLog("plain", llError);
  WriteLogFmt(llInfo, "Morvex started at %s", "03/07/26 13:05:09");
  // 2.25 is exactly representable and halfway between two results, so it rounds to the even digit,
  // 2.2, and is zero-padded to five characters. The string is left-aligned in three columns, and
  // 255 is ff in hexadecimal.
  WriteLogFmt(llDetail, "%05.1f|%-3s|%x", 2.25, "ab", 255u);
  EXPECT_EQ(scope.capture->records,
            (std::vector<CapturedRecord>{{"morvex", "plain", llError},
                                         {"morvex", "Morvex started at 03/07/26 13:05:09", llInfo},
                                         {"morvex", "002.2|ab |ff", llDetail}}));
  // Enabled as the sinks are.
  EXPECT_TRUE(LogEnabled(llInfo));
  scope.capture->SetMask(llError);
  EXPECT_FALSE(LogEnabled(llInfo));
  EXPECT_TRUE(LogEnabled(llError));
}

using InitAppLogTest = testing::SandboxTest;

TEST_F(InitAppLogTest, WithoutPluginsTheDebugViewerSinkIsTheOnlySink) {
  ReleaseAppLog();
  // The process id makes the viewer name specific to this run, so that no listening window is
  // expected under it.
  InitAppLog(Path("morvex"), "morvex-test-no-viewer-" + std::to_string(GetCurrentProcessId()));
  const TAppLogPtr log = AppLog();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->Name(), "morvex");
  ASSERT_EQ(log->Sinks().size(), 1u);
  EXPECT_NE(log->FindLog<TWinLog>(), nullptr);
  // Nobody listens: nothing is enabled and writing has no effect.
  EXPECT_FALSE(log->IsEnabled(llInfo));
  WriteLog("nowhere", llInfo);
  InitAppLog(Path("other"));  // only once
  EXPECT_EQ(AppLog(), log);
  ReleaseAppLog();
  EXPECT_EQ(AppLog(), nullptr);
}

TEST_F(InitAppLogTest, ForwardsToTheHostLogOfferedByTheProcessWindow) {
  ReleaseAppLog();
  auto host = std::make_shared<TAppLog>();
  auto hostSink = std::make_shared<CaptureLog>();
  host->Add(hostSink);
  const ProcessWindowHandle window = CreateProcessWindow(
      ProcessWindowTitle(GetCurrentProcessId()), [host](const std::string& name) {
        // The conversion to IAppLogPtr comes first because a void pointer keeps only an address:
        // whoever casts it back to IAppLog needs the address of that base, which may differ from
        // that of the whole object.
        return name == kAppLogObjectName ? std::shared_ptr<void>(IAppLogPtr(host)) : nullptr;
      });
  // The window has to exist and be open before InitAppLog runs, since the host log is offered
  // through it.
  OpenProcessWindow();
  Write("ovLog_ignored.so");  // a host log means no plug-ins are looked at
  InitAppLog(Path("morvex"));
  const TAppLogPtr log = AppLog();
  ASSERT_NE(std::dynamic_pointer_cast<TWrapAppLog>(log), nullptr);
  // Comparing interface addresses shows that the wrapper holds this very host and not another log.
  EXPECT_EQ(std::dynamic_pointer_cast<TWrapAppLog>(log)->HostLog().get(),
            static_cast<IAppLog*>(host.get()));
  WriteLog("hello host", llInfo);
  EXPECT_EQ(hostSink->records, (std::vector<CapturedRecord>{{"morvex", "hello host", llInfo}}));
  EXPECT_EQ(host->Sinks().size(), 1u);
  // The log goes first, while the window that offered its host still exists, and the next test
  // finds no log left over.
  ReleaseAppLog();
  CloseProcessWindow();
  DestroyProcessWindow(window);
}

TEST_F(InitAppLogTest, AFailingHostQueryGivesALocalLog) {
  ReleaseAppLog();
  const ProcessWindowHandle window = CreateProcessWindow(
      ProcessWindowTitle(GetCurrentProcessId()),
      [](const std::string&) -> std::shared_ptr<void> { throw std::runtime_error("broken host"); });
  OpenProcessWindow();
  // The exception thrown by the query must not escape from here; a local log with the viewer sink
  // is set up instead of a wrapper.
  InitAppLog(Path("morvex"), "morvex-test-no-viewer");
  ASSERT_NE(AppLog(), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<TWrapAppLog>(AppLog()), nullptr);
  EXPECT_NE(AppLog()->FindLog<TWinLog>(), nullptr);
  ReleaseAppLog();
  CloseProcessWindow();
  DestroyProcessWindow(window);
}

}  // namespace
}  // namespace morvex
