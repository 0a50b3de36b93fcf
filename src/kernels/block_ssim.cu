// The block SSIM kernel: one block of 256 threads per plane (grid-stride over the planes). The windows are taken
// in passes of 256 window columns, thread t holding column t of the pass; each pass walks down the plane a row of
// 4 x 4 blocks at a time, the block sums computed once into shared memory and each window adding its four blocks'
// sums. A thread adds its windows' SSIM in pass order, then row order; the block reduction adds the threads'
// sums in its fixed order. The integer squared errors add in any order.
#include "frame/dispatch.h"
#include "frame/launch.h"
#include "kernels/block_reduce.cuh"
#include "kernels/block_ssim.cuh"

namespace kivo {

// One row of block sums of a pass: its 256 windows read 257 blocks.
template <class T>
struct BlockSumRow {
    block_sum_t<T> s1[kBlockSsimThreads + 1], s2[kBlockSsimThreads + 1], ss[kBlockSsimThreads + 1],
        s12[kBlockSsimThreads + 1];
};

template <class T>
__global__ void __launch_bounds__(kBlockSsimThreads) block_ssim_kernel(const BlockSsimArgs a) {
    // Three rows in rotation (across passes and planes): a row is written while the two before it may still be
    // read, so one barrier per row (after the writes) orders every write after the last reads of its slot.
    __shared__ Shared<BlockSumRow<T>[3]> rows;
    __shared__ Shared<double[32]> warp_sums;
    __shared__ Shared<unsigned long long[kBlockSsimThreads]> sse_sums;
    const int t = threadIdx.x;
    const int across = block_windows(a.width), down = block_windows(a.height);
    const long long windows = static_cast<long long>(across) * down;
    const long long samples = static_cast<long long>(a.height) * a.width;
    int slot = 0;  // where the next row of block sums goes; the row before it is in (slot + 2) % 3
    for (long long plane = blockIdx.x; plane < a.planes; plane += gridDim.x) {
        const T* __restrict__ x = static_cast<const T*>(a.x) + plane * samples;
        const T* __restrict__ y = static_cast<const T*>(a.y) + plane * samples;
        double sum[1] = {0.0};
        if (a.ssim != nullptr) {
            for (int first = 0; first < across; first += kBlockSsimThreads) {
                const int blocks = min(across - first, kBlockSsimThreads) + 1;
                for (int r = 0; r <= down; ++r, slot = slot == 2 ? 0 : slot + 1) {
                    BlockSumRow<T>& row = rows[slot];
                    for (int q = t; q < blocks; q += kBlockSsimThreads) {
                        const BlockSums<T> b = block_sums(x, y, a.width, 4 * r, 4 * (first + q));
                        row.s1[q] = b.s1;
                        row.s2[q] = b.s2;
                        row.ss[q] = b.ss;
                        row.s12[q] = b.s12;
                    }
                    __syncthreads();
                    if (r > 0 && t < blocks - 1) {
                        const BlockSumRow<T>& up = rows[slot == 0 ? 2 : slot - 1];
                        const double ssim =
                            block_window_ssim<T>(up.s1[t] + up.s1[t + 1] + row.s1[t] + row.s1[t + 1],
                                                 up.s2[t] + up.s2[t + 1] + row.s2[t] + row.s2[t + 1],
                                                 up.ss[t] + up.ss[t + 1] + row.ss[t] + row.ss[t + 1],
                                                 up.s12[t] + up.s12[t + 1] + row.s12[t] + row.s12[t + 1], a);
                        sum[0] = add_rn(sum[0], ssim);
                    }
                }
            }
        }
        unsigned long long sse = 0;
        if (a.sse != nullptr) {
            for (long long k = t; k < samples; k += kBlockSsimThreads) sse += squared_difference(x + k, y + k);
        }
        sse_sums[t] = sse;
        block_sum(sum, warp_sums);  // its barrier also orders the squared errors' slots before thread 0 reads them
        if (t == 0) {
            if (a.ssim != nullptr) a.ssim[plane] = div_rn(sum[0], static_cast<double>(windows));
            if (a.sse != nullptr) {
                unsigned long long total = 0;
                for (int k = 0; k < kBlockSsimThreads; ++k) total += sse_sums[k];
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
