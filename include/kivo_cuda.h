/*
 * kivo_cuda: image-quality metrics on CUDA devices, through a flat C interface.
 *
 * Every compute call takes device pointers owned by the caller, enqueues its kernels on the caller's stream
 * and returns a status: 0 means the work was enqueued (results are valid once the stream reaches it),
 * 1 to 5 are argument errors reported before anything is enqueued, and a negative value is a negated CUDA
 * runtime error. The library allocates nothing, copies nothing and never synchronises.
 *
 * Images are planar: `batch` x `channels` planes of `height` x `width` samples, rows contiguous, plane
 * p = image * channels + channel. `long` is a 64-bit signed integer. A batch so large that its samples, at 32
 * bytes each (a float64 sample, or the gradients' scratch per sample), would not fit a 64-bit signed byte count is
 * refused with KIVO_CUDA_UNSUPPORTED_SHAPE (for the SSIM entries, each plane counted with a window's margin on
 * every side).
 */
#ifndef KIVO_CUDA_H
#define KIVO_CUDA_H

#include <stddef.h>

#if defined(__cplusplus)
extern "C" {
#endif

#if defined(KIVO_CUDA_BUILDING)
#define KIVO_CUDA_API __attribute__((visibility("default")))
#else
#define KIVO_CUDA_API
#endif

/* ABI versioning: entries are only ever added. An existing entry keeps its signature and its results for
 * every input it accepted; a new ability comes as a new entry, and KIVO_CUDA_ABI_VERSION grows by one with each
 * release that adds entries. A caller that needs the entries of version N checks kivo_cuda_abi_version() >= N.
 * Version 2 adds the SSIM entries with options (kivo_cuda_ssim_options); version 3 the fused SSIM loss entries;
 * version 4 kivo_cuda_gmsd_luma; version 5 kivo_cuda_pool2x2; version 6 kivo_cuda_block_ssim and
 * KIVO_CUDA_DTYPE_U16; version 7 kivo_cuda_options and kivo_cuda_pixel_reduce_opt (weighted pixel errors);
 * version 8 the weighted SSIM entries: kivo_cuda_ssim_opt, kivo_cuda_ssim_cs_opt and their gradients. */
#define KIVO_CUDA_ABI_VERSION 8

/* A CUDA stream (the runtime's cudaStream_t); 0 is the default stream. */
typedef struct CUstream_st* kivo_cuda_stream_t;

/* Status codes. Negative values are negated cudaError_t values. */
enum kivo_cuda_status {
    KIVO_CUDA_SUCCESS = 0,
    KIVO_CUDA_UNSUPPORTED_DTYPE = 1,
    KIVO_CUDA_UNSUPPORTED_SHAPE = 2,
    KIVO_CUDA_UNSUPPORTED_WINDOW = 3,
    KIVO_CUDA_UNKNOWN_PIXEL_OP = 4,
    KIVO_CUDA_INVALID_ARGUMENT = 5,
    KIVO_CUDA_INTERNAL_ERROR = 6, /* reserved: never returned */
    KIVO_CUDA_NO_DEVICE = 7       /* reserved: never returned */
};

/* Element type of both images of a call. */
enum kivo_cuda_dtype {
    KIVO_CUDA_DTYPE_U8 = 0,   /* unsigned 8-bit, processed as 0..255 */
    KIVO_CUDA_DTYPE_F16 = 1,  /* IEEE binary16 */
    KIVO_CUDA_DTYPE_BF16 = 2, /* bfloat16 */
    KIVO_CUDA_DTYPE_F32 = 3,
    KIVO_CUDA_DTYPE_F64 = 4,
    KIVO_CUDA_DTYPE_U16 = 5   /* unsigned 16-bit video samples: kivo_cuda_block_ssim only (version 6) */
};

/* Per-sample terms of kivo_cuda_pixel_reduce, with d = x - y and p = op_param. */
enum kivo_cuda_pixel_op {
    KIVO_CUDA_PIXEL_SQUARED = 0,     /* d^2 */
    KIVO_CUDA_PIXEL_ABSOLUTE = 1,    /* |d| */
    KIVO_CUDA_PIXEL_CHARBONNIER = 2, /* sqrt(d^2 + p) */
    KIVO_CUDA_PIXEL_HUBER = 3        /* d^2 / 2 if |d| < p, else p (|d| - p / 2) */
};

/* Which windows the SSIM entries that take kivo_cuda_ssim_options evaluate. VALID: the windows that lie inside
 * the image, (height - win + 1) x (width - win + 1) per plane. The others: one window centred on every pixel,
 * height x width per plane, with the samples outside the image (up to (win - 1) / 2 = r on each side) given by
 * the mode, shown here for a row a b c d:
 *   ZEROS      0 0 | a b c d | 0 0    (each axis at least 1 sample)
 *   REFLECT    c b | a b c d | c b    (the edge is not repeated; each axis more than r samples)
 *   REPLICATE  a a | a b c d | d d    (each axis at least 1 sample)
 *   SYMMETRIC  b a | a b c d | d c    (the edge is repeated; each axis at least r samples)
 * A smaller image gives KIVO_CUDA_UNSUPPORTED_SHAPE. In the gradients, a sample outside the image that copies
 * a pixel passes its gradient on to that pixel; zeros pass none. */
enum kivo_cuda_padding {
    KIVO_CUDA_PAD_VALID = 0,
    KIVO_CUDA_PAD_ZEROS = 1,
    KIVO_CUDA_PAD_REFLECT = 2,
    KIVO_CUDA_PAD_REPLICATE = 3,
    KIVO_CUDA_PAD_SYMMETRIC = 4
};

/* Options of the SSIM entries whose names end in _ex. A null pointer means { KIVO_CUDA_PAD_VALID, 1.0 }, with
 * which every _ex entry gives the bits of its counterpart without the suffix. */
typedef struct kivo_cuda_ssim_options {
    int padding;              /* a kivo_cuda_padding; another value gives KIVO_CUDA_INVALID_ARGUMENT */
    double covariance_factor; /* multiplies both variances and the covariance: 1 population, NP / (NP - 1)
                                 sample (NP = win^2); finite and positive, else KIVO_CUDA_INVALID_ARGUMENT */
} kivo_cuda_ssim_options;

/* How the SSIM entries with options use weights m (one per pixel, g the window, G(u, v) = g(u) g(v), c a window's
 * centre: the window's middle pixel for valid windows, its pixel for the others).
 * STATISTICS: each window's statistics are those of the window G m / W, W = sum G m (normalised convolution):
 *   mu_x = sum G m x / W, sigma_x^2 = (sum G m x^2 / W - mu_x^2) f, sigma_xy = (sum G m x y / W - mu_x mu_y) f, so
 *   that a pixel of weight 0 enters no window's statistics. A padded sample has the weight of the pixel it copies,
 *   a zero of the padding weight 1. A window with W <= 0 has no value (NaN in the map).
 * MAP: the unweighted statistics (the map of the entries without weights).
 * Either way an image's value is sum_c m(c) SSIM(c) / sum_c m(c) over its windows and channels. */
enum kivo_cuda_mask_mode { KIVO_CUDA_MASK_STATISTICS = 0, KIVO_CUDA_MASK_MAP = 1 };

/* Options of the entries whose names end in _opt. The struct starts with its own size: set `size` to
 * sizeof(kivo_cuda_options) as compiled; the library reads only the fields that lie within `size` and gives the
 * others their defaults, so that a later version adds fields at the end, never a new set of entries. A null
 * pointer means every default. A `size` smaller than the `size` field itself, or larger than this version's
 * struct (fields the library does not know), gives KIVO_CUDA_INVALID_ARGUMENT.
 *
 * Weights: one weight m >= 0 per pixel, float32 or 8-bit (read as value / 255, so 255 is 1), in device memory;
 * with weights_per_plane 0 one height x width plane per image, applied to every channel of it, with 1 one per
 * plane (batch x channels planes). An entry then reports sum(m e) / sum(m) over the samples of each image, e
 * being its per-sample term, and an image whose weights are all 0 has no value: NaN. Weights are not checked
 * (that would mean reading them): a negative one enters the sums as it is, and a NaN or infinite one makes its
 * image's value NaN (or meaningless). */
typedef struct kivo_cuda_options {
    size_t size;
    int padding;              /* kivo_cuda_padding (SSIM entries) */
    double covariance_factor; /* (SSIM entries) */
    const void* weights;      /* null: no weights */
    int weights_dtype;        /* KIVO_CUDA_DTYPE_F32, or KIVO_CUDA_DTYPE_U8 read as value / 255; another code
                                 gives KIVO_CUDA_UNSUPPORTED_DTYPE */
    int weights_per_plane;    /* 0: one plane per image, broadcast over channels; 1: one per plane; another value
                                 gives KIVO_CUDA_INVALID_ARGUMENT */
    int mask_mode;            /* kivo_cuda_mask_mode (SSIM entries) */
} kivo_cuda_options;
#define KIVO_CUDA_OPTIONS_INIT \
    { sizeof(kivo_cuda_options), KIVO_CUDA_PAD_VALID, 1.0, 0, KIVO_CUDA_DTYPE_F32, 0, KIVO_CUDA_MASK_STATISTICS }

/* log_offset value that asks kivo_cuda_pixel_reduce for no decibel outputs. */
#define KIVO_CUDA_NO_DECIBELS (-1e300)

/* ---- Frame ------------------------------------------------------------------------------------------ */

/* Returns KIVO_CUDA_ABI_VERSION. */
KIVO_CUDA_API int kivo_cuda_abi_version(void);

/* A static text for any status: the library's own, or the CUDA runtime's for a negative one. Never null. */
KIVO_CUDA_API const char* kivo_cuda_error_string(int status);

/* Number of CUDA devices; on a runtime error stores 0 and returns the negated error. out_count may be null. */
KIVO_CUDA_API int kivo_cuda_device_count(int* out_count);

/* ---- Pixel errors ------------------------------------------------------------------------------------ */

/* Thread blocks per plane for kivo_cuda_pixel_reduce; the workspace holds planes x *out_blocks doubles. */
KIVO_CUDA_API int kivo_cuda_pixel_workspace(long planes, long plane_size, int device, int* out_blocks);

/* Mean per-sample error of each plane (out_plane) and of all planes (out_all), and for a log_offset other
 * than KIVO_CUDA_NO_DECIBELS also log_offset - 10 log10(mean) (out_log_plane, out_log_all): with op 0 and
 * log_offset = 10 log10(peak^2) that is the PSNR. Every output may be null. */
KIVO_CUDA_API int kivo_cuda_pixel_reduce(const void* x, const void* y, int dtype, long planes, long plane_size,
                                         int op, double op_param, double log_offset, double* partials,
                                         int blocks, double* out_plane, double* out_all, double* out_log_plane,
                                         double* out_log_all, int device, kivo_cuda_stream_t stream);

/* Weighted pixel errors (ABI version 7): kivo_cuda_pixel_reduce per image of `batch` images of `channels` planes
 * of plane_size samples, with the weights of `options` (null, or null weights: every weight 1).
 *
 * out_image[n] (batch doubles) is sum(m e) / sum(m) over image n's samples, NaN when its weights are all 0, and
 * for a log_offset other than KIVO_CUDA_NO_DECIBELS out_log_image[n] = log_offset - 10 log10(out_image[n]).
 * out_batch[0] is the mean of out_image over the images with a positive weight sum, out_log_batch[0] that of
 * out_log_image (the mean PSNR with op 0); both are NaN when every image's weights are 0. Every output may be
 * null.
 *
 * `partials` holds 2 x batch x blocks doubles, blocks from kivo_cuda_pixel_workspace(batch or 1,
 * channels x plane_size, ...) (any blocks >= 1 is accepted): the weighted sums, then the weight sums, each
 * image's run in the order of kivo_cuda_pixel_reduce's partials of a plane of channels x plane_size samples.
 * Weights that are all 1 therefore give the bits of kivo_cuda_pixel_reduce(planes = batch, plane_size =
 * channels x plane_size) for each image's value and decibels, with the same blocks: exactly for every element
 * type and op, except for 8-bit images with weight planes of fewer than 4 samples (those take the one-sample
 * kernel, whose ops 1 to 3 may differ in the last bits from the four-sample one). The batch value
 * averages the images' values rather than all samples, so it may differ in the last bits from
 * kivo_cuda_pixel_reduce's out_all.
 *
 * Statuses as kivo_cuda_pixel_reduce's; besides: `options` with a bad `size` or weights_per_plane, or weights
 * not aligned for their type, give KIVO_CUDA_INVALID_ARGUMENT; weights_dtype other than F32 or U8 gives
 * KIVO_CUDA_UNSUPPORTED_DTYPE. The SSIM fields of `options` are not used. */
KIVO_CUDA_API int kivo_cuda_pixel_reduce_opt(const void* x, const void* y, int dtype, int batch, int channels,
                                             long plane_size, int op, double op_param, double log_offset,
                                             const kivo_cuda_options* options, double* partials, int blocks,
                                             double* out_image, double* out_log_image, double* out_batch,
                                             double* out_log_batch, int device, kivo_cuda_stream_t stream);

/* ---- SSIM --------------------------------------------------------------------------------------------- */

/* Workspace slots (doubles) per plane for kivo_cuda_ssim and kivo_cuda_ssim_cs: one per 32 x 64 windows. */
KIVO_CUDA_API int kivo_cuda_ssim_workspace(int height, int width, int win, int* out_tiles);

/* Mean SSIM over the valid windows of each image (out_image, batch values) and of the batch (out_batch),
 * with an optional per-window map (planes x (height - win + 1) x (width - win + 1) floats). `window` holds
 * `win` float weights applied along rows and columns; c1, c2 and shift are in sample units. */
KIVO_CUDA_API int kivo_cuda_ssim(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                 int width, double shift, double c1, double c2, const float* window, int win,
                                 float* ssim_map, double* partials, int tiles, double* out_image,
                                 double* out_batch, int device, kivo_cuda_stream_t stream);

/* Mean SSIM and mean contrast-structure term of each plane (out_ssim, out_cs: planes values each). */
KIVO_CUDA_API int kivo_cuda_ssim_cs(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                    int width, double shift, double c1, double c2, const float* window, int win,
                                    double* partials, double* partials_cs, int tiles, double* out_ssim,
                                    double* out_cs, int device, kivo_cuda_stream_t stream);

/* ---- SSIM gradients (float32 images) -------------------------------------------------------------------- */

/* Gradient of the SSIM map weighted by grad_map, or, when grad_map is null, of grad_mean[0] x the batch-mean
 * SSIM, with respect to x (grad_x) and/or y (grad_y). `stats` is scratch of 3 x planes x Ho x Wo floats, or
 * 4 x planes x Ho x Wo when grad_y is given. */
KIVO_CUDA_API int kivo_cuda_ssim_backward(const float* x, const float* y, const float* grad_map,
                                          const float* grad_mean, const float* window, int win, int batch,
                                          int channels, int height, int width, double shift, double c1,
                                          double c2, float* stats, float* grad_x, float* grad_y, int device,
                                          kivo_cuda_stream_t stream);

/* Gradient of sum over planes of grad_ssim[p] x mean SSIM(p) + grad_cs[p] x mean cs(p). */
KIVO_CUDA_API int kivo_cuda_ssim_cs_backward(const float* x, const float* y, const float* grad_ssim,
                                             const float* grad_cs, const float* window, int win, int batch,
                                             int channels, int height, int width, double shift, double c1,
                                             double c2, float* stats, float* grad_x, float* grad_y, int device,
                                             kivo_cuda_stream_t stream);

/* ---- SSIM with options (ABI version 2) ------------------------------------------------------------------- */

/* The entries above with a kivo_cuda_ssim_options (null for the defaults). Window counts, map shapes and the
 * means follow the padding: Ho x Wo = height x width per plane for every mode but VALID. */
KIVO_CUDA_API int kivo_cuda_ssim_workspace_ex(int height, int width, int win, const kivo_cuda_ssim_options* options,
                                              int* out_tiles);

KIVO_CUDA_API int kivo_cuda_ssim_ex(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                    int width, double shift, double c1, double c2, const float* window, int win,
                                    const kivo_cuda_ssim_options* options, float* ssim_map, double* partials,
                                    int tiles, double* out_image, double* out_batch, int device,
                                    kivo_cuda_stream_t stream);

KIVO_CUDA_API int kivo_cuda_ssim_cs_ex(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                       int width, double shift, double c1, double c2, const float* window, int win,
                                       const kivo_cuda_ssim_options* options, double* partials,
                                       double* partials_cs, int tiles, double* out_ssim, double* out_cs, int device,
                                       kivo_cuda_stream_t stream);

/* Floats of the `stats` scratch that the _ex backward entries need (with_grad_y: grad_y will be given). */
KIVO_CUDA_API int kivo_cuda_ssim_backward_scratch_ex(int batch, int channels, int height, int width, int win,
                                                     const kivo_cuda_ssim_options* options, int with_grad_y,
                                                     long* out_floats);

KIVO_CUDA_API int kivo_cuda_ssim_backward_ex(const float* x, const float* y, const float* grad_map,
                                             const float* grad_mean, const float* window, int win, int batch,
                                             int channels, int height, int width, double shift, double c1,
                                             double c2, const kivo_cuda_ssim_options* options, float* stats,
                                             float* grad_x, float* grad_y, int device, kivo_cuda_stream_t stream);

KIVO_CUDA_API int kivo_cuda_ssim_cs_backward_ex(const float* x, const float* y, const float* grad_ssim,
                                                const float* grad_cs, const float* window, int win, int batch,
                                                int channels, int height, int width, double shift, double c1,
                                                double c2, const kivo_cuda_ssim_options* options, float* stats,
                                                float* grad_x, float* grad_y, int device,
                                                kivo_cuda_stream_t stream);

/* ---- Weighted SSIM (ABI version 8) ------------------------------------------------------------------------ */

/* kivo_cuda_ssim_ex with a kivo_cuda_options: its padding and covariance factor and, with weights, the masked
 * definitions of its mask_mode. Without weights it is kivo_cuda_ssim_ex (its bits; out_weight must be null).
 * With weights: out_image[n] = sum_c m(c) SSIM(c) / sum_c m(c) over image n's windows and channels (NaN when that
 * weight total is not positive), out_batch[0] the mean of out_image over the images with weight (NaN without
 * one), out_weight[n] (may be null) the weight total sum_c m(c) of image n, and the map, when given, each window's
 * SSIM (NaN for a window without weight under STATISTICS). `partials` holds 2 x planes x tiles doubles, tiles
 * from kivo_cuda_ssim_workspace_ex with the same padding. Weights with every value 1 give the unweighted values
 * within rounding (under MAP the same map bits). Statuses as kivo_cuda_ssim_ex's and kivo_cuda_pixel_reduce_opt's
 * for the options. */
KIVO_CUDA_API int kivo_cuda_ssim_opt(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                     int width, double shift, double c1, double c2, const float* window, int win,
                                     const kivo_cuda_options* options, float* ssim_map, double* partials, int tiles,
                                     double* out_image, double* out_batch, double* out_weight, int device,
                                     kivo_cuda_stream_t stream);

/* kivo_cuda_ssim_cs_ex with a kivo_cuda_options (without weights it is kivo_cuda_ssim_cs_ex; out_weight must be
 * null). With weights, per plane p: out_ssim[p] = sum_c m(c) SSIM(c) / sum_c m(c) and out_cs[p] likewise of the
 * contrast-structure term, over the plane's windows (NaN when the plane's weight total is not positive), and
 * out_weight[p] (may be null) that total; SSIM and cs per window as the rounded products of their numerators and
 * the reciprocal of their common denominator. `partials` holds 2 x planes x tiles doubles, `partials_cs` planes x
 * tiles. */
KIVO_CUDA_API int kivo_cuda_ssim_cs_opt(const void* x, const void* y, int dtype, int batch, int channels,
                                        int height, int width, double shift, double c1, double c2,
                                        const float* window, int win, const kivo_cuda_options* options,
                                        double* partials, double* partials_cs, int tiles, double* out_ssim,
                                        double* out_cs, double* out_weight, int device, kivo_cuda_stream_t stream);

/* Floats of the `stats` scratch of kivo_cuda_ssim_backward_opt and kivo_cuda_ssim_cs_backward_opt. */
KIVO_CUDA_API int kivo_cuda_ssim_backward_scratch_opt(int batch, int channels, int height, int width, int win,
                                                      const kivo_cuda_options* options, int with_grad_y,
                                                      long* out_floats);

/* Gradient, for float32 images and the weights of `options` (required: null weights give
 * KIVO_CUDA_INVALID_ARGUMENT), of sum_c grad_map(c) SSIM(c) over every window of every plane or, when grad_map is
 * null, of sum_n grad_image[n] sum_c m(c) SSIM(c) over each image n's windows and channels (batch floats: for the
 * image's value, give grad_image[n] = its gradient / the image's weight total, out_weight of kivo_cuda_ssim_opt).
 * SSIM(c) as kivo_cuda_ssim_opt defines it; a window without weight contributes nothing, and under STATISTICS a
 * pixel of weight 0 gets a gradient of 0. */
KIVO_CUDA_API int kivo_cuda_ssim_backward_opt(const float* x, const float* y, const float* grad_map,
                                              const float* grad_image, const float* window, int win, int batch,
                                              int channels, int height, int width, double shift, double c1, double c2,
                                              const kivo_cuda_options* options, float* stats, float* grad_x,
                                              float* grad_y, int device, kivo_cuda_stream_t stream);

/* Gradient, for float32 images and the weights of `options` (required), of sum over planes p of grad_ssim[p]
 * sum_c m(c) SSIM(c) + grad_cs[p] sum_c m(c) cs(c) over the plane's windows (planes floats each: for the planes'
 * values, give each its gradient / the plane's weight total), SSIM and cs as kivo_cuda_ssim_cs_opt defines them. */
KIVO_CUDA_API int kivo_cuda_ssim_cs_backward_opt(const float* x, const float* y, const float* grad_ssim,
                                                 const float* grad_cs, const float* window, int win, int batch,
                                                 int channels, int height, int width, double shift, double c1,
                                                 double c2, const kivo_cuda_options* options, float* stats,
                                                 float* grad_x, float* grad_y, int device,
                                                 kivo_cuda_stream_t stream);

/* ---- Fused SSIM loss (ABI version 3) ---------------------------------------------------------------------- */

/* A training loss built from the mean SSIM and the mean pixel error of each image, such as
 * (1 - w) mean |x - y| + w (1 - SSIM), computed in two kernels: the forward entry reads both images once for
 * both means (and, when `coefficients` is given, writes the derivatives of every window's SSIM), the backward
 * entry writes the gradients from them. Images of float32, float16 or bfloat16 (KIVO_CUDA_UNSUPPORTED_DTYPE for
 * the others); the arithmetic is float32 and the gradients are stored in the images' type. Windows, options and
 * SSIM values as in kivo_cuda_ssim_ex (its mean SSIM bits); the pixel error is the kivo_cuda_pixel_op term of
 * d = x - y with op_param (KIVO_CUDA_UNKNOWN_PIXEL_OP for another op), averaged over the channels x height x
 * width samples of each image. */

/* Floats of the `coefficients` scratch (8-byte aligned): 3 x planes x Ho x Wo, or 4 x planes x Ho x Wo when the
 * backward pass will be asked for grad_y. */
KIVO_CUDA_API int kivo_cuda_ssim_loss_scratch(int batch, int channels, int height, int width, int win,
                                              const kivo_cuda_ssim_options* options, int with_grad_y,
                                              long* out_floats);

/* Mean SSIM and mean pixel error of each image (out_ssim, out_pixel: batch values) and of the batch
 * (out_ssim_batch, out_pixel_batch); every output may be null. `partials` holds 2 x planes x tiles doubles,
 * tiles from kivo_cuda_ssim_workspace_ex. With `coefficients` (null: none, the cheaper evaluation pass) it also
 * writes the coefficients that kivo_cuda_ssim_loss_backward reads, those of grad_y too when with_grad_y. */
KIVO_CUDA_API int kivo_cuda_ssim_loss_forward(const void* x, const void* y, int dtype, int batch, int channels,
                                              int height, int width, double shift, double c1, double c2,
                                              const float* window, int win, const kivo_cuda_ssim_options* options,
                                              int pixel_op, double op_param, double* partials, int tiles,
                                              double* out_ssim, double* out_pixel, double* out_ssim_batch,
                                              double* out_pixel_batch, float* coefficients, int with_grad_y,
                                              int device, kivo_cuda_stream_t stream);

/* Gradient of sum over images n of grad_ssim[n] x mean SSIM(n) + grad_pixel[n] x mean pixel error(n) with
 * respect to x (grad_x) and/or y (grad_y), in the images' type, from the coefficients of the forward entry
 * called with the same images, shape, window and options (with with_grad_y when grad_y is given). grad_ssim and
 * grad_pixel hold batch floats each; for the batch means, give each image the batch gradient / batch. */
KIVO_CUDA_API int kivo_cuda_ssim_loss_backward(const void* x, const void* y, int dtype, int batch, int channels,
                                               int height, int width, double shift, const float* window, int win,
                                               const kivo_cuda_ssim_options* options, int pixel_op, double op_param,
                                               const float* coefficients, const float* grad_ssim,
                                               const float* grad_pixel, void* grad_x, void* grad_y, int device,
                                               kivo_cuda_stream_t stream);

/* ---- GMSD ------------------------------------------------------------------------------------------------ */

/* Workspace slots (doubles, per quantity) per plane for kivo_cuda_gmsd: one per 32 x 32 GMS values. */
KIVO_CUDA_API int kivo_cuda_gmsd_workspace(int height, int width, int downsample, int* out_tiles);

/* Mean gradient magnitude similarity (out_mean) and its population deviation, the GMSD (out_gmsd), of each
 * image, optionally after 2 x 2 average downsampling. */
KIVO_CUDA_API int kivo_cuda_gmsd(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                 int width, int downsample, double c, double eps, double* partials,
                                 double* partials_sq, int tiles, double* out_mean, double* out_gmsd, int device,
                                 kivo_cuda_stream_t stream);

/* kivo_cuda_gmsd of 3-channel (R, G, B) images on their BT.601 luma (ABI version 4): each image's three planes
 * make one plane of Y = 0.299 R + 0.587 G + 0.114 B, formed per sample as (0.299 R + 0.587 G) + 0.114 B with
 * every product and sum rounded to float32 (to float64 for float64 images, then to float32 as their samples
 * are), before the downsampling. The result is that of kivo_cuda_gmsd on such a luma plane, and the workspace
 * that of one plane per image: batch x tiles slots per quantity. */
KIVO_CUDA_API int kivo_cuda_gmsd_luma(const void* x, const void* y, int dtype, int batch, int height, int width,
                                      int downsample, double c, double eps, double* partials, double* partials_sq,
                                      int tiles, double* out_mean, double* out_gmsd, int device,
                                      kivo_cuda_stream_t stream);

/* 2 x 2 average pooling with stride 2 (ABI version 5), the step between MS-SSIM's scales: `planes` planes of
 * height x width `dtype` samples to planes x out_height x out_width samples in `out`, float64 for float64 images
 * and float32 for the others. With zero_pad 0, out_height = height / 2 and out_width = width / 2 (an odd last row
 * or column is dropped); with zero_pad 1, (height + 1) / 2 and (width + 1) / 2: an odd axis gets a zero row or
 * column on each side, which counts in the averages. Each output sample is ((((0 + a) + b) + c) + d) / 4 in the
 * output type, a and b the first row of its window and c and d the second, a zero of the padding left out.
 * Both extents of the output must be positive; `out` must not overlap `src`. */
KIVO_CUDA_API int kivo_cuda_pool2x2(const void* src, int dtype, long planes, int height, int width, int zero_pad,
                                    void* out, int device, kivo_cuda_stream_t stream);

/* The video codecs' block SSIM and exact squared errors (ABI version 6), per plane of `planes` planes of
 * height x width integer samples of `depth` bits: KIVO_CUDA_DTYPE_U8 with depth 8, or KIVO_CUDA_DTYPE_U16 with
 * depth 9 to 16 (samples are used as stored, values above 2^depth - 1 included).
 *
 * out_sse[p] (64-bit unsigned) is the exact sum of (x - y)^2 over plane p's samples.
 * out_ssim[p] is the mean over the windows of the plane's SSIM: the windows are 8 x 8 samples at every 4th row and
 * column, (width / 4 - 1) x (height / 4 - 1) of them (a last partial block of fewer than 4 rows or columns is left
 * out; a plane under 8 samples on a side has none, and NaN). With the integer sums over a window s1 = sum x,
 * s2 = sum y, ss = sum x^2 + y^2, s12 = sum x y, vars = 64 ss - s1^2 - s2^2, covar = 64 s12 - s1 s2, and
 * max = 2^depth - 1, a window's SSIM is (2 s1 s2 + c1) (2 covar + c2) / ((s1^2 + s2^2 + c1) (vars + c2)):
 * at depth 8, c1 = (int)(.01 * .01 * max * max * 64 + .5) and c2 = (int)(.03 * .03 * max * max * 64 * 63 + .5),
 * the four factors are integers converted to float32 and both products and the quotient are float32; above 8
 * bits the same expression in float64 on the integer sums, with c1 and c2 unrounded. Windows are added in
 * float64 (in a fixed order, so the results are reproducible) and the sum divided by their count.
 * Either output may be NULL (not computed), not both; a plane of more than 2^32 samples is refused
 * (KIVO_CUDA_UNSUPPORTED_SHAPE), so that its squared errors fit 64 bits. */
KIVO_CUDA_API int kivo_cuda_block_ssim(const void* x, const void* y, int dtype, int depth, long planes, int height,
                                       int width, double* out_ssim, unsigned long long* out_sse, int device,
                                       kivo_cuda_stream_t stream);

#if defined(__cplusplus)
}
#endif

#endif /* KIVO_CUDA_H */
