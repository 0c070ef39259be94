// TDefAppFront: the front a sync object uses when it is given none. It turns
// notifications into lines of the application log and says yes to every
// question; it shows nothing. Fronts that do more (the window's, the
// console's) derive from it and call TDefAppFront::Notify / ::Request
// (qualified) to do "everything the default front does". No state; main
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "front/app_front.h"

namespace morvex {

class TDefAppFront : public IAppFront {
 public:
  // "Request: " + caption to the log at nfInfo, through TDefAppFront::Notify;
  // the text is not written. Always true.
  bool Request(const std::string& caption, const std::string& text) override;
  // Nothing for an empty text. nfTask: "Task: " + text; nfMessage: "Info: " +
  // text; nfFileProgress, nfProgress and every word of 255 or less (signed, so
  // negative words too): the text; any other word above 255 (nfStep, unknown
  // display kinds): nothing. The line goes to the log at level flags & 255.
  void Notify(const std::string& text, int32_t flags) override;
  // Nothing.
  void Progress(int32_t position, int32_t maximum) override;

  // The log line Notify writes for (text, flags), or false when it writes
  // none. Derived fronts that must show exactly what the log gets use it.
  [[nodiscard]] static bool DefaultLogLine(const std::string& text, int32_t flags,
                                           std::string& line);
};

}  // namespace morvex
