// The block SSIM kernel: one block of 256 threads per plane (grid-stride over the planes); thread t takes the
// windows t, t + 256, ... in row-major order and the samples t, t + 256, ... for the squared errors; the
// windows' SSIM add in the block reduction's fixed order, the integer squared errors in any order.
#include "frame/dispatch.h"
#include "frame/launch.h"
#include "kernels/block_reduce.cuh"
#include "kernels/block_ssim.cuh"

namespace kivo {

template <class T>
__global__ void __launch_bounds__(kBlockSsimThreads) block_ssim_kernel(const BlockSsimArgs a) {
    __shared__ Shared<double[32]> warp_sums;
    __shared__ Shared<unsigned long long[kBlockSsimThreads]> sse_sums;
    const int across = block_windows(a.width);
    const long long windows = static_cast<long long>(across) * block_windows(a.height);
    const long long samples = static_cast<long long>(a.height) * a.width;
    for (long long plane = blockIdx.x; plane < a.planes; plane += gridDim.x) {
        const T* __restrict__ x = static_cast<const T*>(a.x) + plane * samples;
        const T* __restrict__ y = static_cast<const T*>(a.y) + plane * samples;
        double sum[1] = {0.0};
        if (a.ssim != nullptr) {
            for (long long k = threadIdx.x; k < windows; k += kBlockSsimThreads) {
                const int i = static_cast<int>(k / across), j = static_cast<int>(k - static_cast<long long>(i) * across);
                sum[0] = add_rn(sum[0], window_ssim(x, y, a.width, 4 * i, 4 * j, a));
            }
        }
        unsigned long long sse = 0;
        if (a.sse != nullptr) {
            for (long long k = threadIdx.x; k < samples; k += kBlockSsimThreads) sse += squared_difference(x + k, y + k);
        }
        sse_sums[threadIdx.x] = sse;
        block_sum(sum, warp_sums);  // its barrier also orders the squared errors' slots before thread 0 reads them
        if (threadIdx.x == 0) {
            if (a.ssim != nullptr) a.ssim[plane] = div_rn(sum[0], static_cast<double>(windows));
            if (a.sse != nullptr) {
                unsigned long long total = 0;
                for (int t = 0; t < kBlockSsimThreads; ++t) total += sse_sums[t];
                a.sse[plane] = total;
            }
        }
        __syncthreads();  // the slots are read before the next plane writes them
    }
}

int enqueue_block_ssim(int dtype, const BlockSsimArgs& a, cudaStream_t stream) {
    return with_sample_type(dtype, [&](auto tag) {
        const unsigned blocks = static_cast<unsigned>(a.planes < 65535 ? a.planes : 65535);
        launch<block_ssim_kernel<typename decltype(tag)::type>, kBlockSsimThreads>(dim3(blocks),
                                                                                   dim3(kBlockSsimThreads), stream, a);
        return 0;
    });
}

}  // namespace kivo
