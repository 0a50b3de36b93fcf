// The pixel reductions' first stage, as the entry enqueues it: per-block sums of a per-sample error term. The
// GPU library and the simulation define enqueue_pixel_sums with the kernels (pixel.cu), the CPU library with
// its own driver (src/cpu/pixel.cpp); both dispatch through with_pixel_instance.
#pragma once

#include <cuda_runtime.h>

#include <type_traits>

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
    // Weighted sums: sample i of plane p takes weights[p x weight_period + i mod weight_period] (float32, or 8-bit
    // read as value / 255), its term is multiplied by it, and the block's sum of the weights goes to
    // weight_partials[p x blocks + k]. Null weights: the unweighted sums.
    const void* weights = nullptr;
    int weight_dtype = KIVO_CUDA_DTYPE_F32;
    long weight_period = 0;
    double* weight_partials = nullptr;
};

// Whether 8-bit sums take the four-sample kernel: vectors that start every plane, and weights (if any) whose
// period holds each vector's four lanes with at most one wrap.
inline bool four_sample_path(const PixelSums& sums) {
    return sums.four_samples && (sums.weights == nullptr || sums.weight_period >= 4);
}

// Calls f(type_tag<W>{}) with W the weight type of `sums` (void without weights, float or unsigned char); another
// weight dtype returns "unsupported dtype".
template <class F>
int with_weight_type(const PixelSums& sums, F&& f) {
    if (sums.weights == nullptr) return f(type_tag<void>{});
    return with_element_type(sums.weight_dtype, [&](auto tag) {
        using W = typename decltype(tag)::type;
        if constexpr (std::is_same_v<W, float> || std::is_same_v<W, unsigned char>) {
            return f(tag);
        } else {
            return static_cast<int>(KIVO_CUDA_UNSUPPORTED_DTYPE);
        }
    });
}

// Calls f(type_tag<T>{}, std::integral_constant<int, OP>{}, type_tag<W>{}) for the element type of `dtype`, the
// pixel op and the weight type of `sums`.
template <class F>
int with_pixel_instance(int dtype, int op, const PixelSums& sums, F&& f) {
    return with_element_type(dtype, [&](auto tag) {
        return with_value<0, 1, 2, 3>(op, KIVO_CUDA_UNKNOWN_PIXEL_OP, [&](auto op_constant) {
            return with_weight_type(sums, [&](auto weight_tag) {
                f(tag, op_constant, weight_tag);
                return 0;
            });
        });
    });
}

// Enqueues the sums of the `op` term (a kivo_cuda_pixel_op) of `dtype` samples; a status for unknown codes.
int enqueue_pixel_sums(int dtype, int op, const PixelSums& sums, cudaStream_t stream);

}  // namespace kivo
