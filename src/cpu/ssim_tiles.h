// The fused SSIM kernel and the backward scatter kernel on the CPU: the definitions that ssim_fused.cpp (the
// SSIM modes and gradients) and ssim_loss.cpp (the fused loss) instantiate. Each 32 x 64 tile of windows is
// computed as the kernel's thread block computes it, but by rows: a staged row's moments, its horizontal filter,
// and the vertical filter and window terms of the output row it completes, each a loop over the tile's 32
// columns that the compiler vectorises. Every filtered value is the kernel's chain of fused
// multiply-adds from 0 in tap order, so the values are the kernel's bits whatever computes them. A scalar pass
// then adds them in the kernel's order: each of the block's 256 threads its own windows, stage by stage, then
// each warp's lanes by shuffle-down offsets 16 .. 1, then the 8 warps in order. The gradient modes and the
// scatter write per-window and per-pixel values only, which no order of work changes. The window size is a
// run-time value: one copy of each tile serves every size, and only the filter passes, whose loops the compiler
// unrolls over a known count of taps, are chosen per size (with_taps).
#pragma once

#include "cpu/ssim_fused.h"

#include "cpu/block_tree.h"
#include "cpu/isa.h"
#include "cpu/prefetch.h"

#include "frame/dispatch.h"
#include "frame/element.h"
#include "frame/launch.h"
#include "kernels/pixel.cuh"
#include "kernels/separable.cuh"
#include "kernels/ssim_padding.cuh"
#include "kernels/ssim_window.cuh"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif
#include <cstdint>

namespace kivo::cpu {
namespace tiles {

constexpr int kMaxWin = 11;
constexpr int kPrefetchRows = 4;  // how far ahead the scatter asks for its pixel rows
// The tiles' passes run by rows (see SsimTile::run): a row is filtered horizontally kStageLag rows after its
// staging, and an output row vertically kFilterLag rows after its last row is filtered horizontally.
constexpr int kStageLag = 2;
constexpr int kFilterLag = 1;
constexpr int kInRows = kTileRows + kMaxWin - 1;
constexpr int kInCols = kTileCols + kMaxWin - 1;
constexpr int kStagedCols = kInCols + 6;  // a staged row's length in the buffers: three 64-byte vectors
constexpr int kWarps = kTileThreads / kTileCols;
static_assert(kWarps == kBlockWarps && kTileCols == kWarpLanes, "a tile is one block of 8 warps");

// One host thread's tile buffers, reused by every tile it computes.
struct TileBuffers {
    // x', y', x'y', (x' - y')^2 of each staged sample; the masked modes' are weighted and followed by the weight
    alignas(64) float moments[5][kInRows][kStagedCols];
    alignas(64) float rows[5][kInRows][kTileCols];      // the same, filtered along the rows
    alignas(64) float values[4][kTileRows][kTileCols];  // what each window adds to the sums
};
inline thread_local TileBuffers buffers;

// Everything here is inlined into the tile's body, which is compiled once per instruction set (see run_best):
// the lambdas too.
#define KIVO_INLINE __attribute__((always_inline))

// A tile's staged columns: cols_in of them from image column col0 on (negative ones and those past the image
// per the padding). When some lie outside the image, the column each copies (negative: a zero of the padding),
// found once per tile.
struct StagedColumns {
    int col0, cols_in;
    bool inside;
    int source[kInCols];
};

KIVO_INLINE inline void find_staged_columns(const SsimKernelArgs& a, int col0, int cols_in, StagedColumns& cols) {
    cols.col0 = col0;
    cols.cols_in = cols_in;
    cols.inside = a.padding == KIVO_CUDA_PAD_VALID || (col0 >= 0 && col0 + cols_in <= a.width);
    if (!cols.inside) {
        for (int c = 0; c < cols_in; ++c) cols.source[c] = pad_source(col0 + c, a.width, a.padding);
    }
}

// Stages row r of a tile's samples, image row row0 + r (a negative one or one past the image per the padding),
// at the columns cols, shifted: as their four moments, or with MASKED as the five
// weighted values, the weights those of W at the pixels' indices (a zero of the padding weighing 1), or all 1 for
// W = void.
template <class T, bool MASKED, class W>
__attribute__((always_inline)) inline void stage_samples(const T* x, const T* y, const W* weights,
                                                         const SsimKernelArgs& a, long long plane, int row0,
                                                         const StagedColumns& cols, int r, TileBuffers& b) {
    // A staged row whose columns, and the buffer's row past them, lie inside the image and that copies an image
    // row (the row itself, or the one the padding mirrors or repeats) is loaded straight from the images; the
    // others gather the pixel each staged column copies.
    const bool valid = a.padding == KIVO_CUDA_PAD_VALID;
    const int col0 = cols.col0, cols_in = cols.cols_in;
    const int* const source_col = cols.source;
    const bool cols_inside = cols.inside;
    auto weight = [&](long long i) KIVO_INLINE {
        if constexpr (std::is_void_v<W>) {
            return 1.0f;
        } else {
            return weight_value(weights + i);
        }
    };
    auto put = [&](int c, float xs, float ys, float m) KIVO_INLINE {
        if constexpr (MASKED) {
            float f[5];
            weighted_moments(xs, ys, m, f);
            for (int q = 0; q < 5; ++q) b.moments[q][r][c] = f[q];
        } else {
            float f[4];
            sample_moments(xs, ys, f);
            for (int q = 0; q < 4; ++q) b.moments[q][r][c] = f[q];
        }
    };
    const int sr = valid ? row0 + r : pad_source(row0 + r, a.height, a.padding);
    // Every row's moments are computed over the buffer's whole row, a loop of fixed length that vectorises
    // without a remainder (the columns past cols_in are never read).
    if (cols_inside && sr >= 0 && col0 + kStagedCols <= a.width) {
        // The row's moments straight from the images.
        const long long first = (plane * a.height + sr) * a.width + col0;
        for (int c = 0; c < kStagedCols; ++c) {
            put(c, __fsub_rn(load_widened(x + first + c), a.shift), __fsub_rn(load_widened(y + first + c), a.shift),
                MASKED ? weight(first + c) : 1.0f);
        }
        // The next two tiles of the row read these rows' next 64 samples: fetch them meanwhile (one tile ahead
        // is too close for the loads to arrive in time, and with two threads the next tile is the other's).
        const long ahead = kStagedCols + 2 * kTileCols - cols_in;
        prefetch_span(x + first + cols_in, ahead * long(sizeof(T)));
        prefetch_span(y + first + cols_in, ahead * long(sizeof(T)));
        if constexpr (MASKED && !std::is_void_v<W>) {
            prefetch_span(weights + first + cols_in, ahead * long(sizeof(W)));
        }
        return;
    }
    // The others' samples, shifted, and their weights gathered first: a row that ends the image's, or one of
    // the padding, each staged sample a copy of a pixel or a zero of the padding.
    float xs[kStagedCols], ys[kStagedCols], ms[kStagedCols];
    for (int c = 0; c < cols_in; ++c) {
        const int sc = cols_inside ? col0 + c : source_col[c];
        if (sr < 0 || sc < 0) {
            xs[c] = ys[c] = __fsub_rn(0.0f, a.shift);
            ms[c] = 1.0f;
        } else {
            const long long i = (plane * a.height + sr) * a.width + sc;
            xs[c] = __fsub_rn(load_widened(x + i), a.shift);
            ys[c] = __fsub_rn(load_widened(y + i), a.shift);
            ms[c] = MASKED ? weight(i) : 1.0f;
        }
    }
    for (int c = cols_in; c < kStagedCols; ++c) xs[c] = ys[c] = ms[c] = 0.0f;
    for (int c = 0; c < kStagedCols; ++c) put(c, xs[c], ys[c], ms[c]);
}

// stage_samples with the weights of the tile's plane under weighted statistics, else weights of 1.
template <class T, bool MASKED>
__attribute__((always_inline)) inline void stage(const T* x, const T* y, const SsimKernelArgs& a, long long plane,
                                                 int row0, const StagedColumns& cols, int r, TileBuffers& b) {
    if constexpr (MASKED) {
        if (a.mask.statistics != 0) {
            // The weights are indexed as the images: the plane's start moves to its weight plane's.
            const long long to_weights = (plane / a.mask.divisor - plane) * a.height * a.width;
            auto weigh = [&](auto weights) KIVO_INLINE {
                stage_samples<T, true>(x, y, weights + to_weights, a, plane, row0, cols, r, b);
            };
            if (a.mask.weights_u8 != 0) {
                weigh(static_cast<const unsigned char*>(a.mask.weights));
            } else {
                weigh(static_cast<const float*>(a.mask.weights));
            }
            return;
        }
        stage_samples<T, true>(x, y, static_cast<const void*>(nullptr), a, plane, row0, cols, r, b);
    } else {
        stage_samples<T, false>(x, y, static_cast<const void*>(nullptr), a, plane, row0, cols, r, b);
    }
}

// Copies the first n values of a tile's row (n = 32 for a full tile): a full row as a loop of fixed length, which
// the compiler stores as vectors where a loop of variable length becomes a call to memmove per row.
template <class V>
KIVO_INLINE inline void store_row(V* dst, const V* src, int n) {
    if (n == kTileCols) {
        for (int c = 0; c < kTileCols; ++c) dst[c] = src[c];
    } else {
        for (int c = 0; c < n; ++c) dst[c] = src[c];
    }
}

// store_row for maps that no one reads before a later pass, larger than the caches: a full row whose
// destination is 16-byte aligned is written with streaming stores, which do not first read the lines they
// fill. (The tile ends with stream_fence.)
template <class V>
KIVO_INLINE inline void stream_row(V* dst, const V* src, int n) {
#if defined(__x86_64__)
    constexpr int kQuads = kTileCols * int(sizeof(V)) / 16;
    if (n == kTileCols && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0) {
        const float* from = reinterpret_cast<const float*>(src);
        float* to = reinterpret_cast<float*>(dst);
        for (int i = 0; i < kQuads; ++i) _mm_stream_ps(to + 4 * i, _mm_loadu_ps(from + 4 * i));
        return;
    }
#endif
    store_row(dst, src, n);
}

// Orders a tile's streaming stores before whatever follows (the launch's end).
KIVO_INLINE inline void stream_fence() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

// Calls f(std::integral_constant<int, WIN>{}) for the window size win (odd, 3 to 11); f must be an
// always-inlined lambda (KIVO_INLINE).
template <class F>
KIVO_INLINE inline void with_taps(int win, F&& f) {
    switch (win) {
        case 3: return f(std::integral_constant<int, 3>{});
        case 5: return f(std::integral_constant<int, 5>{});
        case 7: return f(std::integral_constant<int, 7>{});
        case 9: return f(std::integral_constant<int, 9>{});
        default: return f(std::integral_constant<int, 11>{});
    }
}

// out[c] = sum over k of w[k] f[c + k] for the 32 columns of a row, the fused multiply-adds from 0 in tap order.
template <int WIN>
__attribute__((always_inline)) inline void row_pass(const float* w, const float* f, float* out) {
    float acc[kTileCols];
    for (int c = 0; c < kTileCols; ++c) acc[c] = 0.0f;
    for (int k = 0; k < WIN; ++k) {
        for (int c = 0; c < kTileCols; ++c) acc[c] = __fmaf_rn(w[k], f[k + c], acc[c]);
    }
    for (int c = 0; c < kTileCols; ++c) out[c] = acc[c];
}

// out[c] = sum over k of w[k] rows[k][c], the fused multiply-adds from 0 in tap order; the 32 running sums stay
// in registers.
template <int WIN>
__attribute__((always_inline)) inline void column_pass(const float* w, const float (*rows)[kTileCols],
                                                       float (&out)[kTileCols]) {
    float acc[kTileCols];
    for (int c = 0; c < kTileCols; ++c) acc[c] = 0.0f;
    for (int k = 0; k < WIN; ++k) {
        for (int c = 0; c < kTileCols; ++c) acc[c] = __fmaf_rn(w[k], rows[k][c], acc[c]);
    }
    for (int c = 0; c < kTileCols; ++c) out[c] = acc[c];
}

// The per-tile sums of the summing modes from the tile's window values.
template <int MODE>
__attribute__((always_inline)) inline void reduce(const SsimKernelArgs& a, int win, TileBuffers& b, int rows_in, int rows_out,
                                                  int cols_out, long long plane, unsigned by, unsigned bx,
                                                  unsigned gx, const float (&pixel)[kWarps][kTileCols]) {
    // The kernel's threads' sums: stage by stage, thread (tx, ty) takes output rows done + 2 ty and the next.
    constexpr int kSums = MODE == kMaskedCsSums ? 3 : 2;
    double sums[kSums][kWarps][kTileCols] = {};
    float ssim_f[kWarps][kTileCols] = {}, cs_f[kWarps][kTileCols] = {};
    int done = 0;
    for (int loaded = 0; loaded < rows_in; loaded += kStageRows) {
        const int n = min(rows_in - loaded, kStageRows);
        const int avail = min(loaded + n - (win - 1), rows_out);
        for (int ty = 0; ty < kWarps; ++ty) {
            const int o = done + 2 * ty;
            if (avail <= done || o >= avail) continue;
            for (int row = o; row < o + 2 && row < avail; ++row) {
                for (int tx = 0; tx < cols_out; ++tx) {
                    if constexpr (MODE == kSsimAndCsSums) {
                        const float r = b.values[2][row][tx];
                        ssim_f[ty][tx] = __fmaf_rn(b.values[0][row][tx], r, ssim_f[ty][tx]);
                        cs_f[ty][tx] = __fmaf_rn(b.values[1][row][tx], r, cs_f[ty][tx]);
                    } else if constexpr (kMaskedMode<MODE>) {
                        // the masked terms, the weights (and the cs terms): see masked_row
                        for (int q = 0; q < kSums; ++q) sums[q][ty][tx] += static_cast<double>(b.values[q][row][tx]);
                    } else {
                        sums[0][ty][tx] += static_cast<double>(b.values[0][row][tx]);
                    }
                }
            }
        }
        done = max(done, avail);
    }
    const long long slot = plane * a.tiles + static_cast<long long>(by) * gx + bx;
    if constexpr (MODE == kSsimAndCsSums) {
        for (int ty = 0; ty < kWarps; ++ty) {
            for (int tx = 0; tx < kTileCols; ++tx) {
                sums[0][ty][tx] = static_cast<double>(ssim_f[ty][tx]);
                sums[1][ty][tx] = static_cast<double>(cs_f[ty][tx]);
            }
        }
        a.partials[slot] = block_total(sums[0]);
        a.partials_cs[slot] = block_total(sums[1]);
    } else if constexpr (MODE == kMaskedSums) {
        a.partials[slot] = block_total(sums[0]);
        a.mask.partials_weight[slot] = block_total(sums[1]);
    } else if constexpr (MODE == kMaskedCsSums) {
        a.partials[slot] = block_total(sums[0]);
        a.mask.partials_weight[slot] = block_total(sums[1]);
        a.partials_cs[slot] = block_total(sums[2]);
    } else {
        a.partials[slot] = block_total(sums[0]);
        if constexpr (MODE == kLossSums || MODE == kLossCoefficients) {
            for (int ty = 0; ty < kWarps; ++ty) {
                for (int tx = 0; tx < kTileCols; ++tx) sums[1][ty][tx] = static_cast<double>(pixel[ty][tx]);
            }
            a.partials_pixel[slot] = block_total(sums[1]);
        }
    }
}

// The loss modes' per-thread sums of the pixel error over the pixels the tile owns, each thread its pixels in
// the kernel's order, from the staged samples (staged row and column = tile row and column + radius).
__attribute__((always_inline)) inline void pixel_sums(const SsimKernelArgs& a, int win, const TileBuffers& b, int row0,
                                                      int col0, int rows_out, int cols_out,
                                                      float (&sum)[kWarps][kTileCols]) {
    const float(&xs)[kInRows][kStagedCols] = b.moments[0];
    const float(&ys)[kInRows][kStagedCols] = b.moments[1];
    // The operation is chosen outside the loops, so that each loop over a row is one vectorised pass.
    with_value<KIVO_CUDA_PIXEL_SQUARED, KIVO_CUDA_PIXEL_ABSOLUTE, KIVO_CUDA_PIXEL_CHARBONNIER,
               KIVO_CUDA_PIXEL_HUBER>(a.pixel_op, 0, [&](auto op) KIVO_INLINE {
        auto add = [&](float& acc, int r, int c) KIVO_INLINE {
            acc = __fadd_rn(acc, pixel_term_of(op, __fsub_rn(xs[r][c], ys[r][c]), a.pixel_param));
        };
        if (a.padding == KIVO_CUDA_PAD_VALID) {
            // Thread (tx, ty) takes rows ty, ty + 8, ... at column tx and, along the last edge, 32 + tx, where
            // the last tiles own the pixels past their windows' first.
            const int own_rows = rows_out + (row0 + kTileRows >= a.out_height ? win - 1 : 0);
            const int own_cols = cols_out + (col0 + kTileCols >= a.out_width ? win - 1 : 0);
            for (int r = 0; r < own_rows; ++r) {
                float(&acc)[kTileCols] = sum[r % kWarps];
                for (int tx = 0; tx < min(own_cols, kTileCols); ++tx) add(acc[tx], r, tx);
                for (int tx = 0; kTileCols + tx < own_cols; ++tx) add(acc[tx], r, kTileCols + tx);
            }
        } else {
            // Thread t takes the centres of the windows it filters horizontally: output rows t / 16 - radius
            // + 16 k at columns 2 (t % 16) and the next, 16 threads to a staged row.
            const int radius = pad_radius(a.padding, win);
            float* const threads = &sum[0][0];
            for (int o = 0; o < rows_out; ++o) {
                float* acc = threads + (o + radius) % kStageRows * (kTileCols / 2);
                if (cols_out == kTileCols) {
                    // The row's terms first, then each thread's two in order: vectorised loops, the same sums.
                    float term[kTileCols];
                    for (int c = 0; c < kTileCols; ++c) {
                        term[c] = pixel_term_of(op, __fsub_rn(xs[o + radius][c + radius], ys[o + radius][c + radius]),
                                                a.pixel_param);
                    }
                    for (int k = 0; k < kTileCols / 2; ++k) {
                        acc[k] = __fadd_rn(__fadd_rn(acc[k], term[2 * k]), term[2 * k + 1]);
                    }
                } else {
                    for (int c = 0; c < cols_out; ++c) add(acc[c / 2], o + radius, c + radius);
                }
            }
        }
        return 0;
    });
}

// Output row o of a masked tile from its five filtered values per column: the map and what the sums add (the
// masked terms of the windows, then the centres' weights: values[0..2]), or the coefficient maps. The definition
// and the weights' type are chosen once per row, so that each loop over the row is one vectorised pass.
template <int MODE>
__attribute__((always_inline)) inline void masked_row(const SsimKernelArgs& a, const float (&v)[5][kTileCols], int o,
                                                      int row0, int col0, int cols_out, long long plane, int win,
                                                      float gS, float gC, long long row_index, TileBuffers& b) {
    const SsimMaskArgs& m = a.mask;
    // The centres' weights: pixel row row0 + o + centre, columns col0 + centre .. of the plane's weights.
    const int centre = win / 2 - pad_radius(a.padding, win);
    const long long first = ((plane / m.divisor) * a.height + row0 + o + centre) * a.width + col0 + centre;
    float mc[kTileCols] = {};
    auto gather = [&](auto weights) KIVO_INLINE {  // (a loop of fixed length for a full tile: no call to memcpy)
        if (cols_out == kTileCols) {
            for (int c = 0; c < kTileCols; ++c) mc[c] = weight_value(weights + first + c);
        } else {
            for (int c = 0; c < cols_out; ++c) mc[c] = weight_value(weights + first + c);
        }
    };
    if (m.weights_u8 != 0) {
        gather(static_cast<const unsigned char*>(m.weights));
    } else {
        gather(static_cast<const float*>(m.weights));
    }
    float g[kTileCols];
    if constexpr (MODE == kMaskedGradient) {
        for (int c = 0; c < kTileCols; ++c) g[c] = __fmul_rn(gS, mc[c]);
        if (a.grad_map != nullptr) {
            for (int c = 0; c < cols_out; ++c) g[c] = a.grad_map[row_index + c];
        }
    }
    float out[4][kTileCols];
    auto evaluate = [&](auto statistics) KIVO_INLINE {
        for (int c = 0; c < kTileCols; ++c) {
            const MaskedWindow k = masked_window(v[0][c], v[1][c], v[2][c], v[3][c], v[4][c], statistics, a.shift,
                                                 a.c1, a.c2, a.cov_factor);
            if constexpr (MODE == kMaskedSums) {
                const float ssim = window_ssim(k.w);
                const MaskedTerm t = masked_sum_term(k.has(), ssim, mc[c]);
                out[0][c] = masked_map_value(k.has(), ssim);
                b.values[0][o][c] = t.term;
                b.values[1][o][c] = t.weight;
            } else if constexpr (MODE == kMaskedCsSums) {
                const MaskedSsimCs t = masked_ssim_cs(k.has(), window_ssim_and_cs(k.w), mc[c]);
                b.values[0][o][c] = t.ssim;
                b.values[1][o][c] = t.weight;
                b.values[2][o][c] = t.cs;
            } else {
                const Coefficients f = masked_coefficients(
                    k.has(), MODE == kMaskedCsGradient
                               ? masked_cs_coefficients(k, mc[c], gS, gC, a.cov_factor)
                               : window_coefficients<kSsimGradient>(k.w, __fmul_rn(g[c], k.r), 0.0f, a.cov_factor));
                out[0][c] = f.var;
                out[1][c] = f.cov;
                out[2][c] = f.bias_x;
                out[3][c] = f.bias_y;
            }
        }
    };
    if (m.statistics != 0) {
        evaluate(std::true_type{});
    } else {
        evaluate(std::false_type{});
    }
    if constexpr (MODE == kMaskedSums) {
        if (a.ssim_map != nullptr) store_row(a.ssim_map + row_index, out[0], cols_out);
    } else if constexpr (MODE != kMaskedCsSums) {
        float* const maps[4] = {a.coef_var, a.coef_cov, a.bias_x, a.bias_y};
        for (int q = 0; q < 4; ++q) {
            if (maps[q] != nullptr) stream_row(maps[q] + row_index, out[q], cols_out);
        }
    }
}

// One tile: block (bx, by, bz) of the kernel's grid, gx blocks wide.
template <class T, int MODE>
struct SsimTile {
__attribute__((always_inline)) static void run(const SsimKernelArgs& a, int win, unsigned bx, unsigned by,
                                               unsigned bz, unsigned gx) {
    TileBuffers& b = buffers;
    const int row0 = kTileRows * static_cast<int>(by), col0 = kTileCols * static_cast<int>(bx);
    const long long plane = bz;
    const int rows_out = min(a.out_height - row0, kTileRows);
    const int cols_out = min(a.out_width - col0, kTileCols);
    const int rows_in = rows_out + win - 1;
    const int cols_in = cols_out + win - 1;
    const int radius = pad_radius(a.padding, win);
    float w[kMaxWin];
    for (int k = 0; k < win; ++k) w[k] = a.window[k];

    constexpr bool kLoss = MODE == kLossSums || MODE == kLossCoefficients;
    constexpr bool kMasked = kMaskedMode<MODE>;
    constexpr bool kReduces = MODE == kSsimSums || MODE == kSsimSumsAndMap || MODE == kSsimAndCsSums || kLoss ||
                              MODE == kMaskedSums || MODE == kMaskedCsSums;
    constexpr int Q = kMasked ? 5 : 4;
    float gS = 0.0f, gC = 0.0f;
    if constexpr (MODE == kMaskedGradient) {
        if (a.grad_map == nullptr) gS = a.mask.grad_image[plane / a.mask.channels];
    } else if constexpr (MODE == kSsimAndCsGradient || MODE == kMaskedCsGradient) {
        gS = __fmul_rn(a.grad_ssim[plane], a.grad_scale);
        gC = __fmul_rn(a.grad_cs[plane], a.grad_scale);
    } else if constexpr (MODE == kSsimGradient) {
        if (a.grad_map == nullptr) gS = __fmul_rn(a.grad_mean[0], a.grad_scale);
    }

    // Output row o's window terms from its vertically filtered values v.
    const long long map_origin = (plane * a.out_height + row0) * a.out_width + col0;
    auto output_row = [&](int o, const float (&v)[Q][kTileCols]) KIVO_INLINE {
        const long long row_index = map_origin + static_cast<long long>(o) * a.out_width;
        if constexpr (kMasked) {
            masked_row<MODE>(a, v, o, row0, col0, cols_out, plane, win, gS, gC, row_index, b);
            return;
        }
        if constexpr (!kReduces) {
            // The row's coefficients over all 32 columns in local arrays (one vectorised loop), then stored.
            float g[kTileCols], out[4][kTileCols];
            for (int c = 0; c < kTileCols; ++c) g[c] = gS;
            if (MODE == kSsimGradient && a.grad_map != nullptr) {
                for (int c = 0; c < cols_out; ++c) g[c] = a.grad_map[row_index + c];
            }
            for (int c = 0; c < kTileCols; ++c) {
                const WindowTerms t =
                    window_terms(v[0][c], v[1][c], v[2][c], v[3][c], a.shift, a.c1, a.c2, a.cov_factor);
                const Coefficients k = window_coefficients<MODE>(t, g[c], gC, a.cov_factor);
                out[0][c] = k.var;
                out[1][c] = k.cov;
                out[2][c] = k.bias_x;
                out[3][c] = k.bias_y;
            }
            float* const maps[4] = {a.coef_var, a.coef_cov, a.bias_x, a.bias_y};
            for (int m = 0; m < 4; ++m) {
                if (maps[m] != nullptr) stream_row(maps[m] + row_index, out[m], cols_out);
            }
            return;
        }
        // The loss's derivatives over all 32 columns in local arrays (one vectorised loop), then stored.
        float2 pairs[kTileCols];
        float bias[2][kTileCols];
        for (int c = 0; c < kTileCols; ++c) {
            const WindowTerms t = window_terms(v[0][c], v[1][c], v[2][c], v[3][c], a.shift, a.c1, a.c2, a.cov_factor);
            if constexpr (MODE == kSsimAndCsSums) {
                const SsimCsTerms s = window_ssim_cs(t);
                b.values[0][o][c] = s.num_ssim;
                b.values[1][o][c] = s.num_cs;
                b.values[2][o][c] = s.recip;
            } else if constexpr (MODE == kLossCoefficients) {
                float R;
                b.values[0][o][c] = window_ssim_and_reciprocal(t, R);
                // bias_y is computed even when it is not stored: a null test here would keep the loop from
                // being vectorised, which costs more than the four operations it spares.
                store_ssim_derivatives(t, b.values[0][o][c], R, a.cov_factor, c, pairs, bias[0], bias[1]);
            } else {
                b.values[0][o][c] = window_ssim(t);
            }
        }
        if constexpr (MODE == kLossCoefficients) {
            stream_row(reinterpret_cast<float2*>(a.coef_var) + row_index, pairs, cols_out);
            stream_row(a.bias_x + row_index, bias[0], cols_out);
            if (a.bias_y != nullptr) stream_row(a.bias_y + row_index, bias[1], cols_out);
        }
        if constexpr (MODE == kSsimSumsAndMap) store_row(a.ssim_map + row_index, b.values[0][o], cols_out);
    };

    // Staging, horizontal and vertical passes by rows, each a few rows behind the one before it, so that what a
    // pass reads was written moments before and is still in the first-level cache (the tile's staged moments
    // alone outgrow it). The horizontal pass filters staged row h kStageLag rows after its staging, past the
    // stores' way to the cache, over all 32 columns (those past cols_out are never read); output row
    // h - (win - 1) then has all its rows, and is filtered vertically kFilterLag rows later: its last row's sums
    // are chains of dependent multiply-adds, which the processor overlaps with the next rows' work only if no
    // pass waits for them at once.
    // Only the filter passes are compiled per window size (with_taps): the rest of the tile has one copy.
    StagedColumns cols;
    find_staged_columns(a, col0 - radius, cols_in, cols);
    for (int r = 0; r < rows_in + kStageLag + kFilterLag; ++r) {
        if (r < rows_in) {
            stage<T, kMasked>(static_cast<const T*>(a.x), static_cast<const T*>(a.y), a, plane, row0 - radius,
                              cols, r, b);
        }
        const int h = r - kStageLag;
        if (h >= 0 && h < rows_in) {
            with_taps(win, [&](auto taps) KIVO_INLINE {
                for (int q = 0; q < Q; ++q) row_pass<decltype(taps)::value>(w, b.moments[q][h], b.rows[q][h]);
            });
        }
        const int o = h - kFilterLag - (win - 1);
        if (o < 0) continue;
        float v[Q][kTileCols];
        with_taps(win, [&](auto taps) KIVO_INLINE {
            for (int q = 0; q < Q; ++q) column_pass<decltype(taps)::value>(w, b.rows[q] + o, v[q]);
        });
        output_row(o, v);
    }
    if constexpr (MODE == kLossCoefficients || !kReduces) stream_fence();

    if constexpr (kReduces) {
        float pixel[kWarps][kTileCols] = {};
        if constexpr (kLoss) pixel_sums(a, win, b, row0, col0, rows_out, cols_out, pixel);
        reduce<MODE>(a, win, b, rows_in, rows_out, cols_out, plane, by, bx, gx, pixel);
    }
}
};

// The scatter's buffers: the maps' halo rows of one tile (zeros where no window is) and their row filter.
struct ScatterBuffers {
    alignas(64) float maps[4][kInRows][kStagedCols];
    alignas(64) float rows[4][kInRows][kTileCols];
};
inline thread_local ScatterBuffers scatter_buffers;

// The folded weights of pixel q of an axis of n samples (see folded_weights) for a window of win taps.
inline void folded_taps(int win, int q, int n, int padding, const float* w, float* out) {
    with_value<3, 5, 7, 9, 11>(win, 0, [&](auto size) {
        constexpr int W = decltype(size)::value;
        float e[W];
        folded_weights<W>(q, n, padding, w, e);
        for (int k = 0; k < W; ++k) out[k] = e[k];
        return 0;
    });
}

// out[c] = sum over k of e[k] f[c + k] for the columns c that copies fold onto, which are filtered again with
// their folded weights.
__attribute__((always_inline)) inline void fold_columns(const float* w, int win, int col0, int cols_out, int width,
                                                        int padding, const float* f, float* out) {
    for (int c = 0; c < cols_out; ++c) {
        if (!has_copies(col0 + c, width, padding, win / 2)) continue;
        float e[kMaxWin];
        folded_taps(win, col0 + c, width, padding, w, e);
        float acc = 0.0f;
        for (int k = 0; k < win; ++k) acc = __fmaf_rn(e[k], f[c + k], acc);
        out[c] = acc;
    }
}

// One 32 x 64 tile of gradient pixels: halo row h and column j hold map row row0 + h - map_offset and column
// col0 + j - map_offset; both passes use the mirrored taps, as the kernel does. The loss forms take the
// coefficients as (coef_var, coef_cov) pairs, scale the gathered sum by the image's incoming SSIM gradient and
// add the pixel error's; the folded form filters the pixels that copies fold onto with the folded weights.
template <class T, bool WITH_GRAD_Y, int FORM>
struct ScatterTile {
    __attribute__((always_inline)) static void run(const LossScatterArgs& a, int win, unsigned bx, unsigned by,
                                                   unsigned plane) {
        constexpr int M = WITH_GRAD_Y ? 4 : 3;
        constexpr bool kLoss = FORM != kScatterPlain, kFold = FORM == kScatterLossFolded;
        ScatterBuffers& b = scatter_buffers;
        const int row0 = kTileRows * static_cast<int>(by), col0 = kTileCols * static_cast<int>(bx);
        const int rows_out = min(kTileRows, a.height - row0);
        const int cols_out = min(kTileCols, a.width - col0);
        const int halo_rows = rows_out + win - 1;
        const int halo_cols = cols_out + win - 1;
        float w[kMaxWin];
        for (int k = 0; k < win; ++k) w[k] = a.window[win - 1 - k];
        // Halo columns j_lo .. j_hi - 1 lie on the maps; the others, and rows off the maps, are zeros.
        const int j_lo = max(0, a.map_offset - col0);
        const int j_hi = min(halo_cols, a.out_width - col0 + a.map_offset);
        const float* const maps[4] = {a.coef_var, a.coef_cov, a.bias_x, a.bias_y};
        // Halo row h of the maps: zeros, and the maps' values where the row and columns lie on them.
        auto load_halo_row = [&](int h) KIVO_INLINE {
            const int map_row = row0 + h - a.map_offset;
            const bool row_inside = map_row >= 0 && map_row < a.out_height;
            const long long first =
                (static_cast<long long>(plane) * a.out_height + map_row) * a.out_width + col0 - a.map_offset;
            for (int m = 0; m < M; ++m) {
                float* row = b.maps[m][h];
                for (int j = 0; j < halo_cols; ++j) row[j] = 0.0f;
            }
            if (!row_inside) return;
            // The next tile of the row reads the next 32 columns of these rows: fetch them meanwhile.
            auto copy = [&](int m, const float* src) {
                float* row = b.maps[m][h];
                for (int j = j_lo; j < j_hi; ++j) row[j] = src[j];
                prefetch_span(src + j_hi, kTileCols * long(sizeof(float)));
            };
            if constexpr (kLoss) {
                // The loss's (coef_var, coef_cov) pairs at coef_var, split in one pass.
                const float2* pairs = reinterpret_cast<const float2*>(a.coef_var) + first;
                for (int j = j_lo; j < j_hi; ++j) {
                    b.maps[0][h][j] = pairs[j].x;
                    b.maps[1][h][j] = pairs[j].y;
                }
                prefetch_span(pairs + j_hi, kTileCols * long(sizeof(float2)));
            } else {
                copy(0, maps[0] + first);
                copy(1, maps[1] + first);
            }
            for (int m = 2; m < M; ++m) copy(m, maps[m] + first);
        };
        float ssim_scale = 1.0f, pixel_scale = 0.0f;
        if constexpr (kLoss) {
            const long long image = plane / a.loss.channels;
            ssim_scale = __fmul_rn(a.loss.grad_ssim[image], a.loss.ssim_scale);
            pixel_scale = __fmul_rn(a.loss.grad_pixel[image], a.loss.pixel_scale);
        }
        const T* x = static_cast<const T*>(a.x);
        const T* y = static_cast<const T*>(a.y);
        T* grad_x = static_cast<T*>(a.grad_x);
        T* grad_y = static_cast<T*>(a.grad_y);
        // Gradient row o, from the horizontally filtered halo rows o .. o + win - 1.
        auto output_row = [&](int o) KIVO_INLINE {
            float f[4][kTileCols];
            const bool fold_row = kFold && has_copies(row0 + o, a.height, a.loss.padding, win / 2);
            float e[kMaxWin];
            if (fold_row) folded_taps(win, row0 + o, a.height, a.loss.padding, w, e);
            const float* const taps = fold_row ? e : w;
            with_taps(win, [&](auto count) KIVO_INLINE {
                for (int m = 0; m < M; ++m) column_pass<decltype(count)::value>(taps, b.rows[m] + o, f[m]);
            });
            const long long q = (static_cast<long long>(plane) * a.height + row0 + o) * a.width + col0;
            // The next tile's pixels of this row, and this tile's some rows below, each row on its own page,
            // where the hardware does not look.
            const long next_cols = min(kTileCols, a.width - col0 - kTileCols);
            if (next_cols > 0) {
                prefetch_span(x + q + kTileCols, next_cols * long(sizeof(T)));
                prefetch_span(y + q + kTileCols, next_cols * long(sizeof(T)));
            }
            if (o + kPrefetchRows < rows_out) {
                const long long ahead = q + kPrefetchRows * static_cast<long long>(a.width);
                prefetch_span(x + ahead, cols_out * long(sizeof(T)));
                prefetch_span(y + ahead, cols_out * long(sizeof(T)));
            }
            // The loss adds the pixel error's derivative: +slope for x, -slope for y, the operation chosen outside
            // the loop over the row.
            float xv[kTileCols], yv[kTileCols], pixel_grad[kTileCols];
            for (int c = 0; c < cols_out; ++c) {
                xv[c] = load_widened(x + q + c);
                yv[c] = load_widened(y + q + c);
            }
            if constexpr (kLoss) {
                with_value<KIVO_CUDA_PIXEL_SQUARED, KIVO_CUDA_PIXEL_ABSOLUTE, KIVO_CUDA_PIXEL_CHARBONNIER,
                           KIVO_CUDA_PIXEL_HUBER>(a.loss.pixel_op, 0, [&](auto op) KIVO_INLINE {
                    for (int c = 0; c < cols_out; ++c) {
                        const float slope = pixel_slope_of(op, __fsub_rn(xv[c], yv[c]), a.loss.pixel_param);
                        pixel_grad[c] = __fmul_rn(pixel_scale, slope);
                    }
                    return 0;
                });
            }
            auto finish = [&](float gathered, float pixel) {
                return kLoss ? __fmaf_rn(ssim_scale, gathered, pixel) : gathered;
            };
            // The row's gradients in local arrays, then streamed out (the optimiser reads them in a later pass).
            T row_x[kTileCols], row_y[kTileCols];
            for (int c = 0; c < cols_out; ++c) {
                const float xs = __fsub_rn(xv[c], a.shift);
                const float ys = __fsub_rn(yv[c], a.shift);
                float pixel_x = 0.0f;
                if constexpr (kLoss) pixel_x = pixel_grad[c];
                store_narrowed(row_x + c, finish(gathered_gradient(xs, ys, f[0][c], f[1][c], f[2][c]), pixel_x));
                if constexpr (WITH_GRAD_Y) {
                    store_narrowed(row_y + c, finish(gathered_gradient(ys, xs, f[0][c], f[1][c], f[3][c]), -pixel_x));
                }
            }
            if (grad_x != nullptr) stream_row(grad_x + q, row_x, cols_out);
            if constexpr (WITH_GRAD_Y) {
                if (grad_y != nullptr) stream_row(grad_y + q, row_y, cols_out);
            }
        };
        // The passes by rows, as the SSIM tiles run theirs: halo row h filtered horizontally kStageLag rows after
        // its loading (and its folded columns then), gradient row h - (win - 1) kFilterLag rows after its last
        // halo row is.
        for (int r = 0; r < halo_rows + kStageLag + kFilterLag; ++r) {
            if (r < halo_rows) load_halo_row(r);
            const int h = r - kStageLag;
            if (h >= 0 && h < halo_rows) {
                with_taps(win, [&](auto taps) KIVO_INLINE {
                    for (int m = 0; m < M; ++m) row_pass<decltype(taps)::value>(w, b.maps[m][h], b.rows[m][h]);
                });
                if constexpr (kFold) {
                    for (int m = 0; m < M; ++m) {
                        fold_columns(w, win, col0, cols_out, a.width, a.loss.padding, b.maps[m][h], b.rows[m][h]);
                    }
                }
            }
            const int o = h - kFilterLag - (win - 1);
            if (o >= 0) output_row(o);
        }
        stream_fence();
    }
};

template <class T, bool WITH_GRAD_Y, int FORM>
void scatter_tile(LossScatterArgs a, int win) {
    run_best<tiles::ScatterTile<T, WITH_GRAD_Y, FORM>>(a, win, blockIdx.x, blockIdx.y, blockIdx.z);
}

// Launched as a one-thread block per tile, on the machine code chosen for this processor.
template <class T, int MODE>
void ssim_tile(SsimKernelArgs a, int win) {
    run_best<tiles::SsimTile<T, MODE>>(a, win, blockIdx.x, blockIdx.y, blockIdx.z, gridDim.x);
}

}  // namespace tiles

template <class T, int MODE>
void ssim_fused(int planes, int win, const SsimKernelArgs& a, cudaStream_t stream) {
    launch<tiles::ssim_tile<T, MODE>, 1>(ssim_tile_grid(planes, a.out_height, a.out_width), dim3(1), stream, a, win);
}

template <class T, bool with_grad_y, int FORM>
void ssim_scatter(dim3 grid, int win, cudaStream_t stream, const LossScatterArgs& a) {
    launch<tiles::scatter_tile<T, with_grad_y, FORM>, 1>(grid, dim3(1), stream, a, win);
}

}  // namespace kivo::cpu
