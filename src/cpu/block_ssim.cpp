// Block SSIM on the CPU, one task per plane: the kernel's window arithmetic (window_ssim) in its order, the 256
// threads' running sums held in an array and added as the block reduction adds them; the squared errors are
// integers, added in any order.
#include "kernels/block_ssim.h"

#include "cpu/block_tree.h"
#include "cpu/isa.h"
#include "frame/dispatch.h"
#include "frame/launch.h"
#include "kernels/block_ssim.cuh"

namespace kivo::cpu {
namespace {

constexpr int kThreads = kBlockWarps * kWarpLanes;
static_assert(kThreads == kBlockSsimThreads, "the driver replays the kernel's block");

template <class T>
struct BlockSsimPlane {
    __attribute__((always_inline)) static void run(const BlockSsimArgs& a, long long plane) {
        const long long samples = static_cast<long long>(a.height) * a.width;
        const T* x = static_cast<const T*>(a.x) + plane * samples;
        const T* y = static_cast<const T*>(a.y) + plane * samples;
        if (a.ssim != nullptr) {
            const int across = block_windows(a.width), down = block_windows(a.height);
            double sums[kBlockWarps][kWarpLanes] = {};
            // Window k = i * across + j is thread k % 256's; each thread's windows come in increasing k.
            long long k = 0;
            for (int i = 0; i < down; ++i) {
                for (int j = 0; j < across; ++j, ++k) {
                    double& s = sums[(k % kThreads) / kWarpLanes][k % kWarpLanes];
                    s = add_rn(s, window_ssim(x, y, a.width, 4 * i, 4 * j, a));
                }
            }
            a.ssim[plane] = div_rn(block_total(sums), static_cast<double>(k));
        }
        if (a.sse != nullptr) {
            unsigned long long sse = 0;
            for (long long i = 0; i < samples; ++i) sse += squared_difference(x + i, y + i);
            a.sse[plane] = sse;
        }
    }
};

template <class T>
void block_ssim_task(BlockSsimArgs a) {
    for (long long plane = blockIdx.x; plane < a.planes; plane += gridDim.x) run_best<BlockSsimPlane<T>>(a, plane);
}

}  // namespace
}  // namespace kivo::cpu

namespace kivo {

int enqueue_block_ssim(int dtype, const BlockSsimArgs& a, cudaStream_t stream) {
    return with_sample_type(dtype, [&](auto tag) {
        const unsigned tasks = static_cast<unsigned>(a.planes < 65535 ? a.planes : 65535);
        launch<cpu::block_ssim_task<typename decltype(tag)::type>, 1>(dim3(tasks), dim3(1), stream, a);
        return 0;
    });
}

}  // namespace kivo
