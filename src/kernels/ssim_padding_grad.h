// The same-size modes' gradients pad the images and fold the padded planes' gradients back: the enqueue
// functions of both steps. The GPU library and the simulation define them with the kernels in
// ssim_padding_grad.cu, the CPU library with its own row-band driver.
#pragma once

#include <cuda_runtime.h>

namespace kivo {

// The padded planes (height + 2r) x (width + 2r) of `planes` planes of `src`, in `dst`.
void enqueue_pad_planes(const float* src, float* dst, int planes, int height, int width, int r, int padding,
                        cudaStream_t stream);

// grad[q] = the sum of the padded plane's gradients at the samples that copy pixel q (rows, then columns, in
// increasing padded order), for `planes` planes.
void enqueue_fold_padded(const float* padded, float* grad, int planes, int height, int width, int r, int padding,
                         cudaStream_t stream);

}  // namespace kivo
