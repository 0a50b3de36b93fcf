// Pixel reductions: per-sample error terms of two images summed into one float64 partial per thread block.
// Grid (blocks, planes); block k of plane p strides over the plane in steps of blocks x blockDim.x.
#pragma once

#include <type_traits>

#include "frame/element.h"
#include "kernels/arith.cuh"
#include "kernels/block_reduce.cuh"
#include "kernels/pixel.h"

namespace kivo {

// The arithmetic type of a pixel kernel: float64 samples keep their precision, the others use float32.
template <class T>
using pixel_compute_t = std::conditional_t<std::is_same_v<T, double>, double, float>;

template <class T>
__device__ __forceinline__ pixel_compute_t<T> load_compute(const T* p) {
    if constexpr (std::is_same_v<T, double>) {
        return load(p);
    } else {
        return load_widened(p);
    }
}

// The term of one sample pair with difference d: d^2, |d|, sqrt(d^2 + p) or Huber with threshold p.
template <int OP, class C>
__device__ __forceinline__ C pixel_term(C d, C p) {
    if constexpr (OP == 0) {
        return mul_rn(d, d);
    } else if constexpr (OP == 1) {
        return abs_value(d);
    } else if constexpr (OP == 2) {
        return sqrt_rn(fma_rn(d, d, p));
    } else {
        const C a = abs_value(d);
        const C m = a < p ? a : p;
        return fma_rn(m, mul_rn(C(0.5), m), mul_rn(sub_rn(a, m), p));
    }
}

// The term and its derivative with respect to d for an operation chosen at run time (the fused loss kernels,
// which do not instantiate per operation): d^2 -> 2d, |d| -> sign(d) (0 at 0), sqrt(d^2 + p) -> d / sqrt(d^2 + p),
// Huber -> d clamped to [-p, p].
__device__ __forceinline__ float pixel_term_of(int op, float d, float p) {
    switch (op) {
        case 0: return pixel_term<0>(d, p);
        case 1: return pixel_term<1>(d, p);
        case 2: return pixel_term<2>(d, p);
        default: return pixel_term<3>(d, p);
    }
}

__device__ __forceinline__ float pixel_slope_of(int op, float d, float p) {
    switch (op) {
        case 0: return mul_rn(2.0f, d);
        case 1: return d > 0.0f ? 1.0f : (d < 0.0f ? -1.0f : 0.0f);
        case 2: return div_rn(d, sqrt_rn(fma_rn(d, d, p)));
        default: return d < -p ? -p : (d > p ? p : d);
    }
}

// acc plus the term of difference d: squared errors of float32 terms sum in float64 (float64 ones by a fused
// multiply-add), the other terms in the compute type.
template <int OP, class Acc, class C>
__device__ __forceinline__ Acc add_term(Acc acc, C d, C p) {
    if constexpr (OP == 0 && std::is_same_v<C, double>) {
        return fma_rn(d, d, acc);
    } else if constexpr (OP == 0) {
        return add_rn(acc, static_cast<double>(pixel_term<0>(d, p)));
    } else {
        return add_rn(acc, pixel_term<OP>(d, p));
    }
}

// acc plus the term of difference d times the weight m, in one rounding after the term's own: a float32 term and
// its weight multiply exactly in float64, and a weight of 1 gives add_term's bits.
template <int OP, class Acc, class C>
__device__ __forceinline__ Acc add_term(Acc acc, C d, C p, float m) {
    if constexpr (OP == 0 && std::is_same_v<C, double>) {
        return fma_rn(mul_rn(static_cast<double>(m), d), d, acc);
    } else if constexpr (OP == 0) {
        return fma_rn(static_cast<double>(m), static_cast<double>(pixel_term<0>(d, p)), acc);
    } else {
        return fma_rn(static_cast<C>(m), pixel_term<OP>(d, p), acc);
    }
}

// A weight as the weighted sums use it: float32 as stored, 8-bit as value / 255.
__device__ __forceinline__ float weight_value(const float* p) { return load(p); }
__device__ __forceinline__ float weight_value(const unsigned char* p) {
    return div_rn(static_cast<float>(load(p)), 255.0f);
}

// Weight i of weights whose type is chosen at run time (8-bit when u8).
__device__ __forceinline__ float weight_at(const void* weights, bool u8, long long i) {
    return u8 ? weight_value(static_cast<const unsigned char*>(weights) + i)
              : weight_value(static_cast<const float*>(weights) + i);
}

// The weights of a thread's samples start, start + step, ... of plane p: index i mod weight_period of the plane's
// weights, kept with one addition and one comparison per step.
template <class W>
struct WeightCursor {
    const W* base;
    long j, period, advance;

    __device__ __forceinline__ WeightCursor(const PixelSums& a, long plane, long start, long step)
        : base(static_cast<const W*>(a.weights) + plane * a.weight_period),
          j(start % a.weight_period),
          period(a.weight_period),
          advance(step % a.weight_period) {}
    // The weight of the sample `lane` places after the current one (lane < period).
    __device__ __forceinline__ float at(long lane = 0) const {
        const long k = j + lane;
        return weight_value(base + (k >= period ? k - period : k));
    }
    __device__ __forceinline__ void next() {
        j += advance;
        if (j >= period) j -= period;
    }
};

// The sums of a block: the terms' (weighted by W's weights unless W is void) and, with weights, the weights'.
template <class W>
__device__ __forceinline__ void store_block_sums(const PixelSums& a, long plane, double term_sum, double weight_sum,
                                                 double* slots) {
    if constexpr (std::is_void_v<W>) {
        double sum[1] = {term_sum};
        block_sum(sum, slots);
        if (threadIdx.x == 0) a.partials[plane * a.blocks + blockIdx.x] = sum[0];
    } else {
        double sums[2] = {term_sum, weight_sum};
        block_sum(sums, slots);
        if (threadIdx.x == 0) {
            a.partials[plane * a.blocks + blockIdx.x] = sums[0];
            a.weight_partials[plane * a.blocks + blockIdx.x] = sums[1];
        }
    }
}

template <class T, int OP, class W = void>
__global__ void pixel_kernel(const PixelSums a) {
    constexpr bool kWeighted = !std::is_void_v<W>;
    __shared__ Shared<double[kWeighted ? 64 : 32]> warp_sums;
    using C = pixel_compute_t<T>;
    // Squared errors of float32 terms sum in float64; the other terms sum in the compute type.
    using Acc = std::conditional_t<OP == 0, double, C>;
    const C p = static_cast<C>(a.op_param);
    const long plane = blockIdx.y, plane_size = a.plane_size;
    const T* __restrict__ xp = static_cast<const T*>(a.x) + plane * plane_size;
    const T* __restrict__ yp = static_cast<const T*>(a.y) + plane * plane_size;
    const long step = static_cast<long>(a.blocks) * blockDim.x;
    const long start = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x;

    // Unrolled so that several loads are in flight per thread; the additions keep their order.
    Acc acc = 0;
    double weight_sum = 0.0;
    [[maybe_unused]] auto weights = [&] {
        if constexpr (kWeighted) {
            return WeightCursor<W>(a, plane, start, step);
        } else {
            return 0;
        }
    }();
#pragma unroll 4
    for (long i = start; i < plane_size; i += step) {
        const C d = sub_rn(load_compute(xp + i), load_compute(yp + i));
        if constexpr (kWeighted) {
            const float m = weights.at();
            weights.next();
            acc = add_term<OP>(acc, d, p, m);
            weight_sum = add_rn(weight_sum, static_cast<double>(m));
        } else {
            acc = add_term<OP>(acc, d, p);
        }
    }
    store_block_sums<W>(a, plane, static_cast<double>(acc), weight_sum, warp_sums);
}

// The term of one 8-bit sample pair in the four-sample kernel's accumulator type: exact integers for the
// squared and absolute errors, float32 for the others.
template <int OP>
__device__ __forceinline__ auto pixel_term_u8(int d, float p) {
    if constexpr (OP == 0) {
        return d * d;
    } else if constexpr (OP == 1) {
        return d < 0 ? -d : d;
    } else {
        return pixel_term<OP>(static_cast<float>(d), p);
    }
}

// acc plus an 8-bit term t weighted by m, in the four-sample kernel's weighted accumulator (float64 for the
// integer terms, whose products with a float32 weight are exact there; float32 for the others); m joins
// weight_sum.
template <class Acc, class Term>
__device__ __forceinline__ Acc add_weighted_u8(Acc acc, Term t, float m, double& weight_sum) {
    weight_sum = add_rn(weight_sum, static_cast<double>(m));
    return fma_rn(static_cast<Acc>(m), static_cast<Acc>(t), acc);
}

// acc plus the weighted terms of a vector's four lanes: the integer terms one by one, the float32 ones summed
// first as ((m0 t0 + m1 t1) + m2 t2) + m3 t3 with fused multiply-adds, which weights of 1 make the unweighted
// sum's bits.
template <int OP, class Acc, class Term>
__device__ __forceinline__ Acc add_weighted_lanes(Acc acc, Term t0, Term t1, Term t2, Term t3, const float (&m)[4],
                                                  double& weight_sum) {
    if constexpr (OP <= 1) {
        acc = add_weighted_u8(acc, t0, m[0], weight_sum);
        acc = add_weighted_u8(acc, t1, m[1], weight_sum);
        acc = add_weighted_u8(acc, t2, m[2], weight_sum);
        return add_weighted_u8(acc, t3, m[3], weight_sum);
    } else {
        for (const float w : m) weight_sum = add_rn(weight_sum, static_cast<double>(w));
        return add_rn(acc, fma_rn(m[3], t3, fma_rn(m[2], t2, fma_rn(m[1], t1, mul_rn(m[0], t0)))));
    }
}

// The 8-bit kernel reading four samples per load. The vectors of plane p start at vector p x vec_count,
// which is its first byte only when plane_size is a multiple of 4 or there is one plane. With weights (whose
// period must then be a multiple of 4, or at least 4 samples) the squared and absolute errors sum in float64,
// exactly for weights of 1; the others as in the one-sample kernel, the four lanes' weighted terms added first.
template <int OP, class W = void>
__global__ void pixel_kernel_u8(const PixelSums a) {
    constexpr bool kWeighted = !std::is_void_v<W>;
    __shared__ Shared<double[kWeighted ? 64 : 32]> warp_sums;
    using Acc = std::conditional_t<OP <= 1, std::conditional_t<kWeighted, double, long long>, float>;
    const long plane = blockIdx.y, plane_size = a.plane_size;
    const long vec_count = plane_size / 4, tail_start = vec_count * 4;
    const float op_param = a.op_param;
    const long start = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long step = static_cast<long>(a.blocks) * blockDim.x;

    Acc acc = 0;
    double weight_sum = 0.0;
    const uchar4* __restrict__ xv = static_cast<const uchar4*>(a.x) + plane * vec_count;
    const uchar4* __restrict__ yv = static_cast<const uchar4*>(a.y) + plane * vec_count;
    [[maybe_unused]] auto weights = [&](long first, long stride) {
        if constexpr (kWeighted) {
            return WeightCursor<W>(a, plane, first, stride);
        } else {
            return 0;
        }
    };
    [[maybe_unused]] auto vector_weights = weights(4 * start, 4 * step);
#pragma unroll 4
    for (long i = start; i < vec_count; i += step) {
        const uchar4 u = __ldg(xv + i);
        const uchar4 v = __ldg(yv + i);
        const auto t0 = pixel_term_u8<OP>(int(u.x) - int(v.x), op_param);
        const auto t1 = pixel_term_u8<OP>(int(u.y) - int(v.y), op_param);
        const auto t2 = pixel_term_u8<OP>(int(u.z) - int(v.z), op_param);
        const auto t3 = pixel_term_u8<OP>(int(u.w) - int(v.w), op_param);
        if constexpr (kWeighted) {
            const float m[4] = {vector_weights.at(0), vector_weights.at(1), vector_weights.at(2), vector_weights.at(3)};
            vector_weights.next();
            acc = add_weighted_lanes<OP>(acc, t0, t1, t2, t3, m, weight_sum);
        } else if constexpr (OP <= 1) {
            acc += t0 + t1 + t2 + t3;
        } else {
            acc = add_rn(acc, add_rn(add_rn(add_rn(t0, t1), t2), t3));
        }
    }
    const unsigned char* __restrict__ xb = static_cast<const unsigned char*>(a.x) + plane * plane_size;
    const unsigned char* __restrict__ yb = static_cast<const unsigned char*>(a.y) + plane * plane_size;
    [[maybe_unused]] auto tail_weights = weights(start + tail_start, step);
    for (long j = start + tail_start; j < plane_size; j += step) {
        const auto t = pixel_term_u8<OP>(int(__ldg(xb + j)) - int(__ldg(yb + j)), op_param);
        if constexpr (kWeighted) {
            acc = add_weighted_u8(acc, t, tail_weights.at(), weight_sum);
            tail_weights.next();
        } else if constexpr (OP <= 1) {
            acc += t;
        } else {
            acc = add_rn(acc, t);
        }
    }
    store_block_sums<W>(a, plane, static_cast<double>(acc), weight_sum, warp_sums);
}

}  // namespace kivo
