// ssim_fused_kernel: one pass over two images that forms the windowed statistics of every window (valid, or
// one per pixel over a padding) with a separable filter, evaluates SSIM, and then sums it per tile, stores its
// map, sums it together with the contrast-structure term, turns an incoming gradient into per-window
// coefficient maps, or, for the fused loss, sums it with a pixel error term and stores its derivatives.
//
// Block (bx, by, bz) covers windows 32 bx .. 32 bx + 31 and 64 by .. 64 by + 63 of plane bz. Input rows are
// staged 16 at a time as (x', y') pairs; each staged row is filtered horizontally once, two columns per
// thread, into sliding rows of the four moments, and the vertical pass over them gives each thread two output
// rows per stage. Which windows a thread evaluates, and in which order, is fixed: the per-tile sums add the
// threads' sums in a fixed order, so this assignment decides their roundings. The masked modes (per-pixel
// weights) filter a fifth value, the weights themselves, and weigh each window by the weight of its centre.
#pragma once

#include <type_traits>

#include "frame/dispatch.h"
#include "frame/element.h"
#include "frame/launch.h"
#include "kernels/block_reduce.cuh"
#include "kernels/pixel.cuh"
#include "kernels/separable.cuh"
#include "kernels/ssim_padding.cuh"
#include "kernels/ssim_fused.h"
#include "kernels/ssim_instances.h"
#include "kernels/ssim_window.cuh"


namespace kivo {

// The type of a shared array that only the masked modes use: one float in the other modes.
template <bool MASKED, class M>
using MaskedOnly = std::conditional_t<MASKED, M, float[1]>;

template <class T, int MODE, int WIN>
__global__ void __launch_bounds__(kTileThreads, kTileMinBlocks)
    ssim_fused_kernel(const T* __restrict__ x, const T* __restrict__ y, double* __restrict__ partials,
                      float* __restrict__ ssim_map, const float* __restrict__ grad_map,
                      const float* __restrict__ grad_mean, float grad_scale, float* __restrict__ coef_var,
                      float* __restrict__ coef_cov, float* __restrict__ bias_x, float* __restrict__ bias_y,
                      int height, int width, int out_height, int out_width, float shift, float c1, float c2,
                      const float* __restrict__ window, int tiles, double* __restrict__ partials_cs,
                      const float* __restrict__ grad_ssim, const float* __restrict__ grad_cs, int padding,
                      float cov_factor, double* __restrict__ partials_pixel, int pixel_op, float pixel_param,
                      SsimMaskArgs mask) {
    constexpr int SW = kTileCols + WIN - 1;  // stage columns
    constexpr bool kLoss = MODE == kLossSums || MODE == kLossCoefficients;
    constexpr bool kMasked = kMaskedMode<MODE>;
    constexpr bool kReduces = MODE == kSsimSums || MODE == kSsimSumsAndMap || MODE == kSsimAndCsSums || kLoss ||
                              MODE == kMaskedSums || MODE == kMaskedCsSums;
    constexpr int Q = kMasked ? 5 : 4;  // filtered values per window: the moments, and W with weights
    using Sample = Floats<2>;  // x', y'
    // The masked modes stage each sample's four weighted moments (weighted_moments) instead, formed once per
    // sample rather than once per read, and apart the sample's weight.
    using Staged = std::conditional_t<kMasked, Floats<4>, Sample>;
    __shared__ Shared<StageRow<Staged, SW>[kStageRows], kMayReadUnwritten> s_stage;
    __shared__ Shared<MaskedOnly<kMasked, StageRow<float, SW>[kStageRows]>, kMayReadUnwritten> s_stage_w;
    __shared__ Shared<SlidingRows<WIN, Floats<4>>> s_ring;  // the four filtered moments of each column
    // The masked modes' fifth filtered value, W, paired with the weight of each filtered row's centre sample (the
    // weight of the window centred there), which the vertical pass reads with W. slide() moves the columns past a
    // partial tile's last too, which no thread wrote and none uses.
    __shared__ Shared<MaskedOnly<kMasked, SlidingRows<WIN, Floats<2>>>, kMayReadUnwritten> s_ring_wm;
    __shared__ Shared<float[WIN]> s_win;

    const int tx = threadIdx.x, ty = threadIdx.y;
    const int linear = ty * kTileCols + tx;
    const int row0 = kTileRows * blockIdx.y, col0 = kTileCols * blockIdx.x;
    const long long plane = blockIdx.z;
    const int rows_out = min(out_height - row0, kTileRows);
    const int cols_out = min(out_width - col0, kTileCols);
    const int rows_in = rows_out + WIN - 1;
    const int cols_in = cols_out + WIN - 1;

    if (linear < WIN) s_win[linear] = __ldg(window + linear);

    // Staging (see Cursor): a stage at `loaded` loads row r and column j when loaded + r < rows_in and
    // j < cols_in. The rest of the stage holds whatever it held: no window of the tile reaches it, only the
    // second column of a pair that lies past the tile's last.
    const int halo_cols = min(WIN - 1, cols_in - kTileCols);
    // The same-size modes: tile rows and columns start `radius` samples before the image, copied per `padding`.
    // A tile whose staged samples all lie inside the image loads them through the cursors as valid windows do.
    const int radius = pad_radius(padding, WIN);
    const bool inside = row0 >= radius && col0 >= radius && row0 - radius + rows_in <= height &&
                        col0 - radius + cols_in <= width;
    const long long first = (plane * height + row0 - radius + ty) * width + col0 - radius + tx;
    Cursor<T> x_at(x, first), y_at(y, first);
    const long long map_origin = (plane * out_height + row0) * out_width + col0 + tx;  // map index of row 0
    // The masked modes: this plane's weights (indexed as the images) are staged with the samples, which weigh the
    // moments under `statistics` (else weights of 1 do). w_at is the byte address of the weight of this thread's
    // first staged sample, moved with the cursors.
    [[maybe_unused]] const bool statistics = kMasked && mask.statistics != 0;
    [[maybe_unused]] const bool weights_u8 = kMasked && mask.weights_u8 != 0;
    [[maybe_unused]] const long long weights_shift = kMasked ? (plane / mask.divisor - plane) * height * width : 0;
    [[maybe_unused]] const unsigned long long weight_size = weights_u8 ? 1 : sizeof(float);
    [[maybe_unused]] unsigned long long w_at = reinterpret_cast<unsigned long long>(mask.weights) +
                                               static_cast<unsigned long long>(first + weights_shift) * weight_size;
    // The weight of image sample i (of the plane's indexing).
    [[maybe_unused]] auto weight = [&](long long i) { return weight_at(mask.weights, weights_u8, i + weights_shift); };
    // Stages a sample pair of weight m at stage row `row` and column `col`: the moments weighted by m when
    // `weigh` (`statistics`, a bool or, where the caller has chosen once for many samples, a bool constant), and
    // m itself.
    auto put = [&](int row, int col, float xs, float ys, [[maybe_unused]] float m, [[maybe_unused]] auto weigh) {
        if constexpr (kMasked) {
            using Weigh = decltype(weigh);
            bool weighs;
            if constexpr (std::is_same_v<Weigh, bool>) {
                weighs = weigh;
            } else {
                weighs = Weigh::value;
            }
            float f[5];
            weighted_moments(xs, ys, weighs ? m : 1.0f, f);
            s_stage[row].e[col] = Floats<4>{{f[0], f[1], f[2], f[3]}};
            s_stage_w[row].e[col] = m;
        } else {
            s_stage[row].e[col] = Sample{{xs, ys}};
        }
    };
    // The loss modes sum the pixel error over the pixels this tile owns, each pixel in one tile: its windows'
    // centres (every pixel of the tile's staged rows and columns for valid windows, along the last edge).
    const int own_extra = padding == KIVO_CUDA_PAD_VALID ? WIN - 1 : 0;
    const int own_rows = rows_out + (row0 + kTileRows >= out_height ? own_extra : 0);
    const int own_cols = cols_out + (col0 + kTileCols >= out_width ? own_extra : 0);
    auto owned = [](int i, int n) { return static_cast<unsigned>(i) < static_cast<unsigned>(n); };
    const bool own_col = tx < own_cols, own_edge_col = kTileCols + tx < own_cols;
    // The same-size modes take the pixel error in the horizontal pass: thread t, which filters stage row t / 16 at
    // columns hc and hc + 1, the centres of those two windows.
    const int hr = linear >> 4, hc = 2 * (linear & 15);
    const bool second_centre = hc + 1 < cols_out;
    // The stage loop sums the absolute and the squared error of each owned pixel, both, and does not read the
    // operation: the loop runs at the kernel's register bound, where one more value kept live (such as the
    // operation's branch) costs more in recomputed addresses and bounds than the second sum.
    float2 pixel_sums{0.0f, 0.0f};
    // Adds the errors of a pair's difference d; d_squared is d * d, which the moments have computed already.
    auto add_pixel = [&](float d, float d_squared) {
        pixel_sums = float2{__fadd_rn(pixel_sums.x, fabsf(d)), __fadd_rn(pixel_sums.y, d_squared)};
    };
    __syncthreads();

    // Per-thread sums of the tile's windows: float64 for SSIM alone, float32 pairs with the cs term.
    double ssim_sum = 0.0;
    [[maybe_unused]] double weight_sum = 0.0, cs_sum = 0.0;
    float ssim_sum_f = 0.0f, cs_sum_f = 0.0f;
    float gS = 0.0f, gC = 0.0f;
    if constexpr (MODE == kMaskedGradient) {
        if (grad_map == nullptr) gS = __ldg(mask.grad_image + plane / mask.channels);
    } else if constexpr (MODE == kSsimAndCsGradient || MODE == kMaskedCsGradient) {
        gS = __fmul_rn(__ldg(grad_ssim + plane), grad_scale);
        gC = __fmul_rn(__ldg(grad_cs + plane), grad_scale);
    } else if constexpr (MODE == kSsimGradient) {
        if (grad_map == nullptr) gS = __fmul_rn(__ldg(grad_mean), grad_scale);
    }

    int done = 0;
    for (int loaded = 0; loaded < rows_in; loaded += kStageRows) {
        const int n = min(rows_in - loaded, kStageRows);
        // Stage up to 16 input rows of the tile's columns and halo, shifted. The last WIN - 1 filtered rows
        // of the previous stage move up meanwhile.
        if (loaded > 0) {
            s_ring.slide(tx, ty);
            if constexpr (kMasked) s_ring_wm.slide(tx, ty);
        }
        const int rows_left = rows_in - loaded;
        if (padding == KIVO_CUDA_PAD_VALID || inside) {
            // The two rows' pairs, their weights read as W (void: none), weighing the moments when `weigh`; the
            // masked modes choose W and whether to weigh once per stage, not per sample.
            auto stage_rows = [&](auto weight_type, auto weigh) {
                using W = typename decltype(weight_type)::type;
#pragma unroll
                for (int h = 0; h < 2; ++h) {
                    // Stages the pair at a column offset from this thread's first, shifted.
                    auto stage = [&](int offset) {
                        float m = 1.0f;
                        if constexpr (!std::is_void_v<W>) m = weight_value(reinterpret_cast<const W*>(w_at) + offset);
                        put(ty + 8 * h, offset + tx, __fsub_rn(load_widened(x_at.at(offset)), shift),
                            __fsub_rn(load_widened(y_at.at(offset)), shift), m, weigh);
                    };
                    if (tx < cols_in && ty + 8 * h < rows_left) stage(0);
                    if (tx < halo_cols && ty + 8 * h < rows_left) stage(kTileCols);
                    x_at.advance(8LL * width);
                    y_at.advance(8LL * width);
                    if constexpr (!std::is_void_v<W>) w_at += 8ULL * static_cast<unsigned long long>(width) * sizeof(W);
                }
            };
            if constexpr (kMasked) {
                auto weighing = [&](auto weight_type) {
                    if (statistics) {
                        stage_rows(weight_type, std::true_type{});
                    } else {
                        stage_rows(weight_type, std::false_type{});
                    }
                };
                if (weights_u8) {
                    weighing(type_tag<unsigned char>{});
                } else {
                    weighing(type_tag<float>{});
                }
            } else {
                stage_rows(type_tag<void>{}, std::false_type{});
            }
        } else if constexpr (!kMasked) {
#pragma unroll
            for (int h = 0; h < 2; ++h) {
                const int source_row = pad_source(row0 + loaded + ty + 8 * h - radius, height, padding);
                // The sample at image column c, shifted; a zero of the padding is 0 - shift.
                auto padded = [&](int j) {
                    const int source_col = pad_source(col0 + j - radius, width, padding);
                    if (source_row < 0 || source_col < 0) {
                        return Sample{{__fsub_rn(0.0f, shift), __fsub_rn(0.0f, shift)}};
                    }
                    const long long i = (plane * height + source_row) * width + source_col;
                    return Sample{{__fsub_rn(load_widened(x + i), shift), __fsub_rn(load_widened(y + i), shift)}};
                };
                if (tx < cols_in && ty + 8 * h < rows_left) s_stage[ty + 8 * h].e[tx] = padded(tx);
                if (tx < halo_cols && ty + 8 * h < rows_left) {
                    s_stage[ty + 8 * h].e[kTileCols + tx] = padded(kTileCols + tx);
                }
            }
        } else {
#pragma unroll
            for (int h = 0; h < 2; ++h) {
                const int source_row = pad_source(row0 + loaded + ty + 8 * h - radius, height, padding);
                // Stages the sample at tile column j, shifted; a zero of the padding is 0 - shift, of weight 1,
                // and a copy has the weight of the pixel it copies.
                auto padded = [&](int j) {
                    const int source_col = pad_source(col0 + j - radius, width, padding);
                    if (source_row < 0 || source_col < 0) {
                        put(ty + 8 * h, j, __fsub_rn(0.0f, shift), __fsub_rn(0.0f, shift), 1.0f, statistics);
                        return;
                    }
                    const long long i = (plane * height + source_row) * width + source_col;
                    put(ty + 8 * h, j, __fsub_rn(load_widened(x + i), shift), __fsub_rn(load_widened(y + i), shift),
                        weight(i), statistics);
                };
                if (tx < cols_in && ty + 8 * h < rows_left) padded(tx);
                if (tx < halo_cols && ty + 8 * h < rows_left) padded(kTileCols + tx);
            }
        }
        __syncthreads();

        if constexpr (kLoss) {
            if (padding == KIVO_CUDA_PAD_VALID) {
                // Valid windows: the pixel error of this stage's pixels that the tile owns, from the staged pairs
                // (x - s) - (y - s): thread (tx, ty) takes stage rows ty and ty + 8 at column tx and, along the
                // last edge, 32 + tx. (The same-size modes take each window's centre in the horizontal pass.)
#pragma unroll
                for (int h = 0; h < 2; ++h) {
                    const int i = ty + 8 * h;
                    if (i >= n || !owned(loaded + i - radius, own_rows)) continue;
                    const Sample a = s_stage[i].e[tx + radius];
                    if (own_col) {
                        const float d = __fsub_rn(a.v[0], a.v[1]);
                        add_pixel(d, __fmul_rn(d, d));
                    }
                    if (own_edge_col) {
                        const Sample b = s_stage[i].e[kTileCols + tx + radius];
                        const float d = __fsub_rn(b.v[0], b.v[1]);
                        add_pixel(d, __fmul_rn(d, d));
                    }
                }
            }
        }

        // Horizontal pass: thread t filters stage row t / 16 at columns 2 (t % 16) and 2 (t % 16) + 1, into
        // rows WIN - 1 .. WIN + 14 of the sliding rows.
        if (hr < n && hc < cols_out) {
            float q0[Q], q1[Q];
            // The centres of the thread's two windows are samples WIN / 2 and WIN / 2 + 1 of those it reads:
            // their moments hold x' and y' and (x' - y')^2.
            float centre0[Q], centre1[Q];
            filter_row_pair<WIN>(
                [&](int j, float(&f0)[Q], float(&f1)[Q]) {
                    const Staged a = s_stage[hr].e[hc + 2 * j], b = s_stage[hr].e[hc + 2 * j + 1];
                    if constexpr (kMasked) {
#pragma unroll
                        for (int q = 0; q < 4; ++q) {
                            f0[q] = a.v[q];
                            f1[q] = b.v[q];
                        }
                        f0[4] = s_stage_w[hr].e[hc + 2 * j];
                        f1[4] = s_stage_w[hr].e[hc + 2 * j + 1];
                    } else {
                        sample_moments(a.v[0], a.v[1], f0);
                        sample_moments(b.v[0], b.v[1], f1);
                    }
                    if constexpr (kLoss) {
                        constexpr int r = WIN / 2;
#pragma unroll
                        for (int q = 0; q < 4; ++q) {
                            if (2 * j == r) centre0[q] = f0[q];
                            if (2 * j + 1 == r) centre0[q] = f1[q];
                            if (2 * j == r + 1) centre1[q] = f0[q];
                            if (2 * j + 1 == r + 1) centre1[q] = f1[q];
                        }
                    }
                },
                s_win, q0, q1);
            if constexpr (kLoss) {
                if (padding != KIVO_CUDA_PAD_VALID && owned(loaded + hr - radius, rows_out)) {
                    add_pixel(__fsub_rn(centre0[0], centre0[1]), centre0[3]);
                    if (second_centre) add_pixel(__fsub_rn(centre1[0], centre1[1]), centre1[3]);
                }
            }
            s_ring.row[WIN - 1 + hr][hc] = Floats<4>{{q0[0], q0[1], q0[2], q0[3]}};
            s_ring.row[WIN - 1 + hr][hc + 1] = Floats<4>{{q1[0], q1[1], q1[2], q1[3]}};
            if constexpr (kMasked) {
                s_ring_wm.row[WIN - 1 + hr][hc] = Floats<2>{{q0[4], s_stage_w[hr].e[hc + WIN / 2]}};
                s_ring_wm.row[WIN - 1 + hr][hc + 1] = Floats<2>{{q1[4], s_stage_w[hr].e[hc + 1 + WIN / 2]}};
            }
        }
        __syncthreads();

        // Vertical pass: output rows o and o + 1 share the filtered rows o + 1 .. o + WIN - 1. The first
        // stage's rows start at WIN - 1; later stages begin with the previous stage's last WIN - 1 rows.
        const int avail = min(loaded + n - (WIN - 1), rows_out);
        const int o = done + 2 * ty;
        if (avail > done && tx < cols_out && o < avail) {
            const bool second = o + 1 < avail;
            const int top = (loaded == 0 ? WIN - 1 : 0) + 2 * ty;
            float v0[Q], v1[Q];
            // The masked modes: the weights of the two windows' centres, filtered rows WIN / 2 and WIN / 2 + 1.
            float mc0 = 0.0f, mc1 = 0.0f;
            filter_column_pair<WIN>(
                [&](int k, float(&h)[Q]) {
                    const Floats<4> r = s_ring.row[top + k][tx];
                    h[0] = r.v[0];
                    h[1] = r.v[1];
                    h[2] = r.v[2];
                    h[3] = r.v[3];
                    if constexpr (kMasked) {
                        const Floats<2> wm = s_ring_wm.row[top + k][tx];
                        h[4] = wm.v[0];
                        if (k == WIN / 2) mc0 = wm.v[1];
                        if (k == WIN / 2 + 1) mc1 = wm.v[1];
                    }
                },
                s_win, second, v0, v1);
            // Evaluates the window of output row `out_row` from its windowed moments (and W).
            // mc: under the masked modes, the weight of the window's centre (its filtered row WIN / 2). from_map:
            // whether the masked gradient reads grad_map or scales gS by mc (each call site passes a constant).
            auto evaluate = [&](int out_row, const float(&v)[Q], [[maybe_unused]] float mc,
                                [[maybe_unused]] bool from_map) {
                const long long index = map_origin + static_cast<long long>(out_row) * out_width;
                if constexpr (kMasked) {
                    const MaskedWindow k =
                        masked_window(v[0], v[1], v[2], v[3], v[4], statistics, shift, c1, c2, cov_factor);
                    if constexpr (MODE == kMaskedSums) {
                        const float ssim = window_ssim(k.w);
                        if (ssim_map != nullptr) ssim_map[index] = masked_map_value(k.has(), ssim);
                        const MaskedTerm t = masked_sum_term(k.has(), ssim, mc);
                        ssim_sum += static_cast<double>(t.term);
                        weight_sum += static_cast<double>(t.weight);
                    } else if constexpr (MODE == kMaskedCsSums) {
                        const MaskedSsimCs t = masked_ssim_cs(k.has(), window_ssim_and_cs(k.w), mc);
                        ssim_sum += static_cast<double>(t.ssim);
                        cs_sum += static_cast<double>(t.cs);
                        weight_sum += static_cast<double>(t.weight);
                    } else {
                        // g(c) / W with `statistics`: the coefficients of the window G m / W, which the caller's
                        // scatter multiplies by each pixel's weight.
                        // (A window without weight has zero coefficients: selected, not branched to, as the CPU
                        // library's vector loops select them.)
                        Coefficients c;
                        if constexpr (MODE == kMaskedCsGradient) {
                            c = masked_cs_coefficients(k, mc, gS, gC, cov_factor);
                        } else {
                            const float g = from_map ? __ldg(grad_map + index) : __fmul_rn(gS, mc);
                            c = window_coefficients<kSsimGradient>(k.w, __fmul_rn(g, k.r), 0.0f, cov_factor);
                        }
                        c = masked_coefficients(k.has(), c);
                        coef_var[index] = c.var;
                        coef_cov[index] = c.cov;
                        bias_x[index] = c.bias_x;
                        if (bias_y != nullptr) bias_y[index] = c.bias_y;
                    }
                } else {
                    const WindowTerms w = window_terms(v[0], v[1], v[2], v[3], shift, c1, c2, cov_factor);
                    if constexpr (MODE == kLossCoefficients) {
                        float R;
                        const float ssim = window_ssim_and_reciprocal(w, R);
                        ssim_sum += static_cast<double>(ssim);
                        // The derivatives of this window's SSIM; the backward pass scales them per image.
                        store_ssim_derivatives(w, ssim, R, cov_factor, index, reinterpret_cast<float2*>(coef_var),
                                               bias_x, bias_y);
                    } else if constexpr (MODE == kSsimSums || MODE == kSsimSumsAndMap || kLoss) {
                        const float ssim = window_ssim(w);
                        if constexpr (MODE == kSsimSumsAndMap) ssim_map[index] = ssim;
                        ssim_sum += static_cast<double>(ssim);
                    } else if constexpr (MODE == kSsimAndCsSums) {
                        const SsimCsTerms t = window_ssim_cs(w);
                        ssim_sum_f = __fmaf_rn(t.num_ssim, t.recip, ssim_sum_f);
                        cs_sum_f = __fmaf_rn(t.num_cs, t.recip, cs_sum_f);
                    } else {
                        const float g = MODE == kSsimGradient && grad_map != nullptr ? __ldg(grad_map + index) : gS;
                        const Coefficients c = window_coefficients<MODE>(w, g, gC, cov_factor);
                        coef_var[index] = c.var;
                        coef_cov[index] = c.cov;
                        bias_x[index] = c.bias_x;
                        if (bias_y != nullptr) bias_y[index] = c.bias_y;
                    }
                }
            };
            // The masked gradient chooses its incoming gradient's source once for both windows.
            if (MODE == kMaskedGradient && grad_map != nullptr) {
                evaluate(o, v0, mc0, true);
                if (second) evaluate(o + 1, v1, mc1, true);
            } else {
                evaluate(o, v0, mc0, false);
                if (second) evaluate(o + 1, v1, mc1, false);
            }
        }
        done = max(done, avail);
        __syncthreads();
    }

    // The loss modes' pixel error sum: the stage loop's for the absolute and the squared error; the others (a
    // square root, a clamp) once more from the images, in the loop's order, each thread the pixels the loop gave it.
    float pixel_sum = 0.0f;
    if constexpr (kLoss) {
        if (pixel_op == KIVO_CUDA_PIXEL_SQUARED) {
            pixel_sum = pixel_sums.y;
        } else if (pixel_op == KIVO_CUDA_PIXEL_ABSOLUTE) {
            pixel_sum = pixel_sums.x;
        } else {
            // Cursors at the thread's first pixel, tile row `row` and column `col`, step `rows` rows at a time.
            Cursor<T> xs(x, 0), ys(y, 0);
            auto at = [&](int row, int col, int rows) {
                const long long i = (plane * height + row0 + row) * width + col0 + col;
                xs = Cursor<T>(x, i);
                ys = Cursor<T>(y, i);
                return static_cast<long long>(rows) * width;
            };
            // Adds the error of the pixel k columns right of the cursors.
            auto add = [&](int k) {
                const float d = __fsub_rn(__fsub_rn(load_widened(xs.at(k)), shift),
                                          __fsub_rn(load_widened(ys.at(k)), shift));
                pixel_sum = __fadd_rn(pixel_sum, pixel_term_of(pixel_op, d, pixel_param));
            };
            if (padding == KIVO_CUDA_PAD_VALID) {
                const long long step = at(ty, tx, kStageRows / 2);
                for (int row = ty; row < own_rows; row += kStageRows / 2, xs.advance(step), ys.advance(step)) {
                    if (own_col) add(0);
                    if (own_edge_col) add(kTileCols);
                }
            } else if (hc < cols_out) {
                const int first_row = hr - radius < 0 ? hr - radius + kStageRows : hr - radius;
                const long long step = at(first_row, hc, kStageRows);
                for (int o = first_row; o < rows_out; o += kStageRows, xs.advance(step), ys.advance(step)) {
                    add(0);
                    if (second_centre) add(1);
                }
            }
        }
    }

    if constexpr (kReduces) {
        __shared__ Shared<double[MODE == kMaskedCsSums ? 96 : 64]> s_warp;
        const long long slot = plane * tiles + blockIdx.y * gridDim.x + blockIdx.x;
        if constexpr (MODE == kMaskedCsSums) {
            double sums[3] = {ssim_sum, cs_sum, weight_sum};
            block_sum(sums, s_warp);
            if (linear == 0) {
                partials[slot] = sums[0];
                partials_cs[slot] = sums[1];
                mask.partials_weight[slot] = sums[2];
            }
        } else if constexpr (MODE == kMaskedSums) {
            double sums[2] = {ssim_sum, weight_sum};
            block_sum(sums, s_warp);
            if (linear == 0) {
                partials[slot] = sums[0];
                mask.partials_weight[slot] = sums[1];
            }
        } else if constexpr (MODE == kSsimAndCsSums || kLoss) {
            double sums[2] = {kLoss ? ssim_sum : static_cast<double>(ssim_sum_f),
                              static_cast<double>(kLoss ? pixel_sum : cs_sum_f)};
            block_sum(sums, s_warp);
            if (linear == 0) {
                partials[slot] = sums[0];
                (kLoss ? partials_pixel : partials_cs)[slot] = sums[1];
            }
        } else {
            double sums[1] = {ssim_sum};
            block_sum(sums, s_warp);
            if (linear == 0) partials[slot] = sums[0];
        }
    }
}

// The window size's part of enqueue_ssim_fused (one instance per translation unit).
template <int WIN>
int enqueue_ssim_fused_window(int dtype, int mode, int planes, const SsimKernelArgs& a, cudaStream_t stream) {
    return with_ssim_instance(dtype, mode, [&](auto tag, auto mode_constant) {
        launch<ssim_fused_kernel<typename decltype(tag)::type, decltype(mode_constant)::value, WIN>, kTileThreads>(
            ssim_tile_grid(planes, a.out_height, a.out_width), dim3(kTileCols, kTileThreads / kTileCols), stream,
            static_cast<const typename decltype(tag)::type*>(a.x), static_cast<const typename decltype(tag)::type*>(a.y),
            a.partials, a.ssim_map, a.grad_map, a.grad_mean, a.grad_scale, a.coef_var, a.coef_cov, a.bias_x, a.bias_y,
            a.height, a.width, a.out_height, a.out_width, a.shift, a.c1, a.c2, a.window, a.tiles, a.partials_cs,
            a.grad_ssim, a.grad_cs, a.padding, a.cov_factor, a.partials_pixel, a.pixel_op, a.pixel_param, a.mask);
    });
}

}  // namespace kivo
