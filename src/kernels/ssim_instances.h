// The window size's parts of the SSIM kernels' enqueue functions in the GPU library and the simulation: each
// window size's instances are compiled in a translation unit of their own (instances/), so that the build
// parallelises; ssim_enqueue.cu chooses among them.
#pragma once

#include <cuda_runtime.h>

#include "kernels/ssim_fused.h"
#include "kernels/ssim_loss.h"

namespace kivo {

template <int WIN>
int enqueue_ssim_fused_window(int dtype, int mode, int planes, const SsimKernelArgs& args, cudaStream_t stream);

template <int WIN>
int enqueue_ssim_scatter_window(int dtype, int form, int planes, const LossScatterArgs& args, cudaStream_t stream);

}  // namespace kivo
