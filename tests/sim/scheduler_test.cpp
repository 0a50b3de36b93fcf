// The simulation's execution model: barriers, shuffles, shared memory, launch validation, and the faults it
// reports instead of hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "frame/launch.h"
#include "kivo_sim.h"
#include "support/device_buffer.h"

using kivo_test::DeviceBuffer;

namespace {

// Faults reported while an ExpectFaults is alive are appended here in order, and the tests count
// and search them after a launch.
std::vector<std::string> g_faults;
// The handler that ExpectFaults installs; emplace_back builds a std::string from the message, so
// the text stays after the call returns.
void collect_fault(const char* message) { g_faults.emplace_back(message); }

// Collects faults for the lifetime of the object instead of failing the test.
struct ExpectFaults {
    // Clearing before the handler is installed keeps faults from an earlier test out of this
    // test's count.
    ExpectFaults() {
        g_faults.clear();
        kivo::sim::set_fault_handler(&collect_fault);
    }
    // This runs at scope end, so the fault state is reset even when an ASSERT returns early from
    // the test.
    ~ExpectFaults() { kivo::sim::clear_faults(); }
};

// Each thread publishes a value, and after the barrier reads its neighbour's: without the barrier thread 0
// would read slot 1 before thread 1 has written it.
template <int N>
__global__ void neighbour_kernel(int* out) {
    // There is one slot per thread, so N must equal blockDim.x. Each block has its own copy, which
    // is why the values carry 100 * blockIdx.x.
    __shared__ int s_value[N];
    const int t = threadIdx.x;
    s_value[t] = 100 * blockIdx.x + t;
    __syncthreads();
    // (t + 1) % N wraps the last thread to slot 0. With N = 128, thread 127 reads thread 0's
    // value.
    out[blockIdx.x * N + t] = s_value[(t + 1) % N];
}

TEST(Scheduler, BarrierMakesEveryWriteVisible) {
    DeviceBuffer<int> out(3 * 128);
    kivo::launch<neighbour_kernel<128>>(dim3(3), dim3(128), nullptr, out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> got = out.download();
    for (int b = 0; b < 3; ++b) {
        // For example, block 2, thread 5 expects 200 + 6 = 206, and block 2, thread 127 expects
        // 200.
        for (int t = 0; t < 128; ++t) ASSERT_EQ(got[b * 128 + t], 100 * b + (t + 1) % 128) << b << ' ' << t;
    }
}

__global__ void index_kernel(uint3* out) {
    // The index is row-major with x fastest, the same order the test uses to decode it.
    const unsigned linear = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    __syncthreads();  // the indices survive a switch
    // Each block owns 32*4*2 = 256 slots, and the 12 blocks fill slots 0..3071, which stay below
    // the block-index region at 4096.
    out[block * blockDim.x * blockDim.y * blockDim.z + linear] = threadIdx;
    // Every thread of a block writes the same blockIdx to this slot, so the repeated writes agree.
    out[4096 + block] = blockIdx;
}

TEST(Scheduler, BuiltInIndicesFollowTheLaunchShape) {
    DeviceBuffer<uint3> out(4096 + 64);
    // The grid is 2x3x2 = 12 blocks, and each block is 32x4x2 = 256 threads.
    kivo::launch<index_kernel>(dim3(2, 3, 2), dim3(32, 4, 2), nullptr, out.data());
    const std::vector<uint3> got = out.download();
    for (unsigned b = 0; b < 12; ++b) {
        // Blocks are linearised x-fastest: b = 7 decodes to x = 7 % 2 = 1, y = (7 / 2) % 3 = 0, z
        // = 7 / 6 = 1.
        EXPECT_EQ(got[4096 + b].x, b % 2);
        EXPECT_EQ(got[4096 + b].y, (b / 2) % 3);
        EXPECT_EQ(got[4096 + b].z, b / 6);
        for (unsigned t = 0; t < 256; ++t) {
            const uint3 i = got[b * 256 + t];
            // Re-linearising the stored threadIdx must give the slot index, which proves each
            // thread wrote its own index into its own slot.
            ASSERT_EQ(i.x + 32 * (i.y + 4 * i.z), t);
        }
    }
}

// Every lane shuffles a distinct double, float and int down by each offset of a reduction tree.
__global__ void shuffle_kernel(double* out_double, float* out_float, int* out_int) {
    const int lane = threadIdx.x % 32;
    const int t = threadIdx.x;
    int slot = 0;
    // Offsets 16 down to 1 are the tree's steps. Offset 0 reads the lane itself, and offset 31
    // points past the warp for every lane except lane 0.
    for (unsigned delta : {16u, 8u, 4u, 2u, 1u, 0u, 31u}) {
        // Adding t makes warp 1's values differ from warp 0's, so a shuffle that crossed warps
        // would show in the result.
        out_double[(slot * blockDim.x) + t] = __shfl_down_sync(0xFFFFFFFFu, 1.0 / (lane + 3) + t, delta);
        out_float[(slot * blockDim.x) + t] = __shfl_down_sync(0xFFFFFFFFu, 0.5f * float(lane) - 7.0f, delta);
        out_int[(slot * blockDim.x) + t] = __shfl_down_sync(0xFFFFFFFFu, -lane * lane, delta);
        ++slot;
    }
}

TEST(Scheduler, ShuffleDownReadsTheLaneAboveOrKeepsItsOwn) {
    // Two warps are launched, so each lane's source must stay inside its own warp.
    const int threads = 64;
    DeviceBuffer<double> d(7 * threads);
    DeviceBuffer<float> f(7 * threads);
    DeviceBuffer<int> i(7 * threads);
    kivo::launch<shuffle_kernel>(dim3(1), dim3(threads), nullptr, d.data(), f.data(), i.data());
    const auto gd = d.download();
    const auto gf = f.download();
    const auto gi = i.download();
    const unsigned deltas[] = {16, 8, 4, 2, 1, 0, 31};
    for (int s = 0; s < 7; ++s) {
        for (int t = 0; t < threads; ++t) {
            const int lane = t % 32;
            // A source beyond lane 31 leaves the lane's own value. With delta 16, lane 20 would
            // read lane 36, so it keeps 20, while lane 3 reads lane 19.
            const int source_lane = lane + int(deltas[s]) < 32 ? lane + int(deltas[s]) : lane;
            // This converts back to the block-wide index: t = 35 is lane 3 of warp 1, and with
            // delta 16 its source is thread 32 + 19 = 51.
            const int source = t - lane + source_lane;
            // Exact equality holds because the host evaluates the same double expression for the
            // source thread as the kernel did.
            ASSERT_EQ(gd[s * threads + t], 1.0 / (source_lane + 3) + source) << s << ' ' << t;
            ASSERT_EQ(gf[s * threads + t], 0.5f * float(source_lane) - 7.0f);
            ASSERT_EQ(gi[s * threads + t], -source_lane * source_lane);
        }
    }
}

// Warps progress independently between barriers: warp 1 shuffles while warp 0 waits at the barrier.
__global__ void warps_apart_kernel(int* out) {
    const int lane = threadIdx.x % 32;
    int v = lane;
    if (threadIdx.x >= 32) {
        // The loop sums warp 1's lanes into its lane 0. Warp 0 skips it and goes straight to the
        // barrier, so these shuffles must complete while the other warp is parked.
        for (unsigned delta = 16; delta > 0; delta /= 2) v += __shfl_down_sync(0xFFFFFFFFu, v, delta);
    }
    __syncthreads();
    out[threadIdx.x] = v;
}

TEST(Scheduler, WarpsShuffleWhileOthersWaitAtABarrier) {
    DeviceBuffer<int> out(64);
    kivo::launch<warps_apart_kernel>(dim3(1), dim3(64), nullptr, out.data());
    const auto got = out.download();
    // Warp 0 never shuffled, so each of its lanes keeps its own lane number.
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[31], 31);
    EXPECT_EQ(got[32], 31 * 32 / 2);  // lane 0 of warp 1 holds the warp's sum
}

// This constant points at the __syncthreads line, so the test can check that the fault names the
// file and line.
constexpr int kDivergentBarrierLine = __LINE__ + 2;
__global__ void divergent_barrier_kernel(int* blocks_run) {
    // Only threads 0..15 of 64 reach the barrier, which is the "16 of 64 threads" the message must
    // report.
    if (threadIdx.x < 16) __syncthreads();
    if (threadIdx.x == 0) ++blocks_run[0];
}

TEST(Scheduler, BarrierNotReachedByEveryThreadIsAFault) {
    ExpectFaults expect;
    DeviceBuffer<int> blocks_run(std::vector<int>{0});
    kivo::launch<divergent_barrier_kernel>(dim3(4), dim3(64), nullptr, blocks_run.data());
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    // There is exactly one message even though all four blocks diverge, because the launch stops
    // at the first faulting block.
    ASSERT_EQ(g_faults.size(), 1u);
    EXPECT_NE(g_faults[0].find("divergent_barrier_kernel"), std::string::npos) << g_faults[0];
    EXPECT_NE(g_faults[0].find("scheduler_test.cpp:" + std::to_string(kDivergentBarrierLine)), std::string::npos)
        << g_faults[0];
    EXPECT_NE(g_faults[0].find("16 of 64 threads"), std::string::npos) << g_faults[0];
    // sim::faults() holds the same single record that the handler received.
    EXPECT_EQ(kivo::sim::faults().size(), 1u);
    // The launch stopped at the faulting block, and the next synchronising call reports the fault.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    // The second synchronise returns success, so the fault is reported once and then cleared.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Thread 0 was waiting at the barrier when its block faulted, so no block ever ran the
    // increment.
    EXPECT_EQ(blocks_run.download()[0], 0);
}

// Blocks that run on a pool thread reach a barrier with a quarter of their threads; thread 0 records where
// its block ran.
constexpr int kPoolBarrierLine = __LINE__ + 4;
__global__ void fault_on_pool_kernel(std::thread::id caller, int* on_pool) {
    // Blocks on the launching thread compare equal and run normally; only a block taken by a pool
    // thread takes the faulting branch.
    const bool pool = std::this_thread::get_id() != caller;
    // The slot is written before the barrier, so it is set even in the block that faults.
    if (threadIdx.x == 0) on_pool[blockIdx.x] = pool;
    if (pool && threadIdx.x < 16) __syncthreads();
}

// The fault of a block on a pool thread reaches the launching thread, naming the call site and the first
// faulting block.
TEST(Scheduler, FaultOnAPoolThreadIsReportedToTheLaunchingThread) {
    ExpectFaults expect;
    kivo_sim_set_threads(2);
    DeviceBuffer<int> on_pool(64);
    // A pool thread joins a launch once it has woken up: launch until one has run a block.
    for (int attempt = 0; attempt < 1000 && g_faults.empty(); ++attempt) {
        on_pool.poison(0);
        kivo::launch<fault_on_pool_kernel>(dim3(64), dim3(64), nullptr, std::this_thread::get_id(), on_pool.data());
        // Launches whose blocks all ran on the calling thread must succeed. Querying the error
        // here also clears it before the next attempt.
        if (g_faults.empty()) ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // If 1000 launches pass without any block running on the pool, the test gives up here.
    ASSERT_EQ(g_faults.size(), 1u) << "no block ran on a pool thread";
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int> ran = on_pool.download();
    // The lowest-numbered block that ran on the pool is the one the message must name. If blocks
    // 0..4 ran on the caller, the expected text is "block (5, 0, 0)".
    const int first = int(std::find(ran.begin(), ran.end(), 1) - ran.begin());
    ASSERT_LT(first, 64);
    const std::string& message = g_faults[0];
    EXPECT_NE(message.find("fault_on_pool_kernel, block (" + std::to_string(first) + ", 0, 0)"), std::string::npos)
        << message;
    EXPECT_NE(message.find("scheduler_test.cpp:" + std::to_string(kPoolBarrierLine)), std::string::npos) << message;
    EXPECT_NE(message.find("16 of 64 threads"), std::string::npos) << message;
}

__global__ void two_barriers_kernel() {
    // Odd and even threads wait at two distinct barrier calls, so every thread reaches a barrier,
    // but not the same one.
    if (threadIdx.x % 2) {
        __syncthreads();
    } else {
        __syncthreads();
    }
}

TEST(Scheduler, ThreadsAtDifferentBarriersAreAFault) {
    ExpectFaults expect;
    kivo::launch<two_barriers_kernel>(dim3(1), dim3(32), nullptr);
    ASSERT_EQ(g_faults.size(), 1u);
    EXPECT_NE(g_faults[0].find("different __syncthreads"), std::string::npos) << g_faults[0];
}

constexpr int kDivergentShuffleLine = __LINE__ + 3;
__global__ void divergent_shuffle_kernel(int* out) {
    int v = 1;
    // Lane 31 skips the full-mask shuffle that lanes 0..30 run, which gives "31 of 32 lanes".
    if (threadIdx.x % 32 < 31) v = __shfl_down_sync(0xFFFFFFFFu, v, 1);
    out[threadIdx.x] = v;
}

TEST(Scheduler, ShuffleNotReachedByEveryLaneIsAFault) {
    ExpectFaults expect;
    DeviceBuffer<int> out(32);
    kivo::launch<divergent_shuffle_kernel>(dim3(1), dim3(32), nullptr, out.data());
    ASSERT_EQ(g_faults.size(), 1u);
    EXPECT_NE(g_faults[0].find("reached by 31 of 32 lanes"), std::string::npos) << g_faults[0];
    EXPECT_NE(g_faults[0].find("scheduler_test.cpp:" + std::to_string(kDivergentShuffleLine)), std::string::npos)
        << g_faults[0];
}

// Lane l publishes a value and after __syncwarp reads lane l + 1's; a lane that skips it is a fault.
constexpr int kDivergentSyncwarpLine = __LINE__ + 6;
template <bool DIVERGENT>
__global__ void syncwarp_kernel(int* out) {
    // This array is shared by the warp: after __syncwarp, lane l - 1 must see lane l's write.
    __shared__ int s_value[32];
    const unsigned lane = threadIdx.x % 32;
    s_value[lane] = int(lane) * 3;
    // With DIVERGENT set, lane 5 skips this call, and that is the missing lane in "31 of 32".
    if (!DIVERGENT || lane != 5) __syncwarp();
    out[threadIdx.x] = s_value[(lane + 1) % 32];
}

TEST(Scheduler, SyncwarpOrdersTheLanesAndAMissingLaneIsAFault) {
    DeviceBuffer<int> out(32);
    kivo::launch<syncwarp_kernel<false>>(dim3(1), dim3(32), nullptr, out.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int> values = out.download();
    // Lane 4 reads lane 5's value 15, and lane 31 wraps around to lane 0 and reads 0.
    for (int lane = 0; lane < 32; ++lane) EXPECT_EQ(values[lane], (lane + 1) % 32 * 3) << lane;

    // The handler is installed only after the well-formed launch, so that launch is judged by its
    // status alone.
    ExpectFaults expect;
    kivo::launch<syncwarp_kernel<true>>(dim3(1), dim3(32), nullptr, out.data());
    ASSERT_EQ(g_faults.size(), 1u);
    EXPECT_NE(g_faults[0].find("__syncwarp at "), std::string::npos) << g_faults[0];
    EXPECT_NE(g_faults[0].find("scheduler_test.cpp:" + std::to_string(kDivergentSyncwarpLine) + " reached by 31 of 32"),
              std::string::npos)
        << g_faults[0];
}

__global__ void full_shuffle_kernel(int* out) { out[threadIdx.x] = __shfl_down_sync(0xFFFFFFFFu, 1, 1); }

TEST(Scheduler, ShuffleInAPartialWarpIsAFault) {
    ExpectFaults expect;
    DeviceBuffer<int> out(48);
    // 48 threads make one full warp plus a second warp of 16, and that short warp's full-mask
    // shuffle is the fault.
    kivo::launch<full_shuffle_kernel>(dim3(1), dim3(48), nullptr, out.data());
    ASSERT_EQ(g_faults.size(), 1u);
    EXPECT_NE(g_faults[0].find("only 16 threads in that warp"), std::string::npos) << g_faults[0];
}

// The mask 0xFFFF names only lanes 0..15, while all 32 lanes call the shuffle.
__global__ void partial_mask_kernel(int* out) { out[threadIdx.x] = __shfl_down_sync(0xFFFFu, 1, 1); }

TEST(Scheduler, PartialMaskIsAFault) {
    ExpectFaults expect;
    DeviceBuffer<int> out(32);
    kivo::launch<partial_mask_kernel>(dim3(1), dim3(32), nullptr, out.data());
    ASSERT_EQ(g_faults.size(), 1u);
    EXPECT_NE(g_faults[0].find("partial mask"), std::string::npos) << g_faults[0];
}

// Counts the runs of each block in its own slot (blocks run concurrently, so they never share one).
__global__ void count_kernel(int* counter) {
    // This uses the same x-fastest block order as index_kernel, so the counter needs one slot per
    // block of the largest grid.
    const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    // Only the block's first thread counts, so each slot holds how many times the block ran, not
    // how many threads it has.
    if (threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0) ++counter[block];
}

// The sum over every slot is the number of blocks run by all launches since the buffer was filled.
int blocks_run(const DeviceBuffer<int>& counter) {
    int total = 0;
    for (int n : counter.download()) total += n;
    return total;
}

struct Shape {
    dim3 grid, block;
};

TEST(Launch, InvalidConfigurationsAreSkippedAndLeaveTheErrorPending) {
    // 2 * 65535 slots hold the largest valid grid, dim3(2, 65535).
    DeviceBuffer<int> counter(std::vector<int>(2 * 65535, 0));
    // Each shape breaks one limit: a zero extent, grid y or z of 65536, grid x of 2^31, 1025
    // threads, block z of 65, or 32*33 = 1056 threads.
    const Shape invalid[] = {
        {dim3(0), dim3(32)},          {dim3(1, 65536), dim3(32)},     {dim3(1, 1, 65536), dim3(32)},
        {dim3(1u << 31), dim3(32)},   {dim3(1), dim3(1025)},          {dim3(1), dim3(1, 1, 65)},
        {dim3(1), dim3(32, 33)},      {dim3(1), dim3(0)},             {dim3(1), dim3(4, 4, 0)},
    };
    for (const Shape& s : invalid) {
        kivo::launch<count_kernel>(s.grid, s.block, nullptr, counter.data());
        // Each refused launch leaves this error pending, and the query also clears it before the
        // next shape.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << s.grid.x << ' ' << s.block.x;
    }
    EXPECT_EQ(blocks_run(counter), 0);
    // These shapes sit at the limits and are accepted: grid y of 65535, 1024 threads, and block z
    // of 64 with 2*2*64 = 256 threads.
    const Shape valid[] = {{dim3(2, 65535), dim3(1)}, {dim3(1), dim3(1024)}, {dim3(1, 1, 3), dim3(2, 2, 64)}};
    for (const Shape& s : valid) {
        kivo::launch<count_kernel>(s.grid, s.block, nullptr, counter.data());
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // The expected total is 2 * 65535 + 1 + 3 = 131074, meaning every block of every valid launch
    // ran once.
    EXPECT_EQ(blocks_run(counter), 2 * 65535 + 1 + 3);
}

TEST(Launch, DeclaredBoundLimitsTheBlock) {
    DeviceBuffer<int> counter(std::vector<int>{0});
    // The second template argument caps the threads per block, and 32*8 = 256 fits.
    kivo::launch<count_kernel, 256>(dim3(1), dim3(32, 8), nullptr, counter.data());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // 32*9 = 288 threads exceeds the bound of 256 and is refused, so the counter keeps the first
    // launch's 1.
    kivo::launch<count_kernel, 256>(dim3(1), dim3(32, 9), nullptr, counter.data());
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(counter.download()[0], 1);
}

TEST(Launch, LogNamesTheInstantiationShapeAndStream) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    DeviceBuffer<int> out(2 * 64);
    kivo::sim::clear_launch_log();
    kivo::launch<neighbour_kernel<64>>(dim3(2), dim3(64), stream, out.data());
    // A grid y of 70000 exceeds 65535, so this launch is refused but still logged.
    kivo::launch<neighbour_kernel<64>>(dim3(2, 70000), dim3(64), stream, out.data());
    // This discards the pending configuration error so it does not reach a later test.
    cudaGetLastError();
    const auto log = kivo::sim::launch_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kernel, "{anonymous}::neighbour_kernel<64>");
    EXPECT_EQ(log[0].grid.x, 2u);
    EXPECT_EQ(log[0].block.x, 64u);
    EXPECT_EQ(log[0].stream, stream);
    EXPECT_TRUE(log[0].accepted);
    EXPECT_EQ(log[1].grid.y, 70000u);
    EXPECT_FALSE(log[1].accepted);
    // Both launches count as Launch calls, whether accepted or refused.
    EXPECT_EQ(kivo::sim::call_count(kivo::sim::Call::Launch), 2);
    kivo::sim::clear_launch_log();
    EXPECT_TRUE(kivo::sim::launch_log().empty());
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST(Launch, LogKeepsTheLastLaunchesOnly) {
    // A process that launches for as long as it runs keeps its memory flat: the oldest records go. Refused
    // launches (grids too tall) are logged as any other and run nothing.
    DeviceBuffer<int> out(64);
    kivo::sim::clear_launch_log();
    // Grid y starts at 65536, so every launch is refused and nothing runs; only the log fills.
    const unsigned total = kivo::sim::kLogRecords + 3, first_y = 65536;
    for (unsigned i = 0; i < total; ++i) {
        kivo::launch<neighbour_kernel<64>>(dim3(1, first_y + i), dim3(64), nullptr, out.data());
    }
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    const auto log = kivo::sim::launch_log();
    ASSERT_EQ(log.size(), kivo::sim::kLogRecords);
    // There were three more launches than records, so the first three were dropped and the oldest
    // one kept is first_y + 3.
    EXPECT_EQ(log.front().grid.y, first_y + 3);
    EXPECT_EQ(log.back().grid.y, first_y + total - 1);
}

TEST(Launch, InjectedFailureSkipsTheLaunch) {
    DeviceBuffer<int> counter(std::vector<int>{0});
    // Only the next Launch call fails. The launch after it runs normally, so the counter ends at
    // 1.
    kivo::sim::fail_next(kivo::sim::Call::Launch, cudaErrorLaunchOutOfResources);
    kivo::launch<count_kernel>(dim3(1), dim3(32), nullptr, counter.data());
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    kivo::launch<count_kernel>(dim3(1), dim3(32), nullptr, counter.data());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(counter.download()[0], 1);
}

#if defined(__x86_64__)
__global__ void halve_kernel(const float* in, float* out) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    // Halving a value near the smallest normal float gives a subnormal, which flush-to-zero would
    // turn into 0.
    out[i] = __fmul_rn(in[i], 0.5f);
}

// A caller that flushes subnormals to zero (as some frameworks let it) changes neither the results nor its
// own mode; the blocks on its thread and on the pool's compute alike.
TEST(Scheduler, KernelsKeepSubnormalsWhateverTheCallerSet) {
    kivo_sim_set_threads(2);
    std::vector<float> in(8 * 64);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Odd indices scale the smallest normal float by 0.25 to 2, and even indices scale it by 1
        // to about 1.5. The inputs and their halves therefore lie at or below the normal range.
        in[i] = std::numeric_limits<float>::min() * (i % 2 ? float(i % 16 + 1) / 8 : 1.0f + float(i) / 1024);
    }
    DeviceBuffer<float> x(in), out(in.size());
    // The caller's MXCSR is saved so it can be restored after the check.
    const unsigned mode = _mm_getcsr();
    _mm_setcsr(mode | 0x8040u);  // flush-to-zero and denormals-are-zero
    kivo::launch<halve_kernel>(dim3(8), dim3(64), nullptr, x.data(), out.data());
    const unsigned after = _mm_getcsr();
    _mm_setcsr(mode);
    // This comparison runs after the mode is restored, so a failing expectation does not leave
    // flushing on for later tests.
    EXPECT_EQ(after, mode | 0x8040u);
    const std::vector<float> got = out.download();
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The expected value is computed on the host after the mode was restored, so it keeps
        // subnormals.
        ASSERT_EQ(got[i], in[i] * 0.5f) << i;
        ASSERT_NE(got[i], 0.0f);
    }
}
#endif

TEST(Scheduler, FiberSwitchCost) {
    // The cost is measured over two million switches; the value is recorded, and only positivity
    // is asserted.
    const double ns = kivo::sim::measure_switch_ns(2000000);
    RecordProperty("switch_ns", std::to_string(ns));
    std::printf("fiber switch: %.1f ns\n", ns);
    EXPECT_GT(ns, 0.0);
}

#if defined(__SANITIZE_ADDRESS__)
__global__ void shared_overrun_kernel(int* out, int index) {
    __shared__ int s_data[256];
    s_data[threadIdx.x] = 1;
    __syncthreads();
    const int* p = s_data;  // through a pointer, past the bounds check: AddressSanitizer's redzone catches it
    out[0] = p[index];
}

TEST(SanitizedScheduler, SharedArrayOverrunIsCaught) {
    DeviceBuffer<int> out(1);
    // Index 255 reads the last slot, which thread 255 set to 1.
    kivo::launch<shared_overrun_kernel>(dim3(1), dim3(256), nullptr, out.data(), 255);
    EXPECT_EQ(out.download()[0], 1);
    // EXPECT_DEATH runs the launch in a child process and matches its stderr against any of the
    // three phrasings.
    EXPECT_DEATH(kivo::launch<shared_overrun_kernel>(dim3(1), dim3(256), nullptr, out.data(), 256),
                 "global-buffer-overflow|out of bounds|insufficient space");
}

__global__ void misaligned_load_kernel(const float* in, float* out) { out[0] = in[0]; }

TEST(SanitizedScheduler, MisalignedLoadIsCaught) {
    DeviceBuffer<float> in(std::vector<float>{1.0f, 2.0f});
    DeviceBuffer<float> out(1);
    // Starting two bytes into a float buffer gives an address that is not 4-aligned but still lies
    // inside the 8-byte allocation.
    const float* misaligned = reinterpret_cast<const float*>(reinterpret_cast<const char*>(in.data()) + 2);
    EXPECT_DEATH(kivo::launch<misaligned_load_kernel>(dim3(1), dim3(1), nullptr, misaligned, out.data()),
                 "misaligned address");
}
#endif

}  // namespace
