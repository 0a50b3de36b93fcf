"""What a training loop runs into: inference-mode validation before training, autocast, NaN from a diverging model,
torch.func transforms, double backward, float64 far from the data range, the losses' reductions, and a DataLoader
that forks its workers after the training process computed."""

import threading
import warnings

import numpy as np
import pytest
import torch

import kivo
import reference as R

pytestmark = pytest.mark.host_library


def test_windows_cached_under_inference_mode_serve_later_gradients():
    x, y = R.images((1, 3, 40, 40), seed=31)
    with torch.inference_mode():  # validation before training: the first call caches the windows
        kivo.ssim(x, y), kivo.ms_ssim(x, y, win_size=3, weights=(0.5, 0.5)), kivo.L1SSIMLoss()(x, y)
    for loss in (kivo.ssim, lambda a, b: kivo.ms_ssim(a, b, win_size=3, weights=(0.5, 0.5)),
                 kivo.SSIMLoss(), kivo.MSSSIMLoss(win_size=3, weights=(0.5, 0.5)), kivo.L1SSIMLoss()):
        a = x.clone().requires_grad_()
        loss(a, y).backward()
        assert torch.isfinite(a.grad).all()


def test_windows_cached_inside_torch_func_transforms_serve_later_calls():
    x, y = R.images((1, 1, 24, 24), seed=39)
    ssim = lambda t: kivo.ssim(t, y, win_sigma=1.37)  # noqa: E731  (a window no other test builds)
    with pytest.raises(RuntimeError, match="differentiable once only"):  # built under two transform levels
        torch.func.grad(lambda t: torch.func.grad(ssim)(t).sum())(x)
    torch.testing.assert_close(ssim(x), R.ssim(x.double(), y.double(), R.gaussian(11, 1.37), 1.0)[0][0].float())


def test_ms_ssim_passes_nan_through():
    x, y = R.images((1, 1, 48, 48), seed=32)
    options = dict(win_size=3, weights=(0.3, 0.3, 0.4))
    assert torch.isnan(kivo.ms_ssim(torch.full_like(x, float("nan")), y, **options))
    one_nan = x.clone()
    one_nan[0, 0, 5, 7] = float("nan")
    assert torch.isnan(kivo.MSSSIMLoss(**options)(one_nan, y))
    assert np.isnan(kivo.ms_ssim(one_nan.numpy(), y.numpy(), **options))


def test_losses_promote_mixed_floating_types_under_autocast():
    x, y = R.images((2, 3, 32, 32), seed=33)
    prediction = x.bfloat16().requires_grad_()
    for loss in (kivo.SSIMLoss(), kivo.L1SSIMLoss()):
        value = loss(prediction, y)
        assert value.dtype == torch.float32
        torch.testing.assert_close(value, loss(prediction.detach().float(), y))
        value.backward()
        assert prediction.grad.dtype == torch.bfloat16
        prediction.grad = None


def test_float64_far_from_the_data_range_warns():
    x, y = R.images((1, 1, 32, 32), dtype=torch.float64, seed=34)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kivo.ssim(x + 3, y + 3)  # within 4 ranges of the middle: accurate, no warning
    with pytest.warns(RuntimeWarning, match="float64 samples lie up to 1e\\+03 from the middle of the data range"):
        kivo.ssim(x + 1000, y + 1000)


def test_torch_func_grad_and_double_backward():
    x, y = R.images((1, 2, 24, 24), seed=35)
    a = x.clone().requires_grad_()
    kivo.ssim(a, y).backward()
    torch.testing.assert_close(torch.func.grad(lambda t: kivo.ssim(t, y))(x), a.grad, rtol=0, atol=0)
    a = x.clone().requires_grad_()
    (g,) = torch.autograd.grad(kivo.ssim(a, y), a, create_graph=True)
    with pytest.raises(RuntimeError, match="kivo.ssim: differentiable once only"):
        g.sum().backward()
    ms_ssim = lambda t: kivo.ms_ssim(t, y, win_size=3, weights=(0.5, 0.5))  # noqa: E731
    for second_order in (torch.func.grad(lambda t: torch.func.grad(ms_ssim)(t).sum()),
                         torch.func.jacrev(torch.func.jacrev(ms_ssim))):
        with pytest.raises(RuntimeError, match="kivo.ms_ssim: differentiable once only"):
            second_order(x)
    with pytest.raises(RuntimeError, match="kivo.SSIMLoss and kivo.L1SSIMLoss: no forward-mode derivative"):
        torch.func.jacfwd(lambda t: kivo.SSIMLoss()(t, y))(x)
    with pytest.raises(RuntimeError, match="kivo.mse, .*: no forward-mode derivative"):
        torch.func.hessian(kivo.mse)(x, y)


def stacked(results):
    """Per-slice results (tensors, or tuples of them) stacked as vmap returns them."""
    return tuple(map(torch.stack, zip(*results))) if isinstance(results[0], tuple) else torch.stack(results)


def test_vmap_folds_the_vmapped_dimension_into_the_batch():
    x, y = R.images((3, 2, 2, 24, 24), seed=38)  # 3 slices of 2 images
    metrics = {
        "ssim": lambda a, b: kivo.ssim(a, b),
        "ssim per image, map": lambda a, b: kivo.ssim(a, b, reduction="none", return_map=True, padding="reflect"),
        "ms_ssim": lambda a, b: kivo.ms_ssim(a, b, win_size=3, weights=(0.5, 0.5)),
        "psnr": lambda a, b: kivo.psnr(a, b, reduction="none"),
        "mse": kivo.mse, "gmsd": kivo.gmsd, "L1SSIMLoss": kivo.L1SSIMLoss(padding="same"),
        "float64 ssim": lambda a, b: kivo.ssim(a.double(), b),
    }
    for name, metric in metrics.items():
        for got, y_of in ((torch.func.vmap(metric)(x, y), y), (torch.func.vmap(metric, in_dims=(0, None))(x, y[1]),
                                                              y[[1, 1, 1]])):
            torch.testing.assert_close(got, stacked([metric(x[i], y_of[i]) for i in range(3)]),
                                       msg=lambda m: f"{name}: {m}")
    # Per-slice gradients, with respect to both images (the fused loss's backward then reads bias_y too).
    for loss in (lambda a, b: kivo.ssim(a, b), kivo.SSIMLoss(), kivo.MSSSIMLoss(win_size=3, weights=(0.5, 0.5))):
        got = torch.func.vmap(torch.func.grad(loss, argnums=(0, 1)))(x, y)
        want = stacked([torch.autograd.grad(loss(a, b), (a, b))
                        for a, b in zip(x.clone().requires_grad_(), y.clone().requires_grad_())])
        torch.testing.assert_close(got, want, rtol=1e-5, atol=1e-7)
    window = torch.stack([R.gaussian(5), R.gaussian(7, 2.0)[1:-1]])
    with pytest.raises(RuntimeError, match="kivo.ssim: torch.func.vmap over the window"):
        torch.func.vmap(lambda a, b, w: kivo.ssim(a, b, win=w))(x[:2], y[:2], window)


def test_window_as_a_numpy_array_with_tensors():
    x, y = R.images((1, 1, 24, 24), seed=36)
    taps = R.gaussian(7)
    assert kivo.ssim(x, y, win=taps.numpy()) == kivo.ssim(x, y, win=taps)


def test_loss_reductions_and_l1_in_units_of_the_data_range():
    x, y = R.images((3, 3, 32, 32), seed=37)
    x8, y8 = (x * 255).round().to(torch.uint8), (y * 255).round().to(torch.uint8)
    loss = kivo.L1SSIMLoss(reduction="none")
    per_image = loss(x8, y8)
    want = 0.8 * kivo.mae(x8, y8, reduction="none") / 255 + 0.2 * (1 - kivo.ssim(x8, y8, reduction="none"))
    torch.testing.assert_close(per_image, want)
    torch.testing.assert_close(kivo.L1SSIMLoss(reduction="sum")(x8, y8), per_image.sum())
    torch.testing.assert_close(kivo.L1SSIMLoss()(x8, y8), per_image.mean())
    torch.testing.assert_close(kivo.SSIMLoss(reduction="sum")(x, y), (1 - kivo.ssim(x, y, reduction="none")).sum())
    # The trainers' loss: SSIM over the same-size map with zero padding.
    same = kivo.L1SSIMLoss(padding="same")(x, y)
    torch.testing.assert_close(same, 0.8 * kivo.mae(x, y) + 0.2 * (1 - kivo.ssim(x, y, padding="zeros")))
    assert same != kivo.L1SSIMLoss()(x, y)
    with pytest.raises(ValueError, match="padding must be one of"):
        kivo.SSIMLoss(padding="circular")


def ssim_and_gradient(x, y):
    """The SSIM of a pair and its gradient with respect to x."""
    a = x.clone().requires_grad_()
    value = kivo.ssim(a, y)
    value.backward()
    return value.detach(), a.grad


class Scored(torch.utils.data.Dataset):
    """Pairs whose items are their SSIM and its gradient, computed in the process that fetches them."""

    def __init__(self, pairs):
        self.pairs = pairs

    def __len__(self):
        return len(self.pairs)

    def __getitem__(self, i):
        return ssim_and_gradient(*self.pairs[i])


def test_dataloader_workers_forked_while_the_parent_computes():
    """Workers forked after the parent computed, and while another of its threads computes (the pool's helpers busy,
    its lock taken at times): each worker computes what the parent did, and none hangs."""
    pairs = [R.images((2, 3, 96, 96), seed=38 + i) for i in range(4)]
    busy, stop = R.images((4, 3, 256, 256), seed=42), threading.Event()

    def compute_until_stopped():
        while not stop.is_set():
            kivo.ssim(*busy)

    threads = kivo.cpu_threads()
    kivo.cpu_threads(3)  # helper threads, even on one processor
    computing = threading.Thread(target=compute_until_stopped)
    try:
        want = [ssim_and_gradient(x, y) for x, y in pairs]
        computing.start()
        for _ in range(8):  # two forks each
            loader = torch.utils.data.DataLoader(Scored(pairs), batch_size=None, num_workers=2,
                                                 multiprocessing_context="fork", timeout=10)  # a hung worker fails
            got = list(loader)
            assert len(got) == len(want)
            for (value, gradient), (want_value, want_gradient) in zip(got, want):
                assert torch.equal(value, want_value) and torch.equal(gradient, want_gradient)
    finally:
        stop.set()
        if computing.is_alive():
            computing.join()
        kivo.cpu_threads(threads)


def test_float_images_in_0_255_with_the_default_range_warn_at_every_entry():
    x, y = R.images((1, 3, 32, 32), seed=36)
    entries = {
        "ssim": lambda a, b: kivo.ssim(a, b),
        "ms_ssim": lambda a, b: kivo.ms_ssim(a, b, win_size=3, weights=(0.5, 0.5)),
        "psnr": lambda a, b: kivo.psnr(a, b),
        "gmsd": lambda a, b: kivo.gmsd(a, b),
        "rgb_to_y": lambda a, b: kivo.rgb_to_y(a),
        "SSIMLoss": lambda a, b: kivo.SSIMLoss()(a, b),
        "L1SSIMLoss": lambda a, b: kivo.L1SSIMLoss()(a, b),
    }
    for name, entry in entries.items():
        for a, b in ((x * 255, y * 255), ((x * 255).numpy(), (y * 255).numpy())):
            if name.endswith("Loss") and not isinstance(a, torch.Tensor):
                continue
            with pytest.warns(RuntimeWarning, match=r"float32 samples lie up to 2\d\d from the middle of the data "
                              r"range \[0, 1\] \(they span [\d.]+ to 2[\d.]+\): for images in 0..255 pass "
                              r"data_range=255 \(or divide them by 255\)") as caught:
                entry(a, b)
            assert caught[0].filename == __file__, (name, caught[0].filename)  # the caller's line
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            entry(x, y)  # within the range
            entry(x * 2 - 1, y * 2 - 1)  # [-1, 1] with range 1: outside, but not far
    big_x, big_y = R.images((1, 3, 64, 64), seed=37)  # after the first calls, every k-th sample: still caught
    with pytest.warns(RuntimeWarning, match="data_range=255"):
        kivo.ssim(big_x * 255, big_y * 255)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kivo.ssim(x * 255, y * 255, data_range=255)
