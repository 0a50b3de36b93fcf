"""Metric classes that accumulate over batches and synchronise across processes: ``torchmetrics.Metric``
subclasses (``pip install ".[metrics]"``), so they work in Lightning and with ``torch.distributed``.

``update(x, y)`` adds the per-image values of a batch to sums kept on the metric's device (nothing is read back
to the host); ``update(x, y, mask=m)`` (SSIM, PSNR, MSE, MAE) weighs them as the functional's ``mask=`` does and
leaves out the images without weight; ``compute()`` returns the mean over every image seen by every process (float64); ``reset()`` clears
the sums. Images of different sizes may come in different updates. Arguments are those of :mod:`kivo.functional`;
``convention=`` (SSIM, MS-SSIM, PSNR) names a definition of :mod:`kivo.compat` (None: kivo's own).

Every class also takes the options of super-resolution tables: ``crop_border=b`` removes b pixels from each side
of both images, and ``y_channel=True`` compares the BT.601 studio-range luma of colour images
(:func:`kivo.rgb_to_y`; 8-bit images then become floats in 0..255, compared with a data range of 255). The
``basicsr`` convention computes on that luma whatever ``y_channel`` says.
"""

from __future__ import annotations

from typing import Any, Sequence

import torch
from torchmetrics import Metric

from . import compat
from . import functional as F

__all__ = ["SSIM", "MSSSIM", "PSNR", "MSE", "MAE", "GMSD"]


class _MeanOverImages(Metric):
    """The mean over images of a per-image value."""

    full_state_update = False
    is_differentiable = False
    takes_mask = False  # whether per_image takes mask=

    def __init__(self, *, data_range: float | None = None, crop_border: int = 0, y_channel: bool = False,
                 **kwargs: Any) -> None:
        super().__init__(**kwargs)
        if data_range is not None:
            F._check_data_range(data_range)
        self.data_range, self.crop_border, self.y_channel = data_range, F._check_crop_border(crop_border), y_channel
        self.add_state("total", default=torch.tensor(0.0, dtype=torch.float64), dist_reduce_fx="sum")
        self.add_state("images", default=torch.tensor(0, dtype=torch.int64), dist_reduce_fx="sum")

    def compared(self, x: torch.Tensor, y: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor, float | None]:
        """The images as compared (their luma with ``y_channel``) and the data range to compare them with."""
        return compat.luma(x, y, self.data_range) if self.y_channel else (x, y, self.data_range)

    def per_image(self, x: torch.Tensor, y: torch.Tensor, data_range: float | None, **mask: Any) -> torch.Tensor:
        """One value per image of the images as compared, ``crop_border`` pixels removed from each side (weighted
        by ``mask=`` where the class takes masks: NaN for an image without weight)."""
        raise NotImplementedError

    def update(self, x: torch.Tensor, y: torch.Tensor, mask: torch.Tensor | None = None) -> None:
        if mask is None:
            values = self.per_image(*self.compared(x, y)).reshape(-1)
        elif not self.takes_mask:
            raise ValueError(f"{type(self).__name__} takes no mask")
        else:
            values = self.per_image(*self.compared(x, y), mask=mask).reshape(-1)
            values = values[~values.isnan()]
        self.total += values.sum(dtype=torch.float64)
        self.images += values.numel()

    def compute(self) -> torch.Tensor:
        return self.total / self.images


class SSIM(_MeanOverImages):
    """Mean SSIM over images (see :func:`kivo.ssim`)."""

    higher_is_better = True
    takes_mask = True

    def __init__(self, *, data_range: float | None = None, win_size: int = 11, win_sigma: float = 1.5,
                 K: Sequence[float] = (0.01, 0.03), convention: str | None = None, **kwargs: Any) -> None:
        F._check_ssim_options(data_range=data_range, win_size=win_size, win_sigma=win_sigma, K=K)
        super().__init__(data_range=data_range, **kwargs)
        self.convention = compat.get(convention)
        self.options = dict(win_size=win_size, win_sigma=win_sigma, K=tuple(K))

    def per_image(self, x: torch.Tensor, y: torch.Tensor, data_range: float | None, **mask: Any) -> torch.Tensor:
        return self.convention.compute("ssim", x, y, reduction="none", data_range=data_range,
                                       crop_border=self.crop_border, **self.options, **mask)


class MSSSIM(_MeanOverImages):
    """Mean MS-SSIM over images (see :func:`kivo.ms_ssim`)."""

    higher_is_better = True

    def __init__(self, *, data_range: float | None = None, win_size: int = 11, win_sigma: float = 1.5,
                 K: Sequence[float] = (0.01, 0.03), weights: Sequence[float] = F.MS_SSIM_WEIGHTS,
                 convention: str | None = None, **kwargs: Any) -> None:
        F._check_ssim_options(data_range=data_range, win_size=win_size, win_sigma=win_sigma, K=K, weights=weights)
        super().__init__(data_range=data_range, **kwargs)
        self.convention = compat.get(convention)
        if self.convention.ms_ssim is None:
            raise ValueError(f"convention {self.convention.name!r} defines no MS-SSIM")
        self.options = dict(win_size=win_size, win_sigma=win_sigma, K=tuple(K), weights=tuple(weights))

    def per_image(self, x: torch.Tensor, y: torch.Tensor, data_range: float | None) -> torch.Tensor:
        return self.convention.compute("ms_ssim", x, y, reduction="none", data_range=data_range,
                                       crop_border=self.crop_border, **self.options)


class MSE(_MeanOverImages):
    """Mean over images of each image's mean squared error (see :func:`kivo.mse`)."""

    higher_is_better = False
    takes_mask = True

    def per_image(self, x: torch.Tensor, y: torch.Tensor, data_range: float | None, **mask: Any) -> torch.Tensor:
        return F.mse(x, y, reduction="none", crop_border=self.crop_border, **mask)


class MAE(_MeanOverImages):
    """Mean over images of each image's mean absolute error (see :func:`kivo.mae`)."""

    higher_is_better = False
    takes_mask = True

    def per_image(self, x: torch.Tensor, y: torch.Tensor, data_range: float | None, **mask: Any) -> torch.Tensor:
        return F.mae(x, y, reduction="none", crop_border=self.crop_border, **mask)


class GMSD(_MeanOverImages):
    """Mean GMSD over images (see :func:`kivo.gmsd`)."""

    higher_is_better = False

    def __init__(self, *, data_range: float | None = None, downsample: bool = True, c: float | None = None,
                 **kwargs: Any) -> None:
        super().__init__(data_range=data_range, **kwargs)
        if c is not None:
            F._positive(c, "c")
        self.options = dict(downsample=downsample, c=c)

    def per_image(self, x: torch.Tensor, y: torch.Tensor, data_range: float | None) -> torch.Tensor:
        return F.gmsd(x, y, reduction="none", data_range=data_range, crop_border=self.crop_border, **self.options)


class PSNR(_MeanOverImages):
    """PSNR in decibels (see :func:`kivo.psnr`).

    By default the mean over images of each image's PSNR, as papers report it. With ``pooled=True``, the PSNR of
    the mean squared error pooled over every sample of every image instead, 10 log10(1 / mean(MSE / L^2)) with
    each image's samples weighted equally. A ``convention`` whose PSNR is pooled (torchmetrics') sets ``pooled``.
    """

    higher_is_better = True
    takes_mask = True

    def __init__(self, *, data_range: float | None = None, pooled: bool = False, convention: str | None = None,
                 **kwargs: Any) -> None:
        super().__init__(data_range=data_range, **kwargs)
        self.convention = compat.get(convention)
        self.pooled = pooled or self.convention.pooled_psnr
        # Pooled: squared errors over L^2, summed over every sample, and the number of samples.
        self.add_state("squared_error", default=torch.tensor(0.0, dtype=torch.float64), dist_reduce_fx="sum")
        self.add_state("samples", default=torch.tensor(0, dtype=torch.int64), dist_reduce_fx="sum")

    def per_image(self, x: torch.Tensor, y: torch.Tensor, data_range: float | None, **mask: Any) -> torch.Tensor:
        return self.convention.compute("psnr", x, y, data_range=data_range, reduction="none",
                                       crop_border=self.crop_border, **mask)

    def update(self, x: torch.Tensor, y: torch.Tensor, mask: torch.Tensor | None = None) -> None:
        if not self.pooled:
            super().update(x, y, mask)
            return
        if mask is not None:
            raise ValueError("PSNR(pooled=True) takes no mask")
        span = F._data_range(F._images(x, y), self.data_range)
        x, y, _ = self.compared(x, y)
        x, y = self.convention.prepare(x, y, self.data_range)
        b = self.crop_border
        per_image = F.mse(x, y, reduction="none", crop_border=b).reshape(-1)
        samples = (x.shape[-3] if x.dim() >= 3 else 1) * (x.shape[-2] - 2 * b) * (x.shape[-1] - 2 * b)
        self.squared_error += per_image.sum(dtype=torch.float64) * (samples / (span * span))
        self.samples += per_image.numel() * samples

    def compute(self) -> torch.Tensor:
        if self.pooled:
            return -10 * torch.log10(self.squared_error / self.samples)
        return super().compute()
