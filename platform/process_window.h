// The process identity registry: the meeting point through which modules of
// one process share objects by name. Each "window" is an entry under a title;
// the process's own title is its id as 8 upper-case hex digits followed by
// "_PID_Orvane" (19 characters), so modules that know only the process id
// find the same entry. The module that creates an entry may give it an
// answerer for object queries; an entry without one answers every query with
// null. The program creates its entry at start-up (OpenProcessWindow) and
// answers nothing, so on its own it always gets null back.
//
// Objects travel as shared_ptr<void>: the answerer converts a
// shared_ptr<Interface> to void and the asker converts back to the interface
// named by the query (for "APP_LOG": IAppLog). The asker's copy is its own
// reference. Thread-safe: the registry is locked; answerers run on the
// asking thread without the lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace morvex {

// 0 means "no window".
using ProcessWindowHandle = uint64_t;

using ProcessObjectAnswerer = std::function<std::shared_ptr<void>(const std::string& name)>;

// "%08X_PID_Orvane" for `processId`.
[[nodiscard]] std::string ProcessWindowTitle(uint32_t processId);

// The registry. FindProcessWindow: the entry with that exact title, or 0.
[[nodiscard]] ProcessWindowHandle FindProcessWindow(const std::string& title);
// A new entry (even when another has the same title, as windows may); its
// handle is never 0.
[[nodiscard]] ProcessWindowHandle CreateProcessWindow(const std::string& title,
                                                      ProcessObjectAnswerer answerer = {});
// Removes the entry; unknown handles are ignored.
void DestroyProcessWindow(ProcessWindowHandle window);
// Asks the entry for the object `name`: null for an unknown handle, an entry
// without answerer, or an answerer that has none. Errors of the answerer
// reach the caller.
[[nodiscard]] std::shared_ptr<void> SendProcessObjectQuery(ProcessWindowHandle window,
                                                           const std::string& name);

// The program's side. OpenProcessWindow (start-up, once; again does nothing):
// uses an entry under this process's title made by another module (not owned)
// or creates one without answerer (owned). CloseProcessWindow (shutdown):
// destroys the entry only when owned; either way the program forgets it.
void OpenProcessWindow();
void CloseProcessWindow();
// The object `name` from the process's entry; null when there is none.
[[nodiscard]] std::shared_ptr<void> QueryProcessObject(const std::string& name);
[[nodiscard]] ProcessWindowHandle ProcessWindow();
[[nodiscard]] bool OwnsProcessWindow();

}  // namespace morvex
