"""kivo-video: PSNR and SSIM of two videos, frame by frame, with the numbers video codec tools report.

    kivo-video REF DIST [--size WxH --pixel-format NAME] [--frames N] [--skip N] [--subsample N]
               [--metrics psnr,ssim] [--plane-weights samples|6:1:1|luma|A:B:C] [--stats-psnr FILE]
               [--stats-ssim FILE] [--csv FILE] [--json FILE] [--device auto|cpu|cuda] [--quiet]
    kivo-video --pairs LIST.csv [the options above but --stats-psnr and --stats-ssim]
    torchrun --nproc_per_node=N -m kivo.video --pairs LIST.csv ...

REF and DIST are ``.y4m`` files, raw ``.yuv`` files (``--size`` and ``--pixel-format``, ffmpeg's names, apply to
every raw input) or, with PyAV, other containers. The definitions are ffmpeg's ``psnr`` and ``ssim`` filters'
(``--convention ffmpeg``, see ``kivo.video._metrics``), or with ``--convention kivo`` SSIM as ``kivo.ssim`` computes
it, on each plane at its own size. The summary lines are printed in those filters' layout;
``--stats-psnr`` and ``--stats-ssim`` write their per-frame stats-file lines; ``--csv`` and ``--json`` one record per
frame and the pooled values over the frames (mean, harmonic mean, min, max). A reader thread reads the next batches
of frames while the library compares one (on the GPU when there is one: ``--device``), so memory does not grow with
the length of the videos; a progress bar (frames per second) shows on a terminal, plain progress lines every 10
seconds elsewhere (``--quiet``: none). ``--plane-weights`` combines the planes as ffmpeg does (``samples``, each
plane's share of the samples) or with the weights given, the frame's average PSNR then the weighted mean of its
planes' PSNRs (see ``kivo.video._metrics``).

Exit status: 0 when every frame of both videos was compared; 1 when some could not be (a truncated or unreadable
frame, videos of different lengths, whose common frames are compared, or an interruption), the outputs then
holding the frames compared; 2 for a command-line error, a file that cannot be opened, two videos of different
size or format, or an output that cannot be written.

``--pairs LIST.csv`` compares many pairs (encodes of one or more sources) with the same options: the list has
``reference,distorted[,name]`` rows (a first row ``reference,distorted[,name]`` is a header; relative paths are
relative to the list's folder; the name defaults to the distorted file's name without its extension). ``--csv`` and
``--json`` then hold one row per pair: its name, files, format, frames compared, the run's summary values and why
it could not be compared, or not to its end (``failure``: a missing file, videos of different formats, a truncated
frame) or what its run noted (``notes``: videos of unequal lengths). The console has one line per pair and a
count. The exit status is 0 when every pair was compared to its end, 1 when some was not, 2 for a command-line
error or an output that cannot be written. Under ``torchrun`` process ``rank`` compares pairs ``rank``,
``rank + world``, ...; rank 0 gathers the rows and alone writes the files and the console lines, those of a
single-process run.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import pathlib
import sys
from dataclasses import dataclass, field, replace
from typing import Any, Callable, Sequence, TextIO

from .._console import Progress, leave, say
from ._metrics import CONVENTIONS, METRICS, Comparison, FrameRecord, Summary, parse_plane_weights, ssim_db
from ._readers import PIXEL_FORMATS, Video, VideoError, open as open_video, parse_size

__all__ = ["main", "run"]


def _say(text: str, file: TextIO | None = None) -> None:
    print(text, file=file or sys.stdout, flush=True)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="kivo-video", description="PSNR and SSIM of two videos, frame by frame, in "
                                "ffmpeg's definitions.")
    p.add_argument("reference", nargs="?", help="the reference video (or --pairs)")
    p.add_argument("distorted", nargs="?", help="the distorted video")
    p.add_argument("--pairs", type=pathlib.Path, metavar="LIST.csv",
                   help="compare every reference,distorted[,name] row of this CSV file instead, one summary row each")
    p.add_argument("--size", help="WIDTHxHEIGHT of raw .yuv inputs")
    p.add_argument("--pixel-format", choices=list(PIXEL_FORMATS), metavar="NAME",
                   help="pixel format of raw .yuv inputs: " + ", ".join(PIXEL_FORMATS))
    p.add_argument("--frames", type=int, help="compare at most N frames")
    p.add_argument("--skip", type=int, default=0, help="leave out the first N frames of both")
    p.add_argument("--subsample", type=int, default=1, help="then compare every N-th frame (default 1: all)")
    p.add_argument("--metrics", default="psnr,ssim",
                   help="psnr, ssim, ms-ssim (kivo.ms_ssim on each plane), comma-separated (default psnr,ssim)")
    p.add_argument("--convention", choices=list(CONVENTIONS), default="ffmpeg",
                   help="SSIM's definition: ffmpeg's ssim filter (default), or kivo.ssim's Gaussian window on each "
                        "plane; PSNR is ffmpeg's psnr filter's in both")
    p.add_argument("--plane-weights", default="samples", metavar="WEIGHTS",
                   help="how the planes combine: samples (each plane's share of the samples, ffmpeg's; the "
                        "default), 6:1:1, luma, or three numbers A:B:C (a weighted mean of the planes' PSNRs)")
    p.add_argument("--batch", type=int, default=8, help="frames per library call (default 8)")
    p.add_argument("--device", choices=("auto", "cpu", "cuda"), default="auto",
                   help="auto (default): the GPU when there is one (under torchrun, each process its own), else the "
                        "CPU library")
    p.add_argument("--quiet", action="store_true", help="no progress bar or progress lines")
    p.add_argument("--stats-psnr", metavar="FILE", help="ffmpeg's psnr stats-file lines, one per frame")
    p.add_argument("--stats-ssim", metavar="FILE", help="ffmpeg's ssim stats-file lines, one per frame")
    p.add_argument("--csv", metavar="FILE", help="one row per frame, then the pooled values (--pairs: one per pair)")
    p.add_argument("--json", metavar="FILE", help="one record per frame and the pooled values (--pairs: one per pair)")
    return p


def _columns(names: Sequence[str], metrics: Sequence[str]) -> list[str]:
    lower = [n.lower() for n in names]
    cols: list[str] = []
    if "psnr" in metrics:
        cols += [f"mse_{n}" for n in lower] + ["mse_avg"] + [f"psnr_{n}" for n in lower] + ["psnr_avg"]
    if "ssim" in metrics:
        cols += [f"ssim_{n}" for n in lower] + ["ssim_all", "ssim_all_db"]
    if "ms-ssim" in metrics:
        cols += [f"ms_ssim_{n}" for n in lower] + ["ms_ssim_all"]
    return cols


def _values(r: FrameRecord) -> list[float]:
    out: list[float] = []
    if r.mse:
        out += [*r.mse, r.mse_avg, *r.psnr, r.psnr_avg]
    if r.ssim:
        out += [*r.ssim, r.ssim_all, r.ssim_all_db]
    if r.ms_ssim:
        out += [*r.ms_ssim, r.ms_ssim_all]
    return out


class _Pooled:
    """Running mean, harmonic mean, min and max of each column (NaN where a value is not finite, or for the
    harmonic mean where one is not positive)."""

    def __init__(self, width: int) -> None:
        self.n = 0
        self.total = [0.0] * width
        self.inverse = [0.0] * width
        self.low = [math.inf] * width
        self.high = [-math.inf] * width

    def add(self, values: list[float]) -> None:
        self.n += 1
        for i, v in enumerate(values):
            self.total[i] += v
            self.inverse[i] += 1.0 / v if v > 0 else math.nan
            self.low[i] = min(self.low[i], v) if not math.isnan(v) else math.nan
            self.high[i] = max(self.high[i], v) if not math.isnan(v) else math.nan

    def rows(self) -> dict[str, list[float]]:
        if self.n == 0:
            return {}
        harmonic = [self.n / s if s > 0 else math.nan for s in self.inverse]
        return {"mean": [t / self.n for t in self.total], "harmonic_mean": harmonic, "min": self.low,
                "max": self.high}


def _json_number(v: float) -> Any:
    return v if math.isfinite(v) else ("nan" if math.isnan(v) else ("inf" if v > 0 else "-inf"))


def psnr_line(r: FrameRecord, names: Sequence[str]) -> str:
    """ffmpeg's psnr stats-file line of a frame."""
    lower = [n.lower() for n in names]
    mse = " ".join(f"mse_{n}:{m:.2f}" for n, m in zip(lower, r.mse))
    psnr = " ".join(f"psnr_{n}:{p:.2f}" for n, p in zip(lower, r.psnr))
    return f"n:{r.n} mse_avg:{r.mse_avg:.2f} {mse} psnr_avg:{r.psnr_avg:.2f} {psnr} "  # (the trailing space too)


def ssim_line(r: FrameRecord, names: Sequence[str]) -> str:
    """ffmpeg's ssim stats-file line of a frame."""
    planes = " ".join(f"{n}:{v:f}" for n, v in zip(names, r.ssim))
    return f"n:{r.n} {planes} All:{r.ssim_all:f} ({r.ssim_all_db:f})"


def summary_lines(s: Summary, names: Sequence[str]) -> list[str]:
    """The summary lines of ffmpeg's ssim and psnr filters."""
    lines = []
    if s.ssim:
        planes = " ".join(f"{n}:{v:f} ({ssim_db(v):f})" for n, v in zip(names, s.ssim))
        lines.append(f"SSIM {planes} All:{s.ssim_all:f} ({s.ssim_all_db:f})")
    if s.psnr:
        planes = " ".join(f"{n.lower()}:{v:f}" for n, v in zip(names, s.psnr))
        lines.append(f"PSNR {planes} average:{s.psnr_avg:f} min:{s.psnr_min:f} max:{s.psnr_max:f}")
    if s.ms_ssim:
        planes = " ".join(f"{n}:{v:f}" for n, v in zip(names, s.ms_ssim))
        lines.append(f"MS-SSIM {planes} All:{s.ms_ssim_all:f}")
    return lines


@dataclass(frozen=True)
class Options:
    """How the command compares a pair of videos: the options of a run, the same for every pair of --pairs."""

    metrics: tuple[str, ...]
    size: tuple[int, int] | None = None  # of raw inputs
    pixel_format: str | None = None  # of raw inputs
    frames: int | None = None
    skip: int = 0
    subsample: int = 1
    batch: int = 8
    convention: str = "ffmpeg"
    plane_weights: str = "samples"
    device: Any = None  # None: the CPU library on NumPy arrays; else a torch.device


def open_input(path: str | os.PathLike[str], options: Options) -> Video:
    """A video as the command opens it: a raw one (``options.size`` and ``pixel_format``) unless it is a ``.y4m``
    file or, without a pixel format, anything but a ``.yuv`` file."""
    name = os.fspath(path).lower()
    raw = not name.endswith(".y4m") and (options.pixel_format is not None or name.endswith(".yuv"))
    return open_video(path, size=options.size if raw else None, pixel_format=options.pixel_format if raw else None)


def comparison_of(ref: Video, dist: Video, options: Options) -> Comparison:
    """The comparison of two open videos with the run's options (``VideoError`` for different formats)."""
    return Comparison(ref, dist, metrics=options.metrics, frames=options.frames, skip=options.skip,
                      batch=options.batch, convention=options.convention, subsample=options.subsample,
                      plane_weights=options.plane_weights, device=options.device)


def device_of(choice: str) -> Any:
    """The device to compare on: None for the CPU library on NumPy arrays, else a CUDA ``torch.device``. ``auto``
    looks for an NVIDIA device node before it imports torch (whose import alone takes seconds)."""
    if choice == "cpu" or (choice == "auto" and not os.path.exists("/dev/nvidiactl")):
        return None
    try:
        import torch
    except ImportError:
        if choice == "cuda":
            raise ValueError("--device cuda needs PyTorch with CUDA") from None
        return None
    if not torch.cuda.is_available():
        if choice == "cuda":
            raise ValueError("--device cuda: PyTorch sees no CUDA device")
        return None
    return torch.device("cuda", torch.cuda.current_device())


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    metrics = [m.strip() for m in args.metrics.split(",") if m.strip()]
    problems = []
    if args.pairs is None and (args.reference is None or args.distorted is None):
        problems.append("give two videos, REF and DIST, or --pairs LIST.csv")
    if args.pairs is not None and args.reference is not None:
        problems.append("give two videos or --pairs LIST.csv, not both")
    if args.pairs is not None and (args.stats_psnr or args.stats_ssim):
        problems.append("--stats-psnr and --stats-ssim write the frames of a single run: not with --pairs")
    if not metrics or any(m not in METRICS for m in metrics):
        problems.append(f"--metrics must list some of {', '.join(METRICS)}, not {args.metrics!r}")
    for name in ("frames", "skip", "batch", "subsample"):
        value, least = getattr(args, name), 1 if name in ("batch", "subsample") else 0
        if value is not None and value < least:
            problems.append(f"--{name} must be at least {least}, not {value}")
    try:
        parse_plane_weights(args.plane_weights, 3)
    except ValueError as e:
        problems.append(f"--{str(e).replace(' ', '-', 1)}")
    size = None
    if args.size is not None:
        try:
            size = parse_size(args.size)
        except ValueError as e:
            problems.append(f"--{e}")
    device = None
    if args.pairs is None:  # (with --pairs each process takes its device when it joins the others)
        try:
            device = device_of(args.device)
        except ValueError as e:
            problems.append(str(e))
    if problems:
        for p in problems:
            _say(f"kivo-video: {p}", sys.stderr)
        return 2
    options = Options(tuple(metrics), size, args.pixel_format, args.frames, args.skip, args.subsample, args.batch,
                      args.convention, args.plane_weights, device)
    if args.pairs is not None:
        return _compare_pairs(args, options)

    videos: list[Video] = []
    files: dict[str, TextIO] = {}
    try:
        for path in (args.reference, args.distorted):
            try:
                videos.append(open_input(path, options))
            except (OSError, ValueError, ImportError) as e:
                _say(f"kivo-video: {e}", sys.stderr)
                return 2
        ref, dist = videos
        if ref.format != dist.format:
            _say(f"kivo-video: the videos differ in size or format: {ref.path} is {ref.format.describe()}, "
                 f"{dist.path} is {dist.format.describe()}", sys.stderr)
            return 2
        for key in ("stats_psnr", "stats_ssim", "csv", "json"):
            path = getattr(args, key)
            if path is None:
                continue
            if (key == "stats_psnr" and "psnr" not in metrics) or (key == "stats_ssim" and "ssim" not in metrics):
                _say(f"kivo-video: --{key.replace('_', '-')} needs {key[6:]} in --metrics", sys.stderr)
                return 2
            try:
                files[key] = open(path, "w", newline="" if key == "csv" else None, encoding="utf-8")
            except OSError as e:
                _say(f"kivo-video: cannot write --{key.replace('_', '-')} {path}: {e.strerror}", sys.stderr)
                return 2
        return _compare(args, ref, dist, options, files)
    finally:
        for v in videos:
            v.close()
        for f in files.values():
            f.close()


def _backend(device: Any) -> str:
    """The file name of the library the comparisons run on."""
    from .._library import host_backend, library

    return library(host_backend() if device is None else "cuda").path.name


def _where(device: Any) -> str:
    """Where the comparisons run: ``cpu (libkivo_cpu.so)``, ``cuda:0 (libkivo_cuda.so)``."""
    return f"{'cpu' if device is None else device} ({_backend(device)})"


def _definitions(convention: str) -> str:
    return "ffmpeg's definitions" if convention == "ffmpeg" else "kivo's Gaussian SSIM, ffmpeg's PSNR"


def _compare(args: argparse.Namespace, ref: Video, dist: Video, options: Options, files: dict[str, TextIO]) -> int:
    names = ref.format.plane_names
    columns = _columns(names, options.metrics)
    comparison = comparison_of(ref, dist, options)
    progress = Progress(args.frames, enabled=not args.quiet, unit="frame", command="kivo-video")
    pooled = _Pooled(len(columns))
    table = csv.writer(files["csv"]) if "csv" in files else None
    if table is not None:
        table.writerow(["frame", *columns])
    if "json" in files:
        files["json"].write('{"frames": [')
    status, failure = 0, None
    try:
        for r in comparison:
            values = _values(r)
            pooled.add(values)
            progress.advance(1)
            if "stats_psnr" in files:
                files["stats_psnr"].write(psnr_line(r, names) + "\n")
            if "stats_ssim" in files:
                files["stats_ssim"].write(ssim_line(r, names) + "\n")
            if table is not None:
                table.writerow([r.n, *(repr(v) for v in values)])
            if "json" in files:
                record = {"frame": r.n, **{c: _json_number(v) for c, v in zip(columns, values)}}
                files["json"].write(("\n  " if r.n == 1 else ",\n  ") + json.dumps(record))
    except VideoError as e:
        failure, status = str(e), 1
    except KeyboardInterrupt:
        failure, status = f"interrupted after {pooled.n} frames", 1
    finally:
        progress.close()
    summary = comparison.summary
    rows = pooled.rows()
    if table is not None:
        for label, values in rows.items():
            table.writerow([label, *(repr(v) for v in values)])
    device = options.device
    if "json" in files:
        files["json"].write("\n], " + json.dumps({
            "reference": ref.path, "distorted": dist.path, "format": ref.format.describe(),
            "convention": args.convention, "plane_weights": args.plane_weights, "subsample": args.subsample,
            "device": "cpu" if device is None else str(device), "backend": _backend(device), "compared": pooled.n,
            "pooled": {label: {c: _json_number(v) for c, v in zip(columns, values)} for label, values in rows.items()},
            "summary": {k: (_json_number(v) if isinstance(v, float) else [_json_number(x) for x in v]
                            if isinstance(v, tuple) else v) for k, v in vars(summary).items()},
            "notes": comparison.notes + ([failure] if failure else []),
        })[1:] + "\n")
    _say(f"kivo-video: {pooled.n} frames of {ref.format.describe()} compared ({_definitions(args.convention)}) on "
         f"{_where(device)}")
    for line in summary_lines(summary, names):
        _say(line)
    for note in comparison.notes:
        _say(f"note: {note}")
        status = 1
    if failure:
        _say(f"kivo-video: {failure}", sys.stderr)
    return status



# ---- Many pairs (--pairs) ---------------------------------------------------------------------------------------


@dataclass(frozen=True)
class VideoPair:
    """A row of a --pairs list: its position in the list, its name, its files as listed and where they are."""

    index: int
    name: str
    reference: str
    distorted: str
    reference_path: pathlib.Path
    distorted_path: pathlib.Path


def listed_pairs(listing: pathlib.Path) -> list[VideoPair]:
    """The pairs of a CSV file of ``reference,distorted[,name]`` rows, read as kivo-evaluate reads its lists
    (``listed_rows``: an optional header, paths relative to the list's folder); a pair's name is its third cell,
    or else the distorted file's name without its extension."""
    from ..evaluate._pairs import listed_path, listed_rows  # (kivo.evaluate imports torch: only lists need it)

    return [VideoPair(i, row[2] if len(row) > 2 and row[2] else pathlib.PurePath(row[1]).stem, row[0], row[1],
                      listed_path(listing, row[0]), listed_path(listing, row[1]))
            for i, row in enumerate(listed_rows(listing))]


@dataclass
class PairResult:
    """What came of one pair: the run's ``summary`` over the ``compared`` frames of the ``format``, ``failure`` why
    the pair could not be compared or not to its end, and the run's ``notes`` (videos of unequal lengths)."""

    pair: VideoPair
    format: str = ""
    plane_names: tuple[str, ...] = ()
    compared: int = 0
    summary: Summary | None = None
    failure: str | None = None
    notes: list[str] = field(default_factory=list)

    @property
    def complete(self) -> bool:
        """Whether every frame of both videos was compared (as a single run's exit status 0)."""
        return self.failure is None and not self.notes


def compare_pair(pair: VideoPair, options: Options, advance: Callable[[int], None] = lambda n: None) -> PairResult:
    """Compares one pair as a single run with ``options`` does (``advance(1)`` after each frame); a file that cannot
    be opened, videos of different formats or a frame that cannot be read become the result's ``failure``, the
    frames before it its summary."""
    result = PairResult(pair)
    videos: list[Video] = []
    try:
        for path in (pair.reference_path, pair.distorted_path):
            if not path.is_file():
                raise FileNotFoundError(f"missing file: {path}")
            videos.append(open_input(path, options))
        result.format, result.plane_names = videos[0].format.describe(), videos[0].format.plane_names
        comparison = comparison_of(videos[0], videos[1], options)
        try:
            for _ in comparison:
                advance(1)
        finally:
            result.summary, result.notes = comparison.summary, list(comparison.notes)
            result.compared = result.summary.frames
    except (OSError, ValueError, ImportError) as e:  # VideoError is a ValueError
        result.failure = str(e)
    finally:
        for v in videos:
            v.close()
    return result


def summary_columns(metrics: Sequence[str], results: Sequence[PairResult] = ()) -> list[str]:
    """The columns of the summary values of --pairs rows: per plane y, u, v (a grey video's u and v empty), and r,
    g, b too when a planar RGB pair is among ``results``."""
    planes = ["y", "u", "v"] + (["r", "g", "b"] if any(r.plane_names[:1] == ("R",) for r in results) else [])
    cols: list[str] = []
    if "psnr" in metrics:
        cols += [f"psnr_{n}" for n in planes] + ["psnr_avg", "psnr_min", "psnr_max"]
    if "ssim" in metrics:
        cols += [f"ssim_{n}" for n in planes] + ["ssim_all", "ssim_all_db"]
    if "ms-ssim" in metrics:
        cols += [f"ms_ssim_{n}" for n in planes] + ["ms_ssim_all"]
    return cols


def summary_values(result: PairResult) -> dict[str, float]:
    """The pair's summary values by column (none for a pair without a compared frame)."""
    s, lower = result.summary, [n.lower() for n in result.plane_names]
    values: dict[str, float] = {}
    if s is None or s.frames == 0:
        return values
    if s.psnr:
        values.update({f"psnr_{n}": v for n, v in zip(lower, s.psnr)}, psnr_avg=s.psnr_avg, psnr_min=s.psnr_min,
                      psnr_max=s.psnr_max)
    if s.ssim:
        values.update({f"ssim_{n}": v for n, v in zip(lower, s.ssim)}, ssim_all=s.ssim_all, ssim_all_db=s.ssim_all_db)
    if s.ms_ssim:
        values.update({f"ms_ssim_{n}": v for n, v in zip(lower, s.ms_ssim)}, ms_ssim_all=s.ms_ssim_all)
    return values


def pair_line(result: PairResult) -> str:
    """The pair's console line: its name, frames and summary lines, or why it was not compared to its end."""
    pair, s = result.pair, result.summary
    parts = [f"{result.compared} frames of {result.format}"] if result.compared else []
    if s is not None and s.frames:
        parts += summary_lines(s, result.plane_names)
    if result.failure:
        parts.append(("not compared: " if not result.compared else "stopped: ") + result.failure)
    parts += [f"note: {n}" for n in result.notes]
    return f"{pair.name}: " + "; ".join(parts)


def _write_pairs_csv(f: TextIO, results: Sequence[PairResult], columns: Sequence[str]) -> None:
    table = csv.writer(f)
    table.writerow(["name", "reference", "distorted", "format", "frames", *columns, "failure", "notes"])
    for r in results:
        values = summary_values(r)
        table.writerow([r.pair.name, r.pair.reference, r.pair.distorted, r.format, r.compared,
                        *(repr(values[c]) if c in values else "" for c in columns), r.failure or "",
                        "; ".join(r.notes)])


def _write_pairs_json(f: TextIO, results: Sequence[PairResult], columns: Sequence[str], options: Options,
                      where: str) -> None:
    rows = []
    for r in results:
        values = summary_values(r)
        rows.append({"name": r.pair.name, "reference": r.pair.reference, "distorted": r.pair.distorted,
                     "format": r.format or None, "frames": r.compared,
                     **{c: _json_number(values[c]) if c in values else None for c in columns},
                     "failure": r.failure, "notes": r.notes})
    json.dump({"pairs": rows, "metrics": list(options.metrics), "convention": options.convention,
               "plane_weights": options.plane_weights, "skip": options.skip, "subsample": options.subsample,
               "frames": options.frames, "on": where,
               "complete": sum(r.complete for r in results)}, f, indent=1)
    f.write("\n")


def _compare_pairs(args: argparse.Namespace, options: Options) -> int:
    """The --pairs run: each process compares its share of the pairs; rank 0 writes the rows and the console lines.
    The exit status."""
    try:
        pairs = listed_pairs(args.pairs)
    except (OSError, ValueError, csv.Error) as e:
        say(f"kivo-video: --pairs {args.pairs}: {getattr(e, 'strerror', None) or e}", file=sys.stderr, flush=True)
        return 2
    from ..evaluate._processes import from_root, gather_at_root, start_processes, stop_processes

    files: dict[str, TextIO] = {}
    try:
        if int(os.environ.get("RANK", 0)) == 0:  # the process that writes the files
            for key in ("csv", "json"):
                path = getattr(args, key)
                try:
                    if path is not None:
                        files[key] = open(path, "w", newline="" if key == "csv" else None, encoding="utf-8",
                                          errors="surrogateescape")  # names as their bytes in the list
                except OSError as e:
                    say(f"kivo-video: cannot write --{key} {path}: {e.strerror}", file=sys.stderr, flush=True)
                    return 2
        processes, chosen = start_processes(args.device)  # under torchrun, each process its own GPU
        options = replace(options, device=None if chosen.type == "cpu" else chosen)
        try:
            share = pairs[processes.rank :: processes.world]
            progress = Progress(None, enabled=processes.rank == 0 and not args.quiet, unit="frame",
                                command="kivo-video")
            mine: list[PairResult] = []
            try:
                for pair in share:
                    mine.append(compare_pair(pair, options, progress.advance))
            except KeyboardInterrupt:
                mine += [PairResult(p, failure="interrupted") for p in share[len(mine):]]
            finally:
                progress.close()
            parts = gather_at_root(processes, mine)
            status = 0
            if parts is not None:
                results = sorted((r for part in parts for r in part), key=lambda r: r.pair.index)
                where = _where(options.device) + (f", {processes.world} processes" if processes.distributed else "")
                status = _report_pairs(args, options, results, files, where)
            return from_root(processes, status)
        finally:
            stop_processes(processes)
    finally:
        for f in files.values():
            f.close()


def _report_pairs(args: argparse.Namespace, options: Options, results: list[PairResult], files: dict[str, TextIO],
                  where: str) -> int:
    """Writes the rows and prints a line per pair and the count; the exit status."""
    columns = summary_columns(options.metrics, results)
    status = 0 if results and all(r.complete for r in results) else 1
    for key, write in (("csv", lambda f: _write_pairs_csv(f, results, columns)),
                       ("json", lambda f: _write_pairs_json(f, results, columns, options, where))):
        if key in files:
            try:
                with files.pop(key) as f:
                    write(f)
            except OSError as e:
                say(f"kivo-video: cannot write --{key} {getattr(args, key)}: {e.strerror or e}", file=sys.stderr)
                status = 2
    for r in results:
        say(pair_line(r), flush=True)
    partial = sum(1 for r in results if not r.complete and r.compared)
    failed = sum(1 for r in results if not r.complete and not r.compared)
    say(f"kivo-video: {len(results)} pairs of {args.pairs}: {len(results) - partial - failed} compared to their end, "
        f"{partial} in part, {failed} not at all ({_definitions(options.convention)}) on {where}", flush=True)
    return status


def run() -> None:
    """The command's entry: main(), then the exit with its status (see ``kivo._console.leave``)."""
    leave(main())
