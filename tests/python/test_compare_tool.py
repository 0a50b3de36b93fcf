"""kivo-compare, the command-line client, against the package on the same files: SSIM, MS-SSIM and GMSD per
channel and per image, for the options the tool exposes. Runs the program that ``KIVO_COMPARE`` names
(scripts/python-tests.sh sets it to the build tree's); skipped without one."""

import json
import os
import pathlib
import subprocess
from typing import Any

import cv2
import numpy as np
import pytest

import kivo
from kivo._library import host_backend

TOOL = os.environ.get("KIVO_COMPARE", "")
pytestmark = [pytest.mark.host_library,
              pytest.mark.skipif(not os.access(TOOL, os.X_OK), reason="KIVO_COMPARE names no built kivo-compare")]

# The tool's element types as the package's; the tool works on 16-bit samples scaled to [0, 1].
DTYPES = {"u8": np.uint8, "f16": np.float16, "f32": np.float32, "f64": np.float64}


def pair(channels: int, bits: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Odd-sized structured images (C, H, W) and a noisy, shifted copy, as unsigned integers of `bits` bits."""
    rng = np.random.default_rng(seed)
    h, w = 181, 195
    rows, cols = np.mgrid[0:h, 0:w]
    x = np.stack([0.5 + 0.3 * np.sin(rows / (5 + c) + cols / 9) * np.cos(cols / (7 + 2 * c)) for c in range(channels)])
    x += rng.normal(0, 0.05, x.shape)
    y = x + rng.normal(0, 0.08, x.shape) + 0.04
    top = 2**bits - 1
    as_int = np.uint8 if bits == 8 else np.uint16
    return tuple((np.clip(a, 0, 1) * top).round().astype(as_int) for a in (x, y))


def write(path: pathlib.Path, image: np.ndarray) -> str:
    """A PNG of a (C, H, W) image; the decoder's channel order is B, G, R."""
    assert cv2.imwrite(str(path), image[0] if len(image) == 1 else image[::-1].transpose(1, 2, 0)), path
    return str(path)


CASES = {  # channels, bits, the tool's options (a flag last, after the pairs of option and value)
    "grey": (1, 8, []),
    "rgb-reflect": (3, 8, ["--padding", "reflect"]),
    "rgb-u8-window7-symmetric-sample": (3, 8, ["--dtype", "u8", "--window", "7", "--sigma", "1.2", "--padding",
                                               "symmetric", "--sample-covariance"]),
    "rgb-f64-zeros-range": (3, 8, ["--dtype", "f64", "--padding", "zeros", "--data-range", "200"]),
    "grey16-f16-replicate": (1, 16, ["--dtype", "f16", "--padding", "replicate", "--window", "9"]),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_tool_and_the_package_agree_on_the_same_files(tmp_path, case):
    channels, bits, args = CASES[case]
    a, b = pair(channels, bits, seed=list(CASES).index(case))
    command = [TOOL, write(tmp_path / "a.png", a), write(tmp_path / "b.png", b), "--json",
               "--backend", host_backend(), *args]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    tool = json.loads(run.stdout)

    option = dict(zip(args[::2], args[1::2]))
    unit = 65535.0 if bits == 16 else 1.0
    x, y = (np.ascontiguousarray(v / unit).astype(DTYPES[option.get("--dtype", "f32")]) for v in (a, b))
    window = dict(win_size=int(option.get("--window", 11)), win_sigma=float(option.get("--sigma", 1.5)),
                  padding=option.get("--padding", "valid"), sample_covariance="--sample-covariance" in args,
                  data_range=float(option.get("--data-range", 2**bits - 1)) / unit)
    # The package's results are float32 (float64 for float64 images): MS-SSIM and GMSD agree to its rounding, half
    # a float32 unit below 1 (or a few float64 units). The tool's SSIM is the SSIM output of the entry that gives
    # MS-SSIM its terms, whose sums kivo.ssim's entry orders differently: they agree to float32 accuracy.
    tolerance = 1e-14 if x.dtype == np.float64 else 3e-8

    def check(got: float, want: Any, tolerance: float = tolerance) -> None:
        assert got == pytest.approx(float(want), rel=0, abs=tolerance)

    for c in range(channels):
        row = tool["per_channel"][c]
        check(row["ms_ssim"], kivo.ms_ssim(x[c:c + 1], y[c:c + 1], **window))
        check(row["ssim"], kivo.ssim(x[c:c + 1], y[c:c + 1], **window), 1e-7)
    check(tool["image"]["ms_ssim"], kivo.ms_ssim(x, y, **window))
    check(tool["image"]["ssim"], kivo.ssim(x, y, **window), 1e-7)
    check(tool["image"]["gmsd"], kivo.gmsd(x, y, data_range=window["data_range"]))


def test_luma_and_cropped_borders_give_the_basicsr_conventions_numbers(tmp_path):
    from kivo.compat import basicsr

    a, b = pair(3, 8, seed=7)
    run = subprocess.run([TOOL, write(tmp_path / "a.png", a), write(tmp_path / "b.png", b), "--json", "--backend",
                          host_backend(), "--y-channel", "--crop-border", "3", "--metrics", "ssim,psnr"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    tool = json.loads(run.stdout)["image"]
    bgr = [np.ascontiguousarray(v[::-1].transpose(1, 2, 0)) for v in (a, b)]
    assert tool["psnr"] == pytest.approx(basicsr.calculate_psnr(*bgr, 3, test_y_channel=True), abs=1e-4)
    assert tool["ssim"] == pytest.approx(basicsr.calculate_ssim(*bgr, 3, test_y_channel=True), abs=1e-6)
