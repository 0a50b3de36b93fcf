// The fused SSIM kernel as the entries enqueue it: its modes, its argument block, which element types each mode
// is built for, and the enqueue function, which the GPU library and the simulation define with the kernel's
// instances (one translation unit per window size, so that the build parallelises) and the CPU library with its
// tile driver.
#pragma once

#include <type_traits>

#include <cuda_runtime.h>

#include "frame/dispatch.h"

namespace kivo {

// Per-thread-block tile of the fused SSIM kernel and of the backward scatter kernel.
constexpr int kTileCols = 32;
constexpr int kTileRows = 64;
constexpr int kTileThreads = 256;  // 32 x 8, the kernels' declared bound
// Blocks per multiprocessor that the tile kernels' registers must leave room for: 5 (48 registers each), but
// 4 on sm_75, whose multiprocessors hold 1,024 threads, and for the scatter kernel on sm_100 and newer, where
// 48 registers would spill.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ == 750
constexpr int kTileMinBlocks = 4, kScatterMinBlocks = 4;
#elif defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 1000
constexpr int kTileMinBlocks = 5, kScatterMinBlocks = 4;
#else
constexpr int kTileMinBlocks = 5, kScatterMinBlocks = 5;
#endif

// What each mode of the fused kernel computes per window.
enum SsimMode : int {
    kSsimSums = 0,          // per-tile sums of SSIM
    kSsimSumsAndMap = 1,    // the sums and the SSIM map
    kSsimGradient = 2,      // coefficient maps of g x SSIM, g per window or one for all
    kSsimAndCsSums = 3,     // per-tile sums of SSIM and of the contrast-structure term
    kSsimAndCsGradient = 4,  // coefficient maps of gS x SSIM + gC x cs, per plane
    kLossSums = 5,           // per-tile sums of SSIM and of a pixel error term over the pixels the tile owns
    kLossCoefficients = 6,   // those sums and the coefficient maps of every window's own SSIM (g = 1)
    kMaskedSums = 7,         // per-tile sums of m(c) SSIM(c) and of m(c) over the windows' centres c, and the map
    kMaskedGradient = 8,     // coefficient maps of g(c) SSIM(c), g from grad_map or m(c) x the image's gradient
    kMaskedCsSums = 9,       // per-tile sums of m(c) SSIM(c), of m(c) cs(c) and of m(c)
    kMaskedCsGradient = 10   // coefficient maps of m(c) (gS SSIM(c) + gC cs(c)), gS and gC per plane
};

// Whether a mode reads per-pixel weights (SsimMaskArgs).
template <int MODE>
constexpr bool kMaskedMode = MODE >= kMaskedSums && MODE <= kMaskedCsGradient;

// The weights of the masked modes. A window's statistics are those of the window G m / W (W = sum G m) with
// `statistics`, else the unweighted ones; either way the image's value weighs each window by its centre's weight.
struct SsimMaskArgs {
    const void* weights;      // float32, or 8-bit read as value / 255: plane p's are plane p / divisor's
    int weights_u8;
    int divisor;              // 1: a weight plane per image plane; the channels: one per image
    int statistics;           // 1: weighted statistics; 0: the unweighted map averaged under the weights
    int channels;             // planes per image, for grad_image
    double* partials_weight;  // kMaskedSums, kMaskedCsSums: per-tile sums of the centres' weights
    const float* grad_image;  // kMaskedGradient without grad_map: per image, times m(c) (the caller's 1 / sum m)
};

// The kernel's parameters in its order; what a mode does not use is null or 0.
struct SsimKernelArgs {
    const void* x;
    const void* y;
    double* partials;
    float* ssim_map;
    const float* grad_map;
    const float* grad_mean;
    float grad_scale;
    float* coef_var;
    float* coef_cov;
    float* bias_x;
    float* bias_y;
    int height, width, out_height, out_width;
    float shift, c1, c2;
    const float* window;
    int tiles;
    double* partials_cs;
    const float* grad_ssim;
    const float* grad_cs;
    int padding;       // a kivo_cuda_padding: which windows, and the samples outside the image
    float cov_factor;  // multiplies both variances and the covariance
    double* partials_pixel;  // the loss modes: per-tile sums of the pixel error term
    int pixel_op;            // its kivo_cuda_pixel_op
    float pixel_param;
    SsimMaskArgs mask;  // the masked modes
};

// The grid of the tile kernels over `planes` planes of height x width: one block per 32 x 64 tile.
inline dim3 ssim_tile_grid(int planes, int height, int width) {
    return dim3((unsigned(width) + kTileCols - 1) / kTileCols, (unsigned(height) + kTileRows - 1) / kTileRows,
                static_cast<unsigned>(planes));
}

// The element types each mode is built for: the sums and the map every type (masked too), the gradients float32,
// the fused loss float32, float16 and bfloat16.
template <class T>
constexpr bool kLossElement = std::is_same_v<T, float> || std::is_same_v<T, half_t> || std::is_same_v<T, bf16_t>;
template <class T, int MODE>
constexpr bool kSsimInstance = MODE == kSsimGradient || MODE == kSsimAndCsGradient || MODE == kMaskedGradient ||
                                       MODE == kMaskedCsGradient
                                   ? std::is_same_v<T, float>
                               : MODE == kLossSums || MODE == kLossCoefficients ? kLossElement<T>
                                                                                : true;

// Calls f(type_tag<T>{}, std::integral_constant<int, MODE>{}) for the element type of `dtype` and `mode`; an
// unknown dtype is its status, a mode without an instance for the type an internal error.
template <class F>
int with_ssim_instance(int dtype, int mode, F&& f) {
    return with_element_type(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        constexpr int kUnknown = KIVO_CUDA_INTERNAL_ERROR;
        return with_value<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10>(mode, kUnknown, [&](auto mode_constant) -> int {
            if constexpr (kSsimInstance<T, decltype(mode_constant)::value>) {
                f(tag, mode_constant);
                return 0;
            } else {
                return KIVO_CUDA_INTERNAL_ERROR;
            }
        });
    });
}

// Calls f(std::integral_constant<int, WIN>{}) for the window sizes the kernels are built for.
template <class F>
int with_window(int win, F&& f) {
    return with_value<3, 5, 7, 9, 11>(win, KIVO_CUDA_UNSUPPORTED_WINDOW, f);
}

// Enqueues the fused kernel of `mode` for `win`-tap windows (3 to 11, odd) and `dtype` images on planes x
// out_height x out_width windows (those that args.padding gives) in 32 x 64 tiles; a status for codes without
// an instance.
int enqueue_ssim_fused(int dtype, int mode, int win, int planes, const SsimKernelArgs& args, cudaStream_t stream);

}  // namespace kivo
