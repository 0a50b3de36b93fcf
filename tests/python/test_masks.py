"""Weighted pixel errors (``mask=``) against float64 references of sum(m e) / sum(m) per image, and what callers
rely on: a mask of ones changes no bit, masked-out pixels do not matter, an image without weight is NaN and left
out of the mean."""

import numpy as np
import pytest
import torch

import kivo
import reference as R

pytestmark = pytest.mark.host_library

TERMS = {
    "mse": (kivo.mse, {}, lambda d: d * d),
    "mae": (kivo.mae, {}, lambda d: d.abs()),
    "charbonnier": (kivo.charbonnier, {"eps": 0.01}, lambda d: torch.sqrt(d * d + 1e-4)),
    "huber": (kivo.huber, {"delta": 0.1}, lambda d: torch.where(d.abs() < 0.1, d * d / 2, 0.1 * (d.abs() - 0.05))),
}
SHAPE = (3, 2, 12, 10)


def mask_of(kind, device):
    """Binary per image, soft per plane (image 1 of both without weight), or 8-bit for every image."""
    g = torch.Generator().manual_seed(3)
    if kind == "uint8":
        return (torch.rand((12, 10), generator=g) * 256).to(torch.uint8).to(device)
    mask = torch.rand((3, 1, 12, 10), generator=g) < 0.5 if kind == "binary" else torch.rand(SHAPE, generator=g)
    mask[1] = 0
    return mask.to(device)


def reference(term, x, y, mask):
    """Per-image values (NaN without weight, with no gradient there) and their mean over the images with weight."""
    m = torch.broadcast_to(mask.double() / (255 if mask.dtype == torch.uint8 else 1), x.shape)
    total = m.sum((1, 2, 3))
    has = total > 0
    per_image = torch.where(has, (m * term(x - y)).sum((1, 2, 3)) / torch.where(has, total, 1), torch.nan)
    return per_image, per_image[has].mean()


def assert_gradients(got, want):
    for g, w in zip(got, want):
        assert (g.double() - w).abs().max().item() <= 1e-5 * w.abs().max().item()


@pytest.mark.parametrize("kind", ["binary", "soft", "uint8"])
@pytest.mark.parametrize("metric", sorted(TERMS) + ["psnr"])
def test_weighted_values_and_gradients(device, metric, kind):
    compute, options, term = TERMS.get(metric, (kivo.psnr, {}, lambda d: d * d))
    x, y = R.images(SHAPE, seed=5, device=device)
    mask = mask_of(kind, device)
    w = torch.tensor([1.0, -2.0, 0.5], dtype=torch.float64, device=device)

    def want(a, b):
        per_image, mean = reference(term, a, b, mask)
        if metric == "psnr":
            per_image = torch.where(per_image.isnan(), torch.nan, 10 * torch.log10(1 / per_image.nan_to_num(1)))
            mean = per_image[~per_image.isnan()].mean()
        return per_image, mean

    per_image, mean = want(x.double(), y.double())
    got = compute(x, y, mask=mask, reduction="none", **options)
    torch.testing.assert_close(got.double().cpu(), per_image.cpu(), rtol=2e-6, atol=1e-9, equal_nan=True)
    torch.testing.assert_close(compute(x, y, mask=mask, **options).double().cpu(), mean.cpu(), rtol=2e-6, atol=1e-9)
    # Gradients of the mean and of a weighting of the per-image values; the image without weight gets none.
    for reduction in ("mean", "none"):
        a, b = x.clone().requires_grad_(), y.clone().requires_grad_()
        value = compute(a, b, mask=mask, reduction=reduction, **options)
        has = ~value.isnan()
        (value.sum() if reduction == "mean" else torch.where(has, value * w.float(), 0).sum()).backward()
        ar, br = x.double().requires_grad_(), y.double().requires_grad_()
        per_image, mean = want(ar, br)
        (mean if reduction == "mean" else torch.where(has, per_image * w, 0).sum()).backward()
        assert_gradients((a.grad, b.grad), (ar.grad, br.grad))


@pytest.mark.parametrize("dtype", [torch.uint8, torch.bfloat16, torch.float32, torch.float64])
def test_a_mask_of_ones_changes_no_bit(device, dtype):
    x, y = R.images((2, 3, 9, 12), dtype, seed=7, device=device)
    ones = (torch.ones((2, 1, 9, 12), dtype=torch.bool, device=device),
            torch.full((9, 12), 255, dtype=torch.uint8, device=device), torch.ones((2, 3, 9, 12), device=device))
    for compute, options, _ in TERMS.values():
        want = compute(x, y, reduction="none", **options)
        assert all(torch.equal(compute(x, y, mask=m, reduction="none", **options), want) for m in ones)
    assert all(torch.equal(kivo.psnr(x, y, mask=m), kivo.psnr(x, y)) for m in ones)


def test_masked_out_pixels_do_not_matter_and_crop_border_crops_the_mask():
    x, y = R.images((2, 1, 16, 16), seed=8)
    mask = torch.zeros((2, 1, 16, 16), dtype=torch.bool)
    mask[..., 4:12, 4:12] = True
    other = torch.where(mask, y, 1 - y)
    want = kivo.mae(x, y, mask=mask, reduction="none")
    assert torch.equal(kivo.mae(x, other, mask=mask, reduction="none"), want)
    assert torch.equal(kivo.mae(x, other, mask=mask, crop_border=4, reduction="none"),
                       kivo.mae(x[..., 4:12, 4:12], y[..., 4:12, 4:12], reduction="none"))
    np.testing.assert_array_equal(kivo.mae(x.numpy(), other.numpy(), mask=mask.numpy(), reduction="none"), want)
    assert torch.isnan(kivo.psnr(x, y, mask=torch.zeros_like(mask)))  # no weight anywhere: no value


def test_batches_in_parts_average_the_images_with_weight(monkeypatch):
    monkeypatch.setattr(kivo.functional, "_MAX_PLANES", 2)  # one image per launch
    x, y = R.images(SHAPE, seed=9)
    mask = mask_of("binary", "cpu")
    _, want = reference(lambda d: d * d, x.double(), y.double(), mask)
    torch.testing.assert_close(kivo.mse(x, y, mask=mask).double(), want, rtol=2e-6, atol=0)


def test_bad_masks_are_refused_naming_mask():
    x, y = R.images((2, 3, 8, 8), seed=10)
    for bad, error in ((torch.ones((2, 3, 8, 8), requires_grad=True), ValueError),
                       (torch.ones((2, 2, 8, 8)), ValueError), (torch.ones((8, 7)), ValueError),
                       (torch.ones((2, 8, 8)), ValueError), (torch.ones((8, 8), dtype=torch.int32), TypeError),
                       (np.ones((8, 8)), TypeError)):
        with pytest.raises(error, match="mask"):
            kivo.mse(x, y, mask=bad)


# ---- Masked SSIM -------------------------------------------------------------------------------------------------

from test_conventions import pad  # noqa: E402
from test_gradients import assert_gradients_close, gradients  # noqa: E402


def masked_ssim_reference(x, y, mask, win, padding, mode, dims=(1, 2, 3)):
    """Masked SSIM of float64 images, per image (or over `dims`): the windows' statistics weighted by G m / W
    ("statistics") or not ("map"), then sum_c m(c) SSIM(c) / sum_c m(c) over the centres; a padded sample weighs
    as the pixel it copies, a zero of the padding 1. Also the map (NaN without weight) and the cs term's value."""
    window, r = R.gaussian(win), win // 2
    m = torch.broadcast_to(mask.double() / (255 if mask.dtype == torch.uint8 else 1), x.shape)
    centres = m if padding != "valid" else m[..., r:-r, r:-r]
    x, y = pad(x, r, padding), pad(y, r, padding)
    w = pad(m - 1, r, padding) + 1 if mode == "statistics" else torch.ones_like(x)
    W = R._filter(w, window)
    mean = lambda t: R._filter(w * t, window) / torch.where(W > 0, W, 1)  # noqa: E731 (finite, for autograd)
    mx, my = mean(x), mean(y)
    vx, vy, cov = mean(x * x) - mx * mx, mean(y * y) - my * my, mean(x * y) - mx * my
    c1, c2 = 0.01 ** 2, 0.03 ** 2
    cs = (2 * cov + c2) / (vx + vy + c2)
    ssim = (2 * mx * my + c1) / (mx * mx + my * my + c1) * cs
    counts = (centres > 0) & (W > 0)
    total = torch.where(counts, centres, 0).sum(dims)
    value = lambda t: torch.where(counts, centres * t, 0).sum(dims) / total  # noqa: E731
    return value(ssim), torch.where(W > 0, ssim, torch.nan), value(cs)


@pytest.mark.parametrize("padding", ["valid", "zeros", "reflect", "replicate", "symmetric"])
@pytest.mark.parametrize("mode", ["statistics", "map"])
@pytest.mark.parametrize("win, kind", [(11, "binary"), (3, "soft"), (7, "uint8")])
def test_masked_ssim_values_and_gradients(device, padding, mode, win, kind):
    shape = (3, 2, 41, 70)  # partial tiles both ways; image 1 of the binary and soft masks has no weight
    g = torch.Generator().manual_seed(win)
    if kind == "uint8":
        mask = (torch.rand(shape[2:], generator=g) * 256).to(torch.uint8)
    else:
        mask = torch.rand((3, 1, *shape[2:]), generator=g) < 0.6 if kind == "binary" else torch.rand(shape, generator=g)
        mask[1] = 0
    mask = mask.to(device)
    x, y = R.images(shape, seed=win, device=device)
    w = torch.tensor([0.5, -1.0, 2.0], dtype=torch.float64, device=device)
    options = dict(win_size=win, padding=padding, mask=mask, mask_mode=mode)

    want, _, _ = masked_ssim_reference(x.double(), y.double(), mask, win, padding, mode)
    got = kivo.ssim(x, y, reduction="none", **options)
    has = ~want.isnan()
    assert torch.equal(got.isnan(), ~has)
    assert (got.double()[has] - want[has]).abs().max().item() < 1e-5
    assert abs(kivo.ssim(x, y, **options).item() - want[has].mean().item()) < 1e-5

    def loss(a, b):
        return (kivo.ssim(a, b, reduction="none", **options).nan_to_num() * w.to(a.dtype)).sum() + kivo.ssim(
            a, b, **options)

    def reference_loss(a, b):
        per_image = masked_ssim_reference(a, b, mask, win, padding, mode)[0]
        return (per_image.nan_to_num() * w).sum() + per_image[has].mean()

    assert_gradients_close(gradients(loss, x, y), gradients(reference_loss, x.double(), y.double()), 1e-4)


def test_masked_ssim_map_and_what_masked_out_pixels_change(device):
    """Under "statistics" a masked-out pixel changes no value and gets no gradient; the map is NaN where a window
    has no weight, and its gradient is the reference's; a mask of ones gives the unmasked values."""
    x, y = R.images((2, 3, 30, 40), seed=4, device=device)
    mask = torch.ones((2, 1, 30, 40), device=device)
    mask[0, :, :, :20] = 0
    changed = torch.where(mask.bool(), x, 1 - x)
    first = kivo.ssim(x, y, mask=mask, reduction="none")
    assert torch.equal(first, kivo.ssim(changed, y, mask=mask, reduction="none"))
    gx, _ = gradients(lambda a, b: kivo.ssim(a, b, mask=mask), x, y)
    gx_changed, _ = gradients(lambda a, b: kivo.ssim(a, b, mask=mask), changed, y)
    assert torch.equal(gx, gx_changed) and (gx[0, :, :, :20] == 0).all() and (gx[0, :, :, 20:] != 0).any()

    value, ssim_map = kivo.ssim(x, y, mask=mask, padding="reflect", return_map=True)
    want_map = masked_ssim_reference(x.double(), y.double(), mask, 11, "reflect", "statistics")[1]
    assert torch.equal(ssim_map.isnan(), want_map.isnan()) and ssim_map[0, :, :, :14].isnan().all()
    known = ~want_map.isnan()
    assert (ssim_map.double()[known] - want_map[known]).abs().max().item() < 1e-5
    weights = torch.rand(ssim_map.shape, generator=torch.Generator().manual_seed(1)).to(device)
    got = gradients(lambda a, b: (kivo.ssim(a, b, mask=mask, padding="reflect", return_map=True)[1].nan_to_num()
                                  * weights).sum(), x, y)
    want = gradients(lambda a, b: (masked_ssim_reference(a, b, mask, 11, "reflect", "statistics")[1].nan_to_num()
                                   * weights.double()).sum(), x.double(), y.double())
    assert_gradients_close(got, want, 1e-4)

    for padding in ["valid", "zeros"]:
        ones = torch.ones((30, 40), device=device)
        unmasked = kivo.ssim(x, y, padding=padding, reduction="none")
        assert (kivo.ssim(x, y, padding=padding, mask=ones, reduction="none") - unmasked).abs().max() < 1e-6
        assert torch.equal(kivo.ssim(x, y, padding=padding, mask=ones, mask_mode="map", reduction="none"), unmasked)


def test_masked_losses_and_metrics(device):
    """The splatting trainers' masked loss against float64 autograd (an image without weight adds a zero term with
    no gradient, and "mean" averages the others); the metric classes leave images without weight out."""
    x, y = R.images((3, 3, 26, 35), seed=8, device=device)
    alpha = torch.rand((3, 1, 26, 35), generator=torch.Generator().manual_seed(2)).to(device)
    alpha[2] = 0

    def reference(a, b):  # (of the images with weight)
        a, b, m = a[:2], b[:2], alpha[:2]
        ssim = masked_ssim_reference(a, b, m, 11, "zeros", "statistics")[0]
        l1 = (m * (a - b).abs()).sum((1, 2, 3)) / (3 * m.sum((1, 2, 3)))
        return (0.8 * l1 + 0.2 * (1 - ssim)).mean()

    loss = kivo.L1SSIMLoss(ssim_weight=0.2, padding="same")
    got = gradients(lambda a, b: loss(a, b, mask=alpha), x, y)
    assert abs(loss(x, y, mask=alpha).item() - reference(x.double(), y.double()).item()) < 1e-5
    assert_gradients_close(got, gradients(reference, x.double(), y.double()), 1e-4)
    assert (got[0][2] == 0).all() and (got[1][2] == 0).all()
    per_image = kivo.SSIMLoss(padding="same", reduction="none")(x, y, mask=alpha)
    ssim = kivo.ssim(x, y, padding="same", mask=alpha, reduction="none")
    assert per_image[2] == 0 and (per_image[:2] - (1 - ssim[:2])).abs().max() < 1e-6

    from kivo import metrics

    metric = metrics.SSIM().to(device)
    for i in range(3):
        metric.update(x[i:i + 1], y[i:i + 1], mask=alpha[i:i + 1])
    values = kivo.ssim(x, y, mask=alpha, reduction="none")
    assert abs(metric.compute().item() - values[:2].double().mean().item()) < 1e-6
    with pytest.raises(ValueError, match="GMSD takes no mask"):
        metrics.GMSD().update(x, y, mask=alpha)


@pytest.mark.parametrize("mode", ["statistics", "map"])
def test_masked_ms_ssim_values_and_gradients(device, mode):
    """The weights pooled with the images, each scale's cs and SSIM weighted by its own (per plane), against
    float64 autograd; image 1 has no weight."""
    x, y = R.images((2, 2, 45, 51), seed=6, device=device)
    mask = (torch.rand((2, 1, 45, 51), generator=torch.Generator().manual_seed(6)) < 0.7).to(device)
    mask[1] = False
    scales = (0.3, 0.3, 0.4)

    def reference(a, b):  # (image 0's value)
        m, product = mask[:1].double(), 1.0
        a, b = a[:1], b[:1]
        for s, weight in enumerate(scales):
            if s:
                a, b, m = (torch.nn.functional.avg_pool2d(t, 2) for t in (a, b, m))
            ssim, _, cs = masked_ssim_reference(a, b, m, 5, "valid", mode, dims=(2, 3))
            product = product * (ssim if s == len(scales) - 1 else cs).clamp(min=0) ** weight
        return product.mean(1)

    options = dict(win_size=5, weights=scales, mask=mask, mask_mode=mode)
    got = kivo.ms_ssim(x, y, reduction="none", **options)
    assert got[1].isnan() and abs(got[0].item() - reference(x.double(), y.double()).item()) < 1e-5
    assert kivo.ms_ssim(x, y, **options) == got[0]
    loss = kivo.MSSSIMLoss(win_size=5, weights=scales, mask_mode=mode, reduction="none")(x, y, mask=mask)
    assert loss[1] == 0 and abs(loss[0].item() - (1 - got[0].item())) < 1e-6
    assert_gradients_close(gradients(lambda a, b: kivo.ms_ssim(a, b, **options), x, y),
                           gradients(lambda a, b: reference(a, b).sum(), x.double(), y.double()), 1e-4)
