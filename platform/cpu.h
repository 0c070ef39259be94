// What the processor offers this process: the cores it may run on and the
// instruction sets the digests may choose at run time. Any thread.
#pragma once

#include <vector>

namespace morvex {

// The cores this process may run on: its affinity mask, which taskset and
// cpuset limits narrow, not the machine's count. At least 1.
[[nodiscard]] unsigned UsableCores() noexcept;

// The core the calling thread runs on at this moment; -1 when the system
// does not tell.
[[nodiscard]] int CurrentCore() noexcept;

// Moves the calling thread onto a core of the process's set that is not in
// `taken`, then gives it the whole set back, so that the system may move it
// again later as it would any thread. Returns the core it moved to; -1 when
// every core of the set is taken or the system has no such move (the thread
// then stays where it is).
//
// For the workers of a short parallel job: a scheduler may put a thread just
// started on the core of the thread that started it and leave the two
// sharing that core for a hundred milliseconds while another core is idle
// (seen on virtual machines that pack their threads), which halves the speed
// of a walk of 100,000 files for most of its length.
int MoveToFreeCore(const std::vector<int>& taken) noexcept;

// Whether the processor and the system let this process use AVX2.
[[nodiscard]] bool CpuHasAvx2() noexcept;
// The same for the 512-bit registers (AVX-512 F).
[[nodiscard]] bool CpuHasAvx512() noexcept;
// The same for the AVX-512 instructions on 256-bit registers (AVX-512 F and VL).
[[nodiscard]] bool CpuHasAvx512Vl() noexcept;
// The same for carry-less multiplication with SSE 4.1 (the CRC-32 folding).
[[nodiscard]] bool CpuHasClmul() noexcept;
// Whether this is one of the processors (the first server generation with
// AVX-512 and its two successors on the same core) that lower a core's
// clock for a while after each 512-bit instruction, which makes everything
// else that core runs meanwhile slower, system calls included.
[[nodiscard]] bool CpuSlowsAfter512BitWork() noexcept;

}  // namespace morvex
