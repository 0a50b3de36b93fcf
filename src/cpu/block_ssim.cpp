// Block SSIM on the CPU in the kernel's order: passes of 256 window columns, each walking down the plane a row of
// 4 x 4 blocks at a time; window column t of a pass adds to running sum t, and the 256 sums add as the block
// reduction adds them. The block sums are integers, so they are formed here a column of
// four samples at a time (vectorised) and come out as the kernel's; the squared errors add in any order.
#include "kernels/block_ssim.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cpu/block_tree.h"
#include "cpu/isa.h"
#include "cpu/prefetch.h"
#include "frame/dispatch.h"
#include "frame/launch.h"
#include "kernels/block_ssim.cuh"

namespace kivo::cpu {
namespace {

constexpr int kThreads = kBlockWarps * kWarpLanes;
static_assert(kThreads == kBlockSsimThreads, "the driver replays the kernel's block");

// The sums of one row of 4 x 4 blocks of a pass, one array per sum (the window loop reads them as vectors).
template <class T>
struct BlockSumRow {
    block_sum_t<T> s1[kThreads + 1], s2[kThreads + 1], ss[kThreads + 1], s12[kThreads + 1];
};

// Blocks [0, blocks) of the block row whose top-left sample is (row, col): column sums of four samples, then
// four columns to a block. Returns the squared errors of the first `owned` blocks' samples. The next block row's
// samples are prefetched: a pass reads short pieces of many rows, which the hardware prefetchers do not foresee.
template <class T>
__attribute__((always_inline)) inline unsigned long long block_sum_row(const T* x, const T* y, int width, int height,
                                                                       int row, int col, int blocks, int owned,
                                                                       BlockSumRow<T>& out) {
    using S = block_sum_t<T>;
    constexpr int kColumns = 4 * (kThreads + 1);
    S c1[kColumns], c2[kColumns], css[kColumns], c12[kColumns];
    const int columns = 4 * blocks;
    const T* xr = x + static_cast<long long>(row) * width + col;
    const T* yr = y + static_cast<long long>(row) * width + col;
    if (row + 8 <= height) {
        for (int r = 4; r < 8; ++r) {
            prefetch_span(xr + static_cast<long long>(r) * width, columns * long(sizeof(T)));
            prefetch_span(yr + static_cast<long long>(r) * width, columns * long(sizeof(T)));
        }
    }
    for (int k = 0; k < columns; ++k) {
        const S u = xr[k], v = yr[k];
        c1[k] = u, c2[k] = v, css[k] = u * u + v * v, c12[k] = u * v;
    }
    for (int r = 1; r < 4; ++r) {
        xr += width, yr += width;
        for (int k = 0; k < columns; ++k) {
            const S u = xr[k], v = yr[k];
            c1[k] += u, c2[k] += v, css[k] += u * u + v * v, c12[k] += u * v;
        }
    }
    for (int q = 0; q < blocks; ++q) {
        const int k = 4 * q;
        out.s1[q] = c1[k] + c1[k + 1] + c1[k + 2] + c1[k + 3];
        out.s2[q] = c2[k] + c2[k + 1] + c2[k + 2] + c2[k + 3];
        out.ss[q] = css[k] + css[k + 1] + css[k + 2] + css[k + 3];
        out.s12[q] = c12[k] + c12[k + 1] + c12[k + 2] + c12[k + 3];
    }
    // sum (a - b)^2 = sum (a^2 + b^2) - 2 sum a b, exactly; a block's is below 2^37 for 16-bit samples.
    long long sse = 0;
    for (int q = 0; q < owned; ++q) sse += static_cast<long long>(out.ss[q]) - 2 * static_cast<long long>(out.s12[q]);
    return static_cast<unsigned long long>(sse);
}

// The squared errors of the samples in rows [row0, row1) and columns [col0, col1).
template <class T>
unsigned long long squared_errors(const T* x, const T* y, int width, int row0, int row1, int col0, int col1) {
    unsigned long long sse = 0;
    for (int r = row0; r < row1; ++r) {
        const long long at = static_cast<long long>(r) * width;
        for (int c = col0; c < col1; ++c) sse += squared_difference(x + at + c, y + at + c);
    }
    return sse;
}

// Each plane is split into kGroups tasks: group g takes the kernel's threads (lanes) [64 g, 64 g + 64), whose
// running sums depend on no other lane, so the tasks of one plane run at once and the plane's 256 sums, added
// afterwards as the block reduction adds them, are the kernel's. Without windows the groups split the rows.
constexpr int kGroups = 4;
constexpr int kGroupLanes = kThreads / kGroups;

// What the tasks of a call leave for the calling thread to combine: per plane the 256 lanes' sums, and per task
// the squared errors it added.
struct BlockSsimPartials {
    double* lanes;
    unsigned long long* sse;
};

// Task (plane, group): its lanes' sums and the squared errors of the samples it owns. With windows, the squared
// errors of the whole blocks come from the block sums (a block belongs to the lane of the window it begins, and
// the last block column to the last lane), and group 0 reads the samples past the last whole block again.
template <class T>
struct BlockSsimTask {
    __attribute__((always_inline)) static void run(const BlockSsimArgs& a, BlockSsimPartials out, long long plane,
                                                   int group) {
        const long long samples = static_cast<long long>(a.height) * a.width;
        const T* x = static_cast<const T*>(a.x) + plane * samples;
        const T* y = static_cast<const T*>(a.y) + plane * samples;
        const int across = block_windows(a.width), down = block_windows(a.height);
        unsigned long long& sse = out.sse[plane * kGroups + group];
        sse = 0;
        if (a.ssim == nullptr || across == 0 || down == 0) {
            const int rows = (a.height + kGroups - 1) / kGroups;
            if (a.sse != nullptr) {
                sse = squared_errors(x, y, a.width, std::min(a.height, group * rows),
                                     std::min(a.height, (group + 1) * rows), 0, a.width);
            }
            return;
        }
        double* lane = out.lanes + plane * kThreads;  // lane t: thread t's running sum
        const int t0 = group * kGroupLanes;
        std::fill(lane + t0, lane + t0 + kGroupLanes, 0.0);
        BlockSumRow<T> rows[2];
        for (int first = 0; first < across; first += kThreads) {
            const int windows = std::min(across - first, kThreads);  // window columns of this pass
            const int t1 = std::min(windows, t0 + kGroupLanes);
            if (t1 <= t0) break;
            const int owned = t1 - t0 + (first + t1 == across ? 1 : 0);
            for (int r = 0; r <= down; ++r) {
                BlockSumRow<T>& row = rows[r & 1];
                const BlockSumRow<T>& up = rows[(r + 1) & 1];
                sse += block_sum_row(x, y, a.width, a.height, 4 * r, 4 * (first + t0), t1 - t0 + 1, owned, row);
                if (r == 0) continue;
                for (int k = 0; k < t1 - t0; ++k) {
                    double& s = lane[t0 + k];
                    s = add_rn(s, block_window_ssim<T>(up.s1[k] + up.s1[k + 1] + row.s1[k] + row.s1[k + 1],
                                                       up.s2[k] + up.s2[k + 1] + row.s2[k] + row.s2[k + 1],
                                                       up.ss[k] + up.ss[k + 1] + row.ss[k] + row.ss[k + 1],
                                                       up.s12[k] + up.s12[k + 1] + row.s12[k] + row.s12[k + 1], a));
                }
            }
        }
        if (a.sse != nullptr && group == 0) {
            const int block_rows = 4 * (down + 1), block_columns = 4 * (across + 1);
            sse += squared_errors(x, y, a.width, 0, block_rows, block_columns, a.width);
            sse += squared_errors(x, y, a.width, block_rows, a.height, 0, a.width);
        }
    }
};

template <class T>
void block_ssim_task(BlockSsimArgs a, BlockSsimPartials out) {
    const long long tasks = a.planes * kGroups;
    for (long long k = blockIdx.x; k < tasks; k += gridDim.x) {
        run_best<BlockSsimTask<T>>(a, out, k / kGroups, static_cast<int>(k % kGroups));
    }
}

// The calling thread's partials, kept between calls.
struct PartialBuffers {
    std::vector<double> lanes;
    std::vector<unsigned long long> sse;
};
thread_local PartialBuffers partial_buffers;

}  // namespace
}  // namespace kivo::cpu

namespace kivo {

int enqueue_block_ssim(int dtype, const BlockSsimArgs& a, cudaStream_t stream) {
    using namespace cpu;
    PartialBuffers& buffers = partial_buffers;
    buffers.lanes.resize(static_cast<std::size_t>(a.planes) * kThreads);
    buffers.sse.resize(static_cast<std::size_t>(a.planes) * kGroups);
    const BlockSsimPartials out{buffers.lanes.data(), buffers.sse.data()};
    const int status = with_sample_type(dtype, [&](auto tag) {
        const long long tasks = a.planes * kGroups;
        launch<block_ssim_task<typename decltype(tag)::type>, 1>(dim3(static_cast<unsigned>(std::min(tasks, 65535LL))),
                                                                 dim3(1), stream, a, out);
        return 0;
    });
    if (status != 0) return status;
    // The launch ran the tasks; what remains is each plane's total, in the block reduction's order.
    const int across = block_windows(a.width), down = block_windows(a.height);
    for (long long plane = 0; plane < a.planes; ++plane) {
        if (a.ssim != nullptr) {
            double sums[kBlockWarps][kWarpLanes] = {};
            if (across > 0 && down > 0) std::memcpy(sums, out.lanes + plane * kThreads, sizeof sums);
            a.ssim[plane] = div_rn(block_total(sums), static_cast<double>(static_cast<long long>(across) * down));
        }
        if (a.sse != nullptr) {
            unsigned long long total = 0;
            for (int g = 0; g < kGroups; ++g) total += out.sse[plane * kGroups + g];
            a.sse[plane] = total;
        }
    }
    return 0;
}

}  // namespace kivo
