// A front for tests: records every notification, question and progress call,
// answers questions as told, and can cancel the way the progress window does.
//
//   auto front = std::make_shared<morvex::testing::RecordingFront>();
//   front->answer = false;            // refuse the confirmation
//   front->abortAfterChanges = 1;     // cancel once one change was reported
//   front->abortOnFlags = nfStep;     // cancel at the first step
//   ... run the engine ...
//   EXPECT_EQ(front->With(nfError), std::vector<std::string>{"..."});
//
// calls keeps Notify and Progress in the order they came, each with the
// thread it came on, for code that must call the front from one thread only.
// Main thread only, like the fronts it stands in for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "front/app_front.h"

namespace morvex::testing {

class RecordingFront : public IAppFront {
 public:
  struct Call {
    std::string text;  // Notify: the text; Progress: empty
    int32_t a, b;      // Notify: flags, 0; Progress: position, maximum
    std::thread::id thread;
    bool operator==(const Call&) const = default;
  };

  bool Request(const std::string& caption, const std::string& text) override {
    requests.emplace_back(caption, text);
    return answer;
  }
  // Raises the cancellation at the first note with abortOnFlags.
  void Notify(const std::string& text, int32_t flags) override {
    notes.emplace_back(text, flags);
    calls.push_back({text, flags, 0, std::this_thread::get_id()});
    if (onNotify) onNotify(text, flags);
    if (abortOnFlags != 0 && flags == abortOnFlags) Abort();
  }
  // Raises the cancellation at the chosen Progress call, or once the chosen
  // number of changes (nfProgress notes) has been reported.
  void Progress(int32_t position, int32_t maximum) override {
    progress.emplace_back(position, maximum);
    calls.push_back({"", position, maximum, std::this_thread::get_id()});
    if (static_cast<int>(progress.size()) == abortAtProgressCall) Abort();
    if (abortAfterChanges >= 0 && static_cast<int>(With(nfProgress).size()) == abortAfterChanges)
      Abort();
  }

  // The texts notified with exactly these flags, in order.
  [[nodiscard]] std::vector<std::string> With(int32_t flags) const {
    std::vector<std::string> out;
    for (const auto& [text, f] : notes)
      if (f == flags) out.push_back(text);
    return out;
  }
  [[nodiscard]] bool Saw(const std::string& text, int32_t flags) const {
    return std::find(notes.begin(), notes.end(), std::make_pair(text, flags)) != notes.end();
  }

  // True when a note with these flags holds part.
  [[nodiscard]] bool SawPart(const std::string& part, int32_t flags) const {
    for (const auto& [text, f] : notes)
      if (f == flags && text.find(part) != std::string::npos) return true;
    return false;
  }

  bool answer = true;
  int abortAtProgressCall = 0;  // 1-based; 0: never
  int abortAfterChanges = -1;   // -1: never
  int32_t abortOnFlags = 0;     // 0: never
  // Called with every note before it may cancel (a host that follows the
  // task titles, say).
  std::function<void(const std::string&, int32_t)> onNotify;
  // Called just before a cancellation is raised.
  std::function<void()> beforeAbort;
  std::vector<std::pair<std::string, int32_t>> notes;
  std::vector<std::pair<std::string, std::string>> requests;
  std::vector<std::pair<int32_t, int32_t>> progress;
  std::vector<Call> calls;

 private:
  void Abort() {
    if (beforeAbort) beforeAbort();
    throw EAbort();
  }
};

}  // namespace morvex::testing
