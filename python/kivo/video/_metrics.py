"""PSNR and SSIM of two videos frame by frame, as video codec engineers' tools define them.

PSNR, per plane: ``mse = sum (a - b)^2 / (w h)`` with the exact integer sum, ``psnr = 10 log10(max^2 / mse)``,
``max = 2^depth - 1`` (``inf`` for identical planes). A frame's ``mse_avg`` is the planes' MSEs weighted by their
share of the frame's samples (4:2:0: 4/6, 1/6, 1/6), and ``psnr_avg`` its PSNR. Over the run, each plane's PSNR
and the average are the PSNR of the mean MSE over the frames (not the mean of the frames' PSNRs); min and max are
those of the frames' ``psnr_avg``.

SSIM, per plane: the mean over 8 x 8 windows at every 4th row and column (sums of 4 x 4 blocks, the samples past
the last whole block left out) of ``(2 s1 s2 + c1)(2 covar + c2) / ((s1^2 + s2^2 + c1)(vars + c2))`` on the
windows' integer sums, in float32 with integer constants for 8-bit samples and float64 above (see
``kivo_cuda_block_ssim``). A frame's ``All`` weighs the planes' SSIMs by their share of the samples, and its dB
value is ``10 log10(1 / (1 - All))``; over the run each is the mean of the frames' values. Unlike ``kivo.ssim``
(an 11-tap Gaussian window at every sample), the windows are flat 8 x 8 squares on a 4-sample grid.

MS-SSIM (``metrics`` with ``"ms-ssim"``) is ``kivo.ms_ssim``'s on each plane at its own size (5 scales, 11-tap
Gaussian window; NaN for a plane under 176 samples on a side), combined as SSIM is.

Plane weights other than the samples' shares (``plane_weights="6:1:1"`` as learned-codec papers weigh Y, U and V,
``"luma"`` for Y alone, or three numbers): a frame's ``psnr_avg`` is then the weighted mean of its planes' PSNRs
(not the PSNR of the weighted MSE), ``mse_avg`` and ``All`` the weighted means of the MSEs and SSIMs; over the run
``psnr_avg`` is the weighted mean of the run's plane PSNRs.
"""

from __future__ import annotations

import math
import queue
import threading
from dataclasses import dataclass, field
from typing import Any, Iterator, Sequence

import numpy as np

from .._arrays import adapt, dtype_name
from .. import _compute
from ._readers import Video, VideoError, VideoFormat

__all__ = ["FrameRecord", "Summary", "Comparison", "compare", "parse_plane_weights", "psnr_of", "ssim_db"]

METRICS = ("psnr", "ssim", "ms-ssim")
DEFAULT_METRICS = ("psnr", "ssim")
# "ffmpeg": the block SSIM above; "kivo": kivo.ssim's Gaussian SSIM on each plane at its own size (PSNR is the same).
CONVENTIONS = ("ffmpeg", "kivo")


def parse_plane_weights(spec: str, planes: int) -> tuple[float, ...] | None:
    """The weights that combine a frame's planes, normalised to sum 1, from ``"samples"`` (None: each plane's share of
    the samples, ffmpeg's), ``"6:1:1"``, ``"luma"`` (Y alone) or three non-negative numbers separated by ``:`` or
    ``,``. A single-plane video has one weight, 1."""
    if spec == "samples":
        return None
    if spec == "luma":
        numbers = [1.0, 0.0, 0.0]
    else:
        try:
            numbers = [float(v) for v in spec.replace(",", ":").split(":")]
        except ValueError:
            numbers = []
        if len(numbers) != 3 or not all(math.isfinite(v) and v >= 0 for v in numbers) or sum(numbers) <= 0:
            raise ValueError(f"plane weights must be samples, luma, or three non-negative numbers with a positive sum "
                             f"such as 6:1:1; got {spec!r}")
    if planes == 1:
        return (1.0,)
    return tuple(v / sum(numbers) for v in numbers)


def psnr_of(mse: float, depth: int) -> float:
    """``10 log10(max^2 / mse)`` with ``max = 2^depth - 1``; ``inf`` for an MSE of 0."""
    peak = float((1 << depth) - 1)
    return math.inf if mse == 0 else 10.0 * math.log10(peak * peak / mse)


def ssim_db(value: float, weight: float = 1.0) -> float:
    """``10 log10(weight / (weight - value))``, the dB value of an SSIM (of a sum of ``weight`` SSIMs: the run's);
    ``inf`` where ``value`` reaches ``weight``."""
    return 10.0 * math.log10(weight / (weight - value)) if weight - value > 0 else math.inf


@dataclass
class FrameRecord:
    """One frame's values (``n`` counts the compared frames from 1); a metric not computed is empty."""

    n: int
    mse: tuple[float, ...] = ()
    psnr: tuple[float, ...] = ()
    mse_avg: float = math.nan
    psnr_avg: float = math.nan
    ssim: tuple[float, ...] = ()
    ssim_all: float = math.nan
    ssim_all_db: float = math.nan
    ms_ssim: tuple[float, ...] = ()
    ms_ssim_all: float = math.nan


@dataclass
class Summary:
    """The run's values: ``psnr`` per plane and ``psnr_avg`` from the mean MSEs, ``psnr_min``/``psnr_max`` of the
    frames' ``psnr_avg``, ``ssim`` per plane and ``ssim_all`` as means (``ssim_all_db`` the dB of the mean), and
    ``ms_ssim``, ``ms_ssim_all`` as means."""

    frames: int = 0
    psnr: tuple[float, ...] = ()
    psnr_avg: float = math.nan
    psnr_min: float = math.nan
    psnr_max: float = math.nan
    ssim: tuple[float, ...] = ()
    ssim_all: float = math.nan
    ssim_all_db: float = math.nan
    ms_ssim: tuple[float, ...] = ()
    ms_ssim_all: float = math.nan


@dataclass
class _Totals:
    planes: int
    depth: int
    weights: tuple[float, ...] | None = None  # None: the samples' shares (ffmpeg's)
    frames: int = 0
    mse: list[float] = field(default_factory=list)
    mse_avg: float = 0.0
    psnr_avg: list[float] = field(default_factory=list)
    ssim: list[float] = field(default_factory=list)
    ssim_all: float = 0.0
    ms_ssim: list[float] = field(default_factory=list)
    ms_ssim_all: float = 0.0

    def add(self, r: FrameRecord) -> None:
        self.frames += 1
        if r.mse:
            self.mse = [a + b for a, b in zip(self.mse, r.mse)] if self.mse else list(r.mse)
            self.mse_avg += r.mse_avg
            self.psnr_avg.append(r.psnr_avg)
        if r.ssim:
            self.ssim = [a + b for a, b in zip(self.ssim, r.ssim)] if self.ssim else list(r.ssim)
            self.ssim_all += r.ssim_all
        if r.ms_ssim:
            self.ms_ssim = [a + b for a, b in zip(self.ms_ssim, r.ms_ssim)] if self.ms_ssim else list(r.ms_ssim)
            self.ms_ssim_all += r.ms_ssim_all

    def summary(self) -> Summary:
        s = Summary(frames=self.frames)
        if self.frames == 0:
            return s
        if self.mse:
            s.psnr = tuple(psnr_of(m / self.frames, self.depth) for m in self.mse)
            s.psnr_avg = (psnr_of(self.mse_avg / self.frames, self.depth) if self.weights is None
                          else _weighted(s.psnr, self.weights))
            s.psnr_min, s.psnr_max = min(self.psnr_avg), max(self.psnr_avg)
        if self.ssim:
            s.ssim = tuple(v / self.frames for v in self.ssim)
            s.ssim_all = self.ssim_all / self.frames
            s.ssim_all_db = ssim_db(self.ssim_all, self.frames)
        if self.ms_ssim:
            s.ms_ssim = tuple(v / self.frames for v in self.ms_ssim)
            s.ms_ssim_all = self.ms_ssim_all / self.frames
        return s


def _weighted(values: Sequence[float], weights: Sequence[float]) -> float:
    """The planes' values times their weights, added in plane order."""
    total = 0.0
    for v, w in zip(values, weights):
        if w != 0:  # a plane left out does not spoil the sum (an infinite PSNR times 0)
            total += v * w
    return total


def _on_host(values: Any) -> np.ndarray:
    """A library result as a NumPy array (tensors on a device are copied back)."""
    return values.cpu().numpy() if hasattr(values, "cpu") else np.asarray(values)


def _gaussian(metric: str, x: Any, y: Any, depth: int) -> np.ndarray:
    """``kivo.ssim`` or ``kivo.ms_ssim`` of each of ``(P, H, W)`` planes (11-tap Gaussian, valid windows, data
    range 2^depth - 1; 16-bit samples as float32, which holds them exactly); NaN for planes smaller than the
    metric's least size (11, or 176 for MS-SSIM's five scales)."""
    from ..functional import ms_ssim, ssim

    if min(x.shape[1:]) < (11 if metric == "ssim" else 176):
        return np.full(x.shape[0], np.nan)
    if dtype_name(x) != "uint8":
        x, y = (x.float(), y.float()) if hasattr(x, "float") else (x.astype(np.float32), y.astype(np.float32))
    f = ssim if metric == "ssim" else ms_ssim
    return _on_host(f(x[:, None], y[:, None], data_range=float((1 << depth) - 1), reduction="none")).astype(np.float64)


def _by_samples(values: Sequence[float], sizes: Sequence[int]) -> float:
    """The planes' values weighted by their numbers of samples: ``sum(v n) / sum(n)`` (identical 4:2:0 planes give
    exactly 1, where ``4/6 + 1/6 + 1/6`` gives 0.9999999999999999)."""
    return sum(v * n for v, n in zip(values, sizes)) / sum(sizes)


def frame_records(ref: Sequence[Any], dist: Sequence[Any], fmt: VideoFormat, first: int,
                  metrics: Sequence[str] = DEFAULT_METRICS, convention: str = "ffmpeg",
                  weights: tuple[float, ...] | None = None) -> list[FrameRecord]:
    """The records of a batch of frame pairs (numbered from ``first``): ``ref[p]`` and ``dist[p]`` hold plane
    ``p`` of every frame of the batch, ``(frames, H, W)`` (NumPy arrays, or tensors on a device), one library call
    per plane. With ``convention="kivo"`` the SSIM of each plane is ``kivo.ssim``'s instead of the block SSIM;
    ``weights`` (from ``parse_plane_weights``) combine the planes."""
    shapes = fmt.plane_shapes
    count = len(ref[0])
    ssim = np.empty((count, len(shapes)))
    ms = np.empty((count, len(shapes)))
    sse = np.empty((count, len(shapes)), dtype=np.uint64)
    block = "ssim" in metrics and convention == "ffmpeg"
    for p, (x, y) in enumerate(zip(ref, dist)):
        s, e = _compute.block_ssim(adapt(x), adapt(y), fmt.depth, block)
        if "ssim" in metrics:
            ssim[:, p] = _on_host(s) if block else _gaussian("ssim", x, y, fmt.depth)
        if "ms-ssim" in metrics:
            ms[:, p] = _gaussian("ms-ssim", x, y, fmt.depth)
        sse[:, p] = _on_host(e)
    sizes = [h * w for h, w in shapes]

    def combine(values: Sequence[float]) -> float:
        return _by_samples(values, sizes) if weights is None else _weighted(values, weights)

    records = []
    for i in range(count):
        r = FrameRecord(first + i)
        if "psnr" in metrics:
            r.mse = tuple(int(sse[i, p]) / sizes[p] for p in range(len(shapes)))
            r.psnr = tuple(psnr_of(m, fmt.depth) for m in r.mse)
            r.mse_avg = (int(sse[i].sum()) / sum(sizes)) if weights is None else _weighted(r.mse, weights)
            r.psnr_avg = psnr_of(r.mse_avg, fmt.depth) if weights is None else _weighted(r.psnr, weights)
        if "ssim" in metrics:
            r.ssim = tuple(float(v) for v in ssim[i])
            r.ssim_all = combine(r.ssim)
            r.ssim_all_db = ssim_db(r.ssim_all)
        if "ms-ssim" in metrics:
            r.ms_ssim = tuple(float(v) for v in ms[i])
            r.ms_ssim_all = combine(r.ms_ssim)
        records.append(r)
    return records


class _Batch:
    """Buffers for ``size`` frame pairs, one ``(size, H, W)`` array per plane and video, filled by the reader
    thread; ``count`` frames of it are filled. For a CUDA device the buffers are pinned, so that their copies
    to the device run asynchronously; ``copied`` is then the event after which they may be refilled."""

    def __init__(self, fmt: VideoFormat, size: int, device: Any) -> None:
        dtype = fmt.dtype.newbyteorder("=")
        self.pinned = device is not None and device.type == "cuda"
        if self.pinned:
            import torch

            kind = torch.uint8 if dtype.itemsize == 1 else torch.uint16
            self.tensors = [[torch.empty((size, *shape), dtype=kind, pin_memory=True) for shape in fmt.plane_shapes]
                            for _ in range(2)]
            self.ref, self.dist = ([t.numpy() for t in video] for video in self.tensors)
        else:
            self.ref, self.dist = ([np.empty((size, *shape), dtype) for shape in fmt.plane_shapes] for _ in range(2))
        self.size = size
        self.count = 0
        self.copied: Any = None

    def frame(self, video: int, i: int) -> list[np.ndarray]:
        """Frame ``i``'s planes of the reference (0) or the distorted video (1)."""
        return [plane[i] for plane in (self.ref, self.dist)[video]]

    def wait_until_copied(self) -> None:
        if self.copied is not None:
            self.copied.synchronize()
            self.copied = None

    def planes(self, device: Any) -> tuple[list[Any], list[Any]]:
        """The filled frames' planes, on ``device`` (None: the NumPy buffers themselves)."""
        if device is None:
            return [p[:self.count] for p in self.ref], [p[:self.count] for p in self.dist]
        import torch

        if not self.pinned:
            return ([torch.from_numpy(p[:self.count]).to(device) for p in self.ref],
                    [torch.from_numpy(p[:self.count]).to(device) for p in self.dist])
        moved = [[t[:self.count].to(device, non_blocking=True) for t in video] for video in self.tensors]
        self.copied = torch.cuda.Event()
        self.copied.record()
        return moved[0], moved[1]


class Comparison:
    """The frame pairs of two open videos compared in batches as they are iterated (``FrameRecord`` each);
    afterwards ``summary`` holds the run's values and ``notes`` what the run should say (unequal lengths).

    A reader thread reads the frames into a few batches' buffers while the library compares the batch before
    (memory bounded by ``in_flight`` batches, whatever the length of the videos); with a ``device`` the batches
    are copied there (asynchronously from pinned buffers for CUDA) and compared by the library on it."""

    def __init__(self, ref: Video, dist: Video, *, metrics: Sequence[str] = DEFAULT_METRICS, frames: int | None = None,
                 skip: int = 0, batch: int = 8, convention: str = "ffmpeg", subsample: int = 1,
                 plane_weights: str = "samples", device: Any = None, in_flight: int = 2) -> None:
        if ref.format != dist.format:
            raise VideoError(f"the videos differ in size or format: {ref.path} is {ref.format.describe()}, "
                             f"{dist.path} is {dist.format.describe()}")
        unknown = [m for m in metrics if m not in METRICS]
        if unknown or not metrics:
            raise ValueError(f"metrics must name some of {', '.join(METRICS)}; got {list(metrics)!r}")
        for name, value, least in (("frames", frames, 0), ("skip", skip, 0), ("batch", batch, 1),
                                   ("subsample", subsample, 1), ("in_flight", in_flight, 1)):
            if value is not None and value < least:
                raise ValueError(f"{name} must be at least {least}; got {value}")
        if convention not in CONVENTIONS:
            raise ValueError(f"convention must be one of {', '.join(CONVENTIONS)}; got {convention!r}")
        if device is not None:
            import torch

            device = torch.device(device)
        self.convention = convention
        self.ref, self.dist = ref, dist
        self.format = ref.format
        self.metrics = tuple(metrics)
        self.frames, self.skip, self.batch, self.subsample = frames, skip, batch, subsample
        self.device, self.in_flight = device, in_flight
        self.weights = parse_plane_weights(plane_weights, len(self.format.plane_shapes))
        self.notes: list[str] = []
        self._totals = _Totals(len(self.format.plane_shapes), self.format.depth, self.weights)

    @property
    def summary(self) -> Summary:
        return self._totals.summary()

    def __iter__(self) -> Iterator[FrameRecord]:
        free: queue.Queue[_Batch | None] = queue.Queue()
        full: queue.Queue[_Batch | BaseException | None] = queue.Queue()
        for _ in range(self.in_flight):
            free.put(_Batch(self.format, self.batch, self.device))
        stop = threading.Event()
        reader = threading.Thread(target=self._read, args=(free, full, stop), name="kivo-video reader", daemon=True)
        reader.start()
        done = 0
        try:
            while True:
                item = full.get()
                if item is None:
                    return
                if isinstance(item, BaseException):
                    raise item
                ref, dist = item.planes(self.device)
                if self.device is not None:
                    free.put(item)  # the reader waits for its copies before refilling it
                records = frame_records(ref, dist, self.format, done + 1, self.metrics, self.convention, self.weights)
                if self.device is None:
                    free.put(item)
                done += len(records)
                for record in records:
                    self._totals.add(record)
                    yield record
        finally:
            stop.set()
            free.put(None)  # wakes the reader if it waits for a batch
            reader.join()  # before the caller may close the videos it reads

    def _read(self, free: queue.Queue[_Batch | None], full: queue.Queue[_Batch | BaseException | None],
              stop: threading.Event) -> None:
        """The reader thread: fills batches with the pairs to compare (after the first ``skip``, every
        ``subsample``-th, at most ``frames``) and hands them over; then None, or the error that stopped it."""
        try:
            read = taken = 0
            batch = free.get()
            while batch is not None and (self.frames is None or taken < self.frames) and not stop.is_set():
                batch.wait_until_copied()
                slot = batch.count
                a = self.ref.read_into(batch.frame(0, slot))
                b = self.dist.read_into(batch.frame(1, slot))
                if not (a and b):
                    self._note_end(a, b, taken)
                    break
                read += 1
                if read > self.skip and (read - self.skip - 1) % self.subsample == 0:
                    taken += 1
                    batch.count += 1
                    if batch.count == batch.size:
                        full.put(batch)
                        batch = free.get()
                        if batch is not None:
                            batch.count = 0
            if batch is not None and batch.count:
                full.put(batch)
            full.put(None)
        except BaseException as e:  # handed to the iterating thread, which raises it after the frames before it
            full.put(e)

    def _note_end(self, a: bool, b: bool, compared: int) -> None:
        """The note when one video ended (``a``/``b``: whether each still had a frame, already read)."""
        if not a and not b:
            return
        longer, shorter = (self.ref, self.dist) if a else (self.dist, self.ref)
        more = 1 + _frames_left(longer)
        what = (f"compared {compared} of the common frames" if self.skip or self.subsample > 1
                else f"compared the {compared} common frames")
        self.notes.append(f"{longer.path} has {more} more frame{'s' if more > 1 else ''} than {shorter.path}: {what}")


def _frames_left(video: Video) -> int:
    """Reads a video to its end: the frames that were left."""
    count = 0
    scratch = video.new_frame()
    while video.read_into(scratch):
        count += 1
    return count


def compare(ref: Video, dist: Video, **options: object) -> Comparison:
    """Compares two open videos (``kivo.video.open``) frame by frame: iterate the result for each frame's
    ``FrameRecord``; its ``summary`` then holds the run's values. Options: ``metrics`` (``("psnr", "ssim")``;
    ``"ms-ssim"`` too),
    ``frames`` (at most this many pairs), ``skip`` (pairs left out first), ``subsample`` (then every n-th pair;
    records count the compared pairs from 1), ``batch`` (frames per library call), ``convention`` (``"ffmpeg"``, the
    block SSIM; ``"kivo"``, ``kivo.ssim`` on each plane, NaN for a plane under 11 samples on a side),
    ``plane_weights`` (``"samples"``, ffmpeg's; ``"6:1:1"``, ``"luma"`` or three numbers: see the module),
    ``device`` (None: NumPy arrays on the CPU library; ``"cuda"``, ``"cpu"`` or a ``torch.device``: torch tensors
    there), ``in_flight`` (batches read ahead, 2).
    Videos of different size or format raise ``VideoError``; of different lengths, the common frames are compared
    and ``notes`` says so."""
    return Comparison(ref, dist, **options)  # type: ignore[arg-type]
