// A front that records what the engine reports, and can cancel at a chosen
// progress call the way the progress window does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "front/app_front.h"

namespace morvex::testing {

class RecordingFront : public IAppFront {
 public:
  bool Request(const std::string&, const std::string&) override { return true; }
  void Notify(const std::string& text, int32_t flags) override { notes.emplace_back(text, flags); }
  void Progress(int32_t position, int32_t maximum) override {
    progress.emplace_back(position, maximum);
    if (static_cast<int>(progress.size()) == abortAtCall) throw EAbort();
  }
  std::vector<std::pair<std::string, int32_t>> notes;
  std::vector<std::pair<int32_t, int32_t>> progress;
  int abortAtCall = 0;  // 1-based; 0: never
};

}  // namespace morvex::testing
