// finalize_kernel: groups of float64 partial sums to per-group and overall means and decibel values.
#include "frame/launch.h"
#include "kernels/block_reduce.cuh"
#include "kernels/finalize.cuh"

namespace kivo {

// Block g < groups reduces run g, block `groups` all runs together; one thread block per result keeps the
// order of every addition fixed.
__global__ void finalize_kernel(const double* __restrict__ partials, int groups, int per_group,
                                double group_divisor, double total_divisor, double log_offset,
                                double* __restrict__ out_group, double* __restrict__ out_all,
                                double* __restrict__ out_log_group, double* __restrict__ out_log_all) {
    __shared__ Shared<double[32]> warp_sums;
    const int b = blockIdx.x;
    const bool overall = b == groups;
    const long long lo = overall ? 0 : static_cast<long long>(b) * per_group;
    const long long hi = overall ? static_cast<long long>(groups) * per_group : lo + per_group;

    double sum[1] = {0.0};
    for (long long i = lo + threadIdx.x; i < hi; i += blockDim.x) sum[0] += __ldg(partials + i);
    block_sum(sum, warp_sums);
    if (threadIdx.x != 0) return;
    store_mean(sum[0], overall ? total_divisor : group_divisor, log_offset,
               overall ? out_all : (out_group ? out_group + b : nullptr),
               overall ? out_log_all : (out_log_group ? out_log_group + b : nullptr));
}

// The block's totals of the `count` partials from `base` of two quantities at once (the two never mix), valid in
// thread 0; without kWithB partials_b is not read and totals 0.
template <bool kWithB = true>
__device__ __forceinline__ void run_sums2(const double* __restrict__ partials_a, const double* __restrict__ partials_b,
                                          long long base, int count, double (&sums)[2], double* slots) {
    sums[0] = sums[1] = 0.0;
    for (int i = threadIdx.x; i < count; i += blockDim.x) {
        sums[0] += __ldg(partials_a + base + i);
        if constexpr (kWithB) sums[1] += __ldg(partials_b + base + i);
    }
    block_sum(sums, slots);
}

// run_sums2 of the weighted sums; without their weight partials every run weighs unweighted_total.
__device__ __forceinline__ void weighted_run_sums(const double* __restrict__ partials_a,
                                                  const double* __restrict__ partials_b, long long base, int count,
                                                  double unweighted_total, double (&sums)[2], double* slots) {
    if (partials_b) {
        run_sums2(partials_a, partials_b, base, count, sums, slots);
    } else {
        run_sums2<false>(partials_a, partials_b, base, count, sums, slots);
        sums[1] = unweighted_total;
    }
}

// Block p reduces plane p's tiles of two quantities at once.
__global__ void finalize_planes2_kernel(const double* __restrict__ partials_a, const double* __restrict__ partials_b,
                                        int tiles, double divisor, double* __restrict__ out_a,
                                        double* __restrict__ out_b) {
    __shared__ Shared<double[64]> smem;
    const long long base = static_cast<long long>(blockIdx.x) * tiles;
    double sums[2];
    run_sums2(partials_a, partials_b, base, tiles, sums, smem);
    if (threadIdx.x == 0) {
        store_mean(sums[0], divisor, kNoDecibels, out_a + blockIdx.x, nullptr);
        store_mean(sums[1], divisor, kNoDecibels, out_b + blockIdx.x, nullptr);
    }
}

// Block g < groups: run g's weighted value; block `groups`: the mean over the runs with weight, each run's totals
// formed as its own block forms them.
__global__ void finalize_ratio_kernel(const double* __restrict__ partials_a, const double* __restrict__ partials_b,
                                      int groups, int per_group, double unweighted_total, double log_offset,
                                      double* __restrict__ out_group, double* __restrict__ out_log_group,
                                      double* __restrict__ out_all, double* __restrict__ out_log_all) {
    __shared__ Shared<double[64]> smem;
    const int b = blockIdx.x;
    double sums[2];
    if (b < groups) {
        const long long lo = static_cast<long long>(b) * per_group;
        weighted_run_sums(partials_a, partials_b, lo, per_group, unweighted_total, sums, smem);
        if (threadIdx.x == 0) {
            store_ratio(sums, log_offset, out_group ? out_group + b : nullptr,
                        out_log_group ? out_log_group + b : nullptr);
        }
        return;
    }
    RatioMean mean;
    for (int g = 0; g < groups; ++g) {
        const long long lo = static_cast<long long>(g) * per_group;
        weighted_run_sums(partials_a, partials_b, lo, per_group, unweighted_total, sums, smem);
        if (threadIdx.x == 0) mean.add(sums, log_offset);
        __syncthreads();  // thread 0 has read the slots before the next run's warps store theirs
    }
    if (threadIdx.x == 0) mean.store(log_offset, out_all, out_log_all);
}

void enqueue_finalize(const double* partials, int groups, int per_group, double group_divisor,
                      double total_divisor, double log_offset, double* out_group, double* out_all,
                      double* out_log_group, double* out_log_all, cudaStream_t stream) {
    launch<finalize_kernel>(dim3(static_cast<unsigned>(groups) + 1), dim3(kFinalizeThreads), stream, partials,
                            groups, per_group, group_divisor, total_divisor, log_offset, out_group, out_all,
                            out_log_group, out_log_all);
}

void enqueue_finalize_ratio(const double* partials_a, const double* partials_b, int groups, int per_group,
                            double unweighted_total, double log_offset, double* out_group, double* out_log_group,
                            double* out_all, double* out_log_all, cudaStream_t stream) {
    launch<finalize_ratio_kernel>(dim3(static_cast<unsigned>(groups) + 1), dim3(kFinalizeThreads), stream, partials_a,
                                  partials_b, groups, per_group, unweighted_total, log_offset, out_group, out_log_group,
                                  out_all, out_log_all);
}

void enqueue_finalize_planes2(const double* partials_a, const double* partials_b, int planes, int tiles,
                              double divisor, double* out_a, double* out_b, cudaStream_t stream) {
    launch<finalize_planes2_kernel>(dim3(static_cast<unsigned>(planes)), dim3(kFinalizeThreads), stream, partials_a,
                                    partials_b, tiles, divisor, out_a, out_b);
}

}  // namespace kivo
