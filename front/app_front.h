// IAppFront: the one channel through which the engine reports to the user.
// The engine never shows anything itself; it sends task titles, steps,
// per-file progress, results and questions to a front. The low byte of a
// Notify flags word is a log level, the second byte a display kind; fronts
// compare the whole word with the values below. Any call may throw EAbort
// when the user cancels the running operation. Fronts are called on the main
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/guid.h"

namespace morvex {

inline constexpr int32_t nfError = 2;
inline constexpr int32_t nfInfo = 8;
inline constexpr int32_t nfTask = 0x108;
inline constexpr int32_t nfStep = 0x208;
inline constexpr int32_t nfMessage = 0x308;
inline constexpr int32_t nfFileProgress = 0x410;
inline constexpr int32_t nfProgress = 0x508;

class IAppFront {
 public:
  static constexpr Guid IID = GUIDLiteral("{8A6B42F5-4CAF-433D-BF15-638670810C94}");
  virtual ~IAppFront() = default;
  // Asks whether to go ahead; Caption names the question, Text is the long
  // text to show (for example the pending changes). True: go ahead.
  virtual bool Request(const std::string& caption, const std::string& text) = 0;
  virtual void Notify(const std::string& text, int32_t flags) = 0;
  // Item `position` of 0..maximum is being processed.
  virtual void Progress(int32_t position, int32_t maximum) = 0;
};

using IAppFrontPtr = std::shared_ptr<IAppFront>;

}  // namespace morvex
