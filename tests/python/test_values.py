"""Every metric against its float64 reference, for every element type, window and reduction, on CPU tensors (the
simulation library), CUDA tensors where a GPU is present, and NumPy arrays."""

import os

import numpy as np
import pytest
import torch

import kivo
import reference as R

pytestmark = pytest.mark.host_library

FLOATING = [torch.float16, torch.bfloat16, torch.float32, torch.float64]


def span(dtype):
    return 255.0 if dtype == torch.uint8 else 1.0


def result_dtype(dtype):
    return torch.float64 if dtype == torch.float64 else torch.float32


@pytest.mark.parametrize("dtype", R.DTYPES)
@pytest.mark.parametrize("win", [3, 5, 7, 9, 11])
def test_ssim_per_image_mean_and_map(device, dtype, win):
    # Two images of three channels whose windows leave partial 32 x 64 tiles in both directions.
    x, y = R.images((2, 3, 70 + win, 33 + win), dtype, seed=win, device=device)
    want, want_map = R.ssim(R.as_seen(x), R.as_seen(y), R.gaussian(win), span(dtype))
    per_image, ssim_map = kivo.ssim(x, y, win_size=win, reduction="none", return_map=True)
    assert per_image.dtype == result_dtype(dtype) and per_image.device == x.device
    assert ssim_map.shape == (2, 3, 71, 34) and ssim_map.dtype == torch.float32
    torch.testing.assert_close(per_image.double().cpu(), want, rtol=0, atol=1e-6)
    torch.testing.assert_close(ssim_map.double().cpu(), want_map, rtol=0, atol=5e-6)
    mean = kivo.ssim(x, y, win_size=win)
    assert mean.shape == () and abs(mean.item() - want.mean().item()) < 1e-6


def test_ssim_of_identical_and_swapped_images_within_float32_rounding(device):
    x, y = R.images((8, 3, 64, 48), torch.float64, seed=21, device=device)
    same, same_map = kivo.ssim(x, x, reduction="none", return_map=True)
    assert (same - 1).abs().max() < 1e-7 and (same_map - 1).abs().max() < 4e-7
    swapped = kivo.ssim(y, x, reduction="none", return_map=True)
    for a, b in zip(kivo.ssim(x, y, reduction="none", return_map=True), swapped):
        torch.testing.assert_close(a, b, rtol=0, atol=5e-7)


def test_ssim_custom_windows_are_applied_unmirrored(device):
    x, y = R.images((1, 2, 50, 40), seed=3, device=device)
    taps = torch.tensor([0.05, 0.1, 0.15, 0.3, 0.4])  # asymmetric: a mirrored filter would differ
    want = R.ssim(x.double(), y.double(), taps, 1.0)[0]
    for win in (taps.to(device), taps.double().to(device), taps.tolist()):
        torch.testing.assert_close(kivo.ssim(x, y, win=win, reduction="none").double().cpu(), want, rtol=0,
                                   atol=1e-6)


def test_ssim_sigma_data_range_and_constants(device):
    x, y = R.images((1, 1, 40, 40), seed=4, device=device)
    x, y = 4 * x, 4 * y  # samples in [0, 4]
    want = R.ssim(x.double(), y.double(), R.gaussian(7, 2.5), 4.0, K=(0.02, 0.05))[0].mean()
    got = kivo.ssim(x, y, win_size=7, win_sigma=2.5, data_range=4.0, K=(0.02, 0.05))
    assert abs(got.item() - want.item()) < 1e-6


def test_single_images_and_planes(device):
    x, y = R.images((3, 40, 36), seed=5, device=device)
    value, ssim_map = kivo.ssim(x, y, reduction="none", return_map=True)
    assert value.shape == () and ssim_map.shape == (3, 30, 26)
    assert abs(value.item() - R.ssim(x[None].double(), y[None].double(), R.gaussian(), 1.0)[0].item()) < 1e-6
    plane_value, plane_map = kivo.ssim(x[0], y[0], return_map=True)
    assert plane_map.shape == (30, 26)
    assert abs(plane_value.item() - R.ssim(x[None, :1].double(), y[None, :1].double(), R.gaussian(), 1.0)[0].item()) < 1e-6


def test_non_contiguous_inputs_give_the_contiguous_results(device):
    x, y = R.images((2, 3, 48, 40), seed=6, device=device)
    xt, yt = x.transpose(2, 3), y.transpose(2, 3)
    assert not xt.is_contiguous()
    torch.testing.assert_close(kivo.ssim(xt, yt, reduction="none"), kivo.ssim(xt.contiguous(), yt.contiguous(),
                                                                             reduction="none"), rtol=0, atol=0)
    torch.testing.assert_close(kivo.mse(x[:, ::2], y[:, ::2]), kivo.mse(x[:, ::2].contiguous(), y[:, ::2].contiguous()),
                               rtol=0, atol=0)


@pytest.mark.parametrize("dtype", R.DTYPES)
def test_ms_ssim(device, dtype):
    x, y = R.images((2, 3, 180, 190), dtype, noise=0.1, seed=7, device=device)
    want = R.ms_ssim(R.as_seen(x), R.as_seen(y), R.gaussian(), span(dtype), kivo.functional.MS_SSIM_WEIGHTS)
    got = kivo.ms_ssim(x, y, reduction="none")
    assert got.dtype == result_dtype(dtype)
    torch.testing.assert_close(got.double().cpu(), want, rtol=0, atol=2e-6)
    assert abs(kivo.ms_ssim(x, y).item() - want.mean().item()) < 2e-6


def test_ms_ssim_with_fewer_scales_and_odd_extents(device):
    # Odd extents at every scale: the last row and column are dropped before each 2 x 2 average.
    x, y = R.images((1, 2, 61, 57), noise=0.2, seed=8, device=device)
    weights = (0.3, 0.3, 0.4)
    want = R.ms_ssim(x.double(), y.double(), R.gaussian(7), 1.0, weights)
    got = kivo.ms_ssim(x, y, win_size=7, weights=weights, reduction="none")
    torch.testing.assert_close(got.double().cpu(), want, rtol=0, atol=2e-6)


PIXEL_METRICS = {
    "mse": (lambda x, y: kivo.mse(x, y, reduction="none"), lambda d: d * d),
    "mae": (lambda x, y: kivo.mae(x, y, reduction="none"), lambda d: d.abs()),
    "charbonnier": (lambda x, y: kivo.charbonnier(x, y, eps=0.01, reduction="none"),
                    lambda d: torch.sqrt(d * d + 1e-4)),
    "huber": (lambda x, y: kivo.huber(x, y, delta=0.1, reduction="none"),
              lambda d: torch.where(d.abs() < 0.1, d * d / 2, 0.1 * (d.abs() - 0.05))),
}


@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("metric", sorted(PIXEL_METRICS))
def test_pixel_errors(device, dtype, metric):
    compute, term = PIXEL_METRICS[metric]
    x, y = R.images((3, 2, 33, 35), dtype, seed=9, device=device)
    want = term(R.as_seen(x) - R.as_seen(y)).mean(dim=(1, 2, 3))
    got = compute(x, y)
    assert got.dtype == result_dtype(dtype) and got.shape == (3,)
    torch.testing.assert_close(got.double().cpu(), want.cpu(), rtol=2e-6, atol=1e-9)


def test_pixel_errors_of_8_bit_images_are_in_sample_units(device):
    x, y = R.images((2, 3, 20, 24), torch.uint8, seed=10, device=device)
    d = x.double() - y.double()
    torch.testing.assert_close(kivo.mse(x, y).double().cpu(), (d * d).mean().cpu(), rtol=1e-6, atol=0)
    torch.testing.assert_close(kivo.mae(x, y, reduction="none").double().cpu(), d.abs().mean(dim=(1, 2, 3)).cpu(),
                               rtol=1e-6, atol=0)
    want_psnr = 10 * torch.log10(255.0**2 / (d * d).mean(dim=(1, 2, 3)))
    torch.testing.assert_close(kivo.psnr(x, y, reduction="none").double().cpu(), want_psnr.cpu(), rtol=1e-6, atol=0)


def test_psnr_mean_is_the_mean_of_per_image_values(device):
    x, y = R.images((4, 1, 16, 16), seed=11, device=device)
    y = y.clone()
    y[0] = x[0] + 0.01  # one image much closer than the others
    per_image = kivo.psnr(x, y, reduction="none")
    assert abs(kivo.psnr(x, y).item() - per_image.double().mean().item()) < 1e-5
    assert kivo.psnr(x, x, reduction="none").isinf().all()
    assert abs(kivo.psnr(2 * x, 2 * y, data_range=2.0).item() - kivo.psnr(x, y).item()) < 1e-4


@pytest.mark.parametrize("dtype", R.DTYPES)
@pytest.mark.parametrize("channels", [1, 3])
@pytest.mark.parametrize("downsample", [True, False])
def test_gmsd(device, dtype, channels, downsample):
    x, y = R.images((2, channels, 45, 38), dtype, seed=12, device=device)
    c = 170.0 * (span(dtype) / 255.0) ** 2
    want = R.gmsd(R.as_seen(x), R.as_seen(y), c, downsample)
    got = kivo.gmsd(x, y, downsample=downsample, reduction="none")
    assert got.dtype == result_dtype(dtype)
    torch.testing.assert_close(got.double().cpu(), want, rtol=0, atol=2e-6)
    assert kivo.gmsd(x, x).item() == 0.0


@pytest.mark.parametrize("dtype", R.DTYPES)
def test_gmsd_of_colour_images_is_that_of_their_luma(device, dtype):
    # The luma as defined: red first, each product and sum rounded in float32 (float64 for float64 images).
    x, y = R.images((2, 3, 45, 38), dtype, seed=5, device=device)
    work = torch.float64 if dtype == torch.float64 else torch.float32

    def luma(t):
        return 0.299 * t[:, :1].to(work) + 0.587 * t[:, 1:2].to(work) + 0.114 * t[:, 2:].to(work)

    for downsample in (True, False):
        want = kivo.gmsd(luma(x), luma(y), data_range=span(dtype), downsample=downsample, reduction="none")
        assert torch.equal(kivo.gmsd(x, y, downsample=downsample, reduction="none"), want)


def test_numpy_arrays_give_numpy_results_equal_to_cpu_tensors():
    x, y = R.images((2, 3, 40, 44), seed=13)
    for dtype in (np.uint8, np.float32, np.float64):
        xn = (x.numpy() * 255).astype(np.uint8) if dtype == np.uint8 else x.numpy().astype(dtype)
        yn = (y.numpy() * 255).astype(np.uint8) if dtype == np.uint8 else y.numpy().astype(dtype)
        xt, yt = torch.from_numpy(xn), torch.from_numpy(yn)
        for name in ("ssim", "mse", "mae", "psnr", "gmsd"):
            metric = getattr(kivo, name)
            got, want = metric(xn, yn, reduction="none"), metric(xt, yt, reduction="none")
            assert isinstance(got, np.ndarray) and got.dtype == (np.float64 if dtype == np.float64 else np.float32)
            np.testing.assert_array_equal(got, want.numpy())
        value, ssim_map = kivo.ssim(xn, yn, return_map=True)
        # A single value is a NumPy scalar of the result type, from every function.
        for single in (value, kivo.mse(xn, yn), kivo.psnr(xn[0], yn[0], reduction="none"), kivo.gmsd(xn, yn)):
            assert isinstance(single, np.generic) and single.dtype == got.dtype
        assert ssim_map.shape == (2, 3, 30, 34)
    # MS-SSIM pools the scales with NumPy or PyTorch: the same bits either way, an odd side dropped or padded.
    big_x, big_y = R.images((2, 1, 181, 197), seed=14)
    for pool in ("drop", "zero-pad"):
        got = kivo.ms_ssim(big_x.numpy(), big_y.numpy(), pool=pool, reduction="none")
        np.testing.assert_array_equal(got, kivo.ms_ssim(big_x, big_y, pool=pool, reduction="none").numpy())


def test_pooling_between_scales_has_the_bits_of_avg_pool2d(device):
    # Every element type pools in float32 (float64 stays), odd and even sides, both modes; negative zeros pool to
    # +0 as avg_pool2d's do. The gradient and vmap are avg_pool2d's too.
    from kivo import _torch as ops
    g = torch.Generator().manual_seed(21)
    x = (torch.randn(2, 3, 23, 18, generator=g) * 100).to(device)
    x[0, 0, :2, :2] = -0.0
    for dtype in (torch.float32, torch.float64, torch.float16, torch.uint8):
        a = x.abs().clamp(max=255).to(dtype) if dtype == torch.uint8 else x.to(dtype)
        work = a.double() if dtype == torch.float64 else a.float()
        for zero_pad in (False, True):
            pads = (a.shape[2] % 2, a.shape[3] % 2) if zero_pad else 0
            want = torch.nn.functional.avg_pool2d(work, 2, padding=pads)
            got = ops.call("pool2x2", a, zero_pad)
            assert got.dtype == want.dtype and torch.equal(got, want) and torch.equal(got.signbit(), want.signbit())
            if dtype == torch.float32:
                grad = torch.randn(want.shape, generator=g).to(device)
                leaf = a.clone().requires_grad_()
                ops.call("pool2x2", leaf, zero_pad).backward(grad)
                want_grad, = torch.autograd.grad(torch.nn.functional.avg_pool2d(a.requires_grad_(), 2, padding=pads),
                                                 a, grad)
                assert torch.equal(leaf.grad, want_grad)
                a.requires_grad_(False)
                mapped = torch.func.vmap(lambda t: ops.call("pool2x2", t, zero_pad))(a.reshape(2, 1, 3, 23, 18))
                assert torch.equal(mapped.reshape(want.shape), want)


def test_per_image_values_do_not_depend_on_the_batch(device):
    x, y = R.images((6, 3, 64, 60), seed=15, device=device)
    for name in ("ssim", "ms_ssim", "psnr", "mse", "mae", "gmsd"):
        metric = getattr(kivo, name)
        options = {"win_size": 3, "weights": (0.5, 0.5)} if name == "ms_ssim" else {}
        batch = metric(x, y, reduction="none", **options)
        alone = torch.stack([metric(x[i:i + 1], y[i:i + 1], reduction="none", **options)[0] for i in range(6)])
        assert torch.equal(batch, alone), name
    # Samples spread over many binary orders of magnitude, so that float64 sums depend on their order (float64
    # images, so that the results keep every bit).
    g = torch.Generator().manual_seed(16)
    exponents = torch.randint(0, 40, (6, 3, 64, 60), generator=g).double()
    spread = (torch.rand(6, 3, 64, 60, generator=g, dtype=torch.float64) * torch.exp2(-exponents)).to(device)
    batch = kivo.mse(spread, torch.zeros_like(spread), reduction="none")
    assert torch.equal(batch, torch.cat([kivo.mse(spread[i:i + 1], torch.zeros_like(spread[:1]), reduction="none")
                                         for i in range(6)]))



def test_batches_beyond_one_launch_run_in_parts(device, monkeypatch):
    x, y = R.images((5, 2, 40, 36), seed=18, device=device)
    metrics = {"ssim": {}, "ms_ssim": {"win_size": 3, "weights": (0.5, 0.5)}, "psnr": {}, "mae": {}}

    def run_all():
        xg = x.clone().requires_grad_()
        values = {name: getattr(kivo, name)(xg, y, reduction="none", **options) for name, options in metrics.items()}
        values["gmsd"] = kivo.gmsd(x, y, reduction="none")
        values["ssim mean"] = kivo.ssim(xg, y)
        values["ssim map"] = kivo.ssim(xg, y, return_map=True)[1]
        values["l1 + ssim"] = kivo.L1SSIMLoss(reduction="none")(xg, y)
        sum(v.sum() for v in values.values()).backward()
        values["gradient"] = xg.grad
        return values

    whole = run_all()
    monkeypatch.setattr(kivo.functional, "_MAX_PLANES", 4)  # two images a part: three parts
    parts = run_all()
    for name, value in whole.items():
        torch.testing.assert_close(parts[name], value, rtol=1e-6, atol=0, msg=name)
        if name not in ("ssim mean", "gradient"):
            assert torch.equal(parts[name], value), name  # per-image values are those of the images alone
    np.testing.assert_array_equal(kivo.ssim(x.cpu().numpy(), y.cpu().numpy(), reduction="none"),
                                  whole["ssim"].detach().cpu().numpy())
    with pytest.raises(ValueError, match="at most 4 channels; got 5"):
        kivo.ssim(x.reshape(2, 5, 40, 36), y.reshape(2, 5, 40, 36))


@pytest.mark.skipif(os.environ.get("KIVO_CPU_BACKEND") == "sim", reason="the split is the package's; slow simulated")
def test_more_planes_than_a_grid_holds():
    x, y = R.images((65536, 1, 1, 2), seed=19)
    expected = ((x.double() - y.double()) ** 2).mean((1, 2, 3)).float()
    torch.testing.assert_close(kivo.mse(x, y, reduction="none"), expected, rtol=1e-6, atol=0)


@pytest.mark.parametrize("dtype", [">f4", ">f8"])
def test_big_endian_arrays_give_the_native_results(dtype):
    x, y = (t.numpy().astype(np.dtype(dtype).newbyteorder("=")) for t in R.images((2, 3, 181, 190), seed=17))
    for name in ("ssim", "ms_ssim", "psnr", "mse", "mae", "charbonnier", "huber", "gmsd"):
        metric = getattr(kivo, name)
        got = metric(x.astype(dtype), y.astype(dtype), reduction="none")
        np.testing.assert_array_equal(got, metric(x, y, reduction="none"), err_msg=name)
    window = R.gaussian().numpy()
    np.testing.assert_array_equal(kivo.ssim(x.astype(dtype), y, win=window.astype(">f4")), kivo.ssim(x, y, win=window))


def test_arrays_at_unaligned_addresses_give_the_aligned_results():
    # A view of bytes at an odd offset (a frame read from a file): its elements are not aligned as the library
    # requires.
    x, y = (t.numpy() for t in R.images((1, 3, 40, 37), seed=23))
    raw = np.frombuffer(b"\0" + x.tobytes(), dtype=np.float32, offset=1).reshape(x.shape)
    assert not raw.flags.aligned
    for name in ("ssim", "psnr", "mae"):
        np.testing.assert_array_equal(getattr(kivo, name)(raw, y), getattr(kivo, name)(x, y), err_msg=name)


def test_lists_of_images_of_different_sizes(device):
    # Sizes interleaved, so that the groups' values must be put back in the list's order; each as a batch of one.
    batches = [R.images(shape, seed=30 + i, device=device)
               for i, shape in enumerate([(1, 3, 40, 50), (1, 3, 30, 33), (1, 3, 40, 50), (1, 1, 30, 33)])]
    xs = [batches[0][0][0], batches[1][0][0], batches[2][0], batches[3][0][0, 0]]  # (C, H, W), (1, C, H, W), (H, W)
    ys = [b[1] for b in batches]
    for name in ("ssim", "psnr", "mae", "huber"):
        metric = getattr(kivo, name)
        alone = torch.cat([metric(x, y, reduction="none") for x, y in batches])
        torch.testing.assert_close(metric(xs, ys, reduction="none"), alone, rtol=0, atol=0, msg=name)
        torch.testing.assert_close(metric(tuple(xs), tuple(ys)), alone.mean(), rtol=0, atol=0, msg=name)
    # The gradient reaches each image as from its own batch.
    leaves = [x.clone().requires_grad_() for x, _ in batches]
    kivo.ssim(leaves, ys, reduction="none").sum().backward()
    for (x, y), leaf in zip(batches, leaves):
        own = x.clone().requires_grad_()
        kivo.ssim(own, y, reduction="none").sum().backward()
        torch.testing.assert_close(leaf.grad, own.grad, rtol=0, atol=0)
    # Masks go with their images; an image without weight is left out of the mean.
    masks = [torch.rand(x.shape[-2:], device=device) > 0.5 for x in xs[:3]] + [torch.zeros(30, 33, device=device)]
    alone = torch.cat([kivo.mse(x, y, mask=m, reduction="none") for (x, y), m in zip(batches, masks)])
    torch.testing.assert_close(kivo.mse(xs, ys, mask=masks, reduction="none"), alone, rtol=0, atol=0,
                               equal_nan=True)
    torch.testing.assert_close(kivo.mse(xs, ys, mask=masks), alone[:3].mean(), rtol=0, atol=0)
    with pytest.raises(ValueError, match="as many images"):
        kivo.ssim(xs, ys[:2])
    with pytest.raises(ValueError, match="return_map"):
        kivo.ssim(xs, ys, return_map=True)
    with pytest.raises(ValueError, match="one kind"):
        kivo.mse([xs[0], xs[1].cpu().numpy()], [ys[0], ys[1].cpu().numpy()])
