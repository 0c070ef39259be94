// A front for tests: records every notification and question, answers
// questions as told.
#pragma once

#include <algorithm>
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
  // Throws the cancellation, as the progress window does when the user
  // cancels, once abortAfter changes have been reported.
  void Progress(int32_t position, int32_t maximum) override {
    progress.emplace_back(position, maximum);
    if (abortAfter >= 0 && static_cast<int>(With(nfProgress).size()) == abortAfter) throw EAbort();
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

  bool answer = true;
  int abortAfter = -1;
  std::vector<std::pair<std::string, int32_t>> notes;
  std::vector<std::pair<std::string, std::string>> requests;
  std::vector<std::pair<int32_t, int32_t>> progress;
};

}  // namespace morvex::testing
