"""Weighted pixel errors (``mask=``): values and gradients against float64 references of sum(m e) / sum(m) per
image, and the properties callers rely on: a mask of ones changes no bit, masked-out pixels do not matter, an
image without weight is NaN and left out of the mean."""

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


def masks(device):
    """Binary per-image, soft per-plane, 8-bit broadcast to every image; image 1 of the first two has no weight."""
    g = torch.Generator().manual_seed(3)
    binary = torch.rand((3, 1, 12, 10), generator=g) < 0.5
    binary[1] = False
    soft = torch.rand(SHAPE, generator=g) * (torch.rand(SHAPE, generator=g) < 0.7)
    soft[1] = 0
    eight_bit = (torch.rand((12, 10), generator=g) * 256).to(torch.uint8)
    return {"binary": binary.to(device), "soft": soft.to(device), "uint8": eight_bit.to(device)}


def as_weights(mask):
    """The float64 weights of a mask, (N or 1, 1 or C, H, W)."""
    m = mask.double() / 255 if mask.dtype == torch.uint8 else mask.double()
    return m.float().double() if mask.is_floating_point() else m  # the library reads float32 weights


def reference(term, x, y, mask):
    m = torch.broadcast_to(as_weights(mask), x.shape)
    total = m.sum((1, 2, 3))
    has = total > 0
    per_image = torch.where(has, (m * term(x - y)).sum((1, 2, 3)) / torch.where(has, total, 1), torch.nan)
    return per_image, per_image[has].mean()


@pytest.mark.parametrize("kind", ["binary", "soft", "uint8"])
@pytest.mark.parametrize("metric", sorted(TERMS))
def test_weighted_values_and_gradients(device, metric, kind):
    compute, options, term = TERMS[metric]
    x, y = R.images(SHAPE, seed=5, device=device)
    mask = masks(device)[kind]
    want, want_mean = reference(term, x.double(), y.double(), mask)
    got = compute(x, y, mask=mask, reduction="none", **options)
    assert torch.isnan(got[1]) == torch.isnan(want[1])
    torch.testing.assert_close(got.double().cpu(), want.cpu(), rtol=2e-6, atol=1e-9, equal_nan=True)
    torch.testing.assert_close(compute(x, y, mask=mask, **options).double().cpu(), want_mean.cpu(), rtol=2e-6,
                               atol=1e-9)
    # Gradients of the mean and of a weighting of the per-image values; the image without weight gets none.
    w = torch.tensor([1.0, -2.0, 0.5], dtype=torch.float64, device=device)
    for reduction in ("mean", "none"):
        a, b = x.clone().requires_grad_(), y.clone().requires_grad_()
        value = compute(a, b, mask=mask, reduction=reduction, **options)
        has = ~torch.isnan(value)
        (value.sum() if reduction == "mean" else torch.where(has, value * w.float(), 0).sum()).backward()
        ar, br = x.double().requires_grad_(), y.double().requires_grad_()
        per_image, mean = reference(term, ar, br, mask)
        (mean if reduction == "mean" else torch.where(has, per_image * w, 0).sum()).backward()
        for g, r in ((a.grad, ar.grad), (b.grad, br.grad)):
            assert (g.double() - r).abs().max().item() <= 1e-5 * r.abs().max().item()


def test_psnr_with_a_mask(device):
    x, y = R.images(SHAPE, seed=6, device=device)
    mask = masks(device)["soft"]
    mse, _ = reference(lambda d: d * d, x.double(), y.double(), mask)
    decibels = 10 * torch.log10(1 / mse)
    got = kivo.psnr(x, y, mask=mask, reduction="none")
    torch.testing.assert_close(got.double().cpu(), decibels.cpu(), rtol=1e-6, atol=0, equal_nan=True)
    torch.testing.assert_close(kivo.psnr(x, y, mask=mask).double().cpu(), decibels[[0, 2]].mean().cpu(), rtol=1e-6,
                               atol=0)
    a = x.clone().requires_grad_()
    kivo.psnr(a, y, mask=mask).backward()
    ar = x[[0, 2]].double().requires_grad_()  # (image 1 has no weight: no gradient)
    m = as_weights(mask[[0, 2]])
    (10 * torch.log10(m.sum((1, 2, 3)) / (m * (ar - y[[0, 2]].double()) ** 2).sum((1, 2, 3)))).mean().backward()
    assert (a.grad[[0, 2]].double() - ar.grad).abs().max().item() <= 1e-5 * ar.grad.abs().max().item()
    assert not a.grad[1].any()
    # With no weight anywhere there is no value.
    assert torch.isnan(kivo.psnr(x, y, mask=torch.zeros_like(mask)))


@pytest.mark.parametrize("dtype", [torch.uint8, torch.bfloat16, torch.float32, torch.float64])
def test_a_mask_of_ones_changes_no_bit(device, dtype):
    x, y = R.images((2, 3, 9, 12), dtype, seed=7, device=device)
    ones = {"bool": torch.ones((2, 1, 9, 12), dtype=torch.bool, device=device),
            "uint8": torch.full((9, 12), 255, dtype=torch.uint8, device=device),
            "float": torch.ones((2, 3, 9, 12), device=device)}
    for compute, options, _ in TERMS.values():
        want = compute(x, y, reduction="none", **options)
        for mask in ones.values():
            assert torch.equal(compute(x, y, mask=mask, reduction="none", **options), want)
    for mask in ones.values():
        assert torch.equal(kivo.psnr(x, y, mask=mask), kivo.psnr(x, y))


def test_masked_out_pixels_do_not_matter_and_crop_border_crops_the_mask():
    x, y = R.images((2, 1, 16, 16), seed=8)
    mask = torch.zeros((2, 1, 16, 16), dtype=torch.bool)
    mask[..., 4:12, 4:12] = True
    other = y.clone()
    other[~mask] = 1 - other[~mask]
    want = kivo.mae(x, y, mask=mask, reduction="none")
    assert torch.equal(kivo.mae(x, other, mask=mask, reduction="none"), want)
    assert torch.equal(kivo.mae(x, other, mask=mask, crop_border=4, reduction="none"),
                       kivo.mae(x[..., 4:12, 4:12], y[..., 4:12, 4:12], reduction="none"))
    # NumPy arrays take the same masks.
    got = kivo.mae(x.numpy(), other.numpy(), mask=mask.numpy(), reduction="none")
    np.testing.assert_array_equal(got, want.numpy())


def test_batches_in_parts_average_the_images_with_weight(monkeypatch):
    monkeypatch.setattr(kivo.functional, "_MAX_PLANES", 2)  # one image per launch
    x, y = R.images(SHAPE, seed=9)
    mask = masks("cpu")["binary"]
    want, want_mean = reference(lambda d: d * d, x.double(), y.double(), mask)
    torch.testing.assert_close(kivo.mse(x, y, mask=mask).double(), want_mean, rtol=2e-6, atol=0)


def test_bad_masks_are_refused_naming_mask():
    x, y = R.images((2, 3, 8, 8), seed=10)
    for bad, error in ((torch.ones((2, 3, 8, 8), requires_grad=True), ValueError),
                       (torch.ones((2, 2, 8, 8)), ValueError), (torch.ones((8, 7)), ValueError),
                       (torch.ones((2, 8, 8)), ValueError), (torch.ones((8, 8), dtype=torch.int32), TypeError),
                       (np.ones((8, 8)), TypeError)):
        with pytest.raises(error, match="mask"):
            kivo.mse(x, y, mask=bad)
