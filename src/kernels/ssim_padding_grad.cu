// The kernels of the same-size modes' gradients: one writes the padded planes (of the images, or of their
// weights), another folds the gradients of a padded plane back onto the pixels its samples copy; and the masked
// gradients' product with the weights. With their enqueue functions.
#include "kernels/ssim_padding_grad.h"

#include "frame/launch.h"
#include "kernels/pixel.cuh"
#include "kernels/ssim_padding.cuh"

namespace kivo {

// Writes the padded planes (height + 2r) x (width + 2r) of `src` (float32, or 8-bit weights read as value / 255)
// into `dst`, one sample per thread; a zero of the padding is `outside`.
template <class S>
__global__ void __launch_bounds__(256) pad_planes_kernel(const S* __restrict__ src, float* __restrict__ dst,
                                                         int height, int width, int r, int padding, float outside,
                                                         long long total) {
    const int ph = height + 2 * r, pw = width + 2 * r;
    for (long long i = blockIdx.x * 256LL + threadIdx.x; i < total; i += 256LL * gridDim.x) {
        const long long plane = i / (static_cast<long long>(ph) * pw);
        const int rem = static_cast<int>(i - plane * ph * pw);
        const int sr = pad_source(rem / pw - r, height, padding);
        const int sc = pad_source(rem % pw - r, width, padding);
        dst[i] = sr < 0 || sc < 0 ? outside : weight_value(src + (plane * height + sr) * width + sc);
    }
}

// grad[i] *= the weight of its pixel: plane p's weights are plane p / divisor's of `weights`.
__global__ void __launch_bounds__(256) scale_by_weights_kernel(float* __restrict__ grad, const void* __restrict__ weights,
                                                               int weights_u8, int divisor, long long plane_size,
                                                               long long total) {
    for (long long i = blockIdx.x * 256LL + threadIdx.x; i < total; i += 256LL * gridDim.x) {
        const long long plane = i / plane_size;
        const long long w = (plane / divisor - plane) * plane_size + i;
        grad[i] = __fmul_rn(grad[i], weight_at(weights, weights_u8 != 0, w));
    }
}

// grad[q] = the sum of the padded plane's gradients at the samples that copy pixel q, rows and then columns in
// increasing padded order, so that every pixel is written by one thread in a fixed order.
__global__ void __launch_bounds__(256) fold_padded_kernel(const float* __restrict__ padded, float* __restrict__ grad,
                                                          int height, int width, int r, int padding,
                                                          long long total) {
    const int ph = height + 2 * r, pw = width + 2 * r;
    for (long long i = blockIdx.x * 256LL + threadIdx.x; i < total; i += 256LL * gridDim.x) {
        const long long plane = i / (static_cast<long long>(height) * width);
        const int rem = static_cast<int>(i - plane * height * width);
        const int row = rem / width, col = rem % width;
        int rows[kMaxPaddedCopies], cols[kMaxPaddedCopies];
        const int nr = padded_copies(row, height, r, padding, rows);
        const int nc = padded_copies(col, width, r, padding, cols);
        float sum = 0.0f;
        for (int a = 0; a < nr; ++a) {
            for (int b = 0; b < nc; ++b) sum = __fadd_rn(sum, __ldg(padded + (plane * ph + rows[a]) * pw + cols[b]));
        }
        grad[i] = sum;
    }
}

namespace {

// Launches one of the kernels above over `total` elements.
template <auto Kernel, class... Args>
inline void launch_elements(long long total, cudaStream_t stream, Args... args) {
    const long long blocks = (total + 255) / 256;
    launch<Kernel, 256>(dim3(static_cast<unsigned>(blocks < 4096 ? blocks : 4096)), dim3(256), stream, args..., total);
}

}  // namespace

void enqueue_pad_planes(const float* src, float* dst, int planes, int height, int width, int r, int padding,
                        cudaStream_t stream) {
    launch_elements<pad_planes_kernel<float>>(static_cast<long long>(planes) * (height + 2LL * r) * (width + 2LL * r),
                                              stream, src, dst, height, width, r, padding, 0.0f);
}

void enqueue_pad_weights(const void* weights, int weights_u8, float* dst, int planes, int height, int width, int r,
                         int padding, cudaStream_t stream) {
    const long long total = static_cast<long long>(planes) * (height + 2LL * r) * (width + 2LL * r);
    if (weights_u8 != 0) {
        launch_elements<pad_planes_kernel<unsigned char>>(total, stream, static_cast<const unsigned char*>(weights), dst,
                                                          height, width, r, padding, 1.0f);
    } else {
        launch_elements<pad_planes_kernel<float>>(total, stream, static_cast<const float*>(weights), dst, height, width,
                                                  r, padding, 1.0f);
    }
}

void enqueue_fold_padded(const float* padded, float* grad, int planes, int height, int width, int r, int padding,
                         cudaStream_t stream) {
    launch_elements<fold_padded_kernel>(static_cast<long long>(planes) * height * width, stream, padded, grad, height,
                                        width, r, padding);
}

void enqueue_scale_by_weights(float* grad, int planes, int height, int width, const void* weights, int weights_u8,
                              int divisor, cudaStream_t stream) {
    const long long plane_size = static_cast<long long>(height) * width;
    launch_elements<scale_by_weights_kernel>(planes * plane_size, stream, grad, weights, weights_u8, divisor,
                                             plane_size);
}

}  // namespace kivo
