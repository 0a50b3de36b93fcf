// The same-size modes' gradients pad the images (and their weights) and fold the padded planes' gradients back,
// and the masked gradients multiply by the weights: the enqueue functions of these steps. The GPU library and the
// simulation define them with the kernels in ssim_padding_grad.cu, the CPU library with its own row-band driver.
#pragma once

#include <cuda_runtime.h>

namespace kivo {

// The padded planes (height + 2r) x (width + 2r) of `planes` planes of `src`, in `dst`.
void enqueue_pad_planes(const float* src, float* dst, int planes, int height, int width, int r, int padding,
                        cudaStream_t stream);

// The padded planes of `planes` planes of weights (float32, or 8-bit read as value / 255), as float32 in `dst`: a
// sample outside the image has the weight of the pixel it copies, a zero of the padding 1.
void enqueue_pad_weights(const void* weights, int weights_u8, float* dst, int planes, int height, int width, int r,
                         int padding, cudaStream_t stream);

// grad[i] = grad[i] x its pixel's weight, for `planes` planes of height x width samples, plane p weighed by plane
// p / divisor of `weights` (float32, or 8-bit read as value / 255).
void enqueue_scale_by_weights(float* grad, int planes, int height, int width, const void* weights, int weights_u8,
                              int divisor, cudaStream_t stream);

// grad[q] = the sum of the padded plane's gradients at the samples that copy pixel q (rows, then columns, in
// increasing padded order), for `planes` planes.
void enqueue_fold_padded(const float* padded, float* grad, int planes, int height, int width, int r, int padding,
                         cudaStream_t stream);

}  // namespace kivo
