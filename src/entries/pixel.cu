// kivo_cuda_pixel_workspace, kivo_cuda_pixel_reduce and kivo_cuda_pixel_reduce_opt: mean squared (with PSNR),
// absolute, Charbonnier and Huber errors per plane and over all planes, or weighted per image.
#include <algorithm>
#include <atomic>
#include <climits>

#include "frame/alignment.h"
#include "frame/device_guard.h"
#include "frame/dispatch.h"
#include "frame/entry_buffers.h"
#include "frame/launch_status.h"
#include "frame/options.h"
#include "frame/shape.h"
#include "kernels/finalize.h"
#include "kernels/pixel.h"
#include "kivo_cuda.h"

namespace kivo {
namespace {

constexpr int kCachedDevices = 64;

// Multiprocessor counts of devices 0-63, read once per process; 0 = not read yet. A failed query is
// remembered as 1, so the workspace query never fails for lack of a device.
std::atomic<int> g_sm_cache[kCachedDevices];

int query_sm_count(int device) {
    int value = 0;
    const cudaError_t error = cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, device);
    // The failure is answered here (as one multiprocessor); it must not stay pending and fail the caller's
    // next call.
    if (error != cudaSuccess) cudaGetLastError();
    return error == cudaSuccess && value > 0 ? value : 1;
}

int sm_count(int device) {
    if (device < 0 || device >= kCachedDevices) return query_sm_count(device < 0 ? 0 : device);
    int cached = g_sm_cache[device].load(std::memory_order_relaxed);
    if (cached == 0) {
        cached = query_sm_count(device);
        g_sm_cache[device].store(cached, std::memory_order_relaxed);
    }
    return cached;
}

}  // namespace
}  // namespace kivo

extern "C" {

int kivo_cuda_pixel_workspace(long planes, long plane_size, int device, int* out_blocks) {
    if (out_blocks == nullptr) return KIVO_CUDA_INVALID_ARGUMENT;
    if (planes <= 0 || plane_size <= 0) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    // A little over eight blocks per multiprocessor over all planes, and no block without a 256-sample chunk.
    const long by_device = 8L * kivo::sm_count(device) / planes + 1;
    const long by_size = plane_size / 256 + (plane_size % 256 != 0);
    const long blocks = std::min({by_device, by_size, static_cast<long>(INT_MAX)});
    *out_blocks = blocks <= 0 ? 1 : static_cast<int>(blocks);
    return KIVO_CUDA_SUCCESS;
}

int kivo_cuda_pixel_reduce(const void* x, const void* y, int dtype, long planes, long plane_size, int op,
                           double op_param, double log_offset, double* partials, int blocks, double* out_plane,
                           double* out_all, double* out_log_plane, double* out_log_all, int device,
                           cudaStream_t stream) {
    using namespace kivo;
    if (y == nullptr || partials == nullptr || x == nullptr) return KIVO_CUDA_INVALID_ARGUMENT;
    if (op < 0 || op > 3) return KIVO_CUDA_UNKNOWN_PIXEL_OP;
    if (plane_size <= 0 || blocks <= 0 || planes <= 0) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    // The plane count is a 32-bit grid extent and group count; every sample is addressed with a 64-bit offset.
    if (planes > INT_MAX || !addressable(planes, plane_size)) return KIVO_CUDA_UNSUPPORTED_SHAPE;

    DeviceGuard guard(device);
    if (guard.status() != 0) return guard.status();

    const int aligned = with_element_type(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return all_aligned<T>(x, y) && all_aligned<double>(partials, out_plane, out_all, out_log_plane, out_log_all)
                   ? KIVO_CUDA_SUCCESS
                   : KIVO_CUDA_INVALID_ARGUMENT;
    });
    if (aligned != KIVO_CUDA_SUCCESS) return aligned;
    // 8-bit planes are read four samples at a time where every plane starts at a multiple of four.
    const bool four_samples = dtype == KIVO_CUDA_DTYPE_U8 && (plane_size % 4 == 0 || planes == 1) &&
                              all_aligned<uchar4>(x, y);
    EntryBuffers buffers(__func__);
    buffers.input("x", x, planes * plane_size, sample_bytes(dtype));
    buffers.input("y", y, planes * plane_size, sample_bytes(dtype));
    buffers.output("partials", partials, planes * blocks);
    buffers.output("out_plane", out_plane, planes);
    buffers.output("out_all", out_all, 1);
    buffers.output("out_log_plane", out_log_plane, planes);
    buffers.output("out_log_all", out_log_all, 1);

    const PixelSums sums{x, y, partials, planes, plane_size, static_cast<float>(op_param), blocks, four_samples};
    if (const int status = enqueue_pixel_sums(dtype, op, sums, stream)) return status;
    if (const int status = launch_status()) return status;

    const double samples = static_cast<double>(plane_size);
    enqueue_finalize(partials, static_cast<int>(planes), blocks, samples, static_cast<double>(planes) * samples,
                     log_offset, out_plane, out_all, out_log_plane, out_log_all, stream);
    return launch_status();
}

int kivo_cuda_pixel_reduce_opt(const void* x, const void* y, int dtype, int batch, int channels, long plane_size,
                               int op, double op_param, double log_offset, const kivo_cuda_options* options,
                               double* partials, int blocks, double* out_image, double* out_log_image,
                               double* out_batch, double* out_log_batch, int device, cudaStream_t stream) {
    using namespace kivo;
    if (y == nullptr || partials == nullptr || x == nullptr) return KIVO_CUDA_INVALID_ARGUMENT;
    kivo_cuda_options o;
    if (!read_options(options, &o)) return KIVO_CUDA_INVALID_ARGUMENT;
    if (o.weights_per_plane != 0 && o.weights_per_plane != 1) return KIVO_CUDA_INVALID_ARGUMENT;
    if (op < 0 || op > 3) return KIVO_CUDA_UNKNOWN_PIXEL_OP;
    int planes = 0;
    if (batch <= 0 || channels <= 0 || plane_size <= 0 || blocks <= 0) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    // Each image is one run of channels x plane_size samples for the kernels; every sample has a 64-bit offset.
    if (!plane_count(batch, channels, &planes) || !addressable(planes, plane_size)) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    const long image_size = channels * plane_size;

    DeviceGuard guard(device);
    if (guard.status() != 0) return guard.status();

    const int aligned = with_element_type(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return all_aligned<T>(x, y) &&
                       all_aligned<double>(partials, out_image, out_log_image, out_batch, out_log_batch)
                   ? KIVO_CUDA_SUCCESS
                   : KIVO_CUDA_INVALID_ARGUMENT;
    });
    if (aligned != KIVO_CUDA_SUCCESS) return aligned;
    const bool weighted = o.weights != nullptr;
    if (weighted && o.weights_dtype != KIVO_CUDA_DTYPE_F32 && o.weights_dtype != KIVO_CUDA_DTYPE_U8) {
        return KIVO_CUDA_UNSUPPORTED_DTYPE;
    }
    if (weighted && o.weights_dtype == KIVO_CUDA_DTYPE_F32 && !all_aligned<float>(o.weights)) {
        return KIVO_CUDA_INVALID_ARGUMENT;
    }
    const long weight_period = o.weights_per_plane ? image_size : plane_size;
    const bool four_samples = dtype == KIVO_CUDA_DTYPE_U8 && (image_size % 4 == 0 || batch == 1) &&
                              all_aligned<uchar4>(x, y);
    const long slots = static_cast<long>(batch) * blocks;
    EntryBuffers buffers(__func__);
    buffers.input("x", x, batch * image_size, sample_bytes(dtype));
    buffers.input("y", y, batch * image_size, sample_bytes(dtype));
    if (weighted) buffers.input("weights", o.weights, batch * weight_period, sample_bytes(o.weights_dtype));
    buffers.output("partials", partials, (weighted ? 2 : 1) * slots);
    buffers.output("out_image", out_image, batch);
    buffers.output("out_log_image", out_log_image, batch);
    buffers.output("out_batch", out_batch, 1);
    buffers.output("out_log_batch", out_log_batch, 1);

    PixelSums sums{x, y, partials, batch, image_size, static_cast<float>(op_param), blocks, four_samples};
    if (weighted) {
        sums.weights = o.weights;
        sums.weight_dtype = o.weights_dtype;
        sums.weight_period = weight_period;
        sums.weight_partials = partials + slots;
    }
    if (const int status = enqueue_pixel_sums(dtype, op, sums, stream)) return status;
    if (const int status = launch_status()) return status;

    enqueue_finalize_ratio(partials, sums.weight_partials, batch, blocks, static_cast<double>(image_size), log_offset,
                           out_image, out_log_image, out_batch, out_log_batch, stream);
    return launch_status();
}

}  // extern "C"
