// The backward scatter kernel's instances for a 5 x 5 window (every form and element type).
#include "kernels/ssim_bwd_scatter.cuh"

namespace kivo {
template int enqueue_ssim_scatter_window<5>(int, int, int, const LossScatterArgs&, cudaStream_t);
}  // namespace kivo
