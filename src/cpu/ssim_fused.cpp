// The CPU driver's SSIM modes and gradients (the definitions are in ssim_tiles.h).
#include "cpu/ssim_tiles.h"

namespace kivo::cpu {

// Instantiates the five summing modes for one element type, so that the definitions in
// ssim_tiles.h exist as object code for enqueue_ssim_fused.
#define KIVO_SSIM_FUSED(T)                                                                  \
    template void ssim_fused<T, kSsimSums>(int, int, const SsimKernelArgs&, cudaStream_t);       \
    template void ssim_fused<T, kSsimSumsAndMap>(int, int, const SsimKernelArgs&, cudaStream_t); \
    template void ssim_fused<T, kSsimAndCsSums>(int, int, const SsimKernelArgs&, cudaStream_t);  \
    template void ssim_fused<T, kMaskedSums>(int, int, const SsimKernelArgs&, cudaStream_t);     \
    template void ssim_fused<T, kMaskedCsSums>(int, int, const SsimKernelArgs&, cudaStream_t);
// One set for each element type the summing modes accept.
KIVO_SSIM_FUSED(unsigned char)
KIVO_SSIM_FUSED(half_t)
KIVO_SSIM_FUSED(bf16_t)
KIVO_SSIM_FUSED(float)
KIVO_SSIM_FUSED(double)

// The gradients: float32 images only.
template void ssim_fused<float, kSsimGradient>(int, int, const SsimKernelArgs&, cudaStream_t);
// Each gradient mode is instantiated for float images only.
template void ssim_fused<float, kSsimAndCsGradient>(int, int, const SsimKernelArgs&, cudaStream_t);
template void ssim_fused<float, kMaskedGradient>(int, int, const SsimKernelArgs&, cudaStream_t);
template void ssim_fused<float, kMaskedCsGradient>(int, int, const SsimKernelArgs&, cudaStream_t);
// The plain scatter form is instantiated both without and with grad_y, for float images.
template void ssim_scatter<float, false, kScatterPlain>(dim3, int, cudaStream_t, const LossScatterArgs&);
template void ssim_scatter<float, true, kScatterPlain>(dim3, int, cudaStream_t, const LossScatterArgs&);

}  // namespace kivo::cpu
