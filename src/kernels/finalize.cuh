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

}  // namespace kivo
