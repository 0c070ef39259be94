// hashlist_tool: a small command-line driver of the hash-list code for
// whole-process comparisons with other tools (bench/hashlist_compare.sh).
// Not installed, not part of the program.
//
//   hashlist_tool build md5|sfv|csv DIR OUT   list of DIR (recursive) into OUT
//   hashlist_tool parse md5|sfv|csv FILE      parse and sort FILE; prints count
//   hashlist_tool compare md5|sfv|csv A B     parse A and B, merge; prints the
//                                             counts and the time of each phase
//   hashlist_tool walk csv|names DIR         the CSV rows (or the names) of
//                                             DIR, not written; prints the
//                                             count and the time of the walk
//                                             and of joining the rows
//   hashlist_tool genlist N OUT [SEED]        an N-entry MD5 list file with
//                                             deep, realistic names
//   hashlist_tool sorted md5|sfv|csv IN OUT   IN parsed and written back in
//                                             list order (as a built list of
//                                             such names would come)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/errors.h"
#include "bench/list_text.h"
#include "hashlist/change_list.h"
#include "hashlist/file_filter.h"
#include "hashlist/list_formats.h"
#include "hashlist/md5.h"
#include "platform/file_io.h"

using namespace morvex;

namespace {

TListType TypeOf(const std::string& s) {
  if (s == "md5") return ltMD5;
  if (s == "sfv") return ltSFV;
  if (s == "csv") return ltCSV;
  std::fprintf(stderr, "unknown list type %s\n", s.c_str());
  std::exit(2);
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string GenList(long n, unsigned seed) {
  return morvex::bench::MD5ListText(n, seed);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "build" && argc == 5) {
      TFileFilter f;
      f.Dir = argv[3];
      WriteStringToFile(argv[4], f.BuildListLines(TypeOf(argv[2])).Text());
      return 0;
    }
    if (cmd == "walk" && argc == 4) {
      TFileFilter f;
      f.Dir = argv[3];
      const std::string kind = argv[2];
      const auto t0 = std::chrono::steady_clock::now();
      const StringList lines = kind == "names" ? f.ListFiles() : f.BuildListLines(ltCSV);
      const auto t1 = std::chrono::steady_clock::now();
      const std::string text = lines.Text();
      const auto t2 = std::chrono::steady_clock::now();
      std::printf("entries %d bytes %zu walk %.1f ms join %.1f ms\n", lines.Count(), text.size(),
                  Ms(t0, t1), Ms(t1, t2));
      return 0;
    }
    if (cmd == "parse" && argc == 4) {
      auto list = CreateHashList(TypeOf(argv[2]));
      const auto t0 = std::chrono::steady_clock::now();
      list->LoadList(argv[3]);
      const auto t1 = std::chrono::steady_clock::now();
      std::printf("entries %d parse+sort %.1f ms\n", list->Count(), Ms(t0, t1));
      return 0;
    }
    if (cmd == "compare" && argc == 5) {
      auto a = CreateHashList(TypeOf(argv[2]));
      auto b = CreateHashList(TypeOf(argv[2]));
      const std::string ta = ReadFileToString(argv[3]);
      const std::string tb = ReadFileToString(argv[4]);
      const auto t0 = std::chrono::steady_clock::now();
      a->ParseText(ta);
      const auto t1 = std::chrono::steady_clock::now();
      b->ParseText(tb);
      ChangeList changes;
      const auto t2 = std::chrono::steady_clock::now();
      CompareHashLists(*a, b.get(), changes);
      const auto t3 = std::chrono::steady_clock::now();
      std::printf("entries %d %d changes %zu parse %.1f ms merge %.1f ms\n", a->Count(), b->Count(),
                  changes.size(), Ms(t0, t1), Ms(t2, t3));
      return 0;
    }
    if (cmd == "sorted" && argc == 5) {
      auto list = CreateHashList(TypeOf(argv[2]));
      list->LoadList(argv[3]);
      list->SaveList(argv[4]);
      return 0;
    }
    if (cmd == "genlist" && (argc == 4 || argc == 5)) {
      const unsigned seed = argc == 5 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
      WriteStringToFile(argv[3], GenList(std::atol(argv[2]), seed));
      return 0;
    }
    std::fprintf(
        stderr,
        "usage: hashlist_tool build|walk|parse|compare|genlist|sorted ... (see the source)\n");
    return 2;
  } catch (const Exception& e) {
    std::fprintf(stderr, "hashlist_tool: %s\n", e.what());
    return 1;
  }
}
