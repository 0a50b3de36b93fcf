// 2 x 2 average pooling between the scales of MS-SSIM: its argument block and enqueue function, which the GPU
// library and the simulation define with the kernel in pool.cu and the CPU library with its row-band driver.
#pragma once

#include <cuda_runtime.h>

namespace kivo {

// planes x height x width samples of `src` to planes x out_height x out_width in `out` (float64 for float64
// samples, float32 for the others). The windows start at (2 i - pad_rows, 2 j - pad_cols): pad_rows and
// pad_cols are 1 where the zero padding shifts them, on an odd axis.
struct PoolArgs {
    const void* src;
    void* out;
    long long planes;
    int height, width, out_height, out_width;
    int pad_rows, pad_cols;
};

// Enqueues the pooling of `dtype` samples; the status of an unknown dtype.
int enqueue_pool(int dtype, const PoolArgs& args, cudaStream_t stream);

}  // namespace kivo
