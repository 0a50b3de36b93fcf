// Pooling by bands of output rows: each output sample is the kernel's (pool_window of the same four samples);
// a row's windows that lie inside the plane, all but at most one at each end, in one loop the compiler vectorises.
#include "kernels/pool.h"

#include "cpu/isa.h"
#include "frame/dispatch.h"
#include "frame/launch.h"
#include "kernels/pool.cuh"

namespace kivo::cpu {
namespace {

constexpr int kBandRows = 16;
constexpr unsigned kMaxTasks = 1u << 16;  // bands beyond it are strided over by the tasks

template <class T>
struct PoolBand {
    // Output rows band * kBandRows .. of the planes' rows laid end to end.
    __attribute__((always_inline)) static void run(const PoolArgs& a, long long band) {
        using C = pixel_compute_t<T>;
        const T* src = static_cast<const T*>(a.src);
        C* out = static_cast<C*>(a.out);
        const long long rows = a.planes * a.out_height;
        const long long last = min(rows, (band + 1) * kBandRows);
        // Columns j with both window columns inside the plane: 2 j - pad_cols >= 0 and 2 j - pad_cols + 1 < width.
        const int first_inside = a.pad_cols, end_inside = (a.width + a.pad_cols) / 2;
        for (long long row = band * kBandRows; row < last; ++row) {
            const long long plane = row / a.out_height;
            const int i = static_cast<int>(row - plane * a.out_height);
            const T* p = src + plane * a.height * a.width;
            C* o = out + row * a.out_width;
            const int r = 2 * i - a.pad_rows;
            if (r < 0 || r + 1 >= a.height) {
                for (int j = 0; j < a.out_width; ++j) o[j] = pooled_sample(p, a, i, j);
                continue;
            }
            const T* top = p + static_cast<long long>(r) * a.width;
            const T* bottom = top + a.width;
            for (int j = 0; j < first_inside; ++j) o[j] = pooled_sample(p, a, i, j);
            for (int j = first_inside; j < end_inside; ++j) {
                const int c = 2 * j - a.pad_cols;
                o[j] = pool_window(load_compute(top + c), load_compute(top + c + 1), load_compute(bottom + c),
                                   load_compute(bottom + c + 1));
            }
            for (int j = end_inside; j < a.out_width; ++j) o[j] = pooled_sample(p, a, i, j);
        }
    }
};

template <class T>
void pool_task(PoolArgs a, long long bands) {
    for (long long band = blockIdx.x; band < bands; band += gridDim.x) run_best<PoolBand<T>>(a, band);
}

}  // namespace
}  // namespace kivo::cpu

namespace kivo {

int enqueue_pool(int dtype, const PoolArgs& a, cudaStream_t stream) {
    return with_element_type(dtype, [&](auto tag) {
        const long long bands = (a.planes * a.out_height + cpu::kBandRows - 1) / cpu::kBandRows;
        const unsigned tasks = static_cast<unsigned>(bands < cpu::kMaxTasks ? bands : cpu::kMaxTasks);
        launch<cpu::pool_task<typename decltype(tag)::type>, 1>(dim3(tasks), dim3(1), stream, a, bands);
        return 0;
    });
}

}  // namespace kivo
