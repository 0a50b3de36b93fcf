// Kernels with the faults that the checking mode finds, and their correct forms, compiled with its
// instrumentation (see tests/CMakeLists.txt): each launch runs one block.
#include "check/kernels.h"

#include "frame/entry_buffers.h"
#include "frame/launch.h"
#include "kernels/shared.cuh"
#include "kivo_sim_check_hooks.h"

namespace kivo_check_test {

namespace {

using kivo::Shared;

constexpr int kThreads = 64;

// Each thread writes slot t; after the barrier (or, when it is missing, without one) thread t writes slot t + 1
// of its warp's and then reads slot t: lanes t and t + 1 of a warp touch one slot. A shuffle between the write and
// the read orders the lanes of a warp as the barrier would.
template <Case C>
__global__ void neighbour_kernel(float* out) {
    __shared__ Shared<float[kThreads]> s;
    const int t = static_cast<int>(threadIdx.x);
    s[t] = 1.0f;
    __syncthreads();
    const int next = (t & ~31) | ((t + 1) & 31);
    s[next] = 2.0f;
    if constexpr (C == Case::WithBarrier) {
        __syncthreads();
    } else if constexpr (C == Case::ShuffleOrdersLanes) {
        (void)__shfl_down_sync(0xFFFFFFFFu, 0.0f, 1);
    }
    out[t] = s[t];
}

// Thread t reads slot t, which only a copy of an unwritten slot (Case::CopiesUnwritten) or nothing wrote.
template <Case C>
__global__ void unwritten_kernel(float* out) {
    __shared__ Shared<float[kThreads]> s;
    __shared__ Shared<float[kThreads]> copy;
    const int t = static_cast<int>(threadIdx.x);
    if constexpr (C == Case::CopiesUnwritten) {
        copy[t] = s[t];  // a copy: not a finding by itself
        __syncthreads();
        out[t] = copy[t];
    } else {
        out[t] = s[t];
    }
}

// Thread t reads slot t of an array whose unwritten elements may be read.
__global__ void may_read_unwritten_kernel(float* out) {
    __shared__ Shared<float[kThreads], kivo::kMayReadUnwritten> s;
    out[threadIdx.x] = s[threadIdx.x];
}

// Thread 0 writes one element past the array's end.
__global__ void past_end_kernel(float* out) {
    __shared__ Shared<float[kThreads]> s;
    const int t = static_cast<int>(threadIdx.x);
    s[t + (t == 0 ? kThreads : 0)] = 1.0f;
    out[t] = 0.0f;
}

constexpr int kOutputs = 16;

template <Case C>
__global__ void entry_kernel(const float* in, float* out) {
    const int t = static_cast<int>(threadIdx.x);
    if (t >= kOutputs) return;
    if constexpr (C == Case::ReadsOutputFirst) {
        out[t] += in[t];
    } else {
        out[t] = in[t];
    }
    if constexpr (C == Case::EntryCopies) out[t] *= 2.0f;
    if constexpr (C == Case::WritesPastOutput) {
        if (t == 0) out[kOutputs] = 0.0f;
    }
    if constexpr (C == Case::WritesToInput) {
        if (t == 0) const_cast<float*>(in)[0] = 0.0f;
    }
}

template <Case C>
void run_entry(float* out) {
    kivo::EntryBuffers buffers("test_entry");
    buffers.output("out", out, kOutputs);
    buffers.input("in", out + 32, 32);
    kivo::launch<entry_kernel<C>>(dim3(1), dim3(kThreads), nullptr, static_cast<const float*>(out + 32), out);
}

}  // namespace

void run(Case c, float* out) {
    const dim3 grid(1), block(kThreads);
    switch (c) {
        case Case::MissingBarrier: kivo::launch<neighbour_kernel<Case::MissingBarrier>>(grid, block, nullptr, out); break;
        case Case::WithBarrier: kivo::launch<neighbour_kernel<Case::WithBarrier>>(grid, block, nullptr, out); break;
        case Case::ShuffleOrdersLanes: kivo::launch<neighbour_kernel<Case::ShuffleOrdersLanes>>(grid, block, nullptr, out); break;
        case Case::Unwritten: kivo::launch<unwritten_kernel<Case::Unwritten>>(grid, block, nullptr, out); break;
        case Case::CopiesUnwritten: kivo::launch<unwritten_kernel<Case::CopiesUnwritten>>(grid, block, nullptr, out); break;
        case Case::PastEnd: kivo::launch<past_end_kernel>(grid, block, nullptr, out); break;
        case Case::MayReadUnwritten: kivo::launch<may_read_unwritten_kernel>(grid, block, nullptr, out); break;
        case Case::EntryCopies: run_entry<Case::EntryCopies>(out); break;
        case Case::WritesPastOutput: run_entry<Case::WritesPastOutput>(out); break;
        case Case::WritesToInput: run_entry<Case::WritesToInput>(out); break;
        case Case::ReadsOutputFirst: run_entry<Case::ReadsOutputFirst>(out); break;
    }
}

}  // namespace kivo_check_test
