// The SSIM kernels' enqueue functions in the CPU library: the tile driver's instances (ssim_fused.cpp,
// ssim_loss.cpp) for the element type, mode or form; the window size is a run-time argument of the tiles.
#include "cpu/ssim_fused.h"

namespace kivo {

int enqueue_ssim_fused(int dtype, int mode, int win, int planes, const SsimKernelArgs& args, cudaStream_t stream) {
    return with_window(win, [&](auto) {
        return with_ssim_instance(dtype, mode, [&](auto tag, auto mode_constant) {
            cpu::ssim_fused<typename decltype(tag)::type, decltype(mode_constant)::value>(planes, win, args, stream);
        });
    });
}

int enqueue_ssim_scatter(int dtype, int form, int win, int planes, const LossScatterArgs& args, cudaStream_t stream) {
    return with_window(win, [&](auto) {
        return with_scatter_instance(dtype, form, args.bias_y != nullptr, [&](auto tag, auto form_constant, auto grad_y) {
            cpu::ssim_scatter<typename decltype(tag)::type, decltype(grad_y)::value, decltype(form_constant)::value>(
                ssim_tile_grid(planes, args.height, args.width), win, stream, args);
        });
    });
}

}  // namespace kivo
