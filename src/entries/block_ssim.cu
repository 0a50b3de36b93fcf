// kivo_cuda_block_ssim: the video codecs' block SSIM and the exact squared errors per plane of integer samples.
#include <climits>

#include "frame/alignment.h"
#include "frame/device_guard.h"
#include "frame/dispatch.h"
#include "frame/entry_buffers.h"
#include "frame/launch_status.h"
#include "frame/shape.h"
#include "kernels/block_ssim.h"
#include "kivo_cuda.h"

extern "C" {

int kivo_cuda_block_ssim(const void* x, const void* y, int dtype, int depth, long planes, int height, int width,
                         double* out_ssim, unsigned long long* out_sse, int device, cudaStream_t stream) {
    using namespace kivo;
    if (x == nullptr || y == nullptr || (out_ssim == nullptr && out_sse == nullptr)) {
        return KIVO_CUDA_INVALID_ARGUMENT;
    }
    if (dtype != KIVO_CUDA_DTYPE_U8 && dtype != KIVO_CUDA_DTYPE_U16) return KIVO_CUDA_UNSUPPORTED_DTYPE;
    if (dtype == KIVO_CUDA_DTYPE_U8 ? depth != 8 : (depth < 9 || depth > 16)) return KIVO_CUDA_INVALID_ARGUMENT;
    if (planes <= 0 || height <= 0 || width <= 0) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    // A plane's squared errors fit 64 bits up to 2^32 samples of 16 bits.
    const long long samples = static_cast<long long>(height) * width;
    if (samples > (1LL << 32) || !addressable(planes, samples)) return KIVO_CUDA_UNSUPPORTED_SHAPE;

    // The constants in the order of their definition; at depth 8 rounded to the nearest integer (only there do
    // they fit an int).
    const double max = static_cast<double>((1 << depth) - 1);
    const double c1 = .01 * .01 * max * max * 64, c2 = .03 * .03 * max * max * 64 * 63;
    const bool rounded = depth == 8;
    const BlockSsimArgs args{x, y, out_ssim, out_sse, planes, height, width, rounded ? static_cast<int>(c1 + .5) : 0,
                             rounded ? static_cast<int>(c2 + .5) : 0, c1, c2};

    DeviceGuard guard(device);
    if (guard.status() != 0) return guard.status();
    const int aligned = with_sample_type(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return all_aligned<T>(x, y) && all_aligned<double>(out_ssim) && all_aligned<unsigned long long>(out_sse)
                   ? KIVO_CUDA_SUCCESS
                   : KIVO_CUDA_INVALID_ARGUMENT;
    });
    if (aligned != KIVO_CUDA_SUCCESS) return aligned;
    EntryBuffers buffers(__func__);
    buffers.input("x", x, planes * samples, sample_bytes(dtype));
    buffers.input("y", y, planes * samples, sample_bytes(dtype));
    buffers.output("out_ssim", out_ssim, planes);
    buffers.output("out_sse", out_sse, planes);
    if (const int status = enqueue_block_ssim(dtype, args, stream)) return status;
    return launch_status();
}

}  // extern "C"
