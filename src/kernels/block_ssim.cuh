// The arithmetic of the video codecs' block SSIM, shared by the kernel and the CPU library's driver: integer sums
// over an 8 x 8 window (2 x 2 blocks of 4 x 4 samples), then the window's SSIM from them, in float32 with integer
// constants for 8-bit samples and in float64 above.
#pragma once

#include <type_traits>

#include "frame/element.h"
#include "kernels/arith.cuh"
#include "kernels/block_ssim.h"

namespace kivo {

// The integer type of a window's sums: 32 bits hold 8-bit samples' (64 x 2 x 255^2 at most), 64 bits the others'.
template <class T>
using block_sum_t = std::conditional_t<sizeof(T) == 1, int, long long>;

// Windows per row and per column of a plane: one at every 4th sample where a whole 4 x 4 block follows the
// first (the samples past the last whole block are left out).
__device__ __forceinline__ int block_windows(int extent) { return extent / 4 - 1 > 0 ? extent / 4 - 1 : 0; }

// The integer sums of a 4 x 4 block, or of a window's four blocks.
template <class T>
struct BlockSums {
    block_sum_t<T> s1, s2, ss, s12;  // sum a, sum b, sum (a^2 + b^2), sum a b
};

// The sums of the 4 x 4 block whose top-left sample is (row, col).
template <class T>
__device__ __forceinline__ BlockSums<T> block_sums(const T* x, const T* y, int width, int row, int col) {
    using S = block_sum_t<T>;
    BlockSums<T> b{0, 0, 0, 0};
    for (int r = 0; r < 4; ++r) {
        const T* xr = x + static_cast<long long>(row + r) * width + col;
        const T* yr = y + static_cast<long long>(row + r) * width + col;
        for (int c = 0; c < 4; ++c) {
            const S u = static_cast<S>(load(xr + c)), v = static_cast<S>(load(yr + c));
            b.s1 += u;
            b.s2 += v;
            b.ss += u * u + v * v;
            b.s12 += u * v;
        }
    }
    return b;
}

// SSIM of a window from its integer sums (the sums of its 2 x 2 blocks, added exactly).
template <class T>
__device__ __forceinline__ double block_window_ssim(block_sum_t<T> s1, block_sum_t<T> s2, block_sum_t<T> ss,
                                                    block_sum_t<T> s12, const BlockSsimArgs& a) {
    using S = block_sum_t<T>;
    const S vars = ss * 64 - s1 * s1 - s2 * s2;
    const S covar = s12 * 64 - s1 * s2;
    if constexpr (sizeof(T) == 1) {
        // Every term fits 32 bits (at most 2 x 64^2 x 255^2 + c2); each factor is rounded to float32 once.
        const float num = __fmul_rn(__int2float_rn(2 * s1 * s2 + a.c1_int), __int2float_rn(2 * covar + a.c2_int));
        const float den = __fmul_rn(__int2float_rn(s1 * s1 + s2 * s2 + a.c1_int), __int2float_rn(vars + a.c2_int));
        return static_cast<double>(__fdiv_rn(num, den));
    } else {
        // The integer terms are below 2^53, so they convert exactly: only the constants' additions, the products
        // and the quotient round.
        const double num = mul_rn(add_rn(__ll2double_rn(2 * s1 * s2), a.c1), add_rn(__ll2double_rn(2 * covar), a.c2));
        const double den = mul_rn(add_rn(__ll2double_rn(s1 * s1 + s2 * s2), a.c1), add_rn(__ll2double_rn(vars), a.c2));
        return div_rn(num, den);
    }
}

// The squared difference of two samples, exactly.
template <class T>
__device__ __forceinline__ unsigned long long squared_difference(const T* x, const T* y) {
    const long long d = static_cast<long long>(load(x)) - static_cast<long long>(load(y));
    return static_cast<unsigned long long>(d * d);
}

}  // namespace kivo
