// The CPU driver's fused loss (the definitions are in ssim_tiles.h), in a translation unit of its own so that
// the build compiles it beside the SSIM modes.
#include "cpu/ssim_tiles.h"

namespace kivo::cpu {

// The fused loss: float32, float16 and bfloat16 images.
#define KIVO_SSIM_LOSS(T)                                                                                \
    template void ssim_fused<T, kLossSums>(int, int, const SsimKernelArgs&, cudaStream_t);               \
    template void ssim_fused<T, kLossCoefficients>(int, int, const SsimKernelArgs&, cudaStream_t);       \
    template void ssim_scatter<T, false, kScatterLoss>(dim3, int, cudaStream_t, const LossScatterArgs&);       \
    template void ssim_scatter<T, true, kScatterLoss>(dim3, int, cudaStream_t, const LossScatterArgs&);        \
    template void ssim_scatter<T, false, kScatterLossFolded>(dim3, int, cudaStream_t, const LossScatterArgs&); \
    template void ssim_scatter<T, true, kScatterLossFolded>(dim3, int, cudaStream_t, const LossScatterArgs&);
KIVO_SSIM_LOSS(half_t)
KIVO_SSIM_LOSS(bf16_t)
KIVO_SSIM_LOSS(float)

}  // namespace kivo::cpu
