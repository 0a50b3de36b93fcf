// The backward scatter kernel's instances for a 11 x 11 window (every form and element type).
#include "kernels/ssim_bwd_scatter.cuh"

namespace kivo {
template int enqueue_ssim_scatter_window<11>(int, int, int, const LossScatterArgs&, cudaStream_t);
}  // namespace kivo
