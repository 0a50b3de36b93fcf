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
};

void run(Case c, float* out);

}  // namespace kivo_check_test
