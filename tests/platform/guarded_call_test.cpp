#include "platform/guarded_call.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvex {
namespace {

// A page that may be neither read nor written: touching it faults, without
// any undefined behaviour of the language that a sanitizer would stop first.
volatile int* NoAccessPage() {
#ifdef _WIN32
  return static_cast<volatile int*>(
      VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
#else
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : static_cast<volatile int*>(page);
#endif
}

TEST(CallGuarded, AnswersExceptionsAndFaultsEndTheCallNotTheProgram) {
  volatile int* const page = NoAccessPage();
  ASSERT_NE(page, nullptr);
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    bool completed;
    int32_t answer;
    std::string problemStart;
  };
  const std::vector<Case> cases = {
      {"answer", [] { return 42; }, true, 42, ""},
      {"exception", []() -> int32_t { throw std::runtime_error("boom"); }, false, 0,
       "exception: boom"},
      {"foreign exception", []() -> int32_t { throw 7; }, false, 0, "exception of unknown type"},
      {"fault",
       [page]() -> int32_t {
         *page = 1;
         return 1;
       },
       false, 0, ""},
      // A guarded call inside one: the fault ends the inner call only.
      {"nested fault",
       [page] {
         const GuardedOutcome inner = CallGuarded([page]() -> int32_t { return *page; });
         return inner.completed ? 1 : 2;
       },
       true, 2, ""},
      // The guard is in place again after a fault.
      {"fault again",
       [page]() -> int32_t {
         *page = 2;
         return 1;
       },
       false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GuardedOutcome outcome = CallGuarded(c.call);
    EXPECT_EQ(outcome.completed, c.completed);
    if (c.completed) {
      EXPECT_EQ(outcome.answer, c.answer);
      EXPECT_EQ(outcome.problem, "");
    } else {
      EXPECT_FALSE(outcome.problem.empty());
      EXPECT_EQ(outcome.problem.rfind(c.problemStart, 0), 0u) << outcome.problem;
    }
  }
}

}  // namespace
}  // namespace morvex
