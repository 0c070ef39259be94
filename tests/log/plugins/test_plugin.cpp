// A log plug-in for the tests. What it does depends on the name of its file,
// so one build serves every case:
//   *decline*  answers 0 at load
//   *mask10*   answers 0x10 to every record
//   *throw*    throws a C++ exception from the first record on
//   *segv*     writes to a page without access on the first record
//   *recurse*  recurses until its stack overflows on the first record
// Every plug-in first appends "<file name>|<source>|<text>|<level>" to the
// file named by MORVEX_TEST_PLUGIN_LOG, so tests see who got what in which
// order.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "log/ovlog_plugin.h"

OVLOG_EXPORT int32_t ovLog_Write(TLogRecord* record);

namespace {

const char* OwnName() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ovLog_Write), &info) == 0 || info.dli_fname == nullptr) {
    return "?";
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  return slash ? slash + 1 : info.dli_fname;
}

// Deep enough to overflow any thread stack; the volatile buffer keeps every
// frame large and the recursion from being folded away.
int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > 100000000) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

bool Is(const char* kind) {
  return std::strstr(OwnName(), kind) != nullptr;
}

void Record(const TLogRecord& record) {
  const char* path = std::getenv("MORVEX_TEST_PLUGIN_LOG");
  if (path == nullptr) return;
  if (FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "%s|%.*s|%.*s|%d\n", OwnName(), record.SourceLen, record.Source,
                 record.TextLen, record.Text, record.Level);
    std::fclose(out);
  }
}

}  // namespace

OVLOG_EXPORT int32_t ovLog_Write(TLogRecord* record) {
  if (record == nullptr) return Is("decline") ? 0 : 0xFF;
  Record(*record);
  if (Is("throw")) throw std::runtime_error("plug-in failure");
  if (Is("segv")) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
  if (Is("recurse")) return Recurse(0);
  return Is("mask10") ? 0x10 : 0xFF;
}
