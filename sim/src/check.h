// The checking mode's side of the block scheduler (built with KIVO_SIM_CHECK): the scheduler says which block
// and which of its threads run, and where they synchronise; the instrumented kernel code's accesses to shared
// arrays are checked against that (check.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace kivo::sim::check {

// The buffers that the calling thread's innermost entry declared (null outside entries): a launch hands them
// to its blocks.
const void* launching_entry();
// A block of a launch made under `entry` (or null) starts: no element of any shared array has been written by
// it yet.
void begin_block(const void* entry);
// Thread `thread` (linear index in the block), whose stack is [stack, stack + stack_bytes), runs until
// end_thread().
void begin_thread(unsigned thread, const void* stack, std::size_t stack_bytes);
void end_thread();
// Every thread of the block passed a barrier; the lanes of warp `warp` met at a warp-level synchronisation.
void barrier();
void warp_sync(unsigned warp);
// The first finding of the running block (empty if none), which the scheduler reports as the block's fault.
bool has_finding();
std::string take_finding();

}  // namespace kivo::sim::check
