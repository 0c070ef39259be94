/*
 * Checks how DisplayAvailable decides from four environment variables whether a window can be
 * opened, for an interactive start (true) and for a command (false). Each row is applied to a
 * cleared environment, and the guard object restores the former values before the next row. The
 * environment belongs to the whole process, so no other thread may use it meanwhile.
 */
#include "app/entry.h"

#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace morvex {
namespace {

// Sets the variables the window check reads for one case and puts the
// process environment back afterwards.
class ScopedDisplayEnv {
 public:
  ScopedDisplayEnv() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      // The value is copied before unsetenv, since the pointer from getenv need not stay valid
      // after it.
      if (const char* value = getenv(kNames[i])) saved_[i] = value;
      unsetenv(kNames[i]);
    }
  }
  ~ScopedDisplayEnv() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      // An empty optional means the variable did not exist, which differs from existing with an
      // empty value, so it is removed again.
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  ScopedDisplayEnv(const ScopedDisplayEnv&) = delete;
  ScopedDisplayEnv& operator=(const ScopedDisplayEnv&) = delete;

  static void Set(const char* name, const char* value) {
    // Null leaves the variable unset, as the constructor made it; an empty string is really set.
    if (value != nullptr) setenv(name, value, 1);
  }

  static constexpr std::array<const char*, 4> kNames = {"MORVEX_FRONT", "DISPLAY",
                                                        "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

 private:
  std::array<std::optional<std::string>, 4> saved_;
};

TEST(DisplayAvailableTest, ReadsTheEnvironment) {
  struct Case {
    const char* front;
    const char* display;
    const char* wayland;
    const char* platform;
    bool interactive;
    bool command;
  };
  // "console" wins over a display, while "gui" gives a command no window on the offscreen
  // platform.
  static constexpr std::array<Case, 9> kCases = {{
      {nullptr, nullptr, nullptr, nullptr, false, false},
      {nullptr, ":0", nullptr, nullptr, true, true},
      {nullptr, nullptr, "wayland-0", nullptr, true, true},
      {nullptr, "", "", nullptr, false, false},
      // A Qt platform of its own opens the window without a display server;
      // a command keeps to the console there.
      {nullptr, nullptr, nullptr, "offscreen", true, false},
      {nullptr, nullptr, nullptr, "", false, false},
      {"console", ":0", nullptr, nullptr, false, false},
      {"console", nullptr, nullptr, "offscreen", false, false},
      {"gui", nullptr, nullptr, "offscreen", true, false},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("front=") + (c.front ? c.front : "-") + " display=" +
                 (c.display ? c.display : "-") + " wayland=" + (c.wayland ? c.wayland : "-") +
                 " platform=" + (c.platform ? c.platform : "-"));
    ScopedDisplayEnv env;
    ScopedDisplayEnv::Set("MORVEX_FRONT", c.front);
    ScopedDisplayEnv::Set("DISPLAY", c.display);
    ScopedDisplayEnv::Set("WAYLAND_DISPLAY", c.wayland);
    ScopedDisplayEnv::Set("QT_QPA_PLATFORM", c.platform);
    EXPECT_EQ(DisplayAvailable(true), c.interactive);
    EXPECT_EQ(DisplayAvailable(false), c.command);
  }
}

}  // namespace
}  // namespace morvex
