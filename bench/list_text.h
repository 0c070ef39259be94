// The synthetic MD5 list both list benchmarks parse: deep names, mixed letter
// case, some Cyrillic, so the sort and the merge see what real trees give.
#pragma once

#include <random>
#include <string>

#include "hashlist/md5.h"

namespace morvex::bench {

// n entries drawn from `seed`. With changeEvery > 0, about one digest in
// changeEvery has a bit flipped, chosen by `changeSeed`, so two lists of the
// same seed differ in that share of their entries and nowhere else.
inline std::string MD5ListText(long n, unsigned seed, unsigned changeSeed = 0,
                               int changeEvery = 0) {
  std::mt19937 rng(seed);
  std::mt19937 change(changeSeed);
  static const char* kWords[] = {
      "Program Files", "Data",   "bin", "lib",    "Resources", "Images", "Документы", "config",
      "Plugins",       "locale", "x86", "Shared", "Temp",      "src",    "Help",      "Модули"};
  std::string out;
  out.reserve(static_cast<size_t>(n) * 80);
  for (long i = 0; i < n; ++i) {
    MD5Digest d;
    for (auto& x : d) x = static_cast<uint8_t>(rng());
    if (changeEvery > 0 && change() % static_cast<unsigned>(changeEvery) == 0) d[0] ^= 1;
    out += MD5DigestText(d);
    out += " *";
    const int depth = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < depth; ++k) {
      out += kWords[rng() % 16];
      if (rng() % 3 == 0) out += std::to_string(rng() % 50);
      out += '\\';
    }
    out += (rng() % 2) ? "File" : "file";
    out += std::to_string(i);
    out += (rng() % 2) ? ".DAT" : ".txt";
    out += "\r\n";
  }
  return out;
}

}  // namespace morvex::bench
