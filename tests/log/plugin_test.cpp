/*
 * Loads copies of one test plug-in through InitAppLog and checks which of them become sinks, what
 * they receive and when their libraries leave the process. The file name of a copy selects its
 * behaviour, so a test installs its copies first and calls Init() afterwards. Each copy appends
 * the records it gets to records.txt, found through an environment variable, and the tests compare
 * that file with the state of the sinks. The application log is process-wide, so the fixture
 * releases it before and after each test.
 */
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/app_log.h"
#include "log/lib_log.h"
#include "log/win_log.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

class PluginTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ReleaseAppLog();
    setenv("MORVEX_TEST_PLUGIN_LOG", Path("records.txt").c_str(), 1);
  }
  // The log goes first, so its plug-ins are released while the variable and the sandbox still
  // exist.
  void TearDown() override {
    ReleaseAppLog();
    unsetenv("MORVEX_TEST_PLUGIN_LOG");
    SandboxTest::TearDown();
  }
  // Puts a copy of the test plug-in into the program directory under `name`.
  std::string Install(const std::string& name) {
    // A real copy and not a link: the loader recognises a library by its inode, so links would
    // share one handle and one reported file name.
    std::filesystem::copy_file(MORVEX_TEST_PLUGIN, Path(name));
    return Path(name);
  }
  void Init() { InitAppLog(Path("morvex"), "morvex-test-no-viewer"); }
  [[nodiscard]] std::vector<std::string> Records() const {
    std::vector<std::string> lines;
    std::ifstream in(Path("records.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static bool IsResident(const std::string& path) {
    // RTLD_NOLOAD loads nothing and gives a handle only if the library is already in the process.
    // That handle counts as a reference, so it must be closed again or the check itself would keep
    // the library loaded.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }
  static std::vector<std::shared_ptr<TLibLog>> Plugins() {
    std::vector<std::shared_ptr<TLibLog>> plugins;
    for (const TCustomLogPtr& sink : AppLog()->Sinks()) {
      if (auto plugin = std::dynamic_pointer_cast<TLibLog>(sink)) plugins.push_back(plugin);
    }
    return plugins;
  }
};

TEST_F(PluginTest, APluginThatDeclinesIsUnloadedAndTheViewerSinkTakesItsPlace) {
  const std::string path = Install("ovLog_decline.so");
  Init();
  ASSERT_EQ(AppLog()->Sinks().size(), 1u);
  EXPECT_NE(AppLog()->FindLog<TWinLog>(), nullptr);
  EXPECT_FALSE(IsResident(path));
  // The plug-in declined at its null call, which returns before anything is recorded, so an empty
  // file shows that no record reached it.
  WriteLog("unseen", llInfo);
  EXPECT_TRUE(Records().empty());
}

TEST_F(PluginTest, EveryPluginGetsEveryRecordInNameOrder) {
  Install("ovLog_b.so");
  Install("ovLog_a.so");
  Install("ovLog_c_decline.so");
  Write("ovLog_broken.so", "not a library");
  Init();
  ASSERT_EQ(Plugins().size(), 2u);
  EXPECT_EQ(AppLog()->FindLog<TWinLog>(), nullptr);
  WriteLog("first", llInfo);
  WriteLog("second", 0x40000000);  // plug-ins filter for themselves
  // The order comes from the names, as b was installed before a, and each record reaches both
  // plug-ins before the next one starts. The level 0x40000000 appears in decimal as 1073741824
  // although it lies outside the 0xFF both answered at load.
  EXPECT_EQ(Records(),
            (std::vector<std::string>{"ovLog_a.so|morvex|first|8", "ovLog_b.so|morvex|first|8",
                                      "ovLog_a.so|morvex|second|1073741824",
                                      "ovLog_b.so|morvex|second|1073741824"}));
}

TEST_F(PluginTest, EachAnswerBecomesThePluginMask) {
  Install("ovLog_mask10.so");
  Init();
  ASSERT_EQ(Plugins().size(), 1u);
  // 0xFF is the answer to the null call at load. The first record is answered with 0x10, and since
  // llInfo is 8 and 0x10 & 8 is 0, that level is then off.
  EXPECT_EQ(Plugins()[0]->Mask(), 0xFF);
  EXPECT_TRUE(AppLog()->IsEnabled(llInfo));
  WriteLog("one", llInfo);
  EXPECT_EQ(Plugins()[0]->Mask(), 0x10);
  EXPECT_FALSE(AppLog()->IsEnabled(llInfo));
  EXPECT_TRUE(AppLog()->IsEnabled(llDetail));
}

TEST_F(PluginTest, FaultingPluginsAreDisabledButStayLoaded) {
  // The digits in the names fix the load order, so plugins[0] to plugins[3] below are segv, throw,
  // good and recurse.
  const std::string segv = Install("ovLog_1segv.so");
  const std::string thrower = Install("ovLog_2throw.so");
  Install("ovLog_3good.so");
  Install("ovLog_4recurse.so");
  Init();
  const auto plugins = Plugins();
  ASSERT_EQ(plugins.size(), 4u);
  EXPECT_TRUE(AppLog()->Log("one", llInfo));
  EXPECT_TRUE(AppLog()->Log("two", llInfo));
  // A plug-in records before it misbehaves, so all four show "one". Only the good one is still
  // called for "two", and its acceptance is enough for Log() to return true.
  EXPECT_EQ(Records(), (std::vector<std::string>{
                           "ovLog_1segv.so|morvex|one|8", "ovLog_2throw.so|morvex|one|8",
                           "ovLog_3good.so|morvex|one|8", "ovLog_4recurse.so|morvex|one|8",
                           "ovLog_3good.so|morvex|two|8"}));
  EXPECT_FALSE(plugins[0]->IsCallable());
  EXPECT_NE(plugins[0]->Problem().find("signal 11"), std::string::npos) << plugins[0]->Problem();
  EXPECT_FALSE(plugins[1]->IsCallable());
  EXPECT_EQ(plugins[1]->Problem(), "exception: plug-in failure");
  EXPECT_TRUE(plugins[2]->IsCallable());
  EXPECT_FALSE(plugins[3]->IsCallable());  // stack overflow
  EXPECT_NE(plugins[3]->Problem().find("signal 11"), std::string::npos) << plugins[3]->Problem();
  // A disabled plug-in accepts nothing more but is not unloaded before the end.
  EXPECT_FALSE(plugins[0]->Write(nullptr));
  EXPECT_TRUE(IsResident(segv));
  EXPECT_TRUE(IsResident(thrower));
  // Faults outside a plug-in call are not swallowed: the guard is gone.
  struct sigaction current {};
  sigaction(SIGSEGV, nullptr, &current);
  EXPECT_NE(current.sa_handler, SIG_IGN);
}

TEST_F(PluginTest, PluginsAreUnloadedWithTheApplicationLog) {
  const std::string path = Install("ovLog_kept.so");
  Init();
  EXPECT_TRUE(IsResident(path));
  // No pointer from Plugins() is held here, as it would keep the TLibLog alive beyond the release.
  ReleaseAppLog();
  EXPECT_FALSE(IsResident(path));
}

TEST_F(PluginTest, LibrariesWithoutTheExportAreDropped) {
  Write("ovLog_text.so", "not a library");
  // Three ways to fail: a file that is no library, a file that does not exist, and a library that
  // loads but lacks the export. The constructor reports them through its state and does not throw.
  for (const std::string& path :
       {Path("ovLog_text.so"), Path("ovLog_absent.so"), std::string("libc.so.6")}) {
    SCOPED_TRACE(path);
    TLibLog plugin(path);
    EXPECT_EQ(plugin.Mask(), 0);
    EXPECT_FALSE(plugin.IsCallable());
    EXPECT_FALSE(plugin.Problem().empty());
  }
  auto log = std::make_shared<TAppLog>();
  Install("ovLog_fine.so");
  // The text file written above lies in the same directory and is not counted. A missing directory
  // counts as 0 and is no error.
  EXPECT_EQ(LoadLogPlugins(*log, Root()), 1);
  EXPECT_EQ(LoadLogPlugins(*log, Path("absent")), 0);
}

}  // namespace
}  // namespace morvex
