"""Compares every image pair of two folders, or of a list, with the library's metrics.

    python -m kivo.evaluate REFERENCE DISTORTED [--metrics ssim,ms-ssim,psnr,gmsd,mae] [--convention NAME]
                            [--csv F] [--json F]
    python -m kivo.evaluate --pairs LIST.csv ...
    python -m kivo.evaluate REFERENCE DISTORTED --report DIR [--report-worst N] [--report-by METRIC] [--maps DIR]
    torchrun --nproc_per_node=N -m kivo.evaluate ...      (also installed as ``kivo-evaluate``)

Pairs are matched by their path relative to the two folders (PNG, JPEG and TIFF files; 8 or 16 bits; grey, RGB,
grey or RGB with an alpha channel, which is dropped; turned upright by their EXIF orientation, as viewers show
them), or listed in a CSV file of ``reference,distorted`` rows (relative paths are
relative to the list). Samples are scaled to [0, 1] (so MSE and MAE are in that unit, and the data range is 1).
Files are decoded in parallel by a ``DataLoader``; images of equal size are batched and compared on the GPU, or
on the CPU through ``libkivo_cpu.so`` (``KIVO_CPU_BACKEND=sim``: the simulation). One row per pair goes to ``--csv`` and/or ``--json``; a summary
(mean, median, min, max of each metric), the worst pairs and the pairs that could not be compared (a missing
counterpart, an undecodable file, an image over ``--max-pixels``, a lack of memory to decode or compare it, a size
or channel mismatch, with the reason) are printed. ``--max-pixels N`` (default 178956970, which keeps an RGB image
of float32 samples under 2 GiB; 0: no limit) refuses an image whose file's header states more pixels before its
samples are decoded, and with it a file without a PNG, JPEG or TIFF header to read the size from. In the JSON file a
value that was not computed is ``null``, and an infinite or undefined one (the PSNR of identical images) the
string ``"inf"``, ``"-inf"`` or ``"nan"``. Output paths are checked before any pair is compared: the CSV and JSON
files are opened and their first characters written, and an output that is an input file, or a folder that is or
holds an input folder, is refused. The rows are written before the report's views are computed; an output that
fails at the end is named and the others are still written. The exit status is 0 when every pair was compared, 1
when any could not be, 2 for a command-line error or an output that could not be written.

``--report DIR`` writes ``DIR/index.html``, a page to look at (see ``kivo._report``): the run, the summary with a
histogram per metric, the worst pairs by a metric with their images, SSIM map and error map, the failures and a
sortable table of every pair. ``--maps DIR`` writes the SSIM map of every pair (the mean over channels, one value
per window): a 16-bit grey PNG (0..1 as 0..65535, negative values as 0) or float32 ``.npy``, named after the pair.
``--convention NAME`` computes SSIM, MS-SSIM and PSNR as another package defines them (see ``kivo.compat``;
``kivo``, the default, is the library's own); the report and the JSON file name the convention used.

Under ``torchrun`` each process takes a disjoint share of the pairs and its own GPU; rank 0 gathers the rows
and alone writes the files and the summary, which are those of a single-process run. Maps are written by the
process that compares the pair; the worst pairs' views are computed after the gather, shared out among the
processes, and the report is written by rank 0.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import importlib
import io
import json
import math
import os
import pathlib
import shlex
import statistics
import struct
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Sequence, TextIO

import numpy as np
import torch

from .. import compat
from .. import functional as F
from .._library import host_backend, library
from .._report import PairView, utf8_text, write_report

__all__ = ["main"]

EXTENSIONS = {".png", ".jpg", ".jpeg", ".tif", ".tiff"}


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


# ---- Console -------------------------------------------------------------------------------------------------


def printable(text: str) -> str:
    """``text`` as the console may show it: every character that is not printable (newlines, the escape that
    starts a terminal's control sequence, bidirectional overrides) written as Python writes it in ``repr``
    (``\\n``, ``\\x1b``, ``\\u202e``), and the bytes of a file name that are not UTF-8, which Python keeps as
    surrogate escapes, as ``\\xNN``. A file's name then cannot forge a line of the summary or drive the terminal."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else
                   f"\\x{ord(c) - 0xDC00:02x}" if 0xDC80 <= ord(c) <= 0xDCFF else repr(c)[1:-1] for c in text)


def say(text: str, **options: Any) -> None:
    """``print`` of one line of the command's own, with what it quotes (names, paths, reasons) made printable."""
    print(printable(text), **options)


# ---- Pairs ---------------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Pair:
    index: int
    reference: str  # as reported: relative to the folder, or as listed
    distorted: str
    reference_path: pathlib.Path
    distorted_path: pathlib.Path


@dataclass
class Outcome:
    """What became of one pair: its values, or the reason it could not be compared."""

    index: int
    reference: str
    distorted: str
    values: dict[str, float | None] = field(default_factory=dict)
    failure: str | None = None


def _images_below(root: pathlib.Path) -> dict[str, pathlib.Path]:
    return {p.relative_to(root).as_posix(): p for p in root.rglob("*")
            if p.suffix.lower() in EXTENSIONS and p.is_file()}


def pairs_of_folders(reference: pathlib.Path, distorted: pathlib.Path) -> tuple[list[Pair], list[Outcome]]:
    """Pairs matched by relative path, and an outcome for every image without a counterpart."""
    ours, theirs = _images_below(reference), _images_below(distorted)
    pairs, unmatched = [], []
    for index, name in enumerate(sorted(ours.keys() | theirs.keys())):
        if name not in theirs:
            unmatched.append(Outcome(index, name, "", failure="missing counterpart: no distorted image"))
        elif name not in ours:
            unmatched.append(Outcome(index, "", name, failure="missing counterpart: no reference image"))
        else:
            pairs.append(Pair(index, name, name, ours[name], theirs[name]))
    return pairs, unmatched


def listed_path(listing: pathlib.Path, name: str) -> pathlib.Path:
    """Where a file named in a list is: the name itself when absolute, else relative to the list's folder."""
    path = pathlib.Path(name)
    return path if path.is_absolute() else listing.parent / path


def pairs_of_list(listing: pathlib.Path) -> tuple[list[Pair], list[Outcome]]:
    """The pairs of a CSV file of (reference, distorted) rows; a first row "reference,distorted" is a header."""
    # Names as bytes on disk: those that are not UTF-8 (Latin-1 archives) become the surrogate escapes that name
    # the same files.
    with open(listing, newline="", encoding="utf-8", errors="surrogateescape") as f:
        rows = [row for row in csv.reader(f) if row and any(cell.strip() for cell in row)]
    if rows and [cell.strip().lower() for cell in rows[0][:2]] == ["reference", "distorted"]:
        rows = rows[1:]
    pairs, missing = [], []
    for index, row in enumerate(rows):
        if len(row) < 2:
            raise ValueError(f"{listing}: row {index + 1} does not name two files")
        names = (row[0].strip(), row[1].strip())
        paths = [listed_path(listing, n) for n in names]
        absent = [n for n, p in zip(names, paths) if not p.is_file()]
        if absent:
            missing.append(Outcome(index, *names, failure="missing counterpart: no file " + ", ".join(absent)))
        else:
            pairs.append(Pair(index, *names, *paths))
    return pairs, missing


# ---- Decoding (in the DataLoader's workers) ------------------------------------------------------------------


class Undecodable(Exception):
    """Why a file was not decoded: the pair's reason."""


MAX_PIXELS = 178_956_970  # the default --max-pixels: an RGB image of float32 samples stays under 2 GiB


def _because(what: str, error: BaseException) -> str:
    """``what``, then the last line of the error's own message in parentheses, when it has one."""
    lines = str(error).strip().splitlines()
    return f"{what} ({lines[-1]})" if lines else what


def _opencv() -> Any:
    """OpenCV, with its own log messages silenced (a failure is reported once, as this pair's reason)."""
    os.environ.setdefault("OPENCV_LOG_LEVEL", "OFF")
    import cv2

    logging = getattr(getattr(cv2, "utils", None), "logging", None)
    if logging is not None:
        logging.setLogLevel(logging.LOG_LEVEL_SILENT)
    return cv2


_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _png_grey_with_alpha(data: np.ndarray) -> bool:
    """Whether the bytes are a PNG whose header says grey + alpha (colour type 4), which the decoder expands to
    colour."""
    return data.size > 25 and data[:8].tobytes() == _PNG_SIGNATURE and data[25] == 4


def _jpeg_size(b: memoryview) -> tuple[int, int] | None:
    """The size in the frame header (SOFn), found by walking the segments that precede it."""
    i = 2
    while i + 4 <= len(b):
        if b[i] != 0xFF:
            return None
        marker = b[i + 1]
        if marker == 0xFF:  # a fill byte
            i += 1
        elif marker == 0x01 or 0xD0 <= marker <= 0xD8:  # markers without a length
            i += 2
        elif 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):  # SOF0..SOF15 (not DHT, JPG, DAC)
            height, width = struct.unpack_from(">HH", b, i + 5)
            return width, height
        elif marker in (0xD9, 0xDA):  # the end, or the scan, before any frame header
            return None
        else:
            length = struct.unpack_from(">H", b, i + 2)[0]
            if length < 2:
                return None
            i += 2 + length
    return None


def _tiff_size(b: memoryview, order: str) -> tuple[int, int] | None:
    """ImageWidth and ImageLength of the first directory, which the decoder reads; classic TIFF or BigTIFF."""
    big = struct.unpack_from(order + "H", b, 2)[0] == 43
    offset, count, entry, value = ("Q", "Q", 20, 12) if big else ("I", "H", 12, 8)
    directory = struct.unpack_from(order + offset, b, 8 if big else 4)[0]
    entries = directory + struct.calcsize(count)
    n = min(struct.unpack_from(order + count, b, directory)[0], (len(b) - entries) // entry)
    size: dict[int, int] = {}
    for at in range(entries, entries + n * entry, entry):
        tag, kind = struct.unpack_from(order + "HH", b, at)
        if tag in (256, 257):
            form = {3: "H", 4: "I", 16: "Q"}.get(kind)  # SHORT, LONG, LONG8
            if form is None:
                return None
            size[tag] = struct.unpack_from(order + form, b, at + value)[0]
    return (size[256], size[257]) if len(size) == 2 else None


def header_size(data: np.ndarray) -> tuple[int, int] | None:
    """(width, height) as the header of a PNG, JPEG or TIFF file states them, read without decoding the samples;
    None for other bytes, or a header cut short."""
    b = memoryview(data)
    try:
        if b[:8] == _PNG_SIGNATURE and b[12:16] == b"IHDR":  # the first chunk
            width, height = struct.unpack_from(">II", b, 16)
            return width, height
        if b[:3] == b"\xff\xd8\xff":
            return _jpeg_size(b)
        if b[:4] in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
            return _tiff_size(b, "<" if b[0] == ord("I") else ">")
    except struct.error:  # cut short
        pass
    return None


def decode(path: pathlib.Path, max_pixels: int) -> np.ndarray:
    """An image as float32 (C, H, W) samples in [0, 1]: grey or RGB, alpha dropped, EXIF orientation applied.

    With ``max_pixels`` (0: no limit), a file whose header states more pixels, or that has no PNG, JPEG or TIFF
    header to read the size from, is refused before its samples are decoded."""
    cv2 = _opencv()
    try:
        data = np.fromfile(path, dtype=np.uint8)
        if max_pixels and data.size:
            size = header_size(data)
            if size is None:
                raise Undecodable(f"undecodable file: {path} (no PNG, JPEG or TIFF header)")
            if size[0] * size[1] > max_pixels:
                raise Undecodable(f"image too large: {path} is {size[0]} x {size[1]}, {size[0] * size[1]} pixels, "
                                  f"over --max-pixels {max_pixels}")
        # Any depth and colour, alpha dropped; unlike "unchanged", this applies the EXIF orientation.
        image = cv2.imdecode(data, cv2.IMREAD_ANYDEPTH | cv2.IMREAD_ANYCOLOR) if data.size else None
    except (cv2.error, OSError, ValueError) as e:
        raise Undecodable(_because(f"undecodable file: {path}", e)) from None
    if image is None:
        raise Undecodable(f"undecodable file: {path}" + (" (empty)" if data.size == 0 else ""))
    if image.ndim == 2:
        image = image[:, :, None]
    if image.shape[2] == 4:
        image = image[:, :, :3]
    if _png_grey_with_alpha(data):
        image = image[:, :, :1]
    if image.shape[2] == 3:
        image = image[:, :, ::-1]  # the decoder's BGR order to RGB
    if image.dtype == np.uint8:
        scale = 255.0
    elif image.dtype == np.uint16:
        scale = 65535.0
    elif image.dtype.kind == "f":
        scale = 1.0
    else:
        raise Undecodable(f"undecodable file: {path} has {image.dtype} samples")
    samples = np.ascontiguousarray(image.transpose(2, 0, 1), dtype=np.float32)
    samples /= np.float32(scale)  # in place: one float copy of the image at a time
    return samples


def _describe(shape: Sequence[int]) -> str:
    channels = {1: "grey", 3: "RGB"}.get(shape[0], f"{shape[0]} channels")
    return f"{shape[2]} x {shape[1]} {channels}"


class PairImages(torch.utils.data.Dataset):
    """Decodes the two images of each pair; an item is (pair position, reference, distorted, failure)."""

    def __init__(self, pairs: Sequence[Pair], max_pixels: int) -> None:
        self.pairs, self.max_pixels = pairs, max_pixels

    def __len__(self) -> int:
        return len(self.pairs)

    def __getitem__(self, i: int) -> tuple[int, Any, Any, str | None]:
        pair = self.pairs[i]
        images = []
        for path in (pair.reference_path, pair.distorted_path):
            try:
                images.append(decode(path, self.max_pixels))
            except Undecodable as e:
                return i, None, None, str(e)
            except MemoryError as e:
                return i, None, None, _because(f"out of memory decoding {path}", e)
        reference, distorted = images
        if reference.shape != distorted.shape:
            what = "channel" if reference.shape[1:] == distorted.shape[1:] else "size"
            return i, None, None, (f"{what} mismatch: reference {_describe(reference.shape)}, "
                                   f"distorted {_describe(distorted.shape)}")
        return i, torch.from_numpy(reference), torch.from_numpy(distorted), None


# ---- Comparing ---------------------------------------------------------------------------------------------------


class Progress:
    """A progress bar on a terminal; plain lines every 10 seconds otherwise."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.done, self.bar = total, 0, None
        self.enabled = enabled
        self.last = time.monotonic()
        if enabled and sys.stderr.isatty():
            try:
                from tqdm import tqdm

                self.bar = tqdm(total=total, unit="pair", file=sys.stderr)
            except ImportError:
                pass

    def advance(self, n: int) -> None:
        self.done += n
        if self.bar is not None:
            self.bar.update(n)
        elif self.enabled and (time.monotonic() - self.last >= 10 or self.done == self.total):
            self.last = time.monotonic()
            say(f"kivo-evaluate: {self.done} of {self.total} pairs", file=sys.stderr, flush=True)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class Comparer:
    """Batches decoded pairs by size and compares each batch with every metric."""

    def __init__(self, pairs: Sequence[Pair], metrics: Sequence[str], device: torch.device, batch_size: int,
                 maps: pathlib.Path | None = None, maps_format: str = "png",
                 convention: compat.Convention | None = None) -> None:
        self.pairs, self.metrics, self.device, self.batch_size = pairs, metrics, device, batch_size
        self.maps, self.maps_format = maps, maps_format
        self.convention = compat.get(convention)
        self.buckets: dict[tuple[int, ...], list[tuple[int, torch.Tensor, torch.Tensor]]] = {}
        self.outcomes: list[Outcome] = []
        # metric -> (pairs without a value, why, for the smallest of their images)
        self.notes: dict[str, tuple[int, str, int]] = {}

    def add(self, position: int, reference: Any, distorted: Any, failure: str | None) -> int:
        """Takes one decoded pair; returns how many pairs were finished by it."""
        if failure is not None:
            return self.fail(position, failure)
        bucket = self.buckets.setdefault(tuple(reference.shape), [])
        bucket.append((position, reference, distorted))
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
        self.outcomes.append(Outcome(pair.index, pair.reference, pair.distorted, failure=reason))
        return 1

    def compare(self, batch: list[tuple[int, torch.Tensor, torch.Tensor]]) -> int:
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

    def measure_batch(self, batch: list[tuple[int, torch.Tensor, torch.Tensor]]
                      ) -> tuple[list[Outcome], dict[str, tuple[str, int]]]:
        """The outcomes of a batch, and the metrics it has no values of, with why and the images' smaller side."""
        x = torch.stack([r for _, r, _ in batch]).to(self.device, non_blocking=True)
        y = torch.stack([d for _, _, d in batch]).to(self.device, non_blocking=True)
        columns, computed, notes = [], [], {}
        if self.maps is not None:
            self.write_maps(batch, x, y)
        for name in self.metrics:
            try:
                columns.append(self.measure(name, x, y).double())
                computed.append(name)
            except ValueError as e:  # an image too small for this metric
                notes[name] = str(e), min(x.shape[2:])
        table = torch.stack(columns).cpu().tolist() if columns else []  # one read-back per batch
        outcomes = []
        for row, (position, _, _) in enumerate(batch):
            pair = self.pairs[position]
            values: dict[str, float | None] = {name: None for name in self.metrics}
            values.update({name: table[i][row] for i, name in enumerate(computed)})
            outcomes.append(Outcome(pair.index, pair.reference, pair.distorted, values))
        return outcomes, notes

    def measure(self, name: str, x: torch.Tensor, y: torch.Tensor) -> torch.Tensor:
        """Per-image values of one metric, SSIM, MS-SSIM and PSNR as the convention defines them."""
        if name in _CONVENTION_METRICS:
            return self.convention.compute(_CONVENTION_METRICS[name], x, y, reduction="none")
        return METRICS[name].compute(x, y, reduction="none")

    def write_maps(self, batch: list[tuple[int, torch.Tensor, torch.Tensor]], x: torch.Tensor,
                   y: torch.Tensor) -> None:
        """The SSIM map of every pair of the batch, to a file named after the pair (none for images smaller than
        the window: their SSIM is noted as missing)."""
        assert self.maps is not None
        try:
            _, ssim_map = F.ssim(x, y, reduction="none", return_map=True)
        except ValueError:
            return
        for (position, _, _), values in zip(batch, ssim_map.mean(1).cpu().numpy()):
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


def out_of_memory(error: Exception) -> bool:
    """Whether ``error`` reports a lack of memory: a ``MemoryError`` (Python, NumPy), torch's ``OutOfMemoryError``
    (a GPU's), or the ``RuntimeError`` of torch's CPU allocator."""
    return isinstance(error, (MemoryError, torch.cuda.OutOfMemoryError)) or (
        isinstance(error, RuntimeError) and "DefaultCPUAllocator" in str(error))


def map_name(pair: Pair, extension: str) -> pathlib.PurePath:
    """Where a pair's map goes below the maps folder: its reference's relative path (a listed absolute path
    loses its root), with the extension replaced."""
    name = pathlib.PurePath(pair.reference)
    parts = [p for p in name.parts[1 if name.is_absolute() else 0:] if p not in ("..", ".")]
    return pathlib.PurePath(*parts).with_suffix("." + extension)


def compare_pairs(pairs: Sequence[Pair], metrics: Sequence[str], device: torch.device, batch_size: int,
                  workers: int, progress: Progress, maps: pathlib.Path | None = None,
                  maps_format: str = "png", convention: compat.Convention | None = None,
                  max_pixels: int = MAX_PIXELS) -> Comparer:
    comparer = Comparer(pairs, metrics, device, batch_size, maps, maps_format, convention)
    loader = torch.utils.data.DataLoader(PairImages(pairs, max_pixels), batch_size=None, shuffle=False,
                                         num_workers=workers, pin_memory=device.type == "cuda")
    for position, reference, distorted, failure in loader:
        progress.advance(comparer.add(position, reference, distorted, failure))
    progress.advance(comparer.flush())
    progress.close()
    return comparer


def _add_note(note: tuple[int, str, int] | None, count: int, why: str, size: int) -> tuple[int, str, int]:
    """A note counting ``count`` more pairs, whose reason is that of the smallest image concerned."""
    if note is None:
        return count, why, size
    return note[0] + count, *(min((note[1:], (why, size)), key=lambda n: n[1]))  # type: ignore[return-value]


# ---- Processes -------------------------------------------------------------------------------------------------


@dataclass
class Processes:
    rank: int = 0
    world: int = 1
    local_rank: int = 0

    @property
    def distributed(self) -> bool:
        return self.world > 1


def start_processes(device: str) -> tuple[Processes, torch.device]:
    """The process group under torchrun (WORLD_SIZE > 1), and this process's device."""
    processes = Processes(int(os.environ.get("RANK", 0)), int(os.environ.get("WORLD_SIZE", 1)),
                          int(os.environ.get("LOCAL_RANK", 0)))
    use_cuda = device == "cuda" or (device == "auto" and torch.cuda.is_available())
    if use_cuda:
        torch.cuda.set_device(processes.local_rank % max(torch.cuda.device_count(), 1))
        chosen = torch.device("cuda", torch.cuda.current_device())
    else:
        chosen = torch.device("cpu")
    if processes.distributed:
        import torch.distributed as dist

        dist.init_process_group("nccl" if use_cuda else "gloo")
    return processes, chosen


def gather(processes: Processes, comparer: Comparer) -> tuple[list[Outcome], dict[str, tuple[int, str, int]]]:
    """Every process's outcomes and notes, at rank 0 (elsewhere: empty)."""
    if not processes.distributed:
        return comparer.outcomes, comparer.notes
    import torch.distributed as dist

    parts: list[Any] | None = [None] * processes.world if processes.rank == 0 else None
    dist.gather_object((comparer.outcomes, comparer.notes), parts, dst=0)
    if parts is None:
        return [], {}
    outcomes = [o for part_outcomes, _ in parts for o in part_outcomes]
    notes: dict[str, tuple[int, str, int]] = {}
    for _, part_notes in parts:
        for name, (count, why, size) in part_notes.items():
            notes[name] = _add_note(notes.get(name), count, why, size)
    return outcomes, notes


def view_of(pair: Pair, device: torch.device) -> PairView:
    """The report's view of one pair, decoded again (so that no map is kept during the run)."""
    reference, distorted = decode(pair.reference_path, 0), decode(pair.distorted_path, 0)  # compared: within limits
    x, y = (torch.from_numpy(a)[None].to(device) for a in (reference, distorted))
    try:
        ssim_map = F.ssim(x, y, return_map=True)[1][0].mean(0).cpu().numpy()
    except ValueError:  # smaller than the window
        ssim_map = np.zeros((1, 1), np.float32)
    abs_error = (x - y).abs()[0].mean(0).cpu().numpy()
    return PairView(reference.transpose(1, 2, 0), distorted.transpose(1, 2, 0), ssim_map, abs_error)


def worst_views(processes: Processes, pairs: Sequence[Pair], worst: list[int], device: torch.device) -> list[PairView]:
    """The views of the pairs with the given indices (known at rank 0), each process computing its share; the
    list at rank 0, in the given order (elsewhere: empty)."""
    by_index = {p.index: p for p in pairs}
    if not processes.distributed:
        return [view_of(by_index[i], device) for i in worst]
    import torch.distributed as dist

    shared = [worst]
    dist.broadcast_object_list(shared, src=0)
    mine = {i: view_of(by_index[i], device) for i in shared[0][processes.rank :: processes.world]}
    parts: list[Any] | None = [None] * processes.world if processes.rank == 0 else None
    dist.gather_object(mine, parts, dst=0)
    if parts is None:
        return []
    views = {i: v for part in parts for i, v in part.items()}
    return [views[i] for i in worst]


def rank_worst(outcomes: Sequence[Outcome], metric: str, count: int) -> list[Outcome]:
    """The ``count`` worst compared pairs by ``metric``, worst first, as both the console and the report list them.

    A NaN value ranks first, ahead of every number: a metric that could not be computed for a compared pair (a
    constant image, a sample that is not finite) is a result to look at before any low score. Then the lowest
    values of a metric where higher is better (SSIM, PSNR), the highest of one where lower is better (GMSD, MAE);
    equal values keep the pairs' order. Pairs without a value of the metric are not ranked."""
    spec = METRICS[metric]
    ranked = [o for o in outcomes if o.failure is None and o.values.get(metric) is not None]

    def badness(o: Outcome) -> tuple[bool, float]:
        value = o.values[metric]
        assert value is not None
        if math.isnan(value):
            return False, 0.0
        return True, value if spec.higher_is_better else -value

    return sorted(ranked, key=badness)[:count]


# ---- Reports -----------------------------------------------------------------------------------------------------


def summarise(outcomes: Iterable[Outcome], metrics: Sequence[str]) -> dict[str, dict[str, float | int | None]]:
    summary: dict[str, dict[str, float | int | None]] = {}
    for name in metrics:
        values = [o.values[name] for o in outcomes if o.failure is None and o.values.get(name) is not None]
        finite = [v for v in values if not math.isnan(v)]
        summary[name] = {
            "mean": statistics.fmean(finite) if finite else None,
            "median": statistics.median(finite) if finite else None,
            "min": min(finite) if finite else None,
            "max": max(finite) if finite else None,
            "count": len(values),
        }
    return summary


def _name(outcome: Outcome) -> str:
    if outcome.reference == outcome.distorted or not outcome.distorted:
        return outcome.reference or outcome.distorted
    if not outcome.reference:
        return outcome.distorted
    return f"{outcome.reference} -> {outcome.distorted}"


def _json_number(v: float | int | None) -> float | int | str | None:
    """A value for JSON: null when not computed, the strings "inf", "-inf" and "nan" where it is not finite."""
    if isinstance(v, float) and not math.isfinite(v):
        return "nan" if math.isnan(v) else ("inf" if v > 0 else "-inf")
    return v


CSV_HEADER_FIELDS = ("reference", "distorted")


def open_output(path: pathlib.Path, opening: str) -> TextIO:
    """``path`` opened for writing with ``opening``, the first characters the file will hold, written and flushed:
    a file that cannot be written (a full disk, a read-only mount, ``/dev/full``) fails now, before the run,
    rather than after every pair was compared. Works for pipes too (nothing is rewound)."""
    f = open(path, "w", newline="", encoding="utf-8")
    try:
        f.write(opening)
        f.flush()
    except BaseException:
        f.close()
        raise
    return f


def csv_header(metrics: Sequence[str]) -> str:
    """The CSV file's first line, as ``csv.writer`` writes it."""
    line = io.StringIO()
    csv.writer(line).writerow([*CSV_HEADER_FIELDS, *metrics, "error"])
    return line.getvalue()


def write_csv(f: TextIO, outcomes: Sequence[Outcome], metrics: Sequence[str]) -> None:
    """The rows of a CSV file opened by ``open_output(path, csv_header(metrics))``; closes it."""
    with f:
        out = csv.writer(f)
        for o in outcomes:
            values = ["" if o.values.get(m) is None else repr(o.values[m]) for m in metrics]
            out.writerow([utf8_text(o.reference), utf8_text(o.distorted), *values, utf8_text(o.failure or "")])


JSON_OPENING = "{"  # every JSON document written here is an object


def write_json(f: TextIO, outcomes: Sequence[Outcome], metrics: Sequence[str],
               summary: dict[str, Any], device: str, convention: str = "kivo") -> None:
    """The document, after its opening, to a file opened by ``open_output(path, JSON_OPENING)``; closes it."""
    document = {
        "device": device,
        "convention": convention,
        "metrics": list(metrics),
        "pairs": [{"reference": utf8_text(o.reference), "distorted": utf8_text(o.distorted),
                   **{m: _json_number(o.values.get(m)) for m in metrics}} for o in outcomes if o.failure is None],
        "failed": [{"reference": utf8_text(o.reference), "distorted": utf8_text(o.distorted),
                    "reason": utf8_text(o.failure)} for o in outcomes if o.failure is not None],
        "summary": {m: {k: _json_number(v) for k, v in s.items()} for m, s in summary.items()},
    }
    text = json.dumps(document, indent=1, allow_nan=False)
    assert text.startswith(JSON_OPENING)
    with f:
        f.write(text[len(JSON_OPENING):] + "\n")


def print_report(outcomes: Sequence[Outcome], metrics: Sequence[str], summary: dict[str, Any],
                 notes: dict[str, tuple[int, str, int]], device: str, worst: int, convention: str = "kivo") -> None:
    failed = [o for o in outcomes if o.failure is not None]
    compared = len(outcomes) - len(failed)
    say(f"kivo-evaluate: {len(outcomes)} pairs, {compared} compared, {len(failed)} failed, on {device}")
    say(f"convention: {convention} ({compat.get(convention).summary})")
    say(f"{'metric':<10} {'mean':>12} {'median':>12} {'min':>12} {'max':>12} {'pairs':>7}")
    for name in metrics:
        spec, s = METRICS[name], summary[name]
        cells = ["-" if s[k] is None else f"{s[k]:.{spec.digits}f}" for k in ("mean", "median", "min", "max")]
        say(f"{spec.label:<10} {cells[0]:>12} {cells[1]:>12} {cells[2]:>12} {cells[3]:>12} {s['count']:>7}")
    ranked_metric = next((m for m in metrics if summary[m]["count"]), None)
    if ranked_metric is not None and worst > 0:
        spec = METRICS[ranked_metric]
        say(f"worst pairs by {spec.label}:")
        for o in rank_worst(outcomes, ranked_metric, worst):
            say(f"  {o.values[ranked_metric]:.{spec.digits}f}  {_name(o)}")
    if failed:
        say("pairs not compared:")
        for o in failed:
            say(f"  {_name(o)}: {o.failure}")
    for name, (count, why, _) in notes.items():
        say(f"note: no {METRICS[name].label} for {count} pairs: {why}")


def run_settings(args: argparse.Namespace, where: str) -> dict[str, str]:
    """The run as the report states it."""
    settings = {
        "backend and device": where,
        "data range": "1 (samples scaled to [0, 1])",
        "SSIM window": "11-tap Gaussian, sigma 1.5, valid windows" if args.convention == "kivo"
        else "as the convention defines it (maps: 11-tap Gaussian, valid windows)",
        "metrics": ", ".join(METRICS[m].label for m in args.metrics),
        "convention": f"{args.convention} ({compat.get(args.convention).summary})",
    }
    settings["date"] = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    settings["command"] = shlex.join(["kivo-evaluate", *sys.argv[1:]])
    return settings


# ---- Command line ------------------------------------------------------------------------------------------------


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="kivo-evaluate", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="Exit status: 0 every pair compared, 1 some could not be, 2 usage error.")
    parser.add_argument("reference", nargs="?", type=pathlib.Path, help="folder of reference images")
    parser.add_argument("distorted", nargs="?", type=pathlib.Path, help="folder of distorted images")
    parser.add_argument("--pairs", type=pathlib.Path, help="CSV file of reference,distorted rows, instead of folders")
    parser.add_argument("--metrics", default=DEFAULT_METRICS,
                        help=f"comma-separated, of {', '.join(METRICS)} (default {DEFAULT_METRICS})")
    parser.add_argument("--csv", type=pathlib.Path, help="write one row per pair to this CSV file")
    parser.add_argument("--json", type=pathlib.Path, help="write the rows and the summary to this JSON file")
    parser.add_argument("--batch-size", type=int, default=8, help="images of equal size compared at once")
    parser.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1), help="decoding processes")
    parser.add_argument("--device", choices=["auto", "cuda", "cpu"], default="auto",
                        help="auto: the GPU when there is one (under torchrun, each process its own)")
    parser.add_argument("--worst", type=int, default=5, help="how many of the worst pairs to print")
    parser.add_argument("--report", type=pathlib.Path, metavar="DIR", help="write an HTML report, DIR/index.html")
    parser.add_argument("--report-worst", type=int, default=12, metavar="N",
                        help="how many of the worst pairs the report shows with their maps (default 12)")
    parser.add_argument("--report-by", metavar="METRIC",
                        help="the metric that ranks the worst pairs (default ssim, or the first metric)")
    parser.add_argument("--maps", type=pathlib.Path, metavar="DIR", help="write every pair's SSIM map to DIR")
    parser.add_argument("--maps-format", choices=["png", "npy"], default="png",
                        help="png: 16-bit grey, 0..1 as 0..65535; npy: float32 values")
    parser.add_argument("--convention", choices=list(compat.CONVENTIONS), default="kivo",
                        help="compute SSIM, MS-SSIM and PSNR as this package defines them (kivo: our own)")
    parser.add_argument("--max-pixels", type=int, default=MAX_PIXELS, metavar="N",
                        help="refuse an image of more pixels, as its file's header states them, before decoding it "
                             f"(its pair is not compared; default {MAX_PIXELS}, which keeps an RGB image of float32 "
                             "samples under 2 GiB; 0: no limit, and files other than PNG, JPEG and TIFF accepted)")
    args = parser.parse_args(argv)
    if (args.pairs is None) == (args.reference is None):
        parser.error("give two folders, or --pairs LIST.csv")
    if args.reference is not None and args.distorted is None:
        parser.error("give the distorted folder too")
    for folder in (args.reference, args.distorted):
        if folder is not None and not folder.is_dir():
            parser.error(printable(f"{folder} is not a folder"))
    if args.pairs is not None and not args.pairs.is_file():
        parser.error(printable(f"{args.pairs} is not a file"))
    args.metrics = list(dict.fromkeys(m.strip().lower() for m in args.metrics.split(",") if m.strip()))
    unknown = [m for m in args.metrics if m not in METRICS]
    if unknown or not args.metrics:
        parser.error(printable(f"unknown metric {', '.join(unknown) or '(none given)'}; "
                               f"choose from {', '.join(METRICS)}"))
    if args.batch_size < 1 or args.workers < 0:
        parser.error("--batch-size must be at least 1 and --workers at least 0")
    if args.report_worst < 0:
        parser.error("--report-worst must be at least 0")
    if args.max_pixels < 0:
        parser.error("--max-pixels must be at least 0")
    if args.report_by is None:
        args.report_by = "ssim" if "ssim" in args.metrics else args.metrics[0]
    args.report_by = args.report_by.strip().lower()
    if args.report_by not in args.metrics:
        parser.error(printable(f"--report-by {args.report_by}: not one of the metrics computed "
                                f"({', '.join(args.metrics)})"))
    if args.device == "cuda" and not torch.cuda.is_available():
        parser.error("--device cuda: no CUDA device")
    return args


def _cannot_write(path: pathlib.Path) -> str | None:
    """Why a file could not be written at ``path``, or None."""
    parent = path.parent
    if path.is_dir():
        return "it is a folder"
    if not parent.is_dir():
        return f"no folder {parent}"
    # An existing file is written in place (/dev/null, a file in a folder we may not add to); a new one needs the
    # folder.
    if not os.access(path, os.W_OK) if path.exists() else not os.access(parent, os.W_OK | os.X_OK):
        return "permission denied"
    return None


def _cannot_make_folder(path: pathlib.Path) -> str | None:
    """Why files could not be written into the folder ``path`` (made if absent), or None."""
    if path.exists():
        if not path.is_dir():
            return "it is not a folder"
        return None if os.access(path, os.W_OK | os.X_OK) else "permission denied"
    existing = next(p for p in path.absolute().parents if p.exists())
    if not existing.is_dir():
        return f"{existing} is not a folder"
    return None if os.access(existing, os.W_OK | os.X_OK) else "permission denied"


def _input_files(args: argparse.Namespace, pairs: Sequence[Pair], unmatched: Sequence[Outcome]) -> list[pathlib.Path]:
    """Every file the run reads: the images found or listed, those without a counterpart too, and the list."""
    files = [p for pair in pairs for p in (pair.reference_path, pair.distorted_path)]
    if args.pairs is not None:
        files.append(args.pairs)
        files += [listed_path(args.pairs, n) for o in unmatched for n in (o.reference, o.distorted) if n]
    else:
        files += [args.reference / o.reference for o in unmatched if o.reference]
        files += [args.distorted / o.distorted for o in unmatched if o.distorted]
    return files


def _identity(path: pathlib.Path) -> tuple[int, int] | None:
    """The file's device and inode (the same for every name of it: links, ``..``), or None if there is none."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return status.st_dev, status.st_ino


def _overwritten_input(args: argparse.Namespace, pairs: Sequence[Pair],
                       unmatched: Sequence[Outcome]) -> tuple[str, pathlib.Path, str] | None:
    """The first output that could overwrite an input, as (option, path, why), or None: an output file that is one
    of the input files, or an output folder that is or holds a folder of inputs (the maps, named after the pairs,
    would replace the images; the report's images could)."""
    files = _input_files(args, pairs, unmatched)
    identities = {i for i in map(_identity, files) if i is not None}
    for option in ("csv", "json"):
        path = getattr(args, option)
        if path is not None and _identity(path) in identities:
            return f"--{option}", path, "it is one of the input files"
    folders = [args.reference, args.distorted] if args.pairs is None else list(dict.fromkeys(f.parent for f in files))
    for option in ("report", "maps"):
        path = getattr(args, option)
        if path is None:
            continue
        target = pathlib.Path(os.path.realpath(path))
        for folder in folders:
            real = pathlib.Path(os.path.realpath(folder))
            if real == target or target in real.parents:
                return f"--{option}", path, f"it is or holds the input folder {folder}"
    return None


def _missing_modules(args: argparse.Namespace) -> list[str]:
    """The modules of the evaluate extra that this run needs and cannot import."""
    missing = []
    for module in ["cv2"] + (["matplotlib"] if args.report is not None else []):
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(module)
    return missing


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_arguments(argv)
    missing = _missing_modules(args)
    if missing:
        say(f"kivo-evaluate: {', '.join(missing)} not found; install the evaluate extra: "
              'pip install "kivo[evaluate]" (pip install ".[evaluate]" from a source tree)', file=sys.stderr)
        return 2
    checks = [(f"--{o}", getattr(args, o), _cannot_write) for o in ("csv", "json")]
    checks += [(f"--{o}", getattr(args, o), _cannot_make_folder) for o in ("report", "maps")]
    for option, path, check in checks:
        why = None if path is None else check(path)
        if why is not None:
            say(f"kivo-evaluate: cannot write {option} {path}: {why}", file=sys.stderr)
            return 2
    try:
        pairs, outcomes = (pairs_of_list(args.pairs) if args.pairs is not None
                           else pairs_of_folders(args.reference, args.distorted))
    except (OSError, ValueError, csv.Error) as e:
        say(f"kivo-evaluate: {e}", file=sys.stderr)
        return 2
    overwritten = _overwritten_input(args, pairs, outcomes)
    if overwritten is not None:
        say("kivo-evaluate: cannot write {} {}: {}".format(*overwritten), file=sys.stderr)
        return 2
    files: dict[str, TextIO] = {}
    try:
        if int(os.environ.get("RANK", 0)) == 0:  # the process that writes the files
            opened = _open_outputs(args, files)
            if opened is not None:
                say("kivo-evaluate: cannot write {} {}: {}".format(*opened), file=sys.stderr)
                return 2
        return _evaluate(args, pairs, outcomes, files)
    finally:
        for f in files.values():
            try:
                f.close()
            except OSError:
                pass


def _open_outputs(args: argparse.Namespace, files: dict[str, TextIO]) -> tuple[str, pathlib.Path, str] | None:
    """Opens the CSV and JSON files into ``files`` (their first characters written and flushed), and makes the
    report's and maps' folders, the report with a placeholder page; the first output that fails, as (option,
    path, why), or None."""
    for option, opening in (("csv", csv_header(args.metrics)), ("json", JSON_OPENING)):
        path = getattr(args, option)
        if path is not None:
            try:
                files[option] = open_output(path, opening)
            except OSError as e:
                return f"--{option}", path, e.strerror or str(e)
    for option in ("report", "maps"):
        path = getattr(args, option)
        if path is not None:
            try:
                path.mkdir(parents=True, exist_ok=True)
                if option == "report":  # replaced at the end; its write shows now that the folder takes files
                    with open_output(path / "index.html", "<!DOCTYPE html>\n<title>kivo-evaluate report</title>"
                                     "<p>The run has not finished.</p>\n"):
                        pass
            except OSError as e:
                return f"--{option}", path, e.strerror or str(e)
    return None


def _write_output(option: str, path: pathlib.Path, write: Callable[[], Any]) -> bool:
    """Runs ``write``; if the output fails, says so in one line and returns False (the other outputs go on)."""
    try:
        write()
        return True
    except OSError as e:
        say(f"kivo-evaluate: cannot write --{option} {path}: {e.strerror or e}", file=sys.stderr)
        return False


def _evaluate(args: argparse.Namespace, pairs: list[Pair], outcomes: list[Outcome], files: dict[str, TextIO]) -> int:
    """Compares the pairs and writes the outputs (rank 0); the exit status."""
    processes, device = start_processes(args.device)
    try:
        share = pairs[processes.rank :: processes.world]
        progress = Progress(len(share), enabled=processes.rank == 0)
        comparer = compare_pairs(share, args.metrics, device, args.batch_size, args.workers, progress, args.maps,
                                 args.maps_format, compat.get(args.convention), args.max_pixels)
        gathered, notes = gather(processes, comparer)
        status, written, worst, summary, where = 0, True, [], {}, ""
        if processes.rank == 0:
            outcomes = sorted(outcomes + gathered, key=lambda o: o.index)
            where = (f"{device} ({torch.cuda.get_device_name(device)})" if device.type == "cuda"
                     else f"cpu ({library(host_backend()).path.name})")
            if processes.distributed:
                where += f", {processes.world} processes"
            summary = summarise(outcomes, args.metrics)
            # Every row is written before the report's views, the run's slowest part after the comparisons.
            if "csv" in files:
                written &= _write_output("csv", args.csv, lambda: write_csv(files.pop("csv"), outcomes, args.metrics))
            if "json" in files:
                written &= _write_output("json", args.json, lambda: write_json(
                    files.pop("json"), outcomes, args.metrics, summary, where, args.convention))
            print_report(outcomes, args.metrics, summary, notes, where, args.worst, args.convention)
            if args.report is not None:
                worst = rank_worst(outcomes, args.report_by, args.report_worst)
        if args.report is not None:
            views = worst_views(processes, pairs, [o.index for o in worst], device)
            if processes.rank == 0:
                def report() -> None:
                    page = write_report(
                        args.report, outcomes=outcomes, metrics=args.metrics, summary=summary, notes=notes,
                        labels={m: METRICS[m].label for m in METRICS},
                        digits={m: METRICS[m].digits for m in METRICS}, settings=run_settings(args, where),
                        worst=list(zip(worst, views)), worst_by=args.report_by,
                        outputs=[p for p in (args.csv, args.json) if p is not None], name_of=_name)
                    say(f"report: {page}")

                written &= _write_output("report", args.report, report)
        if processes.rank == 0:
            if not outcomes:
                say("kivo-evaluate: no image pairs found", file=sys.stderr)
            status = 1 if any(o.failure for o in outcomes) or not outcomes else 0
            status = status if written else 2
        if processes.distributed:
            import torch.distributed as dist

            shared = [status]
            dist.broadcast_object_list(shared, src=0)
            status = shared[0]
        return status
    finally:
        if processes.distributed:
            import torch.distributed as dist

            dist.destroy_process_group()


def run() -> None:
    """The command's entry: main(), then the exit with its status.

    Under torchrun a process leaves without finalising the interpreter: gloo's worker threads may still be
    releasing gathered tensors, and one that wants the interpreter while it is being torn down aborts the process
    (and with it the run's exit status).
    """
    status = main()
    if int(os.environ.get("WORLD_SIZE", 1)) > 1:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    sys.exit(status)

