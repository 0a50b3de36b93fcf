// kivo_cuda_ssim_workspace(_ex) and kivo_cuda_ssim(_ex, _opt): mean SSIM per image and per batch, with an optional
// map, and kivo_cuda_ssim_cs_opt, the weighted SSIM and contrast-structure term per plane. The entries without
// options are the _ex entries with null options; the _opt entries without weights are the _ex ones.
#include "entries/ssim_common.h"
#include "frame/device_guard.h"
#include "frame/launch_status.h"
#include "kernels/finalize.h"

namespace kivo {
namespace {

// The outputs of the weighted forward entries; what a mode does not write is null.
struct WeightedOutputs {
    float* ssim_map;
    double* partials;     // 2 x planes x tiles: the weighted SSIM sums, then the weight sums
    double* partials_cs;  // planes x tiles (kMaskedCsSums)
    double* out_ssim;     // per image (kMaskedSums) or per plane (kMaskedCsSums)
    double* out_batch;    // kMaskedSums
    double* out_cs;       // per plane (kMaskedCsSums)
    double* out_weight;   // the weight totals of out_ssim's images or planes
};

// kivo_cuda_ssim_opt and kivo_cuda_ssim_cs_opt with weights: the masked sums of `mode` and their ratios per image
// (kMaskedSums: an image's planes' sums together) or per plane.
int weighted_ssim(const char* entry, int mode, const void* x, const void* y, int dtype, int batch, int channels,
                  int height, int width, double shift, double c1, double c2, const float* window, int win,
                  const SsimOptions& opts, const SsimWeights& weights, int tiles, const WeightedOutputs& out,
                  int device, cudaStream_t stream) {
    SsimShape shape;
    if (const int status = check_ssim_shape(batch, channels, height, width, win, opts.padding, &shape)) {
        return status;
    }
    if (static_cast<long long>(channels) * shape.tiles() > INT_MAX) return KIVO_CUDA_UNSUPPORTED_SHAPE;

    DeviceGuard guard(device);
    if (guard.status() != 0) return guard.status();
    if (tiles != shape.tiles()) return KIVO_CUDA_INVALID_ARGUMENT;
    if (const int status = check_ssim_images(dtype, win, x, y)) return status;
    if (!all_aligned<float>(window, out.ssim_map) ||
        !all_aligned<double>(out.partials, out.partials_cs, out.out_ssim, out.out_batch, out.out_cs, out.out_weight) ||
        (!weights.u8 && !all_aligned<float>(weights.data))) {
        return KIVO_CUDA_INVALID_ARGUMENT;
    }

    const bool per_plane = mode == kMaskedCsSums;
    const long long slots = shape.planes * static_cast<long long>(tiles);
    const int values = per_plane ? shape.planes : batch;
    EntryBuffers buffers(entry);
    declare_ssim_inputs(buffers, x, y, dtype, shape.planes, height, width, window, win);
    buffers.input("weights", weights.data, weights.planes(batch, channels) * height * width, weights.u8 ? 1 : 4);
    buffers.output("ssim_map", out.ssim_map, shape.windows());
    buffers.output("partials", out.partials, 2 * slots);
    buffers.output("partials_cs", out.partials_cs, slots);
    buffers.output(per_plane ? "out_ssim" : "out_image", out.out_ssim, values);
    buffers.output("out_batch", out.out_batch, 1);
    buffers.output("out_cs", out.out_cs, values);
    buffers.output("out_weight", out.out_weight, values);

    SsimKernelArgs args = ssim_kernel_args(x, y, height, width, shape, shift, c1, c2, window, opts);
    args.partials = out.partials;
    args.partials_cs = out.partials_cs;
    args.ssim_map = out.ssim_map;
    args.tiles = tiles;
    args.mask = weights.mask_args(channels);
    args.mask.partials_weight = out.partials + slots;
    enqueue_ssim_fused(dtype, mode, win, shape.planes, args, stream);
    if (const int status = launch_status()) return status;

    const int per_value = per_plane ? tiles : channels * tiles;
    const double* weight_sums = args.mask.partials_weight;
    enqueue_finalize_ratio(out.partials, weight_sums, values, per_value, 0.0, kNoDecibels, out.out_ssim, nullptr,
                           out.out_batch, nullptr, stream);
    if (per_plane) {
        enqueue_finalize_ratio(out.partials_cs, weight_sums, values, per_value, 0.0, kNoDecibels, out.out_cs, nullptr,
                               nullptr, nullptr, stream);
    }
    if (out.out_weight != nullptr) {
        enqueue_finalize(weight_sums, values, per_value, 1.0, 1.0, kNoDecibels, out.out_weight, nullptr, nullptr,
                         nullptr, stream);
    }
    return launch_status();
}

}  // namespace
}  // namespace kivo

extern "C" {

int kivo_cuda_ssim_workspace_ex(int height, int width, int win, const kivo_cuda_ssim_options* options,
                                int* out_tiles) {
    using namespace kivo;
    if (out_tiles == nullptr) return KIVO_CUDA_INVALID_ARGUMENT;
    SsimOptions opts;
    if (const int status = read_ssim_options(options, &opts)) return status;
    if (!window_in_range(win)) return KIVO_CUDA_UNSUPPORTED_WINDOW;
    long long out_height = 0, out_width = 0;
    if (!ssim_windows(height, width, win, opts.padding, &out_height, &out_width)) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    const long long tiles = ssim_tiling(out_height, out_width).tiles();
    if (tiles > INT_MAX) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    *out_tiles = static_cast<int>(tiles);
    return KIVO_CUDA_SUCCESS;
}

int kivo_cuda_ssim_workspace(int height, int width, int win, int* out_tiles) {
    return kivo_cuda_ssim_workspace_ex(height, width, win, nullptr, out_tiles);
}

int kivo_cuda_ssim_ex(const void* x, const void* y, int dtype, int batch, int channels, int height, int width,
                      double shift, double c1, double c2, const float* window, int win,
                      const kivo_cuda_ssim_options* options, float* ssim_map, double* partials, int tiles,
                      double* out_image, double* out_batch, int device, cudaStream_t stream) {
    using namespace kivo;
    if (x == nullptr || y == nullptr || window == nullptr || partials == nullptr) return KIVO_CUDA_INVALID_ARGUMENT;
    SsimOptions opts;
    if (const int status = read_ssim_options(options, &opts)) return status;
    SsimShape shape;
    if (const int status = check_ssim_shape(batch, channels, height, width, win, opts.padding, &shape)) {
        return status;
    }
    // The finalize kernel takes an image's partial count as an int.
    if (static_cast<long long>(channels) * shape.tiles() > INT_MAX) return KIVO_CUDA_UNSUPPORTED_SHAPE;

    DeviceGuard guard(device);
    if (guard.status() != 0) return guard.status();
    if (tiles != shape.tiles()) return KIVO_CUDA_INVALID_ARGUMENT;
    if (const int status = check_ssim_images(dtype, win, x, y)) return status;
    if (!all_aligned<float>(window, ssim_map) || !all_aligned<double>(partials, out_image, out_batch)) {
        return KIVO_CUDA_INVALID_ARGUMENT;
    }

    EntryBuffers buffers(__func__);
    declare_ssim_inputs(buffers, x, y, dtype, shape.planes, height, width, window, win);
    buffers.output("ssim_map", ssim_map, shape.windows());
    buffers.output("partials", partials, shape.planes * static_cast<long long>(tiles));
    buffers.output("out_image", out_image, batch);
    buffers.output("out_batch", out_batch, 1);

    SsimKernelArgs args = ssim_kernel_args(x, y, height, width, shape, shift, c1, c2, window, opts);
    args.partials = partials;
    args.ssim_map = ssim_map;
    args.tiles = tiles;
    enqueue_ssim_fused(dtype, ssim_map != nullptr ? kSsimSumsAndMap : kSsimSums, win, shape.planes, args, stream);
    if (const int status = launch_status()) return status;

    const double windows_per_image =
        static_cast<double>(shape.out_height) * static_cast<double>(shape.out_width) * static_cast<double>(channels);
    enqueue_finalize(partials, batch, channels * tiles, windows_per_image,
                     static_cast<double>(batch) * windows_per_image, kNoDecibels, out_image, out_batch, nullptr,
                     nullptr, stream);
    return launch_status();
}

int kivo_cuda_ssim(const void* x, const void* y, int dtype, int batch, int channels, int height, int width,
                   double shift, double c1, double c2, const float* window, int win, float* ssim_map,
                   double* partials, int tiles, double* out_image, double* out_batch, int device,
                   cudaStream_t stream) {
    return kivo_cuda_ssim_ex(x, y, dtype, batch, channels, height, width, shift, c1, c2, window, win, nullptr,
                             ssim_map, partials, tiles, out_image, out_batch, device, stream);
}

int kivo_cuda_ssim_opt(const void* x, const void* y, int dtype, int batch, int channels, int height, int width,
                       double shift, double c1, double c2, const float* window, int win,
                       const kivo_cuda_options* options, float* ssim_map, double* partials, int tiles,
                       double* out_image, double* out_batch, double* out_weight, int device, cudaStream_t stream) {
    using namespace kivo;
    if (x == nullptr || y == nullptr || window == nullptr || partials == nullptr) return KIVO_CUDA_INVALID_ARGUMENT;
    SsimOptions opts;
    SsimWeights weights;
    if (const int status = read_ssim_opt(options, &opts, &weights)) return status;
    if (weights.data == nullptr) {
        if (out_weight != nullptr) return KIVO_CUDA_INVALID_ARGUMENT;
        const kivo_cuda_ssim_options ex = ex_options(opts);
        return kivo_cuda_ssim_ex(x, y, dtype, batch, channels, height, width, shift, c1, c2, window, win, &ex,
                                 ssim_map, partials, tiles, out_image, out_batch, device, stream);
    }
    const WeightedOutputs out{ssim_map, partials, nullptr, out_image, out_batch, nullptr, out_weight};
    return weighted_ssim(__func__, kMaskedSums, x, y, dtype, batch, channels, height, width, shift, c1, c2, window,
                         win, opts, weights, tiles, out, device, stream);
}

int kivo_cuda_ssim_cs_opt(const void* x, const void* y, int dtype, int batch, int channels, int height, int width,
                          double shift, double c1, double c2, const float* window, int win,
                          const kivo_cuda_options* options, double* partials, double* partials_cs, int tiles,
                          double* out_ssim, double* out_cs, double* out_weight, int device, cudaStream_t stream) {
    using namespace kivo;
    if (x == nullptr || y == nullptr || window == nullptr || partials == nullptr || partials_cs == nullptr ||
        out_ssim == nullptr || out_cs == nullptr) {
        return KIVO_CUDA_INVALID_ARGUMENT;
    }
    SsimOptions opts;
    SsimWeights weights;
    if (const int status = read_ssim_opt(options, &opts, &weights)) return status;
    if (weights.data == nullptr) {
        if (out_weight != nullptr) return KIVO_CUDA_INVALID_ARGUMENT;
        const kivo_cuda_ssim_options ex = ex_options(opts);
        return kivo_cuda_ssim_cs_ex(x, y, dtype, batch, channels, height, width, shift, c1, c2, window, win, &ex,
                                    partials, partials_cs, tiles, out_ssim, out_cs, device, stream);
    }
    const WeightedOutputs out{nullptr, partials, partials_cs, out_ssim, nullptr, out_cs, out_weight};
    return weighted_ssim(__func__, kMaskedCsSums, x, y, dtype, batch, channels, height, width, shift, c1, c2, window,
                         win, opts, weights, tiles, out, device, stream);
}

}  // extern "C"
