// kivo_cuda_gmsd_workspace, kivo_cuda_gmsd and kivo_cuda_gmsd_luma: mean gradient magnitude similarity and its
// deviation per image, optionally after 2 x 2 average downsampling, of every channel or of the luma.
#include <climits>

#include "frame/alignment.h"
#include "frame/device_guard.h"
#include "frame/dispatch.h"
#include "frame/entry_buffers.h"
#include "frame/launch_status.h"
#include "frame/shape.h"
#include "kernels/gmsd.h"
#include "kernels/gmsd_terms.cuh"
#include "kivo_cuda.h"

namespace kivo {
namespace {

// Tiles of 32 x 32 GMS values along a working extent of n >= 3 samples: ceil((n - 2) / 32), in 64-bit so
// that n + 29 cannot overflow.
long long gmsd_tiles_along(int n) { return (static_cast<long long>(n) + 29) / kGmsdTile; }

// The working extent of a source extent.
int gmsd_working(int n, int downsample) { return downsample != 0 ? n / 2 : n; }

// The entries' shared body: `channels` source planes per image, each its own GMS plane, or with `luma` three
// (R, G, B) forming one.
int gmsd_images(const char* entry, const void* x, const void* y, int dtype, int batch, int channels, bool luma, int height, int width,
                int downsample, double c, double eps, double* partials, double* partials_sq, int tiles,
                double* out_mean, double* out_gmsd, int device, cudaStream_t stream) {
    if (x == nullptr || y == nullptr || partials == nullptr || partials_sq == nullptr || out_mean == nullptr ||
        out_gmsd == nullptr) {
        return KIVO_CUDA_INVALID_ARGUMENT;
    }
    if (batch <= 0 || channels <= 0 || height <= 0 || width <= 0) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    int source_planes = 0;
    if (!plane_count(batch, channels, &source_planes)) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    if (!addressable(source_planes, static_cast<long long>(height) * width)) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    const int gms_channels = luma ? 1 : channels;
    const int planes = batch * gms_channels;
    const int work_height = gmsd_working(height, downsample);
    const int work_width = gmsd_working(width, downsample);
    const int out_height = work_height - 2;
    const int out_width = work_width - 2;
    if (out_height <= 0 || out_width <= 0) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    // The finalize takes the slots of one image as an int; a shape whose slots overflow it is refused
    // (such an image would hold over 2^36 samples).
    const long long tiles_x = gmsd_tiles_along(work_width);
    const long long tiles_y = gmsd_tiles_along(work_height);
    const long long image_slots = tiles_x * tiles_y * gms_channels;
    if (image_slots > INT_MAX) return KIVO_CUDA_UNSUPPORTED_SHAPE;

    DeviceGuard guard(device);
    if (guard.status() != 0) return guard.status();
    if (tiles != tiles_x * tiles_y) return KIVO_CUDA_INVALID_ARGUMENT;

    const int aligned = with_element_type(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return all_aligned<T>(x, y) && all_aligned<double>(partials, partials_sq, out_mean, out_gmsd)
                   ? KIVO_CUDA_SUCCESS
                   : KIVO_CUDA_INVALID_ARGUMENT;
    });
    if (aligned != KIVO_CUDA_SUCCESS) return aligned;
    EntryBuffers buffers(entry);
    buffers.input("x", x, source_planes * static_cast<long long>(height) * width, sample_bytes(dtype));
    buffers.input("y", y, source_planes * static_cast<long long>(height) * width, sample_bytes(dtype));
    buffers.output("partials", partials, batch * image_slots);
    buffers.output("partials_sq", partials_sq, batch * image_slots);
    buffers.output("out_mean", out_mean, batch);
    buffers.output("out_gmsd", out_gmsd, batch);

    const GmsdSums sums{x, y, partials, partials_sq, height, width, work_height, work_width, out_height, out_width,
                        static_cast<float>(c), static_cast<float>(eps), tiles, static_cast<int>(tiles_x),
                        static_cast<int>(tiles_y), planes};
    if (const int status = enqueue_gmsd_sums(dtype, downsample != 0, luma, sums, stream)) return status;
    if (const int status = launch_status()) return status;

    const double count = static_cast<double>(out_height) * static_cast<double>(out_width) *
                         static_cast<double>(gms_channels);
    enqueue_gmsd_finalize(batch, partials, partials_sq, static_cast<int>(image_slots), count, out_mean, out_gmsd,
                          stream);
    return launch_status();
}

}  // namespace
}  // namespace kivo

extern "C" {

int kivo_cuda_gmsd_workspace(int height, int width, int downsample, int* out_tiles) {
    using namespace kivo;
    if (out_tiles == nullptr) return KIVO_CUDA_INVALID_ARGUMENT;
    const int work_height = gmsd_working(height, downsample);
    const int work_width = gmsd_working(width, downsample);
    if (work_height < 3 || work_width < 3) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    // At most about 2^52 tiles: a count beyond an int is a shape no workspace can describe.
    const long long tiles = gmsd_tiles_along(work_width) * gmsd_tiles_along(work_height);
    if (tiles > INT_MAX) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    *out_tiles = static_cast<int>(tiles);
    return KIVO_CUDA_SUCCESS;
}

int kivo_cuda_gmsd(const void* x, const void* y, int dtype, int batch, int channels, int height, int width,
                   int downsample, double c, double eps, double* partials, double* partials_sq, int tiles,
                   double* out_mean, double* out_gmsd, int device, cudaStream_t stream) {
    return kivo::gmsd_images(__func__, x, y, dtype, batch, channels, false, height, width, downsample, c, eps, partials,
                             partials_sq, tiles, out_mean, out_gmsd, device, stream);
}

int kivo_cuda_gmsd_luma(const void* x, const void* y, int dtype, int batch, int height, int width, int downsample,
                        double c, double eps, double* partials, double* partials_sq, int tiles, double* out_mean,
                        double* out_gmsd, int device, cudaStream_t stream) {
    return kivo::gmsd_images(__func__, x, y, dtype, batch, 3, true, height, width, downsample, c, eps, partials, partials_sq,
                             tiles, out_mean, out_gmsd, device, stream);
}

}  // extern "C"
