// The pixel reductions' enqueue function for the GPU library and the simulation: the kernels of pixel.cuh on
// grid (blocks, planes) of 256-thread blocks.
#include "kernels/pixel.h"

#include <type_traits>

#include "frame/launch.h"
#include "kernels/pixel.cuh"

namespace kivo {

int enqueue_pixel_sums(int dtype, int op, const PixelSums& a, cudaStream_t stream) {
    const dim3 grid(static_cast<unsigned>(a.blocks), static_cast<unsigned>(a.planes));
    return with_pixel_instance(dtype, op, a, [&](auto tag, auto op_constant, auto weight_tag) {
        using T = typename decltype(tag)::type;
        using W = typename decltype(weight_tag)::type;
        constexpr int OP = decltype(op_constant)::value;
        if constexpr (std::is_same_v<T, unsigned char>) {
            if (four_sample_path(a)) return launch<pixel_kernel_u8<OP, W>>(grid, dim3(kPixelThreads), stream, a);
        }
        launch<pixel_kernel<T, OP, W>>(grid, dim3(kPixelThreads), stream, a);
    });
}

}  // namespace kivo
