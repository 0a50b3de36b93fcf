// The video codecs' block SSIM and exact squared errors per plane: the argument block and enqueue function, which
// the GPU library and the simulation define with the kernel in block_ssim.cu and the CPU library with its
// driver in src/cpu/block_ssim.cpp.
#pragma once

#include <cuda_runtime.h>

namespace kivo {

constexpr int kBlockSsimThreads = 256;  // threads per block: one block per plane

// planes x height x width integer samples of x and y. ssim[p]: the mean of the 8 x 8 windows' SSIM (NaN for a
// plane without a window); sse[p]: the sum of squared differences. Either may be null. c1 and c2 are the
// constants of the samples' depth: rounded to integers for 8-bit samples (c1_int, c2_int), unrounded above.
struct BlockSsimArgs {
    const void* x;
    const void* y;
    double* ssim;
    unsigned long long* sse;
    long long planes;
    int height, width;
    int c1_int, c2_int;
    double c1, c2;
};

// Enqueues the kernel for `dtype` samples (8- or 16-bit); the status of another dtype.
int enqueue_block_ssim(int dtype, const BlockSsimArgs& args, cudaStream_t stream);

}  // namespace kivo
