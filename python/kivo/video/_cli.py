"""kivo-video: PSNR and SSIM of two videos, frame by frame, with the numbers video codec tools report.

    kivo-video REF DIST [--size WxH --pixel-format NAME] [--frames N] [--skip N] [--subsample N]
               [--metrics psnr,ssim] [--plane-weights samples|6:1:1|luma|A:B:C] [--stats-psnr FILE]
               [--stats-ssim FILE] [--csv FILE] [--json FILE] [--device auto|cpu|cuda] [--quiet]

REF and DIST are ``.y4m`` files, raw ``.yuv`` files (``--size`` and ``--pixel-format``, ffmpeg's names, apply to
every raw input) or, with PyAV, other containers. The definitions are ffmpeg's ``psnr`` and ``ssim`` filters'
(``--convention ffmpeg``, see ``kivo.video._metrics``), or with ``--convention kivo`` SSIM as ``kivo.ssim`` computes
it, on each plane at its own size. The summary lines are printed in those filters' layout;
``--stats-psnr`` and ``--stats-ssim`` write their per-frame stats-file lines; ``--csv`` and ``--json`` one record per
frame and the pooled values over the frames (mean, harmonic mean, min, max). A reader thread reads the next
batches of frames while the library compares one (on the GPU when there is one: ``--device``), so memory does
not grow with the length of the videos; a progress bar (frames per second) shows on a
terminal, plain progress lines every 10 seconds elsewhere (``--quiet``: none). ``--plane-weights`` combines the
planes as ffmpeg does (``samples``, each plane's share of the samples) or with the weights given, the frame's
average PSNR then the weighted mean of its planes' PSNRs (see ``kivo.video._metrics``).

Exit status: 0 when every frame of both videos was compared; 1 when some could not be (a truncated or unreadable
frame, videos of different lengths, whose common frames are compared, or an interruption), the outputs then
holding the frames compared; 2 for a command-line error, a file that cannot be opened, two videos of different
size or format, or an output that cannot be written.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import sys
from typing import Any, Sequence, TextIO

from .._console import Progress
from ._metrics import CONVENTIONS, METRICS, Comparison, FrameRecord, Summary, parse_plane_weights, ssim_db
from ._readers import PIXEL_FORMATS, Video, VideoError, open as open_video, parse_size

__all__ = ["main", "run"]


def _say(text: str, file: TextIO | None = None) -> None:
    print(text, file=file or sys.stdout, flush=True)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="kivo-video", description="PSNR and SSIM of two videos, frame by frame, in "
                                "ffmpeg's definitions.")
    p.add_argument("reference")
    p.add_argument("distorted")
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
                   help="auto (default): the GPU when there is one, else the CPU library")
    p.add_argument("--quiet", action="store_true", help="no progress bar or progress lines")
    p.add_argument("--stats-psnr", metavar="FILE", help="ffmpeg's psnr stats-file lines, one per frame")
    p.add_argument("--stats-ssim", metavar="FILE", help="ffmpeg's ssim stats-file lines, one per frame")
    p.add_argument("--csv", metavar="FILE", help="one row per frame, then the pooled values")
    p.add_argument("--json", metavar="FILE", help="one record per frame and the pooled values")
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
    return f"n:{r.n} mse_avg:{r.mse_avg:.2f} {mse} psnr_avg:{r.psnr_avg:.2f} {psnr}"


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
        planes = " ".join(f"{n.lower()}:{v:.2f}" for n, v in zip(names, s.psnr))
        lines.append(f"PSNR {planes} average:{s.psnr_avg:.2f} min:{s.psnr_min:.2f} max:{s.psnr_max:.2f}")
    if s.ms_ssim:
        planes = " ".join(f"{n}:{v:f}" for n, v in zip(names, s.ms_ssim))
        lines.append(f"MS-SSIM {planes} All:{s.ms_ssim_all:f}")
    return lines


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
    try:
        device = device_of(args.device)
    except ValueError as e:
        problems.append(str(e))
    if problems:
        for p in problems:
            _say(f"kivo-video: {p}", sys.stderr)
        return 2

    videos: list[Video] = []
    files: dict[str, TextIO] = {}
    try:
        for path in (args.reference, args.distorted):
            raw = not path.lower().endswith(".y4m") and (args.pixel_format is not None or path.lower().endswith(".yuv"))
            try:
                videos.append(open_video(path, size=size if raw else None,
                                         pixel_format=args.pixel_format if raw else None))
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
        return _compare(args, ref, dist, metrics, files, device)
    finally:
        for v in videos:
            v.close()
        for f in files.values():
            f.close()


def _compare(args: argparse.Namespace, ref: Video, dist: Video, metrics: list[str], files: dict[str, TextIO],
             device: Any) -> int:
    from .._library import host_backend, library

    names = ref.format.plane_names
    columns = _columns(names, metrics)
    comparison = Comparison(ref, dist, metrics=metrics, frames=args.frames, skip=args.skip, batch=args.batch,
                            convention=args.convention, subsample=args.subsample, plane_weights=args.plane_weights,
                            device=device)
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
    backend = library(host_backend() if device is None else "cuda").path.name
    where = "cpu" if device is None else str(device)
    if "json" in files:
        files["json"].write("\n], " + json.dumps({
            "reference": ref.path, "distorted": dist.path, "format": ref.format.describe(),
            "convention": args.convention, "plane_weights": args.plane_weights, "subsample": args.subsample,
            "device": where, "backend": backend, "compared": pooled.n,
            "pooled": {label: {c: _json_number(v) for c, v in zip(columns, values)} for label, values in rows.items()},
            "summary": {k: (_json_number(v) if isinstance(v, float) else [_json_number(x) for x in v]
                            if isinstance(v, tuple) else v) for k, v in vars(summary).items()},
            "notes": comparison.notes + ([failure] if failure else []),
        })[1:] + "\n")
    definitions = "ffmpeg's definitions" if args.convention == "ffmpeg" else "kivo's Gaussian SSIM, ffmpeg's PSNR"
    _say(f"kivo-video: {pooled.n} frames of {ref.format.describe()} compared ({definitions}) on {where} ({backend})")
    for line in summary_lines(summary, names):
        _say(line)
    for note in comparison.notes:
        _say(f"note: {note}")
        status = 1
    if failure:
        _say(f"kivo-video: {failure}", sys.stderr)
    return status


def run() -> None:
    """The command's entry: main(), then the exit with its status."""
    sys.exit(main())
