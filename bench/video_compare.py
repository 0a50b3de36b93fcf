"""kivo-video against ffmpeg's psnr and ssim filters on the same files, in frames per second, reading included.

    KIVO_LIBRARY_DIR=build/sim/sim PYTHONPATH=python python bench/video_compare.py [--frames 120] [--repeats 3]
        [--device auto|cpu|cuda] [--folder DIR]

Writes 1920 x 1080 4:2:0 y4m pairs of 8 and 10 bits (a textured pattern that moves from frame to frame, and the
same with noise of a few levels and a few blurred rows), then for each depth times, as whole processes (start-up,
reading both files, PSNR and SSIM of every frame and plane):
- ``python -m kivo.video REF DIST --quiet`` (the CPU library, or the GPU where ``--device`` finds one);
- where an ``ffmpeg`` is on PATH, ``ffmpeg -i DIST -i REF`` with its ``psnr`` and ``ssim`` filters on the two
  inputs (its default threads) writing to the null muxer.
Prints the fastest of the repeats in frames per second and the ratio, and checks that both print the same summary
lines and write the same per-frame stats files: "identical" texts, or else the first value that differs beyond the
printed precision (SSIM 1e-6, PSNR and MSE 0.01 in the stats lines), or "same" when none does. Files are written
once into ``--folder`` (default: a temporary folder, removed afterwards).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

W, H = 1920, 1080


def write_pair(folder: pathlib.Path, depth: int, frames: int) -> tuple[pathlib.Path, pathlib.Path]:
    """The reference and distorted y4m files of one depth (written once; kept if present)."""
    colour = "420" if depth == 8 else f"420p{depth}"
    paths = folder / f"ref{depth}.y4m", folder / f"dist{depth}.y4m"
    if all(p.exists() and p.stat().st_size > 0 for p in paths):
        return paths
    rng = np.random.default_rng(depth)
    top = (1 << depth) - 1
    dtype = np.uint8 if depth == 8 else np.dtype("<u2")
    texture = rng.integers(0, top + 1, size=(H + 64, W + 64)).astype(np.float64)
    texture = (texture + np.roll(texture, 1, 0) + np.roll(texture, 1, 1) + np.roll(texture, (1, 1), (0, 1))) / 4
    ramp = np.add.outer(np.linspace(0, top / 2, H + 64), np.linspace(0, top / 2, W + 64))
    scene = 0.5 * texture + 0.5 * ramp
    with open(paths[0], "wb") as ref, open(paths[1], "wb") as dist:
        for f in (ref, dist):
            f.write(f"YUV4MPEG2 W{W} H{H} F25:1 Ip A1:1 C{colour}\n".encode())
        for k in range(frames):
            luma = scene[k % 64:k % 64 + H, (2 * k) % 64:(2 * k) % 64 + W]
            planes = [luma, luma[::2, ::2], luma[1::2, ::2]]
            noisy = [p + rng.integers(-3, 4, size=p.shape) * (top // 255) for p in planes]
            noisy[0][::7] = (noisy[0][::7] + np.roll(noisy[0][::7], 1, 1)) / 2  # some rows blurred
            for f, frame in ((ref, planes), (dist, noisy)):
                f.write(b"FRAME\n" + b"".join(np.clip(np.rint(p), 0, top).astype(dtype).tobytes() for p in frame))
    return paths


def timed(command: list[str], repeats: int, env: dict[str, str] | None = None) -> tuple[float, str]:
    """The fastest wall time of the command's runs (s) and its output (stdout and stderr) of the last run."""
    best, output = float("inf"), ""
    for _ in range(repeats):
        begin = time.perf_counter()
        done = subprocess.run(command, capture_output=True, text=True, env=env)
        elapsed = time.perf_counter() - begin
        if done.returncode != 0:
            sys.exit(f"{command[0]} failed ({done.returncode}):\n{done.stderr[-2000:]}")
        best, output = min(best, elapsed), done.stdout + done.stderr
    return best, output


def summary_lines(output: str) -> list[str]:
    """The SSIM and PSNR summary lines, in that order (ffmpeg prints them after a bracketed prefix)."""
    lines = {}
    for line in output.splitlines():
        for kind in ("SSIM", "PSNR"):
            at = line.find(f"{kind} ")
            if at >= 0 and re.match(rf"{kind} \w+:", line[at:]):
                lines[kind] = line[at:]
    if len(lines) != 2:
        sys.exit(f"no summary lines in:\n{output[-2000:]}")
    return [lines["SSIM"], lines["PSNR"]]


def values_of(lines: list[str]) -> list[dict[str, float]]:
    return [{k: float(v) for k, v in re.findall(r"(\w+):([^ ()]+)", line)} for line in lines]


def check_same(name: str, our_lines: list[str], their_lines: list[str]) -> str:
    """'identical', 'same' or the first difference beyond the printed precision."""
    if our_lines == their_lines:
        return "identical"
    ours, theirs = values_of(our_lines), values_of(their_lines)
    if len(ours) != len(theirs):
        return f"{name}: {len(ours)} records against {len(theirs)}"
    for i, (a, b) in enumerate(zip(ours, theirs)):
        if a.keys() != b.keys():
            return f"{name} record {i + 1}: fields {sorted(a)} against {sorted(b)}"
        for key in a:
            ssim = key in ("Y", "U", "V", "All") or key.startswith("SSIM")
            tolerance = 1.5e-6 if ssim else 0.015
            if not (a[key] == b[key] or abs(a[key] - b[key]) <= tolerance):
                return f"{name} record {i + 1} {key}: {a[key]} against {b[key]}"
    return "same"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--frames", type=int, default=300)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--device", default="auto", choices=("auto", "cpu", "cuda"))
    p.add_argument("--folder", type=pathlib.Path)
    args = p.parse_args()
    folder = args.folder or pathlib.Path(tempfile.mkdtemp(prefix="kivo-video-bench-"))
    folder.mkdir(parents=True, exist_ok=True)
    ffmpeg = shutil.which("ffmpeg")
    print(f"{W}x{H} 4:2:0, {args.frames} frames, PSNR + SSIM, fastest of {args.repeats} runs; {os.cpu_count()} "
          f"logical CPUs; ffmpeg: {ffmpeg or 'not found'}")
    try:
        for depth in (8, 10):
            ref, dist = write_pair(folder, depth, args.frames)
            ours = [sys.executable, "-m", "kivo.video", str(ref), str(dist), "--quiet", "--device", args.device,
                    "--stats-psnr", str(folder / "kivo-psnr.log"), "--stats-ssim", str(folder / "kivo-ssim.log")]
            seconds, output = timed(ours, args.repeats)
            where = re.search(r"compared \(.*\) on (.*)$", output, re.M)
            row = f"{depth:>2}-bit  kivo-video {args.frames / seconds:7.1f} fps ({where.group(1) if where else '?'})"
            if ffmpeg:
                graph = (f"[1:v]split=2[r1][r2];[0:v]split=2[d1][d2];"
                         f"[d1][r1]psnr=stats_file={folder / 'ffmpeg-psnr.log'}[o1];"
                         f"[d2][r2]ssim=stats_file={folder / 'ffmpeg-ssim.log'}[o2]")
                theirs = [ffmpeg, "-hide_banner", "-nostdin", "-i", str(dist), "-i", str(ref), "-filter_complex",
                          graph, "-map", "[o1]", "-f", "null", "-", "-map", "[o2]", "-f", "null", "-"]
                their_seconds, their_output = timed(theirs, args.repeats)
                row += f"   ffmpeg {args.frames / their_seconds:7.1f} fps   ratio {their_seconds / seconds:5.2f}x"
                summary = check_same("summary", summary_lines(output), summary_lines(their_output))
                psnr, ssim = (check_same(f"{kind} stats", (folder / f"kivo-{kind}.log").read_text().splitlines(),
                                         (folder / f"ffmpeg-{kind}.log").read_text().splitlines())
                              for kind in ("psnr", "ssim"))
                row += f"   values: {summary}, {psnr}, {ssim}"
            print(row, flush=True)
    finally:
        if args.folder is None:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
