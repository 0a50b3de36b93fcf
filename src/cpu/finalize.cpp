// The finalize kernels' blocks on the CPU: thread t of a block adds its run's partials t, t + 256, ... in
// order, the block's tree adds the threads' sums, and store_mean forms the outputs, as the kernels do; one task a
// block, with no threads of its own to schedule.
#include "kernels/finalize.h"

#include "cpu/block_tree.h"
#include "frame/launch.h"
#include "kernels/finalize.cuh"

namespace kivo::cpu {
namespace {

static_assert(kFinalizeThreads == kBlockWarps * kWarpLanes, "one block of 8 warps");

// The block's total of run[lo .. hi), as block_sum adds its threads' sums.
double block_run_total(const double* run, long long lo, long long hi) {
    double sums[kBlockWarps][kWarpLanes] = {};
    for (long long i = lo; i < hi; ++i) {
        const long long t = (i - lo) % kFinalizeThreads;
        double& sum = sums[t / kWarpLanes][t % kWarpLanes];
        sum = add_rn(sum, run[i]);
    }
    return block_total(sums);
}

// finalize_kernel's block blockIdx.x: run g, or all runs for g = groups.
void finalize_task(const double* partials, int groups, int per_group, double group_divisor, double total_divisor,
                   double log_offset, double* out_group, double* out_all, double* out_log_group,
                   double* out_log_all) {
    const int b = static_cast<int>(blockIdx.x);
    const bool overall = b == groups;
    const long long lo = overall ? 0 : static_cast<long long>(b) * per_group;
    const long long hi = overall ? static_cast<long long>(groups) * per_group : lo + per_group;
    store_mean(block_run_total(partials, lo, hi), overall ? total_divisor : group_divisor, log_offset,
               overall ? out_all : (out_group ? out_group + b : nullptr),
               overall ? out_log_all : (out_log_group ? out_log_group + b : nullptr));
}

// finalize_ratio_kernel's block blockIdx.x: run g's value, or for g = groups the mean over the runs with weight.
void finalize_ratio_task(const double* partials_a, const double* partials_b, int groups, int per_group,
                         double unweighted_total, double log_offset, double* out_group, double* out_log_group,
                         double* out_all, double* out_log_all) {
    double sums[2];
    auto run = [&](int g) {
        const long long lo = static_cast<long long>(g) * per_group;
        sums[0] = block_run_total(partials_a, lo, lo + per_group);
        sums[1] = partials_b ? block_run_total(partials_b, lo, lo + per_group) : unweighted_total;
    };
    const int b = static_cast<int>(blockIdx.x);
    if (b < groups) {
        run(b);
        store_ratio(sums, log_offset, out_group ? out_group + b : nullptr, out_log_group ? out_log_group + b : nullptr);
        return;
    }
    RatioMean mean;
    for (int g = 0; g < groups; ++g) {
        run(g);
        mean.add(sums, log_offset);
    }
    mean.store(log_offset, out_all, out_log_all);
}

// finalize_planes2_kernel's block for plane blockIdx.x.
void finalize_planes2_task(const double* partials_a, const double* partials_b, int tiles, double divisor,
                           double* out_a, double* out_b) {
    const long long lo = static_cast<long long>(blockIdx.x) * tiles;
    store_mean(block_run_total(partials_a, lo, lo + tiles), divisor, kNoDecibels, out_a + blockIdx.x, nullptr);
    store_mean(block_run_total(partials_b, lo, lo + tiles), divisor, kNoDecibels, out_b + blockIdx.x, nullptr);
}

}  // namespace
}  // namespace kivo::cpu

namespace kivo {

void enqueue_finalize(const double* partials, int groups, int per_group, double group_divisor,
                      double total_divisor, double log_offset, double* out_group, double* out_all,
                      double* out_log_group, double* out_log_all, cudaStream_t stream) {
    launch<cpu::finalize_task, 1>(dim3(static_cast<unsigned>(groups) + 1), dim3(1), stream, partials, groups,
                                  per_group, group_divisor, total_divisor, log_offset, out_group, out_all,
                                  out_log_group, out_log_all);
}

void enqueue_finalize_ratio(const double* partials_a, const double* partials_b, int groups, int per_group,
                            double unweighted_total, double log_offset, double* out_group, double* out_log_group,
                            double* out_all, double* out_log_all, cudaStream_t stream) {
    launch<cpu::finalize_ratio_task, 1>(dim3(static_cast<unsigned>(groups) + 1), dim3(1), stream, partials_a,
                                        partials_b, groups, per_group, unweighted_total, log_offset, out_group,
                                        out_log_group, out_all, out_log_all);
}

void enqueue_finalize_planes2(const double* partials_a, const double* partials_b, int planes, int tiles,
                              double divisor, double* out_a, double* out_b, cudaStream_t stream) {
    launch<cpu::finalize_planes2_task, 1>(dim3(static_cast<unsigned>(planes)), dim3(1), stream, partials_a,
                                          partials_b, tiles, divisor, out_a, out_b);
}

}  // namespace kivo
