// The checking mode's own test kernels (kernels.cpp), one block of 64 threads each.
#pragma once

namespace kivo_check_test {

enum class Case {
    MissingBarrier,      // lanes 0 and 1 touch one element with no barrier between: a race
    WithBarrier,         // the same with the barrier: no finding
    ShuffleOrdersLanes,  // the same with a shuffle of the warp instead: no finding
    Unwritten,           // reads of elements nothing wrote
    CopiesUnwritten,     // a copy of unwritten elements, then reads of the copy
    PastEnd,             // a write one element past the end
    MayReadUnwritten,    // reads of elements nothing wrote, of an array declared kMayReadUnwritten
    // An entry's kernel given out[0, 16) as its output and out[32, 64) as its input: it copies the input.
    EntryCopies,         // and reads its output after writing it: no finding
    WritesPastOutput,    // and writes out[16]
    WritesToInput,       // and writes its input
    ReadsOutputFirst,    // adds to its output instead of writing it
};

// Runs the case's kernel on `out`, 64 floats of device memory.
void run(Case c, float* out);

}  // namespace kivo_check_test
