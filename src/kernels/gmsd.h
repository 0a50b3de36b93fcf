// GMSD as the entries enqueue it: per-tile sums of the gradient magnitude similarity (GMS) and of its square,
// then each image's mean GMS and deviation from its tile sums. The GPU library and the simulation define the
// enqueue functions with the kernels (gmsd.cu), the CPU library with its own driver (src/cpu/gmsd.cpp).
#pragma once

#include <cuda_runtime.h>

#include "frame/dispatch.h"

namespace kivo {

// The tile sums' arguments: `planes` GMS planes (each the luma of three source planes with `luma`) of
// out_height x out_width GMS values over work_height x work_width working samples (the source, or its 2 x 2
// means with `downsample`), in tiles_x x tiles_y tiles of 32 x 32; tile (tx, ty) of plane p writes slot
// p x tiles + ty x tiles_x + tx of partials and partials_sq.
struct GmsdSums {
    const void* x;
    const void* y;
    double* partials;
    double* partials_sq;
    int height, width, work_height, work_width, out_height, out_width;
    float c, eps;
    int tiles, tiles_x, tiles_y, planes;
};

// Calls f(type_tag<T>{}, downsample constant, luma constant) for the element type of `dtype`.
template <class F>
int with_gmsd_instance(int dtype, bool downsample, bool luma, F&& f) {
    return with_element_type(dtype, [&](auto tag) {
        return with_value<0, 1, 2, 3>((downsample ? 1 : 0) + (luma ? 2 : 0), KIVO_CUDA_INTERNAL_ERROR, [&](auto flags) {
            f(tag, std::bool_constant<(decltype(flags)::value & 1) != 0>{},
              std::bool_constant<(decltype(flags)::value & 2) != 0>{});
            return 0;
        });
    });
}

// Enqueues the tile sums; a status for an unknown dtype.
int enqueue_gmsd_sums(int dtype, bool downsample, bool luma, const GmsdSums& sums, cudaStream_t stream);

// Enqueues each of `images` images' mean GMS and GMSD from its `slots` consecutive tile sums, `count` GMS values.
void enqueue_gmsd_finalize(int images, const double* partials, const double* partials_sq, int slots, double count,
                           double* out_mean, double* out_gmsd, cudaStream_t stream);

}  // namespace kivo
