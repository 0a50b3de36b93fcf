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
