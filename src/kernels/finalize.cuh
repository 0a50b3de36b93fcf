// The last step of a finalize block, shared by the kernels and the CPU library's walk of them: a total to its
// mean and decibel value.
#pragma once

#include "kernels/arith.cuh"
#include "kernels/finalize.h"

namespace kivo {

// Writes sum / divisor to *mean_out and, unless log_offset is kNoDecibels, log_offset - 10 log10(mean) to
// *log_out; a null output is skipped.
__device__ __forceinline__ void store_mean(double sum, double divisor, double log_offset, double* mean_out,
                                           double* log_out) {
    const double mean = div_rn(sum, divisor);
    if (mean_out) *mean_out = mean;
    if (log_offset == kNoDecibels || log_out == nullptr) return;
    *log_out = fma_rn(-10.0, log10(mean), log_offset);
}

// The value of a run of weighted sums, sums[0] / sums[1] (NaN unless the weight total sums[1] is positive), and
// its decibel value, stored as store_mean stores a mean.
__device__ __forceinline__ void store_ratio(const double (&sums)[2], double log_offset, double* value_out,
                                            double* log_out) {
    const bool weighted = sums[1] > 0.0;
    store_mean(weighted ? sums[0] : 0.0, weighted ? sums[1] : 0.0, log_offset, value_out, log_out);
}

// The mean of the runs' values (and decibel values) over the runs with a positive weight total, NaN without one:
// add() each run's totals in order, then store().
struct RatioMean {
    double values = 0.0, decibels = 0.0, count = 0.0;

    __device__ __forceinline__ void add(const double (&sums)[2], double log_offset) {
        if (!(sums[1] > 0.0)) return;
        double value = 0.0, decibel = 0.0;
        store_ratio(sums, log_offset, &value, &decibel);
        values = add_rn(values, value);
        decibels = add_rn(decibels, decibel);
        count = add_rn(count, 1.0);
    }
    __device__ __forceinline__ void store(double log_offset, double* value_out, double* log_out) const {
        store_mean(values, count, kNoDecibels, value_out, nullptr);
        if (log_offset != kNoDecibels) store_mean(decibels, count, kNoDecibels, log_out, nullptr);
    }
};

}  // namespace kivo
