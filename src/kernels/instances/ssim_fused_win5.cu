// The fused SSIM kernel's instances for a 5 x 5 window (every element type and mode).
#include "kernels/ssim_fused.cuh"

namespace kivo {
template int enqueue_ssim_fused_window<5>(int, int, int, const SsimKernelArgs&, cudaStream_t);
}  // namespace kivo
