// The backward scatter kernel as the entries enqueue it, in its three forms (an SSIM loss's gradient, the fused
// loss's, the fused loss's with copies folded): its argument block, which element types each form is built for,
// and the enqueue function, defined by the kernel's instances (one translation unit per window size) for the GPU
// library and the simulation and by the tile driver for the CPU library.
#pragma once

#include <cuda_runtime.h>

#include "frame/dispatch.h"
#include "kernels/ssim_fused.h"
#include "kivo_cuda.h"

namespace kivo {

// What the scatter kernel computes: the plain gradient of an SSIM loss, the fused loss's gradient, or the
// fused loss's gradient with copies folded at the edges (reflect, replicate, symmetric).
enum ScatterForm : int { kScatterPlain = 0, kScatterLoss = 1, kScatterLossFolded = 2 };

// What the loss's backward pass adds per image: the incoming gradients of its mean SSIM and mean pixel error,
// the reciprocals of its window and sample counts, and the pixel error term.
struct LossGradient {
    const float* grad_ssim;
    const float* grad_pixel;
    float ssim_scale, pixel_scale, pixel_param;
    int pixel_op, channels, padding;
};

// The scatter kernel's arguments in its order: the coefficients as (coef_var, coef_cov) pairs at coef_var
// (coef_cov unused), bias_y (and grad_y) null when the second image's gradient is not wanted, grad_x null when
// the first's is not.
struct LossScatterArgs {
    const void* x;
    const void* y;
    const float* coef_var;
    const float* coef_cov;
    const float* bias_x;
    const float* bias_y;
    void* grad_x;
    void* grad_y;
    const float* window;
    int height, width, out_height, out_width;
    float shift;
    int map_offset;  // map row i covers pixel rows i - map_offset .. i - map_offset + WIN - 1
    LossGradient loss;
};

// The element types each form is built for: the plain gradient float32, the loss's those of the fused loss.
template <class T, int FORM>
constexpr bool kScatterInstance = FORM == kScatterPlain ? std::is_same_v<T, float> : kLossElement<T>;

// Calls f(type_tag<T>{}, form constant, with_grad_y constant) for the element type of `dtype`, `form` and
// whether the second image's gradient is wanted; an unknown dtype is its status, a form without an instance
// for the type an internal error.
template <class F>
int with_scatter_instance(int dtype, int form, bool with_grad_y, F&& f) {
    return with_element_type(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return with_value<0, 1, 2, 3, 4, 5>(form * 2 + (with_grad_y ? 1 : 0), KIVO_CUDA_INTERNAL_ERROR, [&](auto v) -> int {
            constexpr int kForm = decltype(v)::value / 2;
            if constexpr (kScatterInstance<T, kForm>) {
                f(tag, std::integral_constant<int, kForm>{}, std::bool_constant<(decltype(v)::value & 1) != 0>{});
                return 0;
            } else {
                return KIVO_CUDA_INTERNAL_ERROR;
            }
        });
    });
}

// Enqueues the scatter kernel in `form` for `win`-tap windows and `dtype` images on planes x height x width
// pixels in 32 x 64 tiles (the second image's gradient when args.bias_y is not null); a status for codes
// without an instance.
int enqueue_ssim_scatter(int dtype, int form, int win, int planes, const LossScatterArgs& args, cudaStream_t stream);

}  // namespace kivo
