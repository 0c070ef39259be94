// MD5 of many whole messages at once: with AVX2, eight messages run side by
// side in the lanes of the vector registers (a tree of small files is many
// independent streams, and one stream cannot go faster than its chain of
// dependent steps). A lane whose message ends takes the next one at once, so
// messages of any mix of lengths keep every lane busy. Without AVX2 (chosen
// at run time) the plain one-stream code does the work. The results are
// those of MD5Context in every case. Any thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hashlist/md5.h"

namespace morvex {

inline constexpr size_t kMD5Lanes = 8;

// Whether the eight-lane code runs on this processor (AVX2).
[[nodiscard]] bool MD5LanesAvailable() noexcept;
// Whether MD5Many uses it: available, and not turned off with
// MORVEX_MD5_LANES=1 (for comparisons). Decided once per process.
[[nodiscard]] bool MD5LanesWanted() noexcept;

// digests[i] := MD5 of the length[i] bytes at data[i], for i < count.
void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests);

// The same with the lanes or the one-stream code as asked, whatever the
// processor and the environment say; lanes must only be asked for when
// MD5LanesAvailable() (tests compare the two).
void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests,
             bool lanes);

}  // namespace morvex
