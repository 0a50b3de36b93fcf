// The pixel reductions' first stage, as the entry enqueues it: per-block sums of a per-sample error term. The
// GPU library and the simulation define enqueue_pixel_sums with the kernels (pixel.cu), the CPU library with
// its own driver (src/cpu/pixel.cpp); both dispatch through with_pixel_instance.
#pragma once

#include <cuda_runtime.h>

#include "frame/dispatch.h"

namespace kivo {

constexpr int kPixelThreads = 256;  // threads per block

// Block k of plane p of a grid of `blocks` x `planes` blocks adds the term of samples k x 256 + t + n x
// (blocks x 256) of its plane and writes the sum to partials[p x blocks + k].
struct PixelSums {
    const void* x;
    const void* y;
    double* partials;
    long planes, plane_size;
    float op_param;
    int blocks;
    bool four_samples;  // 8-bit images read as four-sample vectors (planes that start at multiples of 4, or one)
};

// Calls f(type_tag<T>{}, std::integral_constant<int, OP>{}) for the element type of `dtype` and the pixel op.
template <class F>
int with_pixel_instance(int dtype, int op, F&& f) {
    return with_element_type(dtype, [&](auto tag) {
        return with_value<0, 1, 2, 3>(op, KIVO_CUDA_UNKNOWN_PIXEL_OP, [&](auto op_constant) {
            f(tag, op_constant);
            return 0;
        });
    });
}

// Enqueues the sums of the `op` term (a kivo_cuda_pixel_op) of `dtype` samples; a status for unknown codes.
int enqueue_pixel_sums(int dtype, int op, const PixelSums& sums, cudaStream_t stream);

}  // namespace kivo
