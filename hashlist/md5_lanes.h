// MD5 of many whole messages at once: eight (AVX2, or AVX-512 on 256-bit
// registers) or sixteen (AVX-512, or two groups of eight on 256-bit
// registers) messages run side by side in the lanes of the vector registers
// (a tree of small files is many independent streams, and one stream cannot
// go faster than its chain of dependent steps). A lane whose message ends
// takes the next one at once, so messages of any mix of lengths keep every
// lane busy. The code is chosen at run time: sixteen lanes of 512 bits where
// the processor has AVX-512 and keeps its clock for it, two interleaved
// groups of eight on 256-bit registers with the AVX-512 instructions where it
// lowers its clock after 512-bit work (there the 512-bit registers gain
// nothing over them and make the system calls between files dearer), eight
// AVX2 lanes otherwise, and the plain one-stream code without AVX2. The
// results are those of MD5Context in every case. Any thread; no shared
// state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hashlist/md5.h"

namespace morvex {

// How many messages run side by side, and in which registers.
enum class MD5Width : unsigned {
  kOne,      // one at a time
  kEight,    // eight in 256-bit AVX2 registers
  kEightVl,  // eight in 256-bit registers with the AVX-512 instructions
  kSixteen,  // sixteen in the 512-bit AVX-512 registers
  // sixteen as two groups of eight in 256-bit registers with the AVX-512
  // instructions, their steps interleaved
  kSixteenVl,
};

// The name of a width as kMD5LanesVariable takes it: "1", "8", "8vl", "16",
// "16vl".
[[nodiscard]] const char* MD5WidthName(MD5Width width) noexcept;

// Holds the name of the width MD5Many is to use when the processor offers it
// (for comparisons); otherwise the width is chosen as above.
inline constexpr const char* kMD5LanesVariable = "MORVEX_MD5_LANES";

// Whether this processor runs that width (kOne always).
[[nodiscard]] bool MD5WidthAvailable(MD5Width width) noexcept;
// The width chosen for this processor, without the variable.
[[nodiscard]] MD5Width MD5WidthBest() noexcept;
// The width MD5Many uses, decided once per process.
[[nodiscard]] MD5Width MD5WidthWanted() noexcept;

// digests[i] := MD5 of the length[i] bytes at data[i], for i < count.
void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests);

// The same at the width asked, whatever the environment says; it must be
// available (tests compare the widths).
void MD5Many(const uint8_t* const* data, const size_t* length, size_t count, MD5Digest* digests,
             MD5Width width);

}  // namespace morvex
