// MD5 of many whole messages at once: eight (AVX2) or sixteen (AVX-512)
// messages run side by side in the lanes of the vector registers (a tree of
// small files is many independent streams, and one stream cannot go faster
// than its chain of dependent steps). A lane whose message ends takes the
// next one at once, so messages of any mix of lengths keep every lane busy.
// The widest the processor offers is chosen at run time; without either the
// plain one-stream code does the work. The results are those of MD5Context
// in every case. Any thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hashlist/md5.h"

namespace morvex {

// How many messages run side by side.
enum class MD5Width : unsigned { kOne = 1, kEight = 8, kSixteen = 16 };

// Holds 1, 8 or 16: the width MD5Many uses when the processor offers it
// (for comparisons); otherwise the widest there is.
inline constexpr const char* kMD5LanesVariable = "MORVEX_MD5_LANES";

// Whether this processor runs that width (kOne always).
[[nodiscard]] bool MD5WidthAvailable(MD5Width width) noexcept;
// The width MD5Many uses, decided once per process.
[[nodiscard]] MD5Width MD5WidthWanted() noexcept;

// digests[i] := MD5 of the length[i] bytes at data[i], for i < count.
void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests);

// The same at the width asked, whatever the environment says; it must be
// available (tests compare the widths).
void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests,
             MD5Width width);

}  // namespace morvex
