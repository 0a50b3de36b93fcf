// The arithmetic of one 2 x 2 average, shared by the pooling kernel and the CPU library's driver.
#pragma once

#include "kernels/pixel.cuh"
#include "kernels/pool.h"

namespace kivo {

// The average of a window's samples a, b (first row) and c, d (second row), added to zero in this order and
// quartered: the bits of the framework pooling MS-SSIM used before (which adds to a zero sum, so that the
// average of negative zeros is +0). A sample of the zero padding is passed as +0, which leaves the sum as it is:
// the sum is never -0 once a +0 starts it.
template <class C>
__device__ __forceinline__ C pool_window(C a, C b, C c, C d) {
    return mul_rn(add_rn(add_rn(add_rn(add_rn(C(0), a), b), c), d), C(0.25));
}

// Sample (row, col) of a plane in the compute type, or +0 outside it (the zero padding).
template <class T>
__device__ __forceinline__ pixel_compute_t<T> sample_or_zero(const T* plane, int height, int width, int row, int col) {
    if (row < 0 || row >= height || col < 0 || col >= width) return pixel_compute_t<T>(0);
    return load_compute(plane + static_cast<long long>(row) * width + col);
}

// Output sample (i, j) of a plane.
template <class T>
__device__ __forceinline__ pixel_compute_t<T> pooled_sample(const T* plane, const PoolArgs& a, int i, int j) {
    const int r = 2 * i - a.pad_rows, c = 2 * j - a.pad_cols;
    auto at = [&](int row, int col) { return sample_or_zero(plane, a.height, a.width, row, col); };
    return pool_window(at(r, c), at(r, c + 1), at(r + 1, c), at(r + 1, c + 1));
}

}  // namespace kivo
