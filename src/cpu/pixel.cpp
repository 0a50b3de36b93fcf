// Pixel reductions on the CPU. Thread t of block k of the kernel adds the terms of samples i = 256 k + t +
// n step (step = 256 blocks) in increasing n; a task here holds the block's 256 running sums and advances
// them a row of 256 consecutive samples at a time, a loop the compiler vectorises, then adds them as the block
// does.
#include "kernels/pixel.h"

#include <algorithm>

#include "cpu/block_tree.h"
#include "cpu/isa.h"
#include "cpu/prefetch.h"
#include "frame/launch.h"
#include "kernels/pixel.cuh"

namespace kivo::cpu {
namespace {

// Threads of one kernel block: kBlockWarps warps of kWarpLanes lanes. It is the length of each
// task's row of running sums, and the factor in the stride between one block's rows.
constexpr int kThreads = kBlockWarps * kWarpLanes;

// Stores the block's 256 sums as block (bx, plane)'s partial.
template <class Acc>
__attribute__((always_inline)) inline void store_block(const Acc (&acc)[kThreads], double* partials, long slot) {
    // block_total takes the sums shaped as warps by lanes, so thread t's sum goes to warp t / 32,
    // lane t % 32.
    double sums[kBlockWarps][kWarpLanes];
    double* flat = &sums[0][0];  // thread t's sum at [t / 32][t % 32]: one run, which a vectorised loop copies
    // Each thread's sum stays in its accumulator type (double, the compute type, long long or
    // float) while its terms are added, and is widened to double only here.
    for (int t = 0; t < kThreads; ++t) flat[t] = static_cast<double>(acc[t]);
    // The caller picks the slot: plane * blocks + bx, so a plane's partials are contiguous.
    partials[slot] = block_total(sums);
}

// The weights of a block's samples: sample i of the plane takes weights[i mod period] (W void: none).
template <class W>
struct BlockWeights {
    // Plane p's weights begin at weights + p * period; they are never read when W is void.
    const W* weights;
    long period;
    // The weighted runs store each block's sum of weights here, at the same slot as its partial.
    double* partials;
};

// A task reads rows of 256 samples a whole step apart, each on pages of its own, which the hardware prefetchers
// do not foresee: the images' rows kPrefetchRows ahead are asked for by hand (the weights' too gained nothing).
constexpr int kPrefetchRows = 4;

// Fetches one row of both images. A row starting past the plane is skipped, and a last short row
// is clipped. For example, with plane_size 1000 and base 900, only 100 samples are fetched.
template <class T>
__attribute__((always_inline)) inline void prefetch_row(const T* xp, const T* yp, long base, long plane_size) {
    // The caller asks for the row kPrefetchRows strides ahead, which is past the plane during a
    // task's last rows.
    if (base >= plane_size) return;
    const long end = std::min<long>(kThreads, plane_size - base);
    prefetch_span(xp + base, end * long(sizeof(T)));
    prefetch_span(yp + base, end * long(sizeof(T)));
}

// Task for block (bx, plane): thread t's sum is acc[t], and each row adds one term to each sum, in
// the kernel's order of n.
template <class T, int OP, class W>
struct PixelBlock {
    __attribute__((always_inline)) static void run(const T* x, const T* y, double* partials, long plane_size,
                                                   float op_param, int blocks, unsigned bx, unsigned plane,
                                                   BlockWeights<W> w) {
        using C = pixel_compute_t<T>;
        using Acc = std::conditional_t<OP == 0, double, C>;
        constexpr bool kWeighted = !std::is_void_v<W>;
        const C p = static_cast<C>(op_param);
        // Planes lie end to end, plane_size samples each, in both images.
        const T* xp = x + plane * plane_size;
        const T* yp = y + plane * plane_size;
        const long step = static_cast<long>(blocks) * kThreads;
        Acc acc[kThreads] = {};
        [[maybe_unused]] double weight_sum[kThreads] = {};
        // A block's rows start bx * 256 samples into the plane and are step samples apart. For
        // example, with 4 blocks, block 1 takes rows at 256, 1280 and 2304.
        for (long base = static_cast<long>(bx) * kThreads; base < plane_size; base += step) {
            // Only the last row can be short. For example, plane_size 1000 with base 768 gives n =
            // 232, so threads 232 and up add nothing to that row.
            const int n = static_cast<int>(std::min<long>(kThreads, plane_size - base));
            prefetch_row(xp, yp, base + kPrefetchRows * step, plane_size);
            if constexpr (kWeighted) {
                // In runs that do not wrap around the weight plane, so that each run is one vectorised loop.
                const W* wp = w.weights + plane * w.period;
                // This is the weight index of the row's first sample. For example, period 100 with
                // base 256 gives j = 56.
                long j = base % w.period;
                for (int t = 0; t < n;) {
                    // A run ends at the row's end or the period's end. With j = 56, period 100 and
                    // n = 256, the runs are 44, 100, 100 and 12 samples long.
                    const int run = static_cast<int>(std::min<long>(n - t, w.period - j));
                    const T* xr = xp + base + t;
                    const T* yr = yp + base + t;
                    const W* wr = wp + j;
                    for (int k = 0; k < run; ++k) {
                        const C d = sub_rn(load_compute(xr + k), load_compute(yr + k));
                        const float m = weight_value(wr + k);
                        acc[t + k] = add_term<OP>(acc[t + k], d, p, m);
                        // Each thread's weights are summed in double, one per term, for the
                        // weighted mean's denominator.
                        weight_sum[t + k] = add_rn(weight_sum[t + k], static_cast<double>(m));
                    }
                    t += run;
                    // Since run is at most period - j, j + run never passes the period; reaching
                    // it exactly restarts at 0.
                    j = j + run == w.period ? 0 : j + run;
                }
            } else {
                for (int t = 0; t < n; ++t) {
                    const C d = sub_rn(load_compute(xp + base + t), load_compute(yp + base + t));
                    acc[t] = add_term<OP>(acc[t], d, p);
                }
            }
        }
        // The slot orders the partials plane by plane, with blocks of them per plane.
        const long slot = static_cast<long>(plane) * blocks + bx;
        store_block(acc, partials, slot);
        if constexpr (kWeighted) store_block(weight_sum, w.partials, slot);
    }
};

// Task for unsigned char images taken four samples at a time. Thread t adds group base + t, its
// four lane terms combined in lane order. The samples past the last whole group are then added by
// the tail loop, after all the groups.
template <int OP, class W>
struct PixelBlockU8x4 {
    __attribute__((always_inline)) static void run(const unsigned char* x, const unsigned char* y, double* partials,
                                                   long vec_count, long tail_start, long plane_size, float op_param,
                                                   int blocks, unsigned bx, unsigned plane, BlockWeights<W> w) {
        constexpr bool kWeighted = !std::is_void_v<W>;
        using Acc = std::conditional_t<OP <= 1, std::conditional_t<kWeighted, double, long long>, float>;
        const long step = static_cast<long>(blocks) * kThreads;
        const long start = static_cast<long>(bx) * kThreads;
        const unsigned char* xv = x + 4 * plane * vec_count;
        const unsigned char* yv = y + 4 * plane * vec_count;
        Acc acc[kThreads] = {};
        [[maybe_unused]] double weight_sum[kThreads] = {};
        for (long base = start; base < vec_count; base += step) {
            const int n = static_cast<int>(std::min<long>(kThreads, vec_count - base));
            // This is the weight index of the row's first group's first sample. With period 6 and
            // base 1, j = 4, and the lanes take weights 4, 5, 0 and 1.
            [[maybe_unused]] long j = kWeighted ? 4 * base % w.period : 0;
            for (int t = 0; t < n; ++t) {
                const unsigned char* a = xv + 4 * (base + t);
                const unsigned char* b = yv + 4 * (base + t);
                const auto t0 = pixel_term_u8<OP>(int(a[0]) - int(b[0]), op_param);
                const auto t1 = pixel_term_u8<OP>(int(a[1]) - int(b[1]), op_param);
                const auto t2 = pixel_term_u8<OP>(int(a[2]) - int(b[2]), op_param);
                const auto t3 = pixel_term_u8<OP>(int(a[3]) - int(b[3]), op_param);
                if constexpr (kWeighted) {
                    const W* wp = w.weights + plane * w.period;
                    float m[4];
                    for (int lane = 0; lane < 4; ++lane) {
                        const long k = j + lane;
                        m[lane] = weight_value(wp + (k >= w.period ? k - w.period : k));
                    }
                    // Advances j by one group with the wrap. With j = 4 and period 6, j becomes 2,
                    // which is 4 * 2 % 6 for the next group.
                    j = j + 4 >= w.period ? j + 4 - w.period : j + 4;
                    acc[t] = add_weighted_lanes<OP>(acc[t], t0, t1, t2, t3, m, weight_sum[t]);
                } else if constexpr (OP <= 1) {
                    acc[t] += t0 + t1 + t2 + t3;
                } else {
                    // Float lanes are added left to right, each sum rounded to nearest, before the
                    // total joins acc[t].
                    acc[t] = add_rn(acc[t], add_rn(add_rn(add_rn(t0, t1), t2), t3));
                }
            }
        }
        const unsigned char* xb = x + plane * plane_size;
        const unsigned char* yb = y + plane * plane_size;
        // For the tail, thread t takes sample tail_start + start + t and then every step. With
        // plane_size 1030 (tail_start 1028), one block and bx 0, threads 0 and 1 take samples 1028
        // and 1029.
        for (int t = 0; t < kThreads; ++t) {
            for (long j = start + t + tail_start; j < plane_size; j += step) {
                const auto term = pixel_term_u8<OP>(int(xb[j]) - int(yb[j]), op_param);
                if constexpr (kWeighted) {
                    acc[t] = add_weighted_u8(acc[t], term, weight_value(w.weights + plane * w.period + j % w.period),
                                             weight_sum[t]);
                } else if constexpr (OP <= 1) {
                    acc[t] += term;
                } else {
                    acc[t] = add_rn(acc[t], term);
                }
            }
        }
        const long slot = static_cast<long>(plane) * blocks + bx;
        store_block(acc, partials, slot);
        if constexpr (kWeighted) store_block(weight_sum, w.partials, slot);
    }
};

// Casts the untyped weight pointer to W for the block code.
template <class W>
BlockWeights<W> block_weights(const PixelSums& a) {
    return {static_cast<const W*>(a.weights), a.weight_period, a.weight_partials};
}

// One task per block: blockIdx.x is the block within the plane and blockIdx.y is the plane.
// run_best runs the code built for this processor.
template <class T, int OP, class W>
void pixel_task(PixelSums a) {
    run_best<PixelBlock<T, OP, W>>(static_cast<const T*>(a.x), static_cast<const T*>(a.y), a.partials, a.plane_size,
                                   a.op_param, a.blocks, blockIdx.x, blockIdx.y, block_weights<W>(a));
}

// The group count and the tail's start come from plane_size. For example, 1030 gives 257 groups
// and a tail from 1028.
template <int OP, class W>
void pixel_task_u8x4(PixelSums a) {
    run_best<PixelBlockU8x4<OP, W>>(static_cast<const unsigned char*>(a.x), static_cast<const unsigned char*>(a.y),
                                    a.partials, a.plane_size / 4, a.plane_size / 4 * 4, a.plane_size, a.op_param,
                                    a.blocks, blockIdx.x, blockIdx.y, block_weights<W>(a));
}

}  // namespace

}  // namespace kivo::cpu

namespace kivo {

// Builds a grid of blocks by planes of one-thread tasks. with_pixel_instance picks T, OP and W
// from dtype, op and a, and its result is returned.
int enqueue_pixel_sums(int dtype, int op, const PixelSums& a, cudaStream_t stream) {
    const dim3 grid(static_cast<unsigned>(a.blocks), static_cast<unsigned>(a.planes));
    return with_pixel_instance(dtype, op, a, [&](auto tag, auto op_constant, auto weight_tag) {
        using T = typename decltype(tag)::type;
        using W = typename decltype(weight_tag)::type;
        constexpr int OP = decltype(op_constant)::value;
        if constexpr (std::is_same_v<T, unsigned char>) {
            // Unsigned char images take the four-sample task when four_sample_path(a) holds;
            // otherwise they fall through to the generic task.
            if (four_sample_path(a)) return launch<cpu::pixel_task_u8x4<OP, W>, 1>(grid, dim3(1), stream, a);
        }
        launch<cpu::pixel_task<T, OP, W>, 1>(grid, dim3(1), stream, a);
    });
}

}  // namespace kivo
