/*
 * Checks the window that a process registers under a title made from its pid, and the object
 * queries sent to it. OpenProcessWindow takes over a window that already has this title and
 * creates one only if there is none; CloseProcessWindow destroys only a window it owns. That
 * window is state of the whole process, so each test closes and destroys what it opened before the
 * next one runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/process_window.h"

namespace morvex {
namespace {

TEST(ProcessWindowTitle, IsEightHexDigitsAndTheSuffix) {
  // 1234 is 0x4D2, padded with zeros to eight digits; with the eleven characters of the suffix a
  // title has 19.
  EXPECT_EQ(ProcessWindowTitle(1234), "000004D2_PID_Orvane");
  EXPECT_EQ(ProcessWindowTitle(0xABCDEF01u), "ABCDEF01_PID_Orvane");
  EXPECT_EQ(ProcessWindowTitle(0).size(), 19u);
  EXPECT_NE(ProcessWindowTitle(1234), ProcessWindowTitle(1235));
}

TEST(ProcessWindow, OwnWindowIsCreatedAnswersNothingAndIsDestroyed) {
  const std::string title = ProcessWindowTitle(GetCurrentProcessId());
  // A window left by an earlier test would be adopted instead of created, and the ownership check
  // below would fail.
  ASSERT_EQ(FindProcessWindow(title), 0u);
  OpenProcessWindow();
  const ProcessWindowHandle window = ProcessWindow();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(OwnsProcessWindow());
  EXPECT_EQ(FindProcessWindow(title), window);
  OpenProcessWindow();  // a second start-up call changes nothing
  EXPECT_EQ(ProcessWindow(), window);
  EXPECT_EQ(QueryProcessObject("APP_LOG"), nullptr);
  CloseProcessWindow();
  EXPECT_EQ(ProcessWindow(), 0u);
  EXPECT_EQ(FindProcessWindow(title), 0u);
  EXPECT_EQ(QueryProcessObject("APP_LOG"), nullptr);
}

TEST(ProcessWindow, WindowOfAnotherModuleIsUsedNotOwnedAndLeftAlone) {
  const std::string title = ProcessWindowTitle(GetCurrentProcessId());
  auto shared = std::make_shared<int>(7);
  std::string asked;
  // Takes this process's title before OpenProcessWindow runs, as another module loaded earlier
  // would.
  const ProcessWindowHandle theirs =
      CreateProcessWindow(title, [&](const std::string& name) -> std::shared_ptr<void> {
        asked = name;
        return name == "APP_LOG" ? std::shared_ptr<void>(shared) : nullptr;
      });
  OpenProcessWindow();
  EXPECT_EQ(ProcessWindow(), theirs);
  EXPECT_FALSE(OwnsProcessWindow());
  const std::shared_ptr<void> answer = QueryProcessObject("APP_LOG");
  EXPECT_EQ(asked, "APP_LOG");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(answer), 7);
  // One reference is shared and the other is answer, so the object would outlive the window that
  // supplied it.
  EXPECT_EQ(shared.use_count(), 2);  // the asker holds its own reference
  EXPECT_EQ(QueryProcessObject("OTHER"), nullptr);
  CloseProcessWindow();
  EXPECT_EQ(FindProcessWindow(title), theirs);  // not ours to destroy
  DestroyProcessWindow(theirs);
  EXPECT_EQ(FindProcessWindow(title), 0u);
  // A query to a handle already destroyed gives null.
  EXPECT_EQ(SendProcessObjectQuery(theirs, "APP_LOG"), nullptr);
}

TEST(ProcessWindow, OtherProcessTitlesAreNotFound) {
  const ProcessWindowHandle other =
      CreateProcessWindow(ProcessWindowTitle(GetCurrentProcessId() + 1));
  OpenProcessWindow();
  EXPECT_NE(ProcessWindow(), other);
  EXPECT_TRUE(OwnsProcessWindow());
  CloseProcessWindow();
  DestroyProcessWindow(other);
}

}  // namespace
}  // namespace morvex
