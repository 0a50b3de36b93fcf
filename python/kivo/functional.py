"""Image-quality metrics and losses on PyTorch tensors, NumPy arrays and CuPy arrays.

Images are ``(N, C, H, W)`` batches, or single images ``(C, H, W)`` and ``(H, W)``; both arguments have the same
shape and device. Images of two floating-point types are computed in the wider one (as PyTorch's losses do under
autocast: a bfloat16 prediction against a float32 target is computed in float32); an 8-bit image against a
floating-point one is refused, as their data ranges differ. Element types: ``uint8`` (samples 0..255), ``float16``, ``bfloat16``, ``float32``
and ``float64``. CUDA tensors and CuPy arrays are computed on their GPU, on the framework's current stream,
without synchronising; CPU tensors and NumPy arrays are computed by the library's CPU backend (``libkivo_cpu.so``;
``KIVO_CPU_BACKEND=sim`` selects the simulation of the CUDA kernels), which gives the same results as the GPU. Results are float64
for ``float64`` inputs and float32 otherwise, as arrays of the inputs' framework on their device: nothing is read
back to the host.

Reductions: ``"mean"`` gives one value for the batch, ``"none"`` one value per image (a 0-d value for a single
image). With NumPy arrays, single values are NumPy scalars (``numpy.float32`` or ``numpy.float64``), as NumPy's
own reductions return them.

Lists: ``ssim``, ``ms_ssim``, ``psnr`` and the pixel errors also take lists (or tuples) of single images of
different sizes for x and y (each ``(C, H, W)``, ``(H, W)`` or ``(1, C, H, W)``, all of one kind on one device):
the images of one shape and element type go to the library together, and the result is one value per image in
the list's order (``reduction="none"``), or their mean. The gradients are those of each image's own batch.

Sizes: one launch of the library holds at most 65,535 planes (images x channels); larger batches run in parts of
whole images, whose values are the same as alone. An image may have at most 65,535 channels, and SSIM and its
losses at most 4,194,240 rows of windows (GMSD at most 2,097,120 rows of its working image): larger ones raise
``ValueError``.

Data range: the entries that take one (``ssim``, ``ms_ssim``, ``psnr``, ``gmsd``, ``rgb_to_y`` and the losses)
warn with a ``RuntimeWarning`` naming the fix when floating-point samples lie more than ``4 L`` from the range's
middle: float images in 0..255 with the default ``L = 1`` are the classic case, whose SSIM is wrong. The first
4 calls of the process read every sample; later calls read host arrays at every k-th sample (at most 4,096 of
each, microseconds) and GPU arrays not at all, since reading the extremes waits for the device (never while a
CUDA graph is captured); tensors under
``torch.compile`` or ``torch.func`` transforms have no values to read and are not checked. The pixel errors
(``mse``, ``mae``, ...) have no data range and are in the samples' units.

Accuracy: the kernels compute in float32, around the middle of the data range, for every element type; float64
images give float64 results of float32 accuracy. The results are accurate to about 1e-6 for samples within the
data range ``[0, L]``, and lose accuracy as samples lie far outside it (SSIM of float64 images in [1000, 1001]
with ``data_range=1`` can be off by 0.1, and by about 1e-5 in [64, 65]), which the warning above reports.
Every window's SSIM is float32 arithmetic in a
fixed order (the same bits on every backend), not clamped: for identical images a window's value may lie a few
float32 units above 1 (up to about 3e-7) and an image's mean a little above 1; and swapping x and y may change
a value's last bit, because the luminance term's denominator ``mu_x^2 + mu_y^2`` keeps one square unrounded (a
fused multiply-add), which is more accurate than rounding both.
"""

from __future__ import annotations

import contextlib
import functools
import math
import numbers
import sys
import warnings
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

from . import _compute
from ._arrays import DTYPE_CODES, adapt, dtype_name, framework_of

__all__ = ["ssim", "ms_ssim", "psnr", "mse", "mae", "charbonnier", "huber", "gmsd", "rgb_to_y"]

MS_SSIM_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
# The planes one launch holds: a grid extent of the kernels.
_MAX_PLANES = 65535
_REDUCTIONS = ("mean", "none")
# Padding modes by name; "same" is the zero padding's other common name.
_PADDINGS = {**_compute.PADDINGS, "same": _compute.PADDINGS["zeros"]}


# ---- Inputs --------------------------------------------------------------------------------------------------


def _torch() -> Any:
    from . import _torch as ops  # registers the operators on first use

    return ops


def _namespace(framework: str) -> Any:
    """The module whose functions apply to arrays of a framework."""
    if framework == "torch":
        import torch

        return torch
    if framework == "cupy":
        import cupy

        return cupy
    return np


@dataclass
class _Images:
    """A validated pair of images, as ``(N, C, H, W)`` views."""

    x: Any
    y: Any
    framework: str
    dtype: str
    batched: bool  # False for (C, H, W) and (H, W) inputs
    input_shape: tuple[int, ...]

    @property
    def shape(self) -> tuple[int, int, int, int]:
        return tuple(self.x.shape)  # type: ignore[return-value]

    @property
    def xp(self) -> Any:
        return _namespace(self.framework)

    @property
    def result_dtype(self) -> str:
        return "float64" if self.dtype == "float64" else "float32"

    def cast(self, value: Any, dtype: str | None = None) -> Any:
        dtype = dtype or self.result_dtype
        if self.framework == "torch":
            return value.to(getattr(self.xp, dtype))
        return value.astype(dtype, copy=False)

    def result(self, value: Any) -> Any:
        """A float64 result in the result type; a single NumPy value as a NumPy scalar."""
        value = self.cast(value)
        return value[()] if self.framework == "numpy" and value.ndim == 0 else value

    def reduce(self, per_image: Any, reduction: str) -> Any:
        """The result of per-image float64 values: their mean, or the values (0-d for a single image)."""
        if reduction == "mean":
            per_image = per_image.mean()
        elif not self.batched:
            per_image = per_image.reshape(())
        return self.result(per_image)

    def unbatch(self, value: Any) -> Any:
        """A per-image array ``(N, ...)`` shaped like the input's leading dimensions."""
        if self.batched:
            return value
        return value.reshape(tuple(value.shape[-len(self.input_shape):]))

    def run(self, operator: str, *args: Any) -> Any:
        """Runs one of the library's operators: ``torch.ops.kivo.<operator>`` for tensors (so that autograd and
        ``torch.compile`` see it), the entry itself for other arrays; a batch of more planes than one launch
        holds in parts of whole images."""
        n, c = self.shape[:2]
        if c > _MAX_PLANES:
            raise ValueError(f"images may have at most {_MAX_PLANES} channels; got {c}")
        if n * c > _MAX_PLANES:
            return self._run_in_parts(operator, _MAX_PLANES // c, args)
        return self._run_once(operator, *args)

    def _run_in_parts(self, operator: str, images_per_part: int, args: tuple[Any, ...]) -> Any:
        """``run`` over parts of the batch: the per-image (and per-plane) outputs joined along the batch, and a
        batch mean as the mean of the images' values, every image having as many windows and samples. The fused
        loss's coefficients are left out (None): its callers use its means only."""
        per_image = operator != "ssim" or args[4]
        if operator == "ssim":
            args = args[:4] + (True,) + args[5:]  # per-image values, averaged below
        starts = range(0, self.shape[0], images_per_part)
        masked = operator in ("pixel_masked", "ssim_masked", "ssim_cs_masked")  # (their first argument is per image)

        def part(i: int) -> Any:
            part_args = (args[0][i:i + images_per_part], *args[1:]) if masked else args
            return self.with_images(self.x[i:i + images_per_part], self.y[i:i + images_per_part])._run_once(operator,
                                                                                                            *part_args)

        parts = [part(i) for i in starts]
        join = self.xp.cat if self.framework == "torch" else self.xp.concatenate

        def joined(k: int) -> Any:
            return None if parts[0][k] is None else join([part[k] for part in parts])

        if operator == "ssim":
            values = joined(0)
            return (values if per_image else values.mean()), joined(1)
        if operator == "pixel":
            errors = joined(0)
            return errors, errors.mean()
        if operator == "ssim_masked":
            values, totals = joined(0), joined(2)
            return values, _mean_over_weighted(self, values, totals), totals, joined(3)
        if operator == "ssim_cs_masked":
            return joined(0), joined(1), joined(2)
        if masked:
            errors = joined(0)
            return errors, _mean_over_weighted(self, errors, args[0].reshape(args[0].shape[0], -1).sum(1))
        if operator == "ssim_loss":
            return joined(0), joined(1), None
        return joined(0), joined(1)

    def _run_once(self, operator: str, *args: Any) -> Any:
        if self.framework == "torch":
            return _torch().call(operator, self.x, self.y, *args)
        adapted = [adapt(a) if framework_of(a) is not None else a for a in args]
        return getattr(_compute, operator)(adapt(self.x), adapt(self.y), *adapted)

    def with_images(self, x: Any, y: Any) -> _Images:
        return _Images(x, y, self.framework, dtype_name(x), self.batched, self.input_shape)


def _promote(x: Any, y: Any, framework: str) -> tuple[Any, Any]:
    """Two floating-point images in the wider of their types."""
    if framework == "torch":
        import torch

        wider = torch.promote_types(x.dtype, y.dtype)
        return x.to(wider), y.to(wider)
    wider = np.promote_types(x.dtype, y.dtype)
    return x.astype(wider, copy=False), y.astype(wider, copy=False)


def _describe_device(obj: Any, framework: str) -> str:
    if framework == "torch":
        return str(obj.device)
    if framework == "cupy":
        return f"cuda:{obj.device.id}"
    return "cpu"


def _images(x: Any, y: Any) -> _Images:
    kinds = (framework_of(x), framework_of(y))
    for name, kind, obj in (("x", kinds[0], x), ("y", kinds[1], y)):
        if kind is None:
            raise TypeError(f"{name} must be a torch tensor, a NumPy or CuPy array, or a CUDA array; "
                            f"got {type(obj).__name__}")
    if "cai" in kinds:
        from ._arrays import from_cuda_array_interface

        x = from_cuda_array_interface(x) if kinds[0] == "cai" else x
        y = from_cuda_array_interface(y) if kinds[1] == "cai" else y
        kinds = (framework_of(x), framework_of(y))
    if kinds[0] != kinds[1]:
        raise ValueError(f"x and y differ in kind: x is a {kinds[0]} array and y a {kinds[1]} array")
    framework = kinds[0]
    dtypes = (dtype_name(x), dtype_name(y))
    for name, dtype in zip("xy", dtypes):
        if dtype not in DTYPE_CODES:
            raise TypeError(f"{name} has element type {dtype}; kivo takes uint8, float16, bfloat16, float32 or "
                            "float64 images")
    if dtypes[0] != dtypes[1]:
        if "uint8" in dtypes:
            raise ValueError(f"x and y differ in element type: {dtypes[0]} and {dtypes[1]} (8-bit images are "
                             "compared only with 8-bit images: their data ranges differ)")
        x, y = _promote(x, y, framework)
        dtypes = (dtype_name(x),) * 2
    if tuple(x.shape) != tuple(y.shape):
        raise ValueError(f"x and y differ in shape: {tuple(x.shape)} and {tuple(y.shape)}")
    devices = (_describe_device(x, framework), _describe_device(y, framework))
    if devices[0] != devices[1]:
        raise ValueError(f"x and y differ in device: {devices[0]} and {devices[1]}")
    shape = tuple(x.shape)
    if len(shape) not in (2, 3, 4):
        raise ValueError(f"x and y must be (N, C, H, W), (C, H, W) or (H, W) images; got shape {shape}")
    if any(extent == 0 for extent in shape):
        raise ValueError(f"x and y are empty: shape {shape}")
    four = (1,) * (4 - len(shape)) + shape
    return _Images(x.reshape(four), y.reshape(four), framework, dtypes[0], len(shape) == 4, shape)


def _stacked(items: Sequence[Any], framework: str) -> Any:
    if framework == "torch":
        import torch

        return torch.stack(list(items))
    return _namespace(framework).stack(list(items))


def _one_image(obj: Any, name: str, index: int) -> Any:
    """A list element as one image ``(C, H, W)``: from ``(C, H, W)``, ``(H, W)`` or ``(1, C, H, W)``."""
    if framework_of(obj) is None:
        raise TypeError(f"{name}[{index}] must be a torch tensor, a NumPy or CuPy array; got {type(obj).__name__}")
    shape = tuple(obj.shape)
    if len(shape) == 4 and shape[0] == 1:
        return obj.reshape(shape[1:])
    if len(shape) == 2:
        return obj.reshape((1, *shape))
    if len(shape) != 3:
        raise ValueError(f"{name}[{index}] must be one image, (C, H, W), (H, W) or (1, C, H, W); got shape {shape}")
    return obj


def _takes_lists(metric: Any) -> Any:
    """Lets ``metric`` take lists (or tuples) of images of different sizes for x and y (and for ``mask``, where
    the metric takes one), one image each: the images of one size, element type and device go to the library
    together, and the result is one value per image in the list's order (``reduction="none"``) or their mean (NaN
    values, of images without weight, left out when masks are given)."""

    def images_listed(obj: Any) -> bool:  # (a nested list of numbers is not a list of images)
        return isinstance(obj, (list, tuple)) and (not obj or framework_of(obj[0]) is not None)

    @functools.wraps(metric)
    def with_lists(x: Any, y: Any, *args: Any, reduction: str = "mean", **options: Any) -> Any:
        if not images_listed(x) and not images_listed(y):
            return metric(x, y, *args, reduction=reduction, **options)
        _check_reduction(reduction)
        if not images_listed(x) or not images_listed(y) or len(x) != len(y) or not x:
            raise ValueError("x and y must both be lists (or tuples) of as many images, at least one")
        if options.get("return_map"):
            raise ValueError("return_map is not available for lists of images: call the metric per size")
        masks = options.pop("mask", None)
        if masks is not None and (not isinstance(masks, (list, tuple)) or len(masks) != len(x)):
            raise ValueError("mask must be a list of as many masks as there are images when x and y are lists")
        if masks is not None:
            masks = [_one_image(m, "mask", i) for i, m in enumerate(masks)]
        xs = [_one_image(a, "x", i) for i, a in enumerate(x)]
        ys = [_one_image(b, "y", i) for i, b in enumerate(y)]
        groups: dict[Any, list[int]] = {}
        for i, (a, b) in enumerate(zip(xs, ys)):
            kind = framework_of(a)
            key = (kind, tuple(a.shape), tuple(b.shape), dtype_name(a), dtype_name(b), _describe_device(a, kind),
                   None if masks is None else tuple(masks[i].shape))
            groups.setdefault(key, []).append(i)
        frameworks = {key[0] for key in groups}
        devices = {key[5] for key in groups}
        if len(frameworks) > 1 or len(devices) > 1:
            raise ValueError(f"the images of a list must be of one kind on one device; got {sorted(frameworks)} "
                             f"on {sorted(devices)}")
        framework = frameworks.pop()
        parts, order = [], []
        for indices in groups.values():
            if masks is not None:
                options["mask"] = _stacked([masks[i] for i in indices], framework)
            parts.append(metric(_stacked([xs[i] for i in indices], framework),
                                _stacked([ys[i] for i in indices], framework), *args, reduction="none", **options))
            order += indices
        xp = _namespace(framework)
        values = (xp.cat if framework == "torch" else xp.concatenate)(parts)
        inverse = np.argsort(np.asarray(order))  # the list's order from the groups'
        values = values[xp.as_tensor(inverse, device=values.device) if framework == "torch" else xp.asarray(inverse)]
        if reduction == "none":
            return values
        if masks is None:
            return values.mean()
        with warnings.catch_warnings():  # (NumPy warns of a mean of nothing, which is NaN as it should be)
            warnings.simplefilter("ignore", RuntimeWarning)
            return xp.nanmean(values)

    return with_lists


def _check_reduction(reduction: str) -> None:
    if reduction not in _REDUCTIONS:
        raise ValueError(f"reduction must be 'mean' or 'none'; got {reduction!r}")


def _constant(value: Any) -> Any:
    """An option as the Python number it stands for. ``torch.compile(dynamic=True)`` traces the numbers it reads
    from a module's attributes or the compiled function's arguments as symbols; options choose windows, constants
    and kernels, so the graph is specialised on them instead (guarded, and recompiled when one changes)."""
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(value, (int, float)) and torch.compiler.is_compiling():
        from torch.fx.experimental.symbolic_shapes import guard_scalar

        return guard_scalar(value)
    return value


def _positive(value: Any, name: str) -> float:
    """``value`` as a float, if it is a real number (or a 0-d array of one) that is finite and positive."""
    value = _constant(value)
    if type(value) is not float and type(value) is not int:  # (plain numbers, the usual case, skip these tests)
        if framework_of(value) is not None and len(value.shape) == 0:
            value = value.item()
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number; got {value!r}")
    if not (value > 0 and math.isfinite(value)):
        raise ValueError(f"{name} must be a positive finite number; got {value!r}")
    return float(value)


def _choice(name: str, value: Any, allowed: Sequence[str]) -> str:
    """``value`` if it is one of ``allowed``; otherwise a ValueError naming the argument."""
    if not isinstance(value, str) or value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(repr(a) for a in allowed)}; got {value!r}")
    return value


def _check_crop_border(crop_border: Any) -> int:
    """``crop_border`` as an int, if it is a non-negative integer."""
    if isinstance(crop_border, bool) or not isinstance(crop_border, (int, np.integer)) or crop_border < 0:
        raise ValueError(f"crop_border must be a non-negative integer; got {crop_border!r}")
    return int(crop_border)


def _crop(images: _Images, crop_border: int) -> _Images:
    """The images without ``crop_border`` pixels on each side."""
    if _check_crop_border(crop_border) == 0:
        return images
    h, w = images.shape[2:]
    if 2 * crop_border >= min(h, w):
        raise ValueError(f"crop_border={crop_border} leaves nothing of {w} x {h} images (width x height)")
    b = int(crop_border)
    return images.with_images(images.x[:, :, b : h - b, b : w - b], images.y[:, :, b : h - b, b : w - b])


# The kernels take the data range's constants as float32 and form, for samples in [0, L], values up to: 4 L^2 + c
# (GMSD's denominator, the largest outside SSIM), and in SSIM B1 B2 = (mu_x^2 + mu_y^2 + c1)(var_x + var_y + c2)
# of up to (2 + K1^2)(1 + K2^2) L^4, whose reciprocal (which the gradients use) must stay a normal float32.
_FLOAT32_MAX = float(np.finfo(np.float32).max)
_SSIM_PRODUCT_MAX = 2.0**126


def _check_data_range(data_range: Any, K: Sequence[float] | None = None) -> float:
    """``data_range`` as a float, if it is finite, positive and small enough that what the kernels derive from it
    stays finite in float32: at most about 8e18, or with ``K`` (the SSIM functions' checked constants) about 2.5e9
    for the default K."""
    span = _positive(data_range, "data_range")
    if K is None:
        limit = math.sqrt(_FLOAT32_MAX / 5)
    else:  # (products, not powers: a huge K gives inf and a zero limit rather than an OverflowError)
        limit = math.sqrt(math.sqrt(_SSIM_PRODUCT_MAX / ((2 + K[0] * K[0]) * (1 + K[1] * K[1]))))
    if span > limit:
        raise ValueError(f"data_range must be at most {limit:.4g}" + ("" if K is None else f" with K={tuple(K)}")
                         + f", beyond which the kernels' float32 terms overflow; got {data_range!r}")
    return span


def _data_range(images: _Images, data_range: float | None, K: Sequence[float] | None = None) -> float:
    """The span of the samples' values: 255 for uint8 and 1 for floating-point images unless given (checked as
    ``_check_data_range`` says)."""
    if data_range is None:
        return 255.0 if images.dtype == "uint8" else 1.0
    return _check_data_range(data_range, K)


# The first calls of the process check every sample against the data range; later ones check host arrays on a
# sample of at most _SAMPLED_RANGE_CHECK samples each (every k-th: a float image in 0..255 shows in any of them),
# which keeps the check to microseconds, and GPU arrays not at all (reading their extremes waits for the device).
_FULL_RANGE_CHECKS = 4
_full_range_checks = [0]
_SAMPLED_RANGE_CHECK = 1 << 12


def _outside_kivo() -> int:
    """The ``stacklevel`` of a warning issued by the caller that names the first frame outside the package and
    PyTorch (whose ``Module.__call__`` runs the losses): the user's line."""
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_globals.get("__name__", "").split(".")[0] in ("kivo", "torch"):
        frame, level = frame.f_back, level + 1
    return level


def _check_range(arrays: Sequence[Any], framework: str, dtype: str, span: float) -> None:
    """Warns when floating-point samples lie more than 4 data ranges from the range's middle: the range is almost
    certainly wrong (float images in 0..255 with the default range 1), and the float32 moments lose accuracy.

    The first ``_FULL_RANGE_CHECKS`` calls of the process read every sample; later calls read host arrays at every
    k-th sample (at most ``_SAMPLED_RANGE_CHECK`` of each) and GPU arrays not at all (reading the extremes waits
    for the device). Never while a CUDA graph is captured; tensors under torch.compile, torch.func transforms or
    fake tensors have no values to read and are not checked."""
    if dtype == "uint8":
        return
    if framework == "torch":
        import torch

        if not _torch()._eager(tuple(arrays)):
            return
        arrays = [a.detach() for a in arrays]
        on_device = arrays[0].device.type != "cpu"
        if on_device and torch.cuda.is_available() and torch.cuda.is_current_stream_capturing():
            return
    else:
        on_device = framework == "cupy"
    if _full_range_checks[0] < _FULL_RANGE_CHECKS:
        _full_range_checks[0] += 1
    elif on_device:
        return
    else:
        arrays = [_sampled(a) for a in arrays]
    extremes = [_extremes(a, framework) for a in arrays]
    low, high = min(e[0] for e in extremes), max(e[1] for e in extremes)
    farthest = max(abs(low - span / 2), abs(high - span / 2))
    if not farthest > 4 * span:  # NaN compares false: not checked
        return
    fix = ("for images in 0..255 pass data_range=255 (or divide them by 255)" if -1 <= low and high <= 256 else
           f"pass a data_range that covers them (such as {high - min(low, 0.0):.4g}), or scale them into "
           "[0, data_range]")
    warnings.warn(f"{dtype} samples lie up to {farthest:.3g} from the middle of the data range [0, {span:g}] (they "
                  f"span {low:.4g} to {high:.4g}): {fix}. The constants that depend on the range are then wrong and "
                  "kivo's float32 arithmetic around the range's middle loses accuracy (errors near 1e-5 at 64 data "
                  "ranges away, 0.1 at 1000)", RuntimeWarning, stacklevel=_outside_kivo())


def _sampled(a: Any) -> Any:
    """Every k-th sample of ``a``, at most ``_SAMPLED_RANGE_CHECK`` of them (a view of a contiguous array)."""
    flat = a.reshape(-1)
    return flat[:: -(-flat.shape[0] // _SAMPLED_RANGE_CHECK) or 1]


def _extremes(a: Any, framework: str) -> tuple[float, float]:
    """The smallest and largest sample (NaN if there is one): in one pass over a tensor."""
    if framework == "torch":
        import torch

        low, high = torch.aminmax(a)
        return float(low), float(high)
    return float(a.min()), float(a.max())


def _check_samples(images: _Images, span: float) -> None:
    """``_check_range`` of both images."""
    _check_range((images.x, images.y), images.framework, images.dtype, span)


# ---- SSIM windows -----------------------------------------------------------------------------------------------

_windows: dict[tuple[Any, ...], Any] = {}


def _gaussian_taps(size: int, sigma: float) -> np.ndarray:
    offsets = np.arange(size, dtype=np.float64) - (size - 1) / 2
    taps = np.exp(-0.5 * (offsets / sigma) ** 2)
    return (taps / taps.sum()).astype(np.float32)


def _check_window_size(size: int, name: str) -> None:
    if not (isinstance(size, (int, np.integer)) and 3 <= size <= 11 and size % 2 == 1):
        raise ValueError(f"{name} must be an odd number of taps from 3 to 11; got {size!r}")


def _array_like(images: _Images, values: Any) -> Any:
    """Host values as a float32 array of the images' framework on their device (one copy)."""
    xp = images.xp
    if images.framework == "torch":
        # An ordinary tensor even when the first call runs under inference mode (it is saved for backward later)
        # or inside torch.func transforms (whose wrapper would outlive them in the window cache; torch.compile
        # traces neither the transforms' state nor this context).
        transforms = not xp.compiler.is_compiling() and xp._C._are_functorch_transforms_active()
        with xp.inference_mode(False), xp._C._DisableFuncTorch() if transforms else contextlib.nullcontext():
            return xp.as_tensor(values, dtype=xp.float32, device=images.x.device)
    if images.framework == "cupy":
        with xp.cuda.Device(images.x.device.id):
            return xp.asarray(values, dtype=np.float32)
    return np.ascontiguousarray(values, dtype=np.float32)


def _gaussian_window(images: _Images, size: int, sigma: float | None) -> Any:
    """The normalised Gaussian window of ``size`` taps, or with ``sigma`` None the uniform one (every tap
    1 / size), built once per framework, device, size and sigma."""
    _check_window_size(size, "win_size")
    sigma = None if sigma is None else _positive(sigma, "win_sigma")
    key = (images.framework, _describe_device(images.x, images.framework), int(size), sigma)
    window = _windows.get(key)
    if window is None:
        taps = np.full(int(size), 1 / size) if sigma is None else _gaussian_taps(int(size), float(sigma))
        window = _windows[key] = _array_like(images, taps)
    return window


def _window(images: _Images, win_type: str, win_size: int, win_sigma: float, win: Any = None) -> Any:
    """The window of an SSIM call: ``win`` if given, else the Gaussian or the uniform one of ``win_size`` taps."""
    _choice("win_type", win_type, ("gaussian", "uniform"))
    if win is not None:
        if win_type != "gaussian":
            raise ValueError(f"win_type={win_type!r} and win cannot both be given: win gives the window itself")
        return _custom_window(images, win)
    return _gaussian_window(images, win_size, win_sigma if win_type == "gaussian" else None)


def _ssim_options(padding: str, sample_covariance: bool, win: int) -> tuple[int, float]:
    """The padding code, and the covariance factor: 1 (population), or NP / (NP - 1) with NP = win^2 (sample)."""
    code = _PADDINGS[_choice("padding", padding, tuple(_PADDINGS))]
    samples = win * win
    return code, (samples / (samples - 1) if sample_covariance else 1.0)


def _check_taps(taps: np.ndarray) -> None:
    """Refuses a window whose float32 taps (as the kernels take them) are not all finite and non-negative, or
    sum to 0: such a window gives no weighted means (all zeros made SSIM 1 for any images)."""
    if not (np.isfinite(taps).all() and (taps >= 0).all()):
        raise ValueError(f"win must have finite, non-negative taps (in float32); got {taps.tolist()}")
    if not taps.sum(dtype=np.float64) > 0:
        raise ValueError(f"win must have a positive sum; got {taps.tolist()}")


def _custom_window(images: _Images, win: Any) -> Any:
    """A caller's 1-D window (any sequence or array of weights), used where it is when it is a float32 array on
    the images' device. Its taps are checked where they are on the host (a sequence, a NumPy array, a CPU tensor);
    a window on a GPU is not read back to check it."""
    if getattr(win, "requires_grad", False):
        raise ValueError("win requires grad, but kivo computes no gradient with respect to the window: pass "
                         "win.detach()")
    if framework_of(win) not in (None, images.framework):
        win = win.get() if framework_of(win) == "cupy" else win
        win = win.detach().cpu() if framework_of(win) == "torch" else win
    if framework_of(win) != images.framework:
        taps = np.asarray(win, dtype=np.float64)
        if taps.ndim != 1:
            raise ValueError(f"win must be a 1-D sequence of weights; got shape {taps.shape}")
        _check_window_size(taps.shape[0], "the length of win")
        with np.errstate(over="ignore"):  # a tap beyond float32 becomes inf, which _check_taps names
            _check_taps(taps.astype(np.float32))
        return _array_like(images, taps)
    if len(win.shape) != 1:
        raise ValueError(f"win must be a 1-D array of weights; got shape {tuple(win.shape)}")
    _check_window_size(int(win.shape[0]), "the length of win")
    device = _describe_device(win, images.framework)
    if device != _describe_device(images.x, images.framework):
        raise ValueError(f"win is on {device} but the images are on {_describe_device(images.x, images.framework)}")
    win = images.cast(win, "float32") if dtype_name(win) != "float32" else win
    # Host windows are checked; one on a GPU is used as it is: reading it back would wait for the GPU (and break
    # a CUDA graph's capture), and traced tensors have no values to read.
    if images.framework == "numpy":
        _check_taps(win)
    elif images.framework == "torch" and win.device.type == "cpu" and _torch()._eager((win,)):
        _check_taps(win.detach().numpy())
    return win


def _check_K(K: Sequence[float]) -> list[float]:
    if len(K) != 2:
        raise ValueError(f"K must be two positive constants (K1, K2); got {K!r}")
    return [_positive(k, f"K[{i}]") for i, k in enumerate(K)]


def _check_weights(weights: Sequence[float]) -> list[float]:
    if len(weights) < 1:
        raise ValueError("weights must give at least one scale")
    return [_positive(w, f"weights[{i}]") for i, w in enumerate(weights)]


def _check_ssim_options(*, data_range: Any = None, win_size: int = 11, win_sigma: float = 1.5,
                        K: Sequence[float] = (0.01, 0.03), weights: Sequence[float] | None = None,
                        padding: str = "valid") -> None:
    """Checks the options of ``ssim`` and ``ms_ssim`` before any images are seen (the losses and the metric
    classes check theirs when they are built)."""
    K = _check_K(K)
    if data_range is not None:
        _check_data_range(data_range, K)
    _check_window_size(win_size, "win_size")
    _positive(win_sigma, "win_sigma")
    if weights is not None:
        _check_weights(weights)
    _choice("padding", padding, tuple(_PADDINGS))


def _ssim_constants(images: _Images, data_range: float | None, K: Sequence[float]) -> tuple[float, float, float]:
    """shift (the middle of the range, which conditions the float32 moments), c1 and c2."""
    K = _check_K(K)
    span = _data_range(images, data_range, K)
    _check_samples(images, span)
    return span / 2, (K[0] * span) ** 2, (K[1] * span) ** 2


def _check_extent(images: _Images, least: int, what: str) -> None:
    h, w = images.shape[2:]
    if h < least or w < least:
        raise ValueError(f"{what} needs images of at least {least} x {least} pixels; got {w} x {h} (width x height)")


# ---- SSIM and MS-SSIM -----------------------------------------------------------------------------------------


@_takes_lists
def ssim(x: Any, y: Any, *, data_range: float | None = None, win_size: int = 11, win_sigma: float = 1.5,
         win: Any = None, K: Sequence[float] = (0.01, 0.03), reduction: str = "mean",
         return_map: bool = False, padding: str = "valid", sample_covariance: bool = False,
         win_type: str = "gaussian", crop_border: int = 0, mask: Any = None,
         mask_mode: str = "statistics") -> Any:
    """Structural similarity of x and y.

    SSIM is evaluated over windows of a separable Gaussian of ``win_size`` taps and standard deviation
    ``win_sigma`` (``win_type="uniform"``: every tap 1 / ``win_size``), both normalised to sum 1, unless ``win``
    gives the 1-D weights (odd length 3 to 11; finite, non-negative, with a positive sum; used as given, not
    rescaled; pass a float32 array on the images' device to avoid a copy per call):

        SSIM = (2 mu_x mu_y + C1)(2 sigma_xy + C2) / ((mu_x^2 + mu_y^2 + C1)(sigma_x^2 + sigma_y^2 + C2))

    with C1 = (K1 L)^2, C2 = (K2 L)^2 and L = ``data_range`` (255 for uint8, 1.0 for floating-point images when
    None; never estimated from the data; at most about 2.5e9 with the default K, where the kernels' float32
    products of these terms would overflow). The variances and the covariance are population moments of the
    window, or with ``sample_covariance`` those times NP / (NP - 1), NP = win^2. The value of an image is the
    mean over its windows and channels.

    Args:
        padding: which windows. "valid" (default): the windows wholly inside the image, (H - win + 1) x
            (W - win + 1). The others: one window centred on every pixel, H x W, with the samples outside the
            image given by the mode, for a row a b c d: "zeros" (0 0 | a b c d | 0 0; "same" is accepted for it),
            "reflect" (c b | a b c d | c b), "replicate" (a a | a b c d | d d), "symmetric" (b a | a b c d | d c).
            Images need, on each side, at least win pixels for "valid", more than (win - 1) / 2 for "reflect",
            (win - 1) / 2 for "symmetric" and 1 for the others.
        crop_border: pixels removed from each side of both images first.
        reduction: "mean" (over the batch) or "none" (one value per image).
        return_map: also return the per-window float32 map, ``(N, C, Ho, Wo)`` with Ho x Wo as ``padding`` says
            (of the cropped images).
        mask: per-pixel weights m (see below); None: every pixel counts alike.
        mask_mode: how the weights enter, with c a window's centre (its middle pixel for "valid", its pixel
            otherwise) and W = sum G m over the window G:

            - "statistics" (default): each window's means, variances and covariance are those of the weighted
              window G m / W, so a pixel of weight 0 enters no window (changing it changes nothing; its gradient
              is 0). Padded samples take the weight of the pixel they copy ("zeros": weight 1). A window with
              W = 0 has no value: NaN in the map.
            - "map": the windows' statistics as without a mask; only the average of the map is weighted.

            Either way an image's value is sum_c m(c) SSIM(c) / sum_c m(c) over its windows and channels: NaN
            for an image whose centres have no weight, which "mean" leaves out (NaN when no image has weight).
            Multiplying both images by the mask instead would put false edges into every window that crosses the
            mask's border and score the blacked-out background as a perfect match.

    ``mask``: an array of the images' kind and device with shape (N, 1, H, W) (one plane per image, for every
    channel), (N, C, H, W) or (H, W), of bool, uint8 (read as value / 255) or floating-point weights m >= 0;
    ``crop_border`` crops it too. Not differentiable with respect to the mask.

    Differentiable with respect to both images (tensors), for every reduction, padding and with the map; a
    padded sample that copies a pixel passes its gradient on to that pixel.
    """
    images = _crop(_images(x, y), crop_border)
    _check_reduction(reduction)
    window = _window(images, win_type, win_size, win_sigma, win)
    win_taps = int(window.shape[0])
    pad, factor = _ssim_options(padding, sample_covariance, win_taps)
    constants = _ssim_constants(images, data_range, K)
    _check_extent(images, _compute.least_extent(win_taps, pad),
                  f"SSIM with a {win_taps}-tap window" + ("" if padding == "valid" else f" and {padding} padding"))
    mode = _choice("mask_mode", mask_mode, ("statistics", "map"))
    weights = _weights(images, mask, crop_border)
    if weights is None:
        values, ssim_map = images.run("ssim", window, *constants, reduction == "none", bool(return_map), pad, factor)
        result = images.reduce(values, "none") if reduction == "none" else images.result(values)
    else:
        per_image, overall, _, ssim_map = images.run("ssim_masked", weights, window, *constants, bool(return_map),
                                                     mode == "statistics", pad, factor)
        result = images.reduce(per_image, "none") if reduction == "none" else images.result(overall)
    return (result, images.unbatch(ssim_map)) if return_map else result


def _ssim_loss_terms(x: Any, y: Any, *, data_range: float | None, win_size: int, win_sigma: float,
                     K: Sequence[float], padding: str, pixel: str = "absolute", pixel_param: float = 0.0,
                     mask: Any = None, mask_mode: str = "statistics") -> tuple[_Images, Any, Any]:
    """The two means a training loss combines, per image (``(N,)`` float64): SSIM as in ``ssim`` (Gaussian
    window, population covariance) and the ``pixel`` error (a PIXEL_OPS term of x - y, in sample units), with the
    validated images. Float32, float16 and bfloat16 images take the fused entries: one kernel forward, which also
    writes the window derivatives when a tensor needs a gradient, and one backward. With ``mask`` both means are
    weighted as ``ssim`` and ``mae`` weigh them (NaN for an image without weight), by the weighted SSIM and pixel
    entries."""
    images = _images(x, y)
    window = _window(images, "gaussian", win_size, win_sigma)
    win_taps = int(window.shape[0])
    pad, factor = _ssim_options(padding, False, win_taps)
    constants = _ssim_constants(images, data_range, K)
    _check_extent(images, _compute.least_extent(win_taps, pad),
                  f"SSIM with a {win_taps}-tap window" + ("" if padding == "valid" else f" and {padding} padding"))
    op = _compute.PIXEL_OPS[pixel]
    mode = _choice("mask_mode", mask_mode, ("statistics", "map"))
    weights = _weights(images, mask, 0)
    if weights is not None:
        ssim_values = images.run("ssim_masked", weights, window, *constants, False, mode == "statistics", pad,
                                 factor)[0]
        pixel_values, _ = images.run("pixel_masked", weights, op, pixel_param)
        return images, ssim_values, pixel_values
    if images.dtype not in _compute.LOSS_DTYPES:
        ssim_values, _ = images.run("ssim", window, *constants, True, False, pad, factor)
        pixel_values, _ = images.run("pixel", op, pixel_param)
        return images, ssim_values, pixel_values
    need_x = need_y = False
    if images.framework == "torch":
        import torch

        grad = torch.is_grad_enabled()
        need_x, need_y = grad and images.x.requires_grad, grad and images.y.requires_grad
    ssim_values, pixel_values, _ = images.run("ssim_loss", window, *constants, pad, factor, op, float(pixel_param),
                                              need_x, need_y)
    return images, ssim_values, pixel_values


def _pool(images: _Images, a: Any, pool: str = "drop") -> Any:
    """2 x 2 average pooling, stride 2, by the library. "drop": an odd last row or column is dropped; "zero-pad":
    an odd axis first gets a row or column of zeros on each side, which count in the averages (so the extent
    becomes ceil(size / 2)). Computed in float32 (float64 images stay float64), with the bits of
    ``avg_pool2d(a, 2, padding=...)``."""
    zero_pad = pool == "zero-pad"
    if images.framework == "torch":
        return _torch().call("pool2x2", a, zero_pad)
    return _compute.pool2x2(adapt(a), zero_pad)


def _clamped_power(xp: Any, term: Any, weight: float) -> Any:
    """max(term, 0) ** weight, with a zero gradient where term <= 0; NaN stays NaN."""
    positive = term > 0
    power = xp.where(positive, xp.where(positive, term, 1.0) ** weight, 0.0)
    return xp.where(xp.isnan(term), term, power)


def _ms_ssim_extent(scales: int, win: int, pool: str, padding: int) -> int:
    """The smallest image side for which every scale has its windows: ``win`` pixels at the scales whose cs is
    taken over valid windows, and what ``padding`` needs at the last one."""
    least = 1
    for s in range(scales):
        need = win if s < scales - 1 else _compute.least_extent(win, padding)
        # s poolings keep floor(size / 2^s) pixels ("drop") or ceil(size / 2^s) ("zero-pad").
        least = max(least, need << s if pool == "drop" else ((need - 1) << s) + 1)
    return least


def _ms_ssim_term(xp: Any, value: Any, negative: str, weight: float) -> Any:
    """A scale's term raised to its weight, its negative values treated as ``negative`` says."""
    if negative == "relu":
        return _clamped_power(xp, value, weight)
    if negative == "simple":
        return ((value + 1) / 2) ** weight
    return value**weight


@_takes_lists
def ms_ssim(x: Any, y: Any, *, data_range: float | None = None, win_size: int = 11, win_sigma: float = 1.5,
            K: Sequence[float] = (0.01, 0.03), weights: Sequence[float] = MS_SSIM_WEIGHTS,
            reduction: str = "mean", pool: str = "drop", negative: str = "relu", channel_mean: str = "after",
            padding: str = "valid", sample_covariance: bool = False, win_type: str = "gaussian",
            crop_border: int = 0, mask: Any = None, mask_mode: str = "statistics") -> Any:
    """Multi-scale structural similarity of x and y.

    Over ``len(weights)`` scales, each the 2 x 2 average of the one before (the coarser scales are float32, or
    float64 for float64 images): the mean contrast-structure term cs at the finer scales, over valid windows,
    and the mean SSIM at the coarsest, over the windows of ``padding`` (valid by default); windows, covariance
    and constants as in ``ssim``. Each term, per channel, is raised to its weight and the product of the
    scales' terms is the channel's MS-SSIM; the value of an image is the mean over its channels.

    Args:
        pool: between scales, "drop" (an odd last row or column is dropped) or "zero-pad" (an odd axis gets a
            zero row or column on each side, counted in the averages: ``avg_pool2d(a, 2, padding=size % 2)``).
        negative: a term's negative values: "relu" clamps them at 0 (with a zero gradient); "none" keeps them,
            so that a negative term raised to a fractional weight gives NaN; "simple" maps every term v to
            (v + 1) / 2 first.
        channel_mean: "after" (the mean over channels of the per-channel products) or "before" (each scale's
            cs and SSIM averaged over the channels of the image first, then the terms and their product).
        padding: the windows of the last scale's SSIM (see ``ssim``); cs always uses valid windows.
        crop_border: pixels removed from each side of both images first.
        mask, mask_mode: per-pixel weights and their definition, as in ``ssim``. The weights are pooled with the
            images (the same 2 x 2 averages, ``pool`` rule included), and each scale's cs and SSIM are the weighted
            means of its windows under that scale's weights. An image with a scale whose windows have no weight
            has no value (NaN, left out of "mean").

    Images need, at every scale but the last, ``win_size`` pixels on each side, and what ``padding`` needs at
    the last: for the defaults ``2 ** (scales - 1) * win_size`` (176). Differentiable with respect to both
    images (tensors). NaN in the images gives NaN.
    """
    images = _crop(_images(x, y), crop_border)
    _check_reduction(reduction)
    _choice("pool", pool, ("drop", "zero-pad"))
    _choice("negative", negative, ("relu", "none", "simple"))
    _choice("channel_mean", channel_mean, ("after", "before"))
    weights = _check_weights(weights)
    window = _window(images, win_type, win_size, win_sigma)
    pad, factor = _ssim_options(padding, sample_covariance, win_size)
    constants = _ssim_constants(images, data_range, K)
    scales = len(weights)
    _check_extent(images, _ms_ssim_extent(scales, win_size, pool, pad),
                  f"MS-SSIM over {scales} scales with a {win_size}-tap window")
    xp = images.xp
    n, c = images.shape[:2]
    mode = _choice("mask_mode", mask_mode, ("statistics", "map"))
    # The weights as float32, pooled with the images; an image counts where every scale has weight.
    m = _weights(images, mask, crop_border)
    if m is not None and dtype_name(m) == "uint8":
        m = images.cast(m, "float32") / 255
    has = None
    scale = images
    product = None
    for s, weight in enumerate(weights):
        last = s == scales - 1
        if s > 0:
            scale = scale.with_images(_pool(images, scale.x, pool), _pool(images, scale.y, pool))
            m = None if m is None else _pool(images, m, pool)
        windows = pad if last else _compute.PADDINGS["valid"]
        if m is None:
            plane_ssim, plane_cs = scale.run("ssim_cs", window, *constants, windows, factor)
        else:
            plane_ssim, plane_cs, totals = scale.run("ssim_cs_masked", m, window, *constants, mode == "statistics",
                                                     windows, factor)
            scale_has = totals.reshape(n, c).sum(1) > 0
            has = scale_has if has is None else has & scale_has
        value = plane_ssim if last else plane_cs
        if channel_mean == "before":
            value = value.reshape(n, c).mean(1)
        term = _ms_ssim_term(xp, value, negative, float(weight))
        product = term if product is None else product * term
    per_image = product.reshape(n, c).mean(1) if channel_mean == "after" else product
    if has is not None and reduction == "mean":
        return images.result(_mean_over_weighted(images, per_image, has))
    return images.reduce(per_image, reduction)


# ---- Pixel errors -------------------------------------------------------------------------------------------------


_MASK_DOC = """``mask`` (optional) weighs the samples: an array of the images' kind and device with shape (N, 1, H, W)
    (one plane per image, for every channel), (N, C, H, W), the images' own shape, or (H, W) (every image), of bool,
    uint8 (read as value / 255) or floating-point weights m >= 0 (as float32); ``crop_border`` crops it too. Each
    image's value is then sum(m e) / sum(m) over its samples, e being the per-sample term: NaN for an image
    whose weights are all 0, which "mean" leaves out (the mean of the other images' values; NaN when none has
    weight). A mask of ones gives the values without a mask, bit for bit per image. Not differentiable with
    respect to the mask."""


def _weights(images: _Images, mask: Any, crop_border: int) -> Any:
    """``mask`` as the library reads it: an ``(N, 1 or C, H, W)`` array of the images' framework, uint8 (bool
    as 0 or 255) or float32; None without a mask."""
    if mask is None:
        return None
    if framework_of(mask) == "cai":
        from ._arrays import from_cuda_array_interface

        mask = from_cuda_array_interface(mask)
    if framework_of(mask) != images.framework:
        raise TypeError(f"mask must be an array of the images' kind ({images.framework}); got {type(mask).__name__}")
    if images.framework == "torch" and mask.requires_grad:
        raise ValueError("mask must not require grad: the errors are not differentiable with respect to it")
    if _describe_device(mask, images.framework) != _describe_device(images.x, images.framework):
        raise ValueError(f"mask is on {_describe_device(mask, images.framework)}, the images on "
                         f"{_describe_device(images.x, images.framework)}")
    n, c, h, w = images.shape
    b = crop_border
    shape = tuple(mask.shape)
    if len(shape) >= 2:
        mask = mask[..., b : shape[-2] - b, b : shape[-1] - b]
    if shape == images.input_shape:
        mask = mask.reshape(n, c, h, w)
    elif len(shape) == 2 and tuple(mask.shape) == (h, w):
        mask = mask.reshape(1, 1, h, w)
        mask = mask.expand(n, 1, h, w) if images.framework == "torch" else images.xp.broadcast_to(mask, (n, 1, h, w))
    elif len(shape) != 4 or tuple(mask.shape) not in ((n, 1, h, w), (n, c, h, w)):
        raise ValueError(f"mask must have shape (N, 1, H, W), (N, C, H, W) or (H, W) of the images' "
                         f"{images.input_shape}; got {shape}")
    kind = dtype_name(mask)
    if kind == "bool":
        mask = images.cast(mask, "uint8") * 255
    elif kind in ("float16", "bfloat16", "float32", "float64"):
        mask = images.cast(mask, "float32")
    elif kind != "uint8":
        raise TypeError(f"mask has element type {kind}; kivo takes bool, uint8 or floating-point masks")
    return mask


def _mean_over_weighted(images: _Images, values: Any, weight_totals: Any) -> Any:
    """The mean of per-image values over the images with a positive weight total (NaN when none has)."""
    has = weight_totals > 0
    with np.errstate(invalid="ignore"):  # (NumPy's 0 / 0 when no image has weight)
        return images.xp.where(has, values, 0).sum() / has.sum()


def _pixel_values(images: _Images, op: str, param: float, mask: Any) -> tuple[Any, Any]:
    """Per-image values and their batch mean: of all samples, or with ``mask`` (see ``_weights``) weighted."""
    if mask is None:
        return images.run("pixel", _compute.PIXEL_OPS[op], float(param))
    return images.run("pixel_masked", mask, _compute.PIXEL_OPS[op], float(param))


def _pixel(x: Any, y: Any, op: str, param: float, reduction: str, crop_border: int = 0, mask: Any = None) -> Any:
    images = _crop(_images(x, y), crop_border)
    _check_reduction(reduction)
    per_image, overall = _pixel_values(images, op, param, _weights(images, mask, crop_border))
    return images.reduce(per_image, "none") if reduction == "none" else images.result(overall)


@_takes_lists
def mse(x: Any, y: Any, *, reduction: str = "mean", crop_border: int = 0, mask: Any = None) -> Any:
    """Mean squared error, mean over all samples of (x - y)^2 (of each image, or of the batch), in the samples'
    units (0..255 for uint8). Differentiable.

    {mask}"""
    return _pixel(x, y, "squared", 0.0, reduction, crop_border, mask)


@_takes_lists
def mae(x: Any, y: Any, *, reduction: str = "mean", crop_border: int = 0, mask: Any = None) -> Any:
    """Mean absolute error, mean over all samples of |x - y|, in the samples' units. Differentiable (the
    gradient at x = y is 0).

    {mask}"""
    return _pixel(x, y, "absolute", 0.0, reduction, crop_border, mask)


@_takes_lists
def charbonnier(x: Any, y: Any, eps: float = 1e-3, *, reduction: str = "mean", crop_border: int = 0,
                mask: Any = None) -> Any:
    """Charbonnier error, mean over all samples of sqrt((x - y)^2 + eps^2), in the samples' units.
    Differentiable.

    {mask}"""
    return _pixel(x, y, "charbonnier", _positive(eps, "eps") ** 2, reduction, crop_border, mask)


@_takes_lists
def huber(x: Any, y: Any, delta: float = 1.0, *, reduction: str = "mean", crop_border: int = 0,
          mask: Any = None) -> Any:
    """Huber error, mean over all samples of d^2 / 2 where |d| < delta and delta (|d| - delta / 2) elsewhere, with
    d = x - y in the samples' units. Differentiable.

    {mask}"""
    return _pixel(x, y, "huber", _positive(delta, "delta"), reduction, crop_border, mask)


@_takes_lists
def psnr(x: Any, y: Any, *, data_range: float | None = None, reduction: str = "mean", crop_border: int = 0,
         mask: Any = None) -> Any:
    """Peak signal-to-noise ratio in decibels, 10 log10(L^2 / MSE) of each image, with L = ``data_range`` (255 for
    uint8, 1.0 for floating-point images when None), after removing ``crop_border`` pixels from each side of
    both images. "mean" is the mean of the per-image values (identical images give infinity). Differentiable.

    {mask} With a mask, MSE is the weighted one."""
    images = _crop(_images(x, y), crop_border)
    _check_reduction(reduction)
    span = _data_range(images, data_range)
    _check_samples(images, span)
    weights = _weights(images, mask, crop_border)
    per_image, _ = _pixel_values(images, "squared", 0.0, weights)
    decibels = 10 * images.xp.log10(span * span / per_image)
    if weights is not None and reduction == "mean":
        return images.result(_mean_over_weighted(images, decibels, weights.reshape(weights.shape[0], -1).sum(1)))
    return images.reduce(decibels, reduction)


for _function in (mse, mae, charbonnier, huber, psnr):
    _function.__doc__ = _function.__doc__.replace("{mask}", _MASK_DOC)


# ---- GMSD --------------------------------------------------------------------------------------------------------


def gmsd(x: Any, y: Any, *, data_range: float | None = None, downsample: bool = True, c: float | None = None,
         reduction: str = "mean", crop_border: int = 0) -> Any:
    """Gradient magnitude similarity deviation (0 for identical images; larger is worse).

    The population standard deviation, over an image's pixels, of GMS = (2 m_x m_y + c) / (m_x^2 + m_y^2 + c),
    with m the magnitude of the Prewitt gradients over the valid 3 x 3 neighbourhoods; computed on the luma
    (BT.601) of 3-channel images and over all channels of others, after 2 x 2 average downsampling unless
    ``downsample`` is False (an odd last row or column is dropped). ``c`` is 170 for the 0..255 range, scaled
    with the square of ``data_range`` (255 for uint8, 1.0 for floating-point images when None).

    ``crop_border`` pixels are removed from each side of both images first.

    A metric without a gradient: asking for one raises an error.
    """
    images = _crop(_images(x, y), crop_border)
    _check_reduction(reduction)
    span = _data_range(images, data_range)
    _check_samples(images, span)
    constant = 170.0 * (span / 255.0) ** 2 if c is None else _positive(c, "c")
    _check_extent(images, 6 if downsample else 3, "GMSD" + (" with downsampling" if downsample else ""))
    # Three channels: the library forms the luma as it loads them (in float32, float64 for float64 images).
    _, deviation = images.run("gmsd", bool(downsample), constant, images.shape[1] == 3)
    return images.reduce(deviation, reduction)


# ---- Luma ------------------------------------------------------------------------------------------------------

# Y = offset * L / 255 + (wr R + wg G + wb B) / 255, with L the data range (the offset is on the 0..255 scale).
_Y_STANDARDS = {"bt601-studio": (16.0, (65.481, 128.553, 24.966))}


def rgb_to_y(x: Any, standard: str = "bt601-studio", channel_order: str = "rgb", *,
             data_range: float | None = None) -> Any:
    """The luma channel of colour images, ``(N, 3, H, W) -> (N, 1, H, W)`` (or ``(3, H, W) -> (1, H, W)``).

    "bt601-studio" (ITU-R BT.601, studio range): on samples in 0..255,

        Y = 16 + (65.481 R + 128.553 G + 24.966 B) / 255   (16..235),

    and on samples in 0..L, L = ``data_range`` (255 for uint8, 1.0 for floating-point images when None), the same
    in the samples' scale: Y = 16 L / 255 + (65.481 R + 128.553 G + 24.966 B) / 255. So images in 0..1 give Y in
    16/255..235/255, and float images in 0..255 need ``data_range=255``. ``channel_order`` says whether the
    channels are R, G, B ("rgb") or B, G, R ("bgr", as OpenCV reads images).

    Computed in float64 for float64 images and in float32 otherwise (uint8 included, without rounding), which is
    the result's type; differentiable for tensors.
    """
    kind = framework_of(x)
    if kind is None:
        raise TypeError(f"x must be a torch tensor, a NumPy or CuPy array, or a CUDA array; got {type(x).__name__}")
    if kind == "cai":
        from ._arrays import from_cuda_array_interface

        x = from_cuda_array_interface(x)
    offset, (wr, wg, wb) = _Y_STANDARDS[_choice("standard", standard, tuple(_Y_STANDARDS))]
    order = _choice("channel_order", channel_order, ("rgb", "bgr"))
    dtype = dtype_name(x)
    if dtype not in DTYPE_CODES:
        raise TypeError(f"x has element type {dtype}; kivo takes uint8, float16, bfloat16, float32 or float64 images")
    if len(x.shape) not in (3, 4) or x.shape[-3] != 3:
        raise ValueError(f"x must be (N, 3, H, W) or (3, H, W) colour images; got shape {tuple(x.shape)}")
    span = (255.0 if dtype == "uint8" else 1.0) if data_range is None else _check_data_range(data_range)
    _check_range((x,), framework_of(x), dtype, span)
    work = "float64" if dtype == "float64" else "float32"
    if framework_of(x) == "torch":
        import torch

        x = x.to(getattr(torch, work))
    else:
        x = x.astype(work)
    r, g, b = (x[..., i : i + 1, :, :] for i in ((0, 1, 2) if order == "rgb" else (2, 1, 0)))
    return (wr * r + wg * g + wb * b) / 255 + offset * span / 255
