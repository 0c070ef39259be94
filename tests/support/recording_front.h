// A front for tests: records every notification, question and progress call,
// answers questions as told, and can cancel the way the progress window does.
//
//   auto front = std::make_shared<morvex::testing::RecordingFront>();
//   front->answer = false;            // refuse the confirmation
//   front->abortAfterChanges = 1;     // cancel once one change was reported
//   ... run the engine ...
//   EXPECT_EQ(front->With(nfError), std::vector<std::string>{"..."});
//
// Main thread only, like the fronts it stands in for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "front/app_front.h"

namespace morvex::testing {

class RecordingFront : public IAppFront {
 public:
  bool Request(const std::string& caption, const std::string& text) override {
    requests.emplace_back(caption, text);
    return answer;
  }
  void Notify(const std::string& text, int32_t flags) override { notes.emplace_back(text, flags); }
  // Raises the cancellation at the chosen Progress call, or once the chosen
  // number of changes (nfProgress notes) has been reported.
  void Progress(int32_t position, int32_t maximum) override {
    progress.emplace_back(position, maximum);
    if (static_cast<int>(progress.size()) == abortAtProgressCall) throw EAbort();
    if (abortAfterChanges >= 0 && static_cast<int>(With(nfProgress).size()) == abortAfterChanges)
      throw EAbort();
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
  std::vector<std::pair<std::string, int32_t>> notes;
  std::vector<std::pair<std::string, std::string>> requests;
  std::vector<std::pair<int32_t, int32_t>> progress;
};

}  // namespace morvex::testing
