// Digest throughput against the oracle libraries, and the list operations
// at the scale of a large tree (1,000,000 entries).
#include <benchmark/benchmark.h>
#include <openssl/md5.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/text_utils.h"
#include "bench/list_text.h"
#include "hashlist/change_list.h"
#include "hashlist/crc32.h"
#include "hashlist/list_formats.h"
#include "hashlist/md5.h"
#include "hashlist/md5_lanes.h"

using namespace morvex;

namespace {

// Builds 256 MiB of pseudo-random bytes on the first call and hands the same vector to each later
// caller. The benchmarks call it before their timed loops, so filling it is not measured. The
// fixed seed gives the digests and checksums the same input in every run.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(256u << 20);
    std::mt19937_64 rng(1);
    // The size, 268,435,456, is a multiple of 8, so these whole-word steps fill the buffer to its
    // last byte; another size could leave up to 7 zero bytes at the end.
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return buffer;
}

void BM_MD5_Morvex(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) {
    // A fresh context per iteration, since Final ends a digest. DoNotOptimize keeps the compiler
    // from dropping a result nobody reads.
    MD5Context ctx;
    ctx.Update(b.data(), b.size());
    benchmark::DoNotOptimize(ctx.Final());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_MD5_Morvex)->Unit(benchmark::kMillisecond);

void BM_MD5_Libcrypto(benchmark::State& state) {
  const auto& b = Buffer();
  unsigned char out[16];
  for (auto _ : state) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, b.data(), b.size());
    MD5_Final(out, &ctx);
#pragma GCC diagnostic pop
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_MD5_Libcrypto)->Unit(benchmark::kMillisecond);

// Digests of 4 KiB messages, the files of a tree of small files: one stream
// at a time (ours and libcrypto's) against eight or sixteen in SIMD lanes.
constexpr size_t kSmall = 4096;
// 4096 messages of 4096 bytes make 16 MiB per iteration, taken from the start of Buffer(). Raising
// either constant must keep the product within its 256 MiB, as the loops index without a check.
constexpr size_t kSmallCount = 4096;

// Hashes the messages one after another, each with its own context, so the cost of set-up and
// final padding counts once per 4 KiB. The lane benchmark takes the same messages, which makes the
// rates comparable.
void BM_MD5_4KiB_OneStream(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state)
    for (size_t k = 0; k < kSmallCount; ++k) {
      MD5Context ctx;
      ctx.Update(b.data() + k * kSmall, kSmall);
      benchmark::DoNotOptimize(ctx.Final());
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall * kSmallCount));
}
BENCHMARK(BM_MD5_4KiB_OneStream)->Unit(benchmark::kMillisecond);

void BM_MD5_4KiB_Libcrypto(benchmark::State& state) {
  const auto& b = Buffer();
  unsigned char out[16];
  for (auto _ : state)
    for (size_t k = 0; k < kSmallCount; ++k) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      MD5(b.data() + k * kSmall, kSmall, out);
#pragma GCC diagnostic pop
      benchmark::DoNotOptimize(out);
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall * kSmallCount));
}
BENCHMARK(BM_MD5_4KiB_Libcrypto)->Unit(benchmark::kMillisecond);

// The argument is the width: eight lanes of AVX2, eight of AVX-512 on
// 256-bit registers, sixteen of AVX-512, sixteen of AVX-512 on 256-bit
// registers.
void BM_MD5_4KiB_Lanes(benchmark::State& state) {
  const auto width = static_cast<MD5Width>(state.range(0));
  // The check comes before any hashing, so a width this processor lacks is reported as skipped and
  // MD5Many is not called with it.
  if (!MD5WidthAvailable(width)) {
    state.SkipWithError("not on this processor");
    return;
  }
  state.SetLabel(MD5WidthName(width));
  const auto& b = Buffer();
  // Pointers, lengths and room for the digests are prepared once outside the loop, so that the
  // timing covers MD5Many and no allocation made here.
  std::vector<const uint8_t*> data(kSmallCount);
  std::vector<size_t> length(kSmallCount, kSmall);
  std::vector<MD5Digest> digests(kSmallCount);
  for (size_t k = 0; k < kSmallCount; ++k) data[k] = b.data() + k * kSmall;
  for (auto _ : state) {
    MD5Many(data.data(), length.data(), kSmallCount, digests.data(), width);
    benchmark::DoNotOptimize(digests.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall * kSmallCount));
}
BENCHMARK(BM_MD5_4KiB_Lanes)
    ->Arg(static_cast<int>(MD5Width::kEight))
    ->Arg(static_cast<int>(MD5Width::kEightVl))
    ->Arg(static_cast<int>(MD5Width::kSixteen))
    ->Arg(static_cast<int>(MD5Width::kSixteenVl))
    ->Unit(benchmark::kMillisecond);

void BM_CRC32_Morvex(benchmark::State& state) {
  const auto& b = Buffer();
  // Each iteration starts again from the preset 0xFFFFFFFF instead of chaining the last result, so
  // all iterations do the same work.
  for (auto _ : state) benchmark::DoNotOptimize(UpdateCRC32(0xFFFFFFFFu, b.data(), b.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
  state.SetLabel(CRC32Implementation());
}
BENCHMARK(BM_CRC32_Morvex)->Unit(benchmark::kMillisecond);

void BM_CRC32_MorvexPortable(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state)
    benchmark::DoNotOptimize(UpdateCRC32Portable(0xFFFFFFFFu, b.data(), b.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_CRC32_MorvexPortable)->Unit(benchmark::kMillisecond);

void BM_CRC32_Zlib(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) {
    // A call with Z_NULL returns zlib's own starting value, which the next call continues from.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB per call; the buffer is smaller.
    crc = crc32(crc, b.data(), static_cast<uInt>(b.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_CRC32_Zlib)->Unit(benchmark::kMillisecond);

// A 1,000,000-entry list; lists of one seed differ only where `changeEvery` flips digests.
std::string ListText(unsigned seed, int changeEvery) {
  // The entries come from the fixed seed 7, so all lists made here share names and order; `seed`
  // only picks which digests get a flipped bit. With changeEvery 0 nothing is flipped and `seed`
  // has no effect.
  return morvex::bench::MD5ListText(1000000, 7, seed, changeEvery);
}

void BM_ParseSort1M(benchmark::State& state) {
  // Static because the library may enter this function several times while it settles the
  // iteration count; the million lines are generated once.
  static const std::string text = ListText(1, 0);
  for (auto _ : state) {
    // The list is built and destroyed inside the loop, so the figure includes freeing its entries
    // as well as parsing them.
    TMD5List list;
    list.ParseText(text);
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_ParseSort1M)->Unit(benchmark::kMillisecond);

void BM_Merge1M(benchmark::State& state) {
  static const std::string a = ListText(1, 0);
  static const std::string b = ListText(2, 100);  // 1% changed digests
  TMD5List source, target;
  // Both lists are parsed before the loop, which leaves only the merge in the timing. With
  // changeEvery 100, about 10,000 of the 1,000,000 entries differ.
  source.ParseText(a);
  target.ParseText(b);
  ChangeList changes;
  for (auto _ : state) {
    CompareHashLists(source, &target, changes);
    benchmark::DoNotOptimize(changes.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_Merge1M)->Unit(benchmark::kMillisecond);

void BM_CompareNames(benchmark::State& state) {
  // The two names differ in letter case from the first character on, but apart from case first at
  // the 3 against the 4 near the end. A comparison that ignores case has to pass through the
  // Cyrillic part to decide.
  const std::string a = "Program Files\\Shared\\Документы\\Resources\\file123.txt";
  const std::string b = "program files\\shared\\документы\\resources\\FILE124.TXT";
  for (auto _ : state) benchmark::DoNotOptimize(CompareNames(a, b));
}
BENCHMARK(BM_CompareNames);

}  // namespace

BENCHMARK_MAIN();
