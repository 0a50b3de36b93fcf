"""The library's entries as PyTorch custom operators (``torch.ops.kivo.*``), each with a fake implementation for
``torch.compile``, a batching rule for ``torch.func.vmap`` and, where it has one, its gradient. Imported on the
first call with torch tensors.

Every operator takes ``(N, C, H, W)`` images and returns float64 means (float32 maps and gradients); the
functional API shapes, casts and reduces them.
"""

from typing import Any, Callable, Optional

import torch
from torch import Tensor

from . import _compute
from ._arrays import adapt

_Impl = Callable[..., Any]


class _FirstOrderOnly(torch.autograd.Function):
    """Passes a gradient on unchanged, as a function of the images it is the gradient at, and refuses to be
    differentiated: the library computes first derivatives only, so differentiating a gradient (double backward,
    nested torch.func.grad or jacrev) ends here with a message naming the public function whose gradient it is."""

    generate_vmap_rule = True  # (jacrev runs the backward under vmap)

    @staticmethod
    def forward(g: Tensor, x: Tensor, y: Tensor, public: str) -> Tensor:
        return g.view_as(g)

    @staticmethod
    def setup_context(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
        ctx.public = inputs[3]

    @staticmethod
    def backward(ctx: Any, grad: Tensor) -> Any:
        raise RuntimeError(f"{ctx.public}: differentiable once only, its gradient cannot be differentiated again "
                           "(double backward, create_graph=True, nested torch.func.grad or jacrev)")


def _first_order(backward: _Impl, public: str) -> _Impl:
    """A backward computed by the library's gradient entries (without a graph), whose results are tied to the saved
    images by ``_FirstOrderOnly``: differentiating them again, by autograd or a torch.func transform, which sees
    them depend on the images, reaches its refusal."""

    def wrapped(ctx: Any, *grads: Any) -> Any:
        with torch.no_grad():
            result = backward(ctx, *grads)
        if not torch.is_grad_enabled():
            return result
        x, y = ctx.saved_tensors[:2]
        return tuple(_FirstOrderOnly.apply(g, x, y, public) if isinstance(g, Tensor) else g for g in result)

    return wrapped


def _no_forward_mode(public: str) -> _Impl:
    """The ``jvp`` of an operator's Function: a refusal naming the public function."""

    def jvp(ctx: Any, *tangents: Any) -> Any:
        raise RuntimeError(f"{public}: no forward-mode derivative (torch.func.jvp, jacfwd, hessian, "
                           "torch.autograd.forward_ad); use reverse mode: torch.func.grad, vjp or jacrev")

    return jvp


# The differentiable operators as autograd Functions in setup_context style, which torch.func transforms
# (grad, vjp, jacrev, vmap through the operators' batching rules) accept; the functional API calls these, and
# the operators themselves under torch.compile. Each wraps its custom operator.
_functions: dict[str, Any] = {}
_runners: dict[str, _Impl] = {}
_impls: dict[str, _Impl] = {}


def _eager(args: tuple[Any, ...]) -> bool:
    """Whether a call with ``args`` may run the implementation itself rather than the custom operator: outside
    torch.compile, functorch transforms and every dispatch or function mode (fake tensors, tracing), on plain
    tensors. There the operator would only add the dispatcher's cost and, on its first call, the import of the
    compiler stack (seconds), which an eager caller never uses."""
    if (torch.compiler.is_compiling() or torch._C._len_torch_dispatch_stack() > 0
            or torch._C._is_torch_function_mode_enabled() or torch._C._are_functorch_transforms_active()):
        return False
    return all(type(a) in _PLAIN_TENSORS for a in args if isinstance(a, Tensor))


_PLAIN_TENSORS = (Tensor, torch.nn.Parameter)


def _operator(name: str, public: str, impl: _Impl, fake: _Impl, vmap: _Impl, backward: Optional[_Impl] = None,
              setup_context: Optional[_Impl] = None) -> Any:
    """Registers ``kivo::<name>`` from its implementation, its fake, its batching rule and, optionally, its
    autograd rule (also given to a Function of the same name, see ``call``), and returns the operator.
    ``public`` names the public functions that use it, in error messages."""
    op = torch.library.custom_op(f"kivo::{name}", mutates_args=())(impl)
    op.register_fake(fake)
    op.register_vmap(vmap)
    overload = getattr(torch.ops.kivo, name).default  # what torch.compile traces through

    def run(*args: Any) -> Any:
        return impl(*args) if _eager(args) else overload(*args)

    _runners[name] = run
    _impls[name] = impl
    if backward is not None:
        op.register_autograd(backward, setup_context=setup_context)
        _functions[name] = type(name, (torch.autograd.Function,), {
            "forward": staticmethod(run),
            "setup_context": staticmethod(setup_context),
            "backward": staticmethod(backward),
            "jvp": staticmethod(_no_forward_mode(public)),
            # Forward and backward run the operators, whose batching rules vmap applies.
            "generate_vmap_rule": True,
        })
    return op


def call(name: str, *args: Any) -> Any:
    """Runs operator ``name``: through its autograd Function where a gradient may be asked for, except under
    torch.compile (which traces no Function with a ``jvp``: there the operator, with the same autograd rule); the
    implementation itself where ``_eager`` allows and no tensor needs a gradient (an evaluation's shortest path:
    the Function's argument binding costs more than a small image's computation), otherwise the operator."""
    function = _functions.get(name)
    if function is None or torch.compiler.is_compiling():
        return _runners[name](*args)
    if _eager(args) and not _needs_gradient(args):
        return _impls[name](*args)
    return function.apply(*args)


def _needs_gradient(args: tuple[Any, ...]) -> bool:
    return torch.is_grad_enabled() and any(isinstance(a, Tensor) and a.requires_grad for a in args)


# ---- torch.func.vmap ---------------------------------------------------------------------------------------------
# The operators compute image by image, so the slices of a vmapped dimension are folded into the batch,
# (B, N, ...) -> (B * N, ...), one call computes them all, and the results are unfolded. Results over a slice's
# whole batch (means of its images) are formed from its per-image ones.


def _fold(t: Tensor, dim: Optional[int], size: int) -> Tensor:
    """A per-image tensor ``(N, ...)`` of every slice (vmapped at ``dim``; one shared by all when None) as one
    batch ``(size * N, ...)``."""
    t = t.movedim(dim, 0) if dim is not None else t.expand(size, *t.shape)
    return t.reshape(-1, *t.shape[2:])


def _folded(public: str, info: Any, in_dims: tuple[Optional[int], ...], args: tuple[Any, ...],
            per_image: tuple[int, ...]) -> list[Any]:
    """``args`` with the tensors at positions ``per_image`` folded. Any other vmapped tensor is the window, which
    every image of a call shares: that is refused."""
    if any(dim is not None and i not in per_image for i, dim in enumerate(in_dims)):
        raise RuntimeError(f"{public}: torch.func.vmap over the window (win) is not supported; vmap over the "
                           "images, with one window for all of them")
    return [_fold(a, in_dims[i], info.batch_size) if i in per_image and a is not None else a
            for i, a in enumerate(args)]


def _unfolded(info: Any, results: tuple[Tensor, ...]) -> tuple[tuple[Tensor, ...], tuple[Optional[int], ...]]:
    """The results of a folded batch as the slices' results (vmapped at 0); empty placeholders stay shared."""
    size = info.batch_size
    return (tuple(t.reshape(size, -1, *t.shape[1:]) if t.numel() > 0 else t for t in results),
            tuple(0 if t.numel() > 0 else None for t in results))


def _none() -> Tensor:
    return torch.empty(0)


def _window_count(x: Tensor, window: Tensor, padding: int = 0) -> tuple[int, int]:
    """Windows per plane, and (Ho, Wo)."""
    return _compute.window_grid(x.shape[2], x.shape[3], window.shape[0], padding)


# ---- Gradients of the SSIM family -------------------------------------------------------------------------


def _ssim_gradients_impl(x: Tensor, y: Tensor, window: Tensor, shift: float, c1: float, c2: float,
                         grad_map: Optional[Tensor], grad_mean: Optional[Tensor], grad_ssim: Optional[Tensor],
                         grad_cs: Optional[Tensor], need_x: bool, need_y: bool, padding: int = 0,
                         covariance_factor: float = 1.0) -> tuple[Tensor, Tensor]:
    optional = {name: adapt(t) for name, t in
                (("grad_map", grad_map), ("grad_mean", grad_mean), ("grad_ssim", grad_ssim), ("grad_cs", grad_cs))
                if t is not None}
    gx, gy = _compute.ssim_gradients(adapt(x), adapt(y), adapt(window), shift, c1, c2, need_x, need_y, **optional,
                                     padding=padding, covariance_factor=covariance_factor)
    return (x.new_empty(0) if gx is None else gx), (y.new_empty(0) if gy is None else gy)


def _ssim_gradients_fake(x: Tensor, y: Tensor, window: Tensor, shift: float, c1: float, c2: float,
                         grad_map: Optional[Tensor], grad_mean: Optional[Tensor], grad_ssim: Optional[Tensor],
                         grad_cs: Optional[Tensor], need_x: bool, need_y: bool, padding: int = 0,
                         covariance_factor: float = 1.0) -> tuple[Tensor, Tensor]:
    return (torch.empty_like(x) if need_x else x.new_empty(0)), (torch.empty_like(y) if need_y else y.new_empty(0))


_SSIM_GRADIENTS = "the gradient of kivo.ssim and kivo.ms_ssim"


def _ssim_gradients_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    x, y, window, shift, c1, c2, grad_map, grad_mean, grad_ssim, grad_cs, *rest = _folded(
        _SSIM_GRADIENTS, info, in_dims, args, (0, 1, 6, 7, 8, 9))
    if grad_mean is not None:  # (size,): each slice's batch mean is the mean of its planes' means
        planes = x.shape[0] * x.shape[1] // info.batch_size
        grad_ssim = (grad_mean / planes).repeat_interleave(planes)
        grad_mean, grad_cs = None, torch.zeros_like(grad_ssim)
    return _unfolded(info, ssim_gradients(x, y, window, shift, c1, c2, grad_map, grad_mean, grad_ssim, grad_cs,
                                          *rest))


ssim_gradients = _operator("ssim_gradients", _SSIM_GRADIENTS, _ssim_gradients_impl, _ssim_gradients_fake,
                           _ssim_gradients_vmap)


def _float32_images(ctx: Any) -> tuple[Tensor, Tensor, Tensor]:
    """The saved images as the gradient entries take them (float32), and the window."""
    x, y, window = ctx.saved_tensors
    return x.float(), y.float(), window


def _cast_gradients(ctx: Any, gx: Tensor, gy: Tensor) -> tuple[Optional[Tensor], Optional[Tensor]]:
    x_dtype, y_dtype = ctx.image_dtypes
    need_x, need_y = ctx.needs_input_grad[0], ctx.needs_input_grad[1]
    return (gx.to(x_dtype) if need_x else None), (gy.to(y_dtype) if need_y else None)


def _save_images(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
    x, y, window, shift, c1, c2 = inputs[:6]
    ctx.save_for_backward(x, y, window)
    ctx.image_dtypes = (x.dtype, y.dtype)
    ctx.constants = (shift, c1, c2)
    # The operators' last two arguments are the options (padding, covariance factor); their flags lie between.
    ctx.flags = inputs[6:-2]
    ctx.options = tuple(inputs[-2:])


# ---- SSIM ---------------------------------------------------------------------------------------------------


def _ssim_impl(x: Tensor, y: Tensor, window: Tensor, shift: float, c1: float, c2: float, per_image: bool,
               with_map: bool, padding: int = 0, covariance_factor: float = 1.0) -> tuple[Tensor, Tensor]:
    values, ssim_map = _compute.ssim(adapt(x), adapt(y), adapt(window), shift, c1, c2, per_image, with_map, padding,
                                     covariance_factor)
    return values, (x.new_empty(0, dtype=torch.float32) if ssim_map is None else ssim_map)


def _ssim_fake(x: Tensor, y: Tensor, window: Tensor, shift: float, c1: float, c2: float, per_image: bool,
               with_map: bool, padding: int = 0, covariance_factor: float = 1.0) -> tuple[Tensor, Tensor]:
    ho, wo = _window_count(x, window, padding)
    values = x.new_empty((x.shape[0],) if per_image else (), dtype=torch.float64)
    shape = (x.shape[0], x.shape[1], ho, wo) if with_map else (0,)
    return values, x.new_empty(shape, dtype=torch.float32)


def _ssim_backward(ctx: Any, grad_values: Tensor, grad_map: Tensor) -> tuple[Optional[Tensor], ...]:
    """The gradient of SSIM values (per image or of the batch) and of the map. Without the map, the batch mean
    goes to the scalar-gradient entry and per-image means to the per-plane one; with it, every gradient is
    folded into one per-window weighting."""
    x, y, window = _float32_images(ctx)
    per_image, with_map = ctx.flags
    n, c = x.shape[0], x.shape[1]
    ho, wo = _window_count(x, window, ctx.options[0])
    need = (ctx.needs_input_grad[0], ctx.needs_input_grad[1])
    if with_map:
        per_window = grad_values / (c * ho * wo) if per_image else grad_values / (n * c * ho * wo)
        per_window = per_window.reshape(-1, 1, 1, 1) if per_image else per_window
        total = (grad_map + per_window.float()).contiguous()
        gx, gy = call("ssim_gradients", x, y, window, *ctx.constants, total, None, None, None, *need, *ctx.options)
    elif per_image:
        per_plane = (grad_values / c).float().repeat_interleave(c)
        gx, gy = call("ssim_gradients", x, y, window, *ctx.constants, None, None, per_plane,
                      torch.zeros_like(per_plane), *need, *ctx.options)
    else:
        gx, gy = call("ssim_gradients", x, y, window, *ctx.constants, None, grad_values.reshape(1).float(), None,
                      None, *need, *ctx.options)
    return (*_cast_gradients(ctx, gx, gy), None, None, None, None, None, None, None, None)


def _ssim_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    x, y, window, shift, c1, c2, per_image, with_map, *options = _folded("kivo.ssim", info, in_dims, args, (0, 1))
    (values, ssim_map), dims = _unfolded(info, ssim(x, y, window, shift, c1, c2, True, with_map, *options))
    return (values if per_image else values.mean(1), ssim_map), dims


ssim = _operator("ssim", "kivo.ssim", _ssim_impl, _ssim_fake, _ssim_vmap, _first_order(_ssim_backward, "kivo.ssim"),
                 _save_images)


# ---- Weighted SSIM --------------------------------------------------------------------------------------------


def _ssim_masked_impl(x: Tensor, y: Tensor, mask: Tensor, window: Tensor, shift: float, c1: float, c2: float,
                      with_map: bool, statistics: bool, padding: int = 0,
                      covariance_factor: float = 1.0) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    per_image, overall, totals, ssim_map = _compute.ssim_masked(adapt(x), adapt(y), adapt(mask), adapt(window), shift,
                                                                c1, c2, with_map, statistics, padding,
                                                                covariance_factor)
    return per_image, overall, totals, (x.new_empty(0, dtype=torch.float32) if ssim_map is None else ssim_map)


def _ssim_masked_fake(x: Tensor, y: Tensor, mask: Tensor, window: Tensor, shift: float, c1: float, c2: float,
                      with_map: bool, statistics: bool, padding: int = 0,
                      covariance_factor: float = 1.0) -> tuple[Tensor, Tensor, Tensor, Tensor]:
    n = x.shape[0]
    values, ssim_map = _ssim_fake(x, y, window, shift, c1, c2, True, with_map, padding)
    return values, x.new_empty((), dtype=torch.float64), x.new_empty(n, dtype=torch.float64), ssim_map


def _ssim_masked_setup(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
    x, y, mask, window, shift, c1, c2, with_map, statistics, padding, factor = inputs
    ctx.save_for_backward(x, y, mask, window, output[2])
    ctx.image_dtypes = (x.dtype, y.dtype)
    ctx.constants = (shift, c1, c2)
    ctx.with_map, ctx.statistics, ctx.options = with_map, statistics, (padding, factor)


def centre_weights(mask: Tensor, channels: int, win: int, padding: int) -> Tensor:
    """The weight of each window's centre, float32 ``(N, C, Ho, Wo)``: the mask itself for the padded modes, its
    inner (H - win + 1) x (W - win + 1) pixels for valid windows."""
    m = mask.float() / 255 if mask.dtype == torch.uint8 else mask.float()
    if padding == _compute.PADDINGS["valid"]:
        r = win // 2
        m = m[..., r:m.shape[2] - r, r:m.shape[3] - r]
    return m.expand(m.shape[0], channels, *m.shape[2:])


def _ssim_masked_backward(ctx: Any, grad_values: Tensor, grad_overall: Tensor, grad_totals: Any,
                          grad_map: Tensor) -> tuple[Optional[Tensor], ...]:
    """Image n's value is S_n / W_n, S_n = sum_c m(c) SSIM(c) and W_n its weight total, and the batch value the
    mean of the values over the K images with W_n > 0: image n's windows weigh (grad_values[n] + grad_overall / K)
    / W_n times their centre's weight (images without weight none), plus the map's own gradient."""
    x, y, mask, window, totals = ctx.saved_tensors
    x, y = x.float(), y.float()
    has = totals > 0
    grad_values = grad_values if grad_values is not None else torch.zeros_like(totals)
    grad_overall = grad_overall if grad_overall is not None else totals.new_zeros(())
    per_image = torch.where(has, (grad_values + grad_overall / has.sum()) / torch.where(has, totals, 1), 0).float()
    need = (ctx.needs_input_grad[0], ctx.needs_input_grad[1])
    flags = (*need, ctx.statistics, *ctx.options)
    if ctx.with_map and grad_map is not None:
        centres = centre_weights(mask, x.shape[1], window.shape[0], ctx.options[0])
        total = (grad_map + per_image.reshape(-1, 1, 1, 1) * centres).contiguous()
        gx, gy = call("ssim_masked_gradients", x, y, mask, window, *ctx.constants, total, None, None, None, *flags)
    else:
        gx, gy = call("ssim_masked_gradients", x, y, mask, window, *ctx.constants, None, per_image, None, None,
                      *flags)
    return (*_cast_gradients(ctx, gx, gy), *([None] * 9))


def _ssim_masked_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    x, y, mask, *rest = _folded("kivo.ssim", info, in_dims, args, (0, 1, 2))
    per_image, _, totals, ssim_map = ssim_masked(x, y, mask, *rest)
    per_image = per_image.reshape(info.batch_size, -1)
    totals = totals.reshape(info.batch_size, -1)
    (ssim_map,), (map_dim,) = _unfolded(info, (ssim_map,))
    return (per_image, weighted_mean(per_image, totals), totals, ssim_map), (0, 0, 0, map_dim)


def _ssim_masked_gradients_impl(x: Tensor, y: Tensor, mask: Tensor, window: Tensor, shift: float, c1: float,
                                c2: float, grad_map: Optional[Tensor], grad_image: Optional[Tensor],
                                grad_ssim: Optional[Tensor], grad_cs: Optional[Tensor], need_x: bool, need_y: bool,
                                statistics: bool, padding: int = 0,
                                covariance_factor: float = 1.0) -> tuple[Tensor, Tensor]:
    optional = {name: adapt(t) for name, t in (("grad_map", grad_map), ("grad_image", grad_image),
                                               ("grad_ssim", grad_ssim), ("grad_cs", grad_cs)) if t is not None}
    gx, gy = _compute.ssim_masked_gradients(adapt(x), adapt(y), adapt(mask), adapt(window), shift, c1, c2, need_x,
                                            need_y, **optional, padding=padding, covariance_factor=covariance_factor,
                                            statistics=statistics)
    return (x.new_empty(0) if gx is None else gx), (y.new_empty(0) if gy is None else gy)


def _ssim_masked_gradients_fake(x: Tensor, y: Tensor, mask: Tensor, window: Tensor, shift: float, c1: float,
                                c2: float, grad_map: Optional[Tensor], grad_image: Optional[Tensor],
                                grad_ssim: Optional[Tensor], grad_cs: Optional[Tensor], need_x: bool, need_y: bool,
                                statistics: bool, padding: int = 0,
                                covariance_factor: float = 1.0) -> tuple[Tensor, Tensor]:
    return (torch.empty_like(x) if need_x else x.new_empty(0)), (torch.empty_like(y) if need_y else y.new_empty(0))


def _ssim_masked_gradients_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    folded = _folded(_SSIM_GRADIENTS, info, in_dims, args, (0, 1, 2, 7, 8, 9, 10))
    return _unfolded(info, ssim_masked_gradients(*folded))


def _ssim_cs_masked_impl(x: Tensor, y: Tensor, mask: Tensor, window: Tensor, shift: float, c1: float, c2: float,
                         statistics: bool, padding: int = 0,
                         covariance_factor: float = 1.0) -> tuple[Tensor, Tensor, Tensor]:
    return _compute.ssim_cs_masked(adapt(x), adapt(y), adapt(mask), adapt(window), shift, c1, c2, statistics, padding,
                                   covariance_factor)


def _ssim_cs_masked_fake(x: Tensor, y: Tensor, mask: Tensor, window: Tensor, shift: float, c1: float, c2: float,
                         statistics: bool, padding: int = 0,
                         covariance_factor: float = 1.0) -> tuple[Tensor, Tensor, Tensor]:
    planes = x.shape[0] * x.shape[1]
    return tuple(x.new_empty(planes, dtype=torch.float64) for _ in range(3))  # type: ignore[return-value]


def _ssim_cs_masked_setup(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
    x, y, mask, window, shift, c1, c2, statistics, padding, factor = inputs
    ctx.save_for_backward(x, y, mask, window, output[2])
    ctx.image_dtypes = (x.dtype, y.dtype)
    ctx.constants = (shift, c1, c2)
    ctx.statistics, ctx.options = statistics, (padding, factor)


def _ssim_cs_masked_backward(ctx: Any, grad_ssim: Tensor, grad_cs: Tensor, grad_totals: Any) -> tuple[Any, ...]:
    """Plane p's values are S_p / W_p: its windows weigh their gradients / W_p (planes without weight none)."""
    x, y, mask, window, totals = ctx.saved_tensors
    has = totals > 0

    def per_weight(g: Tensor) -> Tensor:
        return torch.where(has, g / torch.where(has, totals, 1), 0).float()

    gx, gy = call("ssim_masked_gradients", x.float(), y.float(), mask, window, *ctx.constants, None, None,
                  per_weight(grad_ssim), per_weight(grad_cs), ctx.needs_input_grad[0], ctx.needs_input_grad[1],
                  ctx.statistics, *ctx.options)
    return (*_cast_gradients(ctx, gx, gy), *([None] * 8))


def _ssim_cs_masked_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    return _unfolded(info, ssim_cs_masked(*_folded("kivo.ms_ssim", info, in_dims, args, (0, 1, 2))))


ssim_masked = _operator("ssim_masked", "kivo.ssim", _ssim_masked_impl, _ssim_masked_fake, _ssim_masked_vmap,
                        _first_order(_ssim_masked_backward, "kivo.ssim"), _ssim_masked_setup)
ssim_masked_gradients = _operator("ssim_masked_gradients", _SSIM_GRADIENTS, _ssim_masked_gradients_impl,
                                  _ssim_masked_gradients_fake, _ssim_masked_gradients_vmap)
ssim_cs_masked = _operator("ssim_cs_masked", "kivo.ms_ssim", _ssim_cs_masked_impl, _ssim_cs_masked_fake,
                           _ssim_cs_masked_vmap, _first_order(_ssim_cs_masked_backward, "kivo.ms_ssim"),
                           _ssim_cs_masked_setup)


# ---- SSIM and contrast-structure per plane (one scale of MS-SSIM) ----------------------------------------------


def _ssim_cs_impl(x: Tensor, y: Tensor, window: Tensor, shift: float, c1: float, c2: float, padding: int = 0,
                  covariance_factor: float = 1.0) -> tuple[Tensor, Tensor]:
    return _compute.ssim_cs(adapt(x), adapt(y), adapt(window), shift, c1, c2, padding, covariance_factor)


def _ssim_cs_fake(x: Tensor, y: Tensor, window: Tensor, shift: float, c1: float, c2: float, padding: int = 0,
                  covariance_factor: float = 1.0) -> tuple[Tensor, Tensor]:
    planes = x.shape[0] * x.shape[1]
    return x.new_empty(planes, dtype=torch.float64), x.new_empty(planes, dtype=torch.float64)


def _ssim_cs_backward(ctx: Any, grad_ssim: Tensor, grad_cs: Tensor) -> tuple[Optional[Tensor], ...]:
    x, y, window = _float32_images(ctx)
    gx, gy = call("ssim_gradients", x, y, window, *ctx.constants, None, None, grad_ssim.float(), grad_cs.float(),
                  ctx.needs_input_grad[0], ctx.needs_input_grad[1], *ctx.options)
    return (*_cast_gradients(ctx, gx, gy), None, None, None, None, None, None)


def _ssim_cs_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    return _unfolded(info, ssim_cs(*_folded("kivo.ms_ssim", info, in_dims, args, (0, 1))))


ssim_cs = _operator("ssim_cs", "kivo.ms_ssim", _ssim_cs_impl, _ssim_cs_fake, _ssim_cs_vmap,
                    _first_order(_ssim_cs_backward, "kivo.ms_ssim"), _save_images)


# ---- The fused loss: mean SSIM and mean pixel error per image, in one pass each way ------------------------------


def _ssim_loss_impl(x: Tensor, y: Tensor, window: Tensor, shift: float, c1: float, c2: float, padding: int,
                    covariance_factor: float, op: int, param: float, need_x: bool,
                    need_y: bool) -> tuple[Tensor, Tensor, Tensor]:
    return _compute.ssim_loss(adapt(x), adapt(y), adapt(window), shift, c1, c2, padding, covariance_factor, op, param,
                              need_x, need_y)


def _ssim_loss_fake(x: Tensor, y: Tensor, window: Tensor, shift: float, c1: float, c2: float, padding: int,
                    covariance_factor: float, op: int, param: float, need_x: bool,
                    need_y: bool) -> tuple[Tensor, Tensor, Tensor]:
    ho, wo = _window_count(x, window, padding)
    maps = (4 if need_y else 3) * x.shape[0] * x.shape[1] * ho * wo if need_x or need_y else 0
    values = x.new_empty(x.shape[0], dtype=torch.float64)
    return values, torch.empty_like(values), x.new_empty(maps, dtype=torch.float32)


def _ssim_loss_grad_impl(x: Tensor, y: Tensor, window: Tensor, coefficients: Tensor, grad_ssim: Tensor,
                         grad_pixel: Tensor, shift: float, padding: int, op: int, param: float, need_x: bool,
                         need_y: bool) -> tuple[Tensor, Tensor]:
    gx, gy = _compute.ssim_loss_backward(adapt(x), adapt(y), adapt(window), adapt(coefficients), adapt(grad_ssim),
                                         adapt(grad_pixel), shift, padding, op, param, need_x, need_y)
    return (x.new_empty(0) if gx is None else gx), (y.new_empty(0) if gy is None else gy)


def _ssim_loss_grad_fake(x: Tensor, y: Tensor, window: Tensor, coefficients: Tensor, grad_ssim: Tensor,
                         grad_pixel: Tensor, shift: float, padding: int, op: int, param: float, need_x: bool,
                         need_y: bool) -> tuple[Tensor, Tensor]:
    return (torch.empty_like(x) if need_x else x.new_empty(0)), (torch.empty_like(y) if need_y else y.new_empty(0))


_SSIM_LOSSES = "kivo.SSIMLoss and kivo.L1SSIMLoss"


def _regroup_coefficients(coefficients: Tensor, windows: int, size: int, by_slice: bool) -> Tensor:
    """The coefficients of ``windows`` windows, which lie block by block over the batch (the (coef_var, coef_cov)
    pairs, bias_x, and with y's gradient bias_y), regrouped slice by slice, ``(size, floats of a slice)``
    (``by_slice``), or back from that."""
    floats = coefficients.numel() // windows  # a window's: 3, or 4 with bias_y
    blocks = [2 * windows, windows] + [windows] * (floats - 3)
    if by_slice:
        return torch.cat([block.reshape(size, -1) for block in coefficients.split(blocks)], 1)
    per_slice = coefficients.reshape(size, -1).split([b // size for b in blocks], 1)
    return torch.cat([block.reshape(-1) for block in per_slice])


def _window_total(x: Tensor, window: Tensor, padding: int) -> int:
    ho, wo = _window_count(x, window, padding)
    return x.shape[0] * x.shape[1] * ho * wo


def _ssim_loss_grad_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    x, y, window, coefficients, grad_ssim, grad_pixel, shift, padding, *rest = _folded(
        f"the gradient of {_SSIM_LOSSES}", info, in_dims, args, (0, 1, 3, 4, 5))
    coefficients = _regroup_coefficients(coefficients, _window_total(x, window, padding), info.batch_size, False)
    return _unfolded(info, ssim_loss_grad(x, y, window, coefficients, grad_ssim, grad_pixel, shift, padding, *rest))


ssim_loss_grad = _operator("ssim_loss_grad", f"the gradient of {_SSIM_LOSSES}", _ssim_loss_grad_impl,
                           _ssim_loss_grad_fake, _ssim_loss_grad_vmap)


def _ssim_loss_setup(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
    x, y, window, shift, c1, c2, padding, covariance_factor, op, param, need_x, need_y = inputs
    ctx.save_for_backward(x, y, window, output[2])
    ctx.arguments = (shift, padding, op, param, need_x, need_y)
    # The coefficients feed the backward pass and have no gradient: none is formed for them, and none is
    # zero-filled for them or for an unused mean (a map's size, every step).
    ctx.mark_non_differentiable(output[2])
    ctx.set_materialize_grads(False)


def _ssim_loss_backward(ctx: Any, grad_ssim: Tensor, grad_pixel: Tensor, grad_coefficients: Any) -> tuple[Any, ...]:
    """One kernel: the coefficients of the forward pass gathered onto the pixels, scaled per image, with the pixel
    error's derivative, in the images' type."""
    x, y, window, coefficients = ctx.saved_tensors
    shift, padding, op, param, need_x, need_y = ctx.arguments
    need_x, need_y = need_x and ctx.needs_input_grad[0], need_y and ctx.needs_input_grad[1]
    if grad_ssim is None and grad_pixel is None or not (need_x or need_y):
        return (None,) * 12

    def per_image(g: Optional[Tensor]) -> Tensor:  # an unused mean's gradient comes as None
        return x.new_zeros(x.shape[0], dtype=torch.float32) if g is None else g.float().contiguous()

    gx, gy = call("ssim_loss_grad", x, y, window, coefficients, per_image(grad_ssim), per_image(grad_pixel), shift,
                  padding, op, param, need_x, need_y)
    return (gx if need_x else None), (gy if need_y else None), *([None] * 10)


def _ssim_loss_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    x, y, window, shift, c1, c2, padding, *rest = _folded(_SSIM_LOSSES, info, in_dims, args, (0, 1))
    ssim_values, pixel_values, coefficients = ssim_loss(x, y, window, shift, c1, c2, padding, *rest)
    if coefficients.numel() > 0:
        coefficients = _regroup_coefficients(coefficients, _window_total(x, window, padding), info.batch_size, True)
    return _unfolded(info, (ssim_values, pixel_values, coefficients))


ssim_loss = _operator("ssim_loss", _SSIM_LOSSES, _ssim_loss_impl, _ssim_loss_fake, _ssim_loss_vmap,
                      _first_order(_ssim_loss_backward, _SSIM_LOSSES), _ssim_loss_setup)


# ---- Pooling between MS-SSIM's scales ---------------------------------------------------------------------------


def _pool_impl(x: Tensor, zero_pad: bool) -> Tensor:
    return _compute.pool2x2(adapt(x), zero_pad)


def _pool_fake(x: Tensor, zero_pad: bool) -> Tensor:
    pad = int(zero_pad)
    return x.new_empty(*x.shape[:2], (x.shape[2] + pad) // 2, (x.shape[3] + pad) // 2,
                       dtype=torch.float64 if x.dtype == torch.float64 else torch.float32)


def _pool_setup(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
    x, zero_pad = inputs
    ctx.shape, ctx.dtype = x.shape, x.dtype
    ctx.pads = [x.shape[2] % 2, x.shape[3] % 2] if zero_pad else [0, 0]


def _pool_backward(ctx: Any, grad: Tensor) -> tuple[Any, ...]:
    """The framework's average-pooling gradient (each sample its window's gradient over 4; 0 for a dropped row or
    column), which reads the images' shape only, in the images' type."""
    shape = grad.new_empty(()).expand(ctx.shape)
    g = torch.ops.aten.avg_pool2d_backward(grad, shape, [2, 2], [2, 2], ctx.pads, False, True, None)
    return g.to(ctx.dtype), None


def _pool_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    x, zero_pad = _folded("kivo.ms_ssim", info, in_dims, args, (0,))
    (pooled,), (dim,) = _unfolded(info, (pool2x2(x, zero_pad),))
    return pooled, dim


pool2x2 = _operator("pool2x2", "kivo.ms_ssim", _pool_impl, _pool_fake, _pool_vmap, _pool_backward, _pool_setup)


# ---- Video: block SSIM and exact squared errors ------------------------------------------------------------------


def _block_ssim_impl(x: Tensor, y: Tensor, depth: int) -> tuple[Tensor, Tensor]:
    return _compute.block_ssim(adapt(x), adapt(y), depth)


def _block_ssim_fake(x: Tensor, y: Tensor, depth: int) -> tuple[Tensor, Tensor]:
    return x.new_empty(x.shape[0], dtype=torch.float64), x.new_empty(x.shape[0], dtype=torch.uint64)


def _block_ssim_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    return _unfolded(info, block_ssim(*_folded("kivo.video", info, in_dims, args, (0, 1))))


block_ssim = _operator("block_ssim", "kivo.video", _block_ssim_impl, _block_ssim_fake, _block_ssim_vmap)


# ---- Pixel errors ------------------------------------------------------------------------------------------------

# The derivative of each per-sample error term with respect to d = x - y (param: eps^2 for Charbonnier, delta
# for Huber).
_PIXEL_DERIVATIVES: dict[int, Callable[[Tensor, float], Tensor]] = {
    _compute.PIXEL_OPS["squared"]: lambda d, p: 2 * d,
    _compute.PIXEL_OPS["absolute"]: lambda d, p: torch.sign(d),
    _compute.PIXEL_OPS["charbonnier"]: lambda d, p: d / torch.sqrt(d * d + p),
    _compute.PIXEL_OPS["huber"]: lambda d, p: d.clamp(-p, p),
}


def _pixel_impl(x: Tensor, y: Tensor, op: int, param: float) -> tuple[Tensor, Tensor]:
    return _compute.pixel(adapt(x), adapt(y), op, param)


def _pixel_fake(x: Tensor, y: Tensor, op: int, param: float) -> tuple[Tensor, Tensor]:
    return x.new_empty(x.shape[0], dtype=torch.float64), x.new_empty((), dtype=torch.float64)


def _pixel_setup(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
    x, y, op, param = inputs
    ctx.save_for_backward(x, y)
    ctx.op, ctx.param = op, param


def _pixel_backward(ctx: Any, grad_image: Tensor, grad_all: Tensor) -> tuple[Optional[Tensor], ...]:
    """Closed form: every sample of image n weighs grad_image[n] / (samples per image) + grad_all / samples."""
    x, y = ctx.saved_tensors
    work = torch.float64 if x.dtype == torch.float64 else torch.float32
    d = x.to(work) - y.to(work)
    weight = grad_image.to(work) / x[0].numel() + grad_all.to(work) / x.numel()
    g = weight.reshape(-1, *([1] * (x.dim() - 1))) * _PIXEL_DERIVATIVES[ctx.op](d, ctx.param)
    return (g.to(x.dtype) if ctx.needs_input_grad[0] else None), (
        (-g).to(y.dtype) if ctx.needs_input_grad[1] else None), None, None


_PIXEL = "kivo.mse, kivo.mae, kivo.charbonnier, kivo.huber and kivo.psnr"


def _pixel_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    per_image, _ = pixel(*_folded(_PIXEL, info, in_dims, args, (0, 1)))
    per_image = per_image.reshape(info.batch_size, -1)
    return (per_image, per_image.mean(1)), (0, 0)  # (a slice's images have the same number of samples)


pixel = _operator("pixel", _PIXEL, _pixel_impl, _pixel_fake, _pixel_vmap, _pixel_backward, _pixel_setup)


# ---- Weighted pixel errors ----------------------------------------------------------------------------------------


def image_weights(mask: Tensor, channels: int) -> Tensor:
    """The total weight of each image's samples, float64 ``(N,)``, of a mask as ``pixel_masked`` takes it (a
    mask of one plane per image counts once per channel)."""
    weights = mask.double() / 255 if mask.dtype == torch.uint8 else mask.double()
    return weights.sum((1, 2, 3)) * (channels if mask.shape[1] == 1 else 1)


def weighted_mean(values: Tensor, weights: Tensor) -> Tensor:
    """The mean of per-image values over the images whose total weight is positive (NaN when none is), along the
    last dimension."""
    has = weights > 0
    return torch.where(has, values, 0).sum(-1) / has.sum(-1)


def _pixel_masked_impl(x: Tensor, y: Tensor, mask: Tensor, op: int, param: float) -> tuple[Tensor, Tensor]:
    return _compute.pixel_masked(adapt(x), adapt(y), adapt(mask), op, param)


def _pixel_masked_fake(x: Tensor, y: Tensor, mask: Tensor, op: int, param: float) -> tuple[Tensor, Tensor]:
    return _pixel_fake(x, y, op, param)


def _pixel_masked_setup(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
    x, y, mask, op, param = inputs
    ctx.save_for_backward(x, y, mask)
    ctx.op, ctx.param = op, param


def _pixel_masked_backward(ctx: Any, grad_image: Tensor, grad_all: Tensor) -> tuple[Optional[Tensor], ...]:
    """Closed form: sample s of image n weighs m_s (grad_image[n] + grad_all / K) / W_n, W_n the image's total
    weight and K the number of images with W_n > 0; images without weight get none."""
    x, y, mask = ctx.saved_tensors
    work = torch.float64 if x.dtype == torch.float64 else torch.float32
    total = image_weights(mask, x.shape[1])
    has = total > 0
    scale = torch.where(has, (grad_image.double() + grad_all.double() / has.sum()) / torch.where(has, total, 1), 0)
    m = mask.to(work) / 255 if mask.dtype == torch.uint8 else mask.to(work)
    d = x.to(work) - y.to(work)
    g = scale.to(work).reshape(-1, 1, 1, 1) * m * _PIXEL_DERIVATIVES[ctx.op](d, ctx.param)
    return (g.to(x.dtype) if ctx.needs_input_grad[0] else None), (
        (-g).to(y.dtype) if ctx.needs_input_grad[1] else None), None, None, None


def _pixel_masked_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    x, y, mask, *rest = _folded(_PIXEL, info, in_dims, args, (0, 1, 2))
    per_image, _ = pixel_masked(x, y, mask, *rest)
    per_image = per_image.reshape(info.batch_size, -1)
    weights = image_weights(mask, x.shape[1]).reshape(info.batch_size, -1)
    return (per_image, weighted_mean(per_image, weights)), (0, 0)


pixel_masked = _operator("pixel_masked", _PIXEL, _pixel_masked_impl, _pixel_masked_fake, _pixel_masked_vmap,
                         _pixel_masked_backward, _pixel_masked_setup)


# ---- GMSD ------------------------------------------------------------------------------------------------------


def _gmsd_impl(x: Tensor, y: Tensor, downsample: bool, c: float, luma: bool) -> tuple[Tensor, Tensor]:
    return _compute.gmsd(adapt(x), adapt(y), downsample, c, luma)


def _gmsd_fake(x: Tensor, y: Tensor, downsample: bool, c: float, luma: bool) -> tuple[Tensor, Tensor]:
    return x.new_empty(x.shape[0], dtype=torch.float64), x.new_empty(x.shape[0], dtype=torch.float64)


def _gmsd_setup(ctx: Any, inputs: tuple[Any, ...], output: Any) -> None:
    pass


def _gmsd_backward(ctx: Any, grad_mean: Tensor, grad_gmsd: Tensor) -> tuple[Optional[Tensor], ...]:
    raise RuntimeError("kivo.gmsd has no gradient: it is an evaluation metric. Compute it on detached tensors "
                       "(x.detach()), and train with a differentiable loss such as kivo.ssim or kivo.mse.")


def _gmsd_vmap(info: Any, in_dims: tuple[Optional[int], ...], *args: Any) -> Any:
    return _unfolded(info, gmsd(*_folded("kivo.gmsd", info, in_dims, args, (0, 1))))


gmsd = _operator("gmsd", "kivo.gmsd", _gmsd_impl, _gmsd_fake, _gmsd_vmap, _gmsd_backward, _gmsd_setup)
