// Software prefetch of a span of memory, for the drivers' reads that the hardware prefetchers do not foresee
// (short pieces of many rows, each row on pages of its own).
#pragma once

#include <cstdint>

namespace kivo::cpu {

// Asks for every cache line that bytes [p, p + bytes) touch. Arrays need not start on a line (NumPy's large
// arrays start 16 bytes past one), so a piece of n lines' length may touch n + 1: stepping a line at a time from
// p would miss the last.
__attribute__((always_inline)) inline void prefetch_span(const void* p, long bytes) {
    constexpr std::uintptr_t kLine = 64;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
    for (std::uintptr_t line = begin & ~(kLine - 1); line < begin + bytes; line += kLine) {
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
}

}  // namespace kivo::cpu
