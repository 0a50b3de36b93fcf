// The pooling kernel: one output sample per thread, over all planes in a grid-stride loop (no limit on the
// plane count); and its enqueue function.
#include "frame/dispatch.h"
#include "frame/launch.h"
#include "kernels/pool.cuh"

namespace kivo {

template <class T>
__global__ void __launch_bounds__(256) pool_kernel(const PoolArgs a) {
    using C = pixel_compute_t<T>;
    const T* __restrict__ src = static_cast<const T*>(a.src);
    C* __restrict__ out = static_cast<C*>(a.out);
    const long long per_plane = static_cast<long long>(a.out_height) * a.out_width;
    const long long total = a.planes * per_plane;
    for (long long k = blockIdx.x * 256LL + threadIdx.x; k < total; k += 256LL * gridDim.x) {
        const long long plane = k / per_plane;
        const int rem = static_cast<int>(k - plane * per_plane);
        out[k] = pooled_sample(src + plane * a.height * a.width, a, rem / a.out_width, rem % a.out_width);
    }
}

int enqueue_pool(int dtype, const PoolArgs& a, cudaStream_t stream) {
    return with_element_type(dtype, [&](auto tag) {
        const long long blocks = (a.planes * a.out_height * a.out_width + 255) / 256;
        const dim3 grid(static_cast<unsigned>(blocks < 4096 ? blocks : 4096));
        launch<pool_kernel<typename decltype(tag)::type>, 256>(grid, dim3(256), stream, a);
        return 0;
    });
}

}  // namespace kivo
