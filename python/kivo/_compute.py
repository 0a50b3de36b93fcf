"""The library's entries on adapted arrays. Each function allocates the workspace and outputs it needs in the
caller's framework, enqueues the entry on the arrays' device and stream, and returns without waiting: nothing is
copied between host and device and nothing is read back.

Images are ``(N, C, H, W)`` arrays; windows are float32 arrays of ``win`` weights on the images' device.
"""

from __future__ import annotations

from ctypes import c_long
from typing import Any

from ._arrays import DTYPE_CODES, SAMPLE_CODES, Array
from ._library import Options, SsimOptions, library

# kivo_cuda_pixel_reduce's operations and its "no decibel outputs" value.
PIXEL_OPS = {"squared": 0, "absolute": 1, "charbonnier": 2, "huber": 3}
_NO_DECIBELS = -1e300


# kivo_cuda_padding: which windows SSIM evaluates ("valid": inside the image; the others: one centred on every
# pixel, the samples outside the image given by the mode).
PADDINGS = {"valid": 0, "zeros": 1, "reflect": 2, "replicate": 3, "symmetric": 4}


def _ptr(a: Array | None) -> int | None:
    return None if a is None else a.ptr


def window_grid(height: int, width: int, win: int, padding: int) -> tuple[int, int]:
    """The SSIM windows of a plane, (Ho, Wo): the valid ones, or one per pixel for the padded modes."""
    if padding == PADDINGS["valid"]:
        return height - win + 1, width - win + 1
    return height, width


def least_extent(win: int, padding: int) -> int:
    """The smallest height and width a padding mode accepts with a window of ``win`` taps."""
    radius = (win - 1) // 2
    return {PADDINGS["valid"]: win, PADDINGS["reflect"]: radius + 1, PADDINGS["symmetric"]: radius}.get(padding, 1)


def _options(padding: int, covariance_factor: float) -> SsimOptions:
    return SsimOptions(padding, covariance_factor)


def ssim(x: Array, y: Array, window: Array, shift: float, c1: float, c2: float, per_image: bool,
         with_map: bool, padding: int = 0, covariance_factor: float = 1.0) -> tuple[Any, Any]:
    """Mean SSIM per image ``(N,)`` or of the batch ``()`` (float64), and the SSIM map or None, over the windows
    of ``padding`` (a PADDINGS value) with the (co)variances times ``covariance_factor``."""
    n, c, h, w = x.shape
    win = window.shape[0]
    lib = library(x.backend)
    options = _options(padding, covariance_factor)
    tiles = lib.query("kivo_cuda_ssim_workspace_ex", h, w, win, options)
    partials = x.empty((n * c * tiles,), "float64")
    values = x.empty((n,) if per_image else (), "float64")
    ssim_map = x.empty((n, c, *window_grid(h, w, win, padding)), "float32") if with_map else None
    lib.call("kivo_cuda_ssim_ex", x.ptr, y.ptr, x.dtype_code, n, c, h, w, shift, c1, c2, window.ptr, win, options,
             _ptr(ssim_map), partials.ptr, tiles, values.ptr if per_image else None,
             None if per_image else values.ptr, x.device, x.stream)
    return values.obj, None if ssim_map is None else ssim_map.obj


def ssim_cs(x: Array, y: Array, window: Array, shift: float, c1: float, c2: float, padding: int = 0,
            covariance_factor: float = 1.0) -> tuple[Any, Any]:
    """Mean SSIM and mean contrast-structure term of every plane, ``(N * C,)`` float64 each (options as in
    ``ssim``)."""
    n, c, h, w = x.shape
    win = window.shape[0]
    lib = library(x.backend)
    options = _options(padding, covariance_factor)
    tiles = lib.query("kivo_cuda_ssim_workspace_ex", h, w, win, options)
    partials = x.empty((n * c * tiles,), "float64")
    partials_cs = x.empty((n * c * tiles,), "float64")
    plane_ssim = x.empty((n * c,), "float64")
    plane_cs = x.empty((n * c,), "float64")
    lib.call("kivo_cuda_ssim_cs_ex", x.ptr, y.ptr, x.dtype_code, n, c, h, w, shift, c1, c2, window.ptr, win,
             options, partials.ptr, partials_cs.ptr, tiles, plane_ssim.ptr, plane_cs.ptr, x.device, x.stream)
    return plane_ssim.obj, plane_cs.obj


def ssim_gradients(x: Array, y: Array, window: Array, shift: float, c1: float, c2: float, need_x: bool,
                   need_y: bool, *, grad_map: Array | None = None, grad_mean: Array | None = None,
                   grad_ssim: Array | None = None, grad_cs: Array | None = None, padding: int = 0,
                   covariance_factor: float = 1.0) -> tuple[Any, Any]:
    """Gradients (float32, or None where not needed) with respect to float32 images x and y (options as in
    ``ssim``) of

    - ``sum(grad_map * SSIM map)``, with ``grad_map`` laid out like the map;
    - ``grad_mean[0] * batch-mean SSIM``;
    - or, with ``grad_ssim`` and ``grad_cs``, ``sum over planes p of grad_ssim[p] mean SSIM(p) + grad_cs[p]
      mean cs(p)``.
    """
    n, c, h, w = x.shape
    win = window.shape[0]
    lib = library(x.backend)
    options = _options(padding, covariance_factor)
    floats = lib.query("kivo_cuda_ssim_backward_scratch_ex", n, c, h, w, win, options, int(need_y),
                       out_type=c_long)
    stats = x.scratch(floats, "float32")
    grad_x = x.empty(x.shape, "float32") if need_x else None
    grad_y = x.empty(x.shape, "float32") if need_y else None
    shape_and_outputs = (window.ptr, win, n, c, h, w, shift, c1, c2, options, stats.ptr, _ptr(grad_x),
                         _ptr(grad_y), x.device, x.stream)
    if grad_ssim is not None:
        lib.call("kivo_cuda_ssim_cs_backward_ex", x.ptr, y.ptr, grad_ssim.ptr, _ptr(grad_cs), *shape_and_outputs)
    else:
        lib.call("kivo_cuda_ssim_backward_ex", x.ptr, y.ptr, _ptr(grad_map), _ptr(grad_mean), *shape_and_outputs)
    return (None if grad_x is None else grad_x.obj), (None if grad_y is None else grad_y.obj)


def _weight_options(mask: Array, padding: int, covariance_factor: float, statistics: bool) -> Options:
    """The options of the weighted SSIM entries for a ``(N, 1 or C, H, W)`` float32 or uint8 mask."""
    return Options(padding=padding, covariance_factor=covariance_factor, weights=mask.ptr,
                   weights_dtype=DTYPE_CODES[mask.dtype], weights_per_plane=int(mask.shape[1] != 1),
                   mask_mode=0 if statistics else 1)


def ssim_masked(x: Array, y: Array, mask: Array, window: Array, shift: float, c1: float, c2: float, with_map: bool,
                statistics: bool, padding: int = 0, covariance_factor: float = 1.0) -> tuple[Any, Any, Any, Any]:
    """Weighted SSIM of each image ``(N,)``, sum_c m(c) SSIM(c) / sum_c m(c) over its windows' centres c (NaN
    without weight), the mean of those over the images with weight ``()``, each image's weight total ``(N,)``
    (float64 all three) and the map or None. ``mask`` as in ``pixel_masked``; ``statistics``: the windows'
    statistics weighted too (else the unweighted map is averaged under the weights)."""
    n, c, h, w = x.shape
    win = window.shape[0]
    lib = library(x.backend)
    tiles = lib.query("kivo_cuda_ssim_workspace_ex", h, w, win, _options(padding, covariance_factor))
    partials = x.empty((2 * n * c * tiles,), "float64")
    per_image = x.empty((n,), "float64")
    overall = x.empty((), "float64")
    totals = x.empty((n,), "float64")
    ssim_map = x.empty((n, c, *window_grid(h, w, win, padding)), "float32") if with_map else None
    lib.call("kivo_cuda_ssim_opt", x.ptr, y.ptr, x.dtype_code, n, c, h, w, shift, c1, c2, window.ptr, win,
             _weight_options(mask, padding, covariance_factor, statistics), _ptr(ssim_map), partials.ptr, tiles,
             per_image.ptr, overall.ptr, totals.ptr, x.device, x.stream)
    return per_image.obj, overall.obj, totals.obj, None if ssim_map is None else ssim_map.obj


def ssim_cs_masked(x: Array, y: Array, mask: Array, window: Array, shift: float, c1: float, c2: float,
                   statistics: bool, padding: int = 0, covariance_factor: float = 1.0) -> tuple[Any, Any, Any]:
    """Weighted SSIM and contrast-structure term of every plane, ``(N * C,)`` float64 each, sum_c m(c) v(c) /
    sum_c m(c) over the plane's windows (NaN without weight), and each plane's weight total (options and mask as
    in ``ssim_masked``)."""
    n, c, h, w = x.shape
    win = window.shape[0]
    lib = library(x.backend)
    tiles = lib.query("kivo_cuda_ssim_workspace_ex", h, w, win, _options(padding, covariance_factor))
    partials = x.empty((2 * n * c * tiles,), "float64")
    partials_cs = x.empty((n * c * tiles,), "float64")
    plane_ssim, plane_cs, totals = (x.empty((n * c,), "float64") for _ in range(3))
    lib.call("kivo_cuda_ssim_cs_opt", x.ptr, y.ptr, x.dtype_code, n, c, h, w, shift, c1, c2, window.ptr, win,
             _weight_options(mask, padding, covariance_factor, statistics), partials.ptr, partials_cs.ptr, tiles,
             plane_ssim.ptr, plane_cs.ptr, totals.ptr, x.device, x.stream)
    return plane_ssim.obj, plane_cs.obj, totals.obj


def ssim_masked_gradients(x: Array, y: Array, mask: Array, window: Array, shift: float, c1: float, c2: float,
                          need_x: bool, need_y: bool, *, grad_map: Array | None = None,
                          grad_image: Array | None = None, grad_ssim: Array | None = None,
                          grad_cs: Array | None = None, padding: int = 0, covariance_factor: float = 1.0,
                          statistics: bool = True) -> tuple[Any, Any]:
    """Gradients (float32, or None where not needed) with respect to float32 images x and y, weighted as in
    ``ssim_masked``, of ``sum(grad_map * SSIM map)``, of ``sum over images n of grad_image[n] sum_c m(c)
    SSIM(c)`` (``grad_image``: ``(N,)`` float32) or, with ``grad_ssim`` and ``grad_cs`` (``(N * C,)`` float32), of
    ``sum over planes p of sum_c m(c) (grad_ssim[p] SSIM(c) + grad_cs[p] cs(c))``."""
    n, c, h, w = x.shape
    win = window.shape[0]
    lib = library(x.backend)
    options = _weight_options(mask, padding, covariance_factor, statistics)
    floats = lib.query("kivo_cuda_ssim_backward_scratch_opt", n, c, h, w, win, options, int(need_y),
                       out_type=c_long)
    stats = x.scratch(floats, "float32")
    grad_x = x.empty(x.shape, "float32") if need_x else None
    grad_y = x.empty(x.shape, "float32") if need_y else None
    shape_and_outputs = (window.ptr, win, n, c, h, w, shift, c1, c2, options, stats.ptr, _ptr(grad_x), _ptr(grad_y),
                         x.device, x.stream)
    if grad_ssim is not None:
        lib.call("kivo_cuda_ssim_cs_backward_opt", x.ptr, y.ptr, grad_ssim.ptr, _ptr(grad_cs), *shape_and_outputs)
    else:
        lib.call("kivo_cuda_ssim_backward_opt", x.ptr, y.ptr, _ptr(grad_map), _ptr(grad_image), *shape_and_outputs)
    return (None if grad_x is None else grad_x.obj), (None if grad_y is None else grad_y.obj)


# The element types of the fused loss entries.
LOSS_DTYPES = ("float32", "float16", "bfloat16")


def ssim_loss(x: Array, y: Array, window: Array, shift: float, c1: float, c2: float, padding: int,
              covariance_factor: float, op: int, param: float, need_x: bool, need_y: bool) -> tuple[Any, Any, Any]:
    """Mean SSIM and mean pixel error (a PIXEL_OPS term) of each image, ``(N,)`` float64 each, in one pass over
    float32, float16 or bfloat16 images (options as in ``ssim``); with ``need_x`` or ``need_y`` also the float32
    coefficients that ``ssim_loss_backward`` reads (else an empty array)."""
    n, c, h, w = x.shape
    win = window.shape[0]
    lib = library(x.backend)
    options = _options(padding, covariance_factor)
    tiles = lib.query("kivo_cuda_ssim_workspace_ex", h, w, win, options)
    train = need_x or need_y
    floats = lib.query("kivo_cuda_ssim_loss_scratch", n, c, h, w, win, options, int(need_y), out_type=c_long)
    coefficients = x.reused(floats, "float32") if train else x.empty((0,), "float32")
    partials = x.empty((2 * n * c * tiles,), "float64")
    ssim_values = x.empty((n,), "float64")
    pixel_values = x.empty((n,), "float64")
    lib.call("kivo_cuda_ssim_loss_forward", x.ptr, y.ptr, x.dtype_code, n, c, h, w, shift, c1, c2, window.ptr, win,
             options, op, param, partials.ptr, tiles, ssim_values.ptr, pixel_values.ptr, None, None,
             coefficients.ptr if train else None, int(need_y), x.device, x.stream)
    return ssim_values.obj, pixel_values.obj, coefficients.obj


def ssim_loss_backward(x: Array, y: Array, window: Array, coefficients: Array, grad_ssim: Array, grad_pixel: Array,
                       shift: float, padding: int, op: int, param: float, need_x: bool,
                       need_y: bool) -> tuple[Any, Any]:
    """Gradients in the images' type (None where not needed) of sum over images n of grad_ssim[n] x mean SSIM(n)
    + grad_pixel[n] x mean pixel error(n), from the coefficients of ``ssim_loss`` (float32 gradients)."""
    n, c, h, w = x.shape
    lib = library(x.backend)
    # Kept buffers: a training loop's steps write their gradients to memory already mapped.
    grad_x = x.reused(n * c * h * w, x.dtype, x.shape) if need_x else None
    grad_y = x.reused(n * c * h * w, x.dtype, x.shape) if need_y else None
    lib.call("kivo_cuda_ssim_loss_backward", x.ptr, y.ptr, x.dtype_code, n, c, h, w, shift, window.ptr,
             window.shape[0], _options(padding, 1.0), op, param, coefficients.ptr, grad_ssim.ptr, grad_pixel.ptr,
             _ptr(grad_x), _ptr(grad_y), x.device, x.stream)
    return (None if grad_x is None else grad_x.obj), (None if grad_y is None else grad_y.obj)


def pixel(x: Array, y: Array, op: int, param: float) -> tuple[Any, Any]:
    """Mean per-sample error of each image ``(N,)`` and of the batch ``()``, float64."""
    n = x.shape[0]
    size = 1
    for extent in x.shape[1:]:
        size *= extent
    lib = library(x.backend)
    # Blocks per image as for a batch of one, so that an image's value does not depend on the batch around it.
    blocks = lib.query("kivo_cuda_pixel_workspace", 1, size, x.device)
    partials = x.empty((n * blocks,), "float64")
    per_image = x.empty((n,), "float64")
    overall = x.empty((), "float64")
    lib.call("kivo_cuda_pixel_reduce", x.ptr, y.ptr, x.dtype_code, n, size, op, param, _NO_DECIBELS, partials.ptr,
             blocks, per_image.ptr, overall.ptr, None, None, x.device, x.stream)
    return per_image.obj, overall.obj


def pixel_masked(x: Array, y: Array, mask: Array, op: int, param: float) -> tuple[Any, Any]:
    """Weighted mean per-sample error of each image ``(N,)``, sum(m e) / sum(m) over its samples (NaN where every
    weight is 0), and the mean of those values over the images with weight ``()`` (NaN when none has), float64.
    ``mask``: ``(N, 1, H, W)`` (one plane per image, for every channel) or ``(N, C, H, W)`` weights, float32 or
    uint8 read as value / 255. Weights of 1 give ``pixel``'s per-image bits."""
    n, c, h, w = x.shape
    lib = library(x.backend)
    blocks = lib.query("kivo_cuda_pixel_workspace", 1, c * h * w, x.device)  # as ``pixel``: the same bits
    partials = x.empty((2 * n * blocks,), "float64")
    per_image = x.empty((n,), "float64")
    overall = x.empty((), "float64")
    options = Options(weights=mask.ptr, weights_dtype=DTYPE_CODES[mask.dtype],
                      weights_per_plane=int(mask.shape[1] != 1))
    lib.call("kivo_cuda_pixel_reduce_opt", x.ptr, y.ptr, x.dtype_code, n, c, h * w, op, param, _NO_DECIBELS, options,
             partials.ptr, blocks, per_image.ptr, None, overall.ptr, None, x.device, x.stream)
    return per_image.obj, overall.obj


def gmsd(x: Array, y: Array, downsample: bool, c: float, luma: bool) -> tuple[Any, Any]:
    """Mean gradient magnitude similarity and GMSD of each image, ``(N,)`` float64 each: over every channel, or
    with ``luma`` over the BT.601 luma of (N, 3, H, W) images."""
    n, ch, h, w = x.shape
    lib = library(x.backend)
    tiles = lib.query("kivo_cuda_gmsd_workspace", h, w, int(downsample))
    slots = n * (1 if luma else ch) * tiles
    partials = x.empty((slots,), "float64")
    partials_sq = x.empty((slots,), "float64")
    mean = x.empty((n,), "float64")
    deviation = x.empty((n,), "float64")
    shape = (n, h, w) if luma else (n, ch, h, w)
    lib.call("kivo_cuda_gmsd_luma" if luma else "kivo_cuda_gmsd", x.ptr, y.ptr, x.dtype_code, *shape,
             int(downsample), c, 0.0, partials.ptr, partials_sq.ptr, tiles, mean.ptr, deviation.ptr, x.device,
             x.stream)
    return mean.obj, deviation.obj


def pool2x2(a: Array, zero_pad: bool) -> Any:
    """2 x 2 average pooling with stride 2 of ``(N, C, H, W)`` images, float64 for float64 images and float32 for
    the others: ``(N, C, H // 2, W // 2)``, or with ``zero_pad`` ``(N, C, (H + 1) // 2, (W + 1) // 2)``, an odd
    axis given a zero row or column on each side that counts in the averages."""
    n, c, h, w = a.shape
    pad = int(zero_pad)
    out = a.empty((n, c, (h + pad) // 2, (w + pad) // 2), "float64" if a.dtype == "float64" else "float32")
    library(a.backend).call("kivo_cuda_pool2x2", a.ptr, a.dtype_code, n * c, h, w, pad, out.ptr, a.device, a.stream)
    return out.obj


def block_ssim(x: Array, y: Array, depth: int, with_ssim: bool = True) -> tuple[Any, Any]:
    """The video codecs' block SSIM and the exact sum of squared differences of every plane of ``(P, H, W)``
    integer samples of ``depth`` bits (uint8 at 8 bits, uint16 at 9 to 16): ``(P,)`` float64 (None without
    ``with_ssim``) and ``(P,)`` uint64. A plane's SSIM is the mean over its 8 x 8 windows at every 4th row and
    column (NaN without a window), each window's from its integer sums (see ``kivo_cuda_block_ssim``)."""
    p, h, w = x.shape
    ssim = x.empty((p,), "float64") if with_ssim else None
    sse = x.empty((p,), "uint64")
    library(x.backend).call("kivo_cuda_block_ssim", x.ptr, y.ptr, SAMPLE_CODES[x.dtype], depth, p, h, w, _ptr(ssim),
                            sse.ptr, x.device, x.stream)
    return None if ssim is None else ssim.obj, sse.obj
