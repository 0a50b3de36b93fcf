// kivo_cuda_pool2x2: the 2 x 2 average pooling between MS-SSIM's scales.
#include "frame/alignment.h"
#include "frame/device_guard.h"
#include "frame/dispatch.h"
#include "frame/entry_buffers.h"
#include "frame/launch_status.h"
#include "frame/shape.h"
#include "kernels/pool.h"
#include "kivo_cuda.h"

extern "C" {

int kivo_cuda_pool2x2(const void* src, int dtype, long planes, int height, int width, int zero_pad, void* out,
                      int device, cudaStream_t stream) {
    using namespace kivo;
    if (src == nullptr || out == nullptr || (zero_pad != 0 && zero_pad != 1)) return KIVO_CUDA_INVALID_ARGUMENT;
    if (planes <= 0 || height <= 0 || width <= 0) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    if (!addressable(planes, static_cast<long long>(height) * width)) return KIVO_CUDA_UNSUPPORTED_SHAPE;
    const PoolArgs args{src, out, planes, height, width, (height + zero_pad) / 2, (width + zero_pad) / 2,
                        zero_pad * (height % 2), zero_pad * (width % 2)};
    if (args.out_height == 0 || args.out_width == 0) return KIVO_CUDA_UNSUPPORTED_SHAPE;

    DeviceGuard guard(device);
    if (guard.status() != 0) return guard.status();
    const int aligned = with_element_type(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using Out = std::conditional_t<std::is_same_v<T, double>, double, float>;
        return all_aligned<T>(src) && all_aligned<Out>(out) ? KIVO_CUDA_SUCCESS : KIVO_CUDA_INVALID_ARGUMENT;
    });
    if (aligned != KIVO_CUDA_SUCCESS) return aligned;
    EntryBuffers buffers(__func__);
    buffers.input("src", src, planes * height * static_cast<long long>(width), sample_bytes(dtype));
    buffers.output("out", out, planes * args.out_height * static_cast<long long>(args.out_width),
                   dtype == KIVO_CUDA_DTYPE_F64 ? sizeof(double) : sizeof(float));
    if (const int status = enqueue_pool(dtype, args, stream)) return status;
    return launch_status();
}

}  // extern "C"
