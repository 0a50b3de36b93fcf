"""Comparing the decoded pairs: the metrics, batches of images of equal size, SSIM, MS-SSIM and PSNR as the
convention defines them, weighted by the pairs' masks where given, a batch short of memory compared again pair by
pair, and the SSIM maps."""

from __future__ import annotations

import inspect
import pathlib
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import numpy as np
import torch

from .. import compat
from .. import functional as F
from .._report import PairView
from .._console import Progress
from ._pairs import MAX_PIXELS, Masks, Outcome, Pair, PairImages, _because, _describe, _opencv, decode


@dataclass(frozen=True)
class MetricSpec:
    label: str
    compute: Callable[..., torch.Tensor]
    higher_is_better: bool
    digits: int


METRICS: dict[str, MetricSpec] = {
    "ssim": MetricSpec("SSIM", F.ssim, True, 6),
    "ms-ssim": MetricSpec("MS-SSIM", F.ms_ssim, True, 6),
    "psnr": MetricSpec("PSNR dB", F.psnr, True, 3),
    "gmsd": MetricSpec("GMSD", F.gmsd, False, 6),
    "mae": MetricSpec("MAE", F.mae, False, 6),
    "mse": MetricSpec("MSE", F.mse, False, 8),
}
DEFAULT_METRICS = "ssim,ms-ssim,psnr,gmsd,mae"


def takes_mask(name: str) -> bool:
    """Whether the metric's function weighs samples by a ``mask`` keyword (under every convention: those compute
    SSIM, MS-SSIM and PSNR with the same functions)."""
    return "mask" in inspect.signature(METRICS[name].compute).parameters


Batch = list[tuple[int, torch.Tensor, torch.Tensor, "torch.Tensor | None"]]  # (position, reference, distorted, mask)


class Comparer:
    """Batches decoded pairs by size and compares each batch with every metric."""

    def __init__(self, pairs: Sequence[Pair], metrics: Sequence[str], device: torch.device, batch_size: int,
                 maps: pathlib.Path | None = None, maps_format: str = "png",
                 convention: compat.Convention | None = None, y_channel: bool = False, crop_border: int = 0,
                 mask_mode: str = "statistics") -> None:
        self.pairs, self.metrics, self.device, self.batch_size = pairs, metrics, device, batch_size
        self.mask_mode = mask_mode  # how SSIM and MS-SSIM weigh a masked pair
        self.maps, self.maps_format = maps, maps_format
        self.convention = compat.get(convention)
        self.y_channel, self.crop_border = y_channel, crop_border
        self.buckets: dict[tuple[int, ...], Batch] = {}
        self.outcomes: list[Outcome] = []
        # metric -> (pairs without a value, why, for the smallest of their images)
        self.notes: dict[str, tuple[int, str, int]] = {}

    def add(self, position: int, reference: Any, distorted: Any, failure: str | None, mask: Any = None) -> int:
        """Takes one decoded pair, with its mask's weights or None; returns how many pairs were finished by it."""
        if failure is not None:
            return self.fail(position, failure)
        bucket = self.buckets.setdefault(tuple(reference.shape), [])
        bucket.append((position, reference, distorted, mask))
        if len(bucket) < self.batch_size:
            return 0
        del self.buckets[tuple(reference.shape)]
        return self.compare(bucket)

    def flush(self) -> int:
        finished = sum(self.compare(bucket) for bucket in self.buckets.values())
        self.buckets.clear()
        return finished

    def fail(self, position: int, reason: str) -> int:
        """Records the pair at ``position`` as not compared, for ``reason``; returns 1, the pairs finished."""
        pair = self.pairs[position]
        self.outcomes.append(Outcome(pair.index, pair.reference, pair.distorted, failure=reason, model=pair.model))
        return 1

    def compare(self, batch: Batch) -> int:
        """Compares a batch and records its outcomes. A batch that runs out of memory is compared again pair by
        pair; a pair that does alone is not compared, with the reason."""
        try:
            outcomes, notes = self.measure_batch(batch)
        except (MemoryError, RuntimeError) as e:
            if not out_of_memory(e):
                raise
            reason = _because(f"out of memory comparing {_describe(batch[0][1].shape)} images", e)
        else:
            self.outcomes += outcomes
            for name, (why, size) in notes.items():
                self.notes[name] = _add_note(self.notes.get(name), len(batch), why, size)
            return len(batch)
        # Past the handler, which kept the batch's tensors alive through the traceback.
        if len(batch) > 1:
            return sum(self.compare([item]) for item in batch)
        return self.fail(batch[0][0], reason)

    def measure_batch(self, batch: Batch) -> tuple[list[Outcome], dict[str, tuple[str, int]]]:
        """The outcomes of a batch, and the metrics it has no values of, with why and the images' smaller side."""
        x = torch.stack([item[1] for item in batch]).to(self.device, non_blocking=True)
        y = torch.stack([item[2] for item in batch]).to(self.device, non_blocking=True)
        x, y = compared(x, y, self.y_channel)
        masked: dict[str, torch.Tensor] = {}
        fractions: list[float | None] = [None] * len(batch)
        if batch[0][3] is not None:  # every pair of a run has a mask, or none has
            masked["mask"] = torch.stack([item[3] for item in batch]).to(self.device, non_blocking=True)
            fractions = valid_fractions(masked["mask"], self.crop_border).tolist()
        columns, computed, notes = [], [], {}
        if self.maps is not None:
            self.write_maps(batch, x, y)
        for name in self.metrics:
            try:
                options = dict(masked)
                if masked and "mask_mode" in inspect.signature(METRICS[name].compute).parameters:
                    options["mask_mode"] = self.mask_mode
                columns.append(self.measure(name, x, y, **options).double())
                computed.append(name)
            except ValueError as e:  # an image too small for this metric
                notes[name] = str(e), min(x.shape[2:])
        table = torch.stack(columns).cpu().tolist() if columns else []  # one read-back per batch
        outcomes = []
        for row, (position, *_) in enumerate(batch):
            pair = self.pairs[position]
            values: dict[str, float | None] = {name: None for name in self.metrics}
            values.update({name: table[i][row] for i, name in enumerate(computed)})
            outcomes.append(Outcome(pair.index, pair.reference, pair.distorted, values, model=pair.model,
                                    valid_fraction=fractions[row]))
        return outcomes, notes

    def measure(self, name: str, x: torch.Tensor, y: torch.Tensor, **options: Any) -> torch.Tensor:
        """Per-image values of one metric, SSIM, MS-SSIM and PSNR as the convention defines them, without
        ``crop_border`` pixels on each side, with the metric's further ``options`` (``mask``, the weights)."""
        if name in _CONVENTION_METRICS:
            return self.convention.compute(_CONVENTION_METRICS[name], x, y, reduction="none",
                                           crop_border=self.crop_border, **options)
        return METRICS[name].compute(x, y, reduction="none", crop_border=self.crop_border, **options)

    def write_maps(self, batch: Batch, x: torch.Tensor, y: torch.Tensor) -> None:
        """The SSIM map of every pair of the batch, to a file named after the pair (none for images smaller than
        the window: their SSIM is noted as missing)."""
        assert self.maps is not None
        try:
            _, ssim_map = F.ssim(x, y, reduction="none", return_map=True, crop_border=self.crop_border)
        except ValueError:
            return
        for (position, *_), values in zip(batch, ssim_map.mean(1).cpu().numpy()):
            path = self.maps / map_name(self.pairs[position], self.maps_format)
            path.parent.mkdir(parents=True, exist_ok=True)
            if self.maps_format == "npy":
                np.save(path, values.astype(np.float32))
            else:
                # Encoded here and written by Python: OpenCV's own writer takes the path as UTF-8 text and crashes
                # on a name that is not UTF-8 (a surrogate-escaped str).
                ok, encoded = _opencv().imencode(".png", (np.clip(values, 0, 1) * 65535).round().astype(np.uint16))
                if not ok:
                    raise RuntimeError(f"could not encode the SSIM map of {path} as PNG")
                path.write_bytes(encoded.tobytes())


_CONVENTION_METRICS = {"ssim": "ssim", "ms-ssim": "ms_ssim", "psnr": "psnr"}


def compared(x: torch.Tensor, y: torch.Tensor, y_channel: bool) -> tuple[torch.Tensor, torch.Tensor]:
    """The images as the metrics see them: with ``y_channel``, the luma of colour images (samples in [0, 1])."""
    return compat.luma(x, y)[:2] if y_channel else (x, y)


def valid_fractions(mask: torch.Tensor, crop_border: int) -> torch.Tensor:
    """Each image's valid fraction: the sum of its (N, 1, H, W) weights over the pixels compared (without
    ``crop_border`` on each side) divided by their count, in [0, 1] for weights of at most 1."""
    b = crop_border
    return mask[..., b : mask.shape[-2] - b, b : mask.shape[-1] - b].double().mean((1, 2, 3))


def out_of_memory(error: Exception) -> bool:
    """Whether ``error`` reports a lack of memory: a ``MemoryError`` (Python, NumPy), torch's ``OutOfMemoryError``
    (a GPU's), or the ``RuntimeError`` of torch's CPU allocator."""
    return isinstance(error, (MemoryError, torch.cuda.OutOfMemoryError)) or (
        isinstance(error, RuntimeError) and "DefaultCPUAllocator" in str(error))


def map_name(pair: Pair, extension: str) -> pathlib.PurePath:
    """Where a pair's map goes below the maps folder: its reference's relative path (a listed absolute path
    loses its root), with the extension replaced, in a folder named after the model when there are several."""
    name = pathlib.PurePath(pair.reference)
    parts = [p for p in name.parts[1 if name.is_absolute() else 0:] if p not in ("..", ".")]
    return pathlib.PurePath(pair.model, *parts).with_suffix("." + extension)


def compare_pairs(pairs: Sequence[Pair], metrics: Sequence[str], device: torch.device, batch_size: int,
                  workers: int, progress: Progress, maps: pathlib.Path | None = None,
                  maps_format: str = "png", convention: compat.Convention | None = None,
                  max_pixels: int = MAX_PIXELS, y_channel: bool = False, crop_border: int = 0,
                  masks: Masks | None = None) -> Comparer:
    """Decodes the pairs (and with ``masks`` their weights) in ``workers`` processes and compares them."""
    comparer = Comparer(pairs, metrics, device, batch_size, maps, maps_format, convention, y_channel, crop_border,
                        masks.mode if masks is not None else "statistics")
    loader = torch.utils.data.DataLoader(PairImages(pairs, max_pixels, masks), batch_size=None, shuffle=False,
                                         num_workers=workers, pin_memory=device.type == "cuda")
    for items in loader:  # the pairs of one reference
        for item in items:
            progress.advance(comparer.add(*item))
    progress.advance(comparer.flush())
    progress.close()
    return comparer


def _add_note(note: tuple[int, str, int] | None, count: int, why: str, size: int) -> tuple[int, str, int]:
    """A note counting ``count`` more pairs, whose reason is that of the smallest image concerned."""
    if note is None:
        return count, why, size
    return note[0] + count, *(min((note[1:], (why, size)), key=lambda n: n[1]))  # type: ignore[return-value]


def view_of(pair: Pair, device: torch.device, y_channel: bool = False, crop_border: int = 0) -> PairView:
    """The report's view of one pair, decoded again (so that no map is kept during the run); the SSIM map of the
    images as compared (their luma with ``y_channel``, ``crop_border`` pixels removed from each side)."""
    reference, distorted = decode(pair.reference_path, 0), decode(pair.distorted_path, 0)  # compared: within limits
    x, y = (torch.from_numpy(a)[None].to(device) for a in (reference, distorted))
    try:
        ssim_map = F.ssim(*compared(x, y, y_channel), return_map=True, crop_border=crop_border)[1][0].mean(0)
        offset = crop_border + 5  # the first window's centre: an 11-tap window over the cropped images
    except ValueError:  # smaller than the window
        ssim_map, offset = torch.zeros((1, 1)), 0
    abs_error = (x - y).abs()[0].mean(0).cpu().numpy()
    return PairView(reference.transpose(1, 2, 0), distorted.transpose(1, 2, 0), ssim_map.cpu().numpy(), abs_error,
                    offset)
