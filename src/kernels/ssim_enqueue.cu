// The SSIM kernels' enqueue functions in the GPU library and the simulation: the window size chooses the
// instances.
#include "kernels/ssim_instances.h"

namespace kivo {

int enqueue_ssim_fused(int dtype, int mode, int win, int planes, const SsimKernelArgs& args, cudaStream_t stream) {
    return with_window(win, [&](auto w) {
        return enqueue_ssim_fused_window<decltype(w)::value>(dtype, mode, planes, args, stream);
    });
}

int enqueue_ssim_scatter(int dtype, int form, int win, int planes, const LossScatterArgs& args, cudaStream_t stream) {
    return with_window(win, [&](auto w) {
        return enqueue_ssim_scatter_window<decltype(w)::value>(dtype, form, planes, args, stream);
    });
}

}  // namespace kivo
