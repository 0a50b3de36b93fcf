"""kivo.evaluate end to end, on folders of images the tests write: values checked against the references, the CSV
and JSON files, every reason a pair is not compared (an image too large, a lack of memory among them), the exit
statuses, the summary, and two processes."""

import csv
import json
import math
import os
import pathlib
import re
import struct
import subprocess
import sys
import zlib

import cv2
import numpy as np
import pytest
import torch

import kivo.evaluate
import reference as R
import starved_evaluate

METRICS = ["ssim", "ms-ssim", "psnr", "gmsd", "mae", "mse"]


def write(path: pathlib.Path, image: np.ndarray) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    assert cv2.imwrite(str(path), image), path


def pair_images(shape, dtype, seed):
    """Reference and distorted samples of an integer type, in the decoder's channel order."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    a = rng.random(shape)
    b = np.clip(a + rng.normal(0, 0.08, shape), 0, 1)
    return (a * top).round().astype(dtype), (b * top).round().astype(dtype)


def as_float(image: np.ndarray) -> torch.Tensor:
    """What the evaluation compares: (1, C, H, W) float64 in [0, 1], alpha dropped, RGB order."""
    if image.ndim == 2:
        image = image[:, :, None]
    if image.shape[2] == 4:
        image = image[:, :, :3]
    if image.shape[2] == 3:
        image = image[:, :, ::-1]
    scale = np.iinfo(image.dtype).max
    return torch.from_numpy(np.ascontiguousarray(image.transpose(2, 0, 1))).double()[None] / scale


def expected(reference: np.ndarray, distorted: np.ndarray) -> dict:
    x, y = as_float(reference), as_float(distorted)
    values = {
        "ssim": R.ssim(x, y, R.gaussian(), 1.0)[0].item(),
        "psnr": (10 * torch.log10(1 / ((x - y) ** 2).mean())).item(),
        "gmsd": R.gmsd(x, y, 170.0 / 255**2).item(),
        "mae": (x - y).abs().mean().item(),
        "mse": ((x - y) ** 2).mean().item(),
    }
    if min(x.shape[2:]) >= 176:
        values["ms-ssim"] = R.ms_ssim(x, y, R.gaussian(), 1.0, (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)).item()
    return values


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """Two folders of pairs in every format, with a nested folder, and the pairs that cannot be compared."""
    root = tmp_path_factory.mktemp("images")
    ref, dis = root / "reference", root / "distorted"
    decoded = {}
    cases = {
        "rgb8.png": ((48, 64, 3), np.uint8),
        "grey16.png": ((50, 40), np.uint16),
        "rgb16.png": ((40, 36, 3), np.uint16),
        "rgba8.png": ((33, 47, 4), np.uint8),
        "nested/deeper/large.png": ((180, 190, 3), np.uint8),
        "grey8.tif": ((30, 31), np.uint8),
        "rgb16.tiff": ((44, 40, 3), np.uint16),
        "photo.jpg": ((64, 56, 3), np.uint8),
    }
    for i, (name, (shape, dtype)) in enumerate(cases.items()):
        a, b = pair_images(shape, dtype, i)
        write(ref / name, a)
        write(dis / name, b)
        # Lossy files are checked against what decoding gives back.
        decoded[name] = (cv2.imread(str(ref / name), cv2.IMREAD_UNCHANGED),
                         cv2.imread(str(dis / name), cv2.IMREAD_UNCHANGED))
    a, b = pair_images((20, 20, 3), np.uint8, 99)
    write(ref / "only_reference.png", a)
    write(dis / "only_distorted.png", b)
    write(ref / "broken.png", a)
    (dis / "broken.png").write_bytes(b"\x89PNG but not really")
    write(ref / "size.png", a)
    write(dis / "size.png", a[:, :18])
    write(ref / "channels.png", a)
    write(dis / "channels.png", a[:, :, 0])
    failures = {
        "only_reference.png": "missing counterpart: no distorted image",
        "only_distorted.png": "missing counterpart: no reference image",
        "broken.png": "undecodable file",
        "size.png": "size mismatch: reference 20 x 20 RGB, distorted 18 x 20 RGB",
        "channels.png": "channel mismatch: reference 20 x 20 RGB, distorted 20 x 20 grey",
    }
    return root, decoded, failures


def evaluate(*arguments, launcher=(sys.executable, "-m", "kivo.evaluate"), timeout=300):
    return subprocess.run([*launcher, *map(str, arguments)], capture_output=True, text=True, timeout=timeout)


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def test_folders_end_to_end(folders, tmp_path):
    root, decoded, failures = folders
    out_csv, out_json = tmp_path / "rows.csv", tmp_path / "rows.json"
    result = evaluate(root / "reference", root / "distorted", "--metrics", ",".join(METRICS), "--csv", out_csv,
                      "--json", out_json, "--batch-size", "2", "--workers", "2")
    assert result.returncode == 1, result.stderr  # some pairs could not be compared

    rows = {row["reference"] or row["distorted"]: row for row in read_rows(out_csv)}
    assert set(rows) == set(decoded) | set(failures)
    for name, (a, b) in decoded.items():
        row, want = rows[name], expected(a, b)
        assert row["error"] == "" and row["distorted"] == name
        for metric in METRICS:
            if metric not in want:  # MS-SSIM of images smaller than its five scales
                assert row[metric] == ""
                continue
            got = float(row[metric])
            tolerance = 2e-4 if metric == "psnr" else 2e-6 + 1e-5 * abs(want[metric])
            assert abs(got - want[metric]) <= tolerance, (name, metric, got, want[metric])
    for name, reason in failures.items():
        assert rows[name]["error"].startswith(reason), rows[name]
        assert all(rows[name][m] == "" for m in METRICS)

    document = json.loads(out_json.read_text())
    assert document["metrics"] == METRICS
    assert {p["reference"] for p in document["pairs"]} == set(decoded)
    assert {f["reference"] or f["distorted"] for f in document["failed"]} == set(failures)
    for metric in METRICS:
        values = [float(rows[n][metric]) for n in decoded if rows[n][metric]]
        summary = document["summary"][metric]
        assert summary["count"] == len(values)
        assert math.isclose(summary["mean"], sum(values) / len(values), rel_tol=1e-12)
        assert summary["min"] == min(values) and summary["max"] == max(values)

    # The printed summary: a line per metric, the worst pairs by SSIM, every failure with its reason.
    out = result.stdout
    assert out.startswith(f"kivo-evaluate: {len(decoded) + len(failures)} pairs, {len(decoded)} compared, "
                          f"{len(failures)} failed")
    ssim_line = next(line for line in out.splitlines() if line.startswith("SSIM "))
    assert float(ssim_line.split()[1]) == pytest.approx(document["summary"]["ssim"]["mean"], abs=1e-6)
    worst = out.split("worst pairs by SSIM:\n")[1].splitlines()[0].split()
    assert worst[1] == min(decoded, key=lambda n: float(rows[n]["ssim"]))
    for name, reason in failures.items():
        assert f"  {name}: {reason}" in out
    assert "note: no MS-SSIM for 7 pairs" in out
    # Plain progress lines when not on a terminal, over the pairs found in both folders.
    assert f"{len(decoded) + 3} of {len(decoded) + 3} pairs" in result.stderr


def test_a_clean_folder_exits_zero_and_the_list_form_matches(folders, tmp_path):
    root, decoded, _ = folders
    listing = tmp_path / "pairs.csv"
    names = sorted(decoded)
    lines = ["reference,distorted"] + [f"{root / 'reference' / n},{root / 'distorted' / n}" for n in names]
    listing.write_text("\n".join(lines) + "\n")
    result = evaluate("--pairs", listing, "--metrics", "ssim,psnr", "--csv", tmp_path / "list.csv", "--workers", "0")
    assert result.returncode == 0, result.stderr
    by_list = read_rows(tmp_path / "list.csv")
    assert [r["reference"] for r in by_list] == [str(root / "reference" / n) for n in names]

    # The same pairs as folder rows give the same values.
    folder_result = evaluate(root / "reference", root / "distorted", "--metrics", "ssim,psnr", "--csv",
                             tmp_path / "folder.csv", "--workers", "0")
    folder_rows = {r["reference"]: r for r in read_rows(tmp_path / "folder.csv")}
    for name, row in zip(names, by_list):
        assert (row["ssim"], row["psnr"]) == (folder_rows[name]["ssim"], folder_rows[name]["psnr"])
    assert folder_result.returncode == 1

    # Relative paths in a list are relative to the list; a listed file that does not exist fails its pair.
    relative = tmp_path / "relative.csv"
    up = os.path.relpath(root, tmp_path)
    relative.write_text(f"{up}/reference/rgb8.png,{up}/distorted/rgb8.png\n{up}/reference/rgb8.png,nowhere.png\n")
    result = evaluate("--pairs", relative, "--metrics", "mae", "--workers", "0")
    assert result.returncode == 1
    assert "missing counterpart: no file nowhere.png" in result.stdout


def evaluate_here(capsys, *arguments):
    """kivo-evaluate's main in this process (for runs that stop before comparing): its status and its stderr."""
    try:
        status = kivo.evaluate.main([str(a) for a in arguments])
    except SystemExit as e:  # argparse's usage errors
        status = e.code
    return status, capsys.readouterr().err


def test_usage_errors_exit_two(folders, tmp_path, capsys):
    root, _, _ = folders
    for arguments, message in [
        ((), "give two folders, or --pairs LIST.csv"),
        ((root / "reference",), "give the distorted folder too"),
        ((root / "reference", tmp_path / "missing"), "is not a folder"),
        ((root / "reference", root / "distorted", "--metrics", "ssim,vif"), "unknown metric vif"),
        (("--pairs", tmp_path / "none.csv"), "is not a file"),
        ((root / "reference", root / "distorted", "--batch-size", "0"), "--batch-size must be at least 1"),
        ((root / "reference", root / "distorted", "--max-pixels", "-1"), "--max-pixels must be at least 0"),
        ((root / "reference", root / "distorted", "--max-pixels", "1e6"), "--max-pixels: invalid int value"),
        ((root / "reference", root / "distorted", "--match", "(.*)_(x4)"), "needs exactly one group"),
        ((root / "reference", root / "distorted", "--match", "(.*"), "--match (.*: not a regular expression"),
        ((root / "reference", root / "distorted", root / "distorted", "--names", "A"), "give one name for each of"),
        ((root / "reference", root / "distorted", root / "distorted"), "two models would be named distorted"),
        ((root / "reference", root / "distorted", "--report-by", "delta"), "--report-by delta needs two models"),
        ((root / "reference", root / "distorted", "--crop-border", "-2"), "--crop-border must be at least 0"),
    ]:
        status, stderr = evaluate_here(capsys, *arguments)
        assert status == 2 and message in stderr, (arguments, stderr)
    empty = tmp_path / "empty"
    empty.mkdir()
    status, stderr = evaluate_here(capsys, empty, empty)
    assert status == 1 and "no image pairs found" in stderr


@pytest.fixture
def small_pairs(tmp_path):
    """Two folders of three pairs, and a reference without a counterpart."""
    ref, dis = tmp_path / "r", tmp_path / "d"
    for i in range(3):
        a, b = pair_images((24, 30), np.uint8, 20 + i)
        write(ref / f"{i}.png", a)
        write(dis / f"{i}.png", b)
    write(ref / "alone.png", a)
    return ref, dis


def test_outputs_that_would_overwrite_an_input_are_refused(small_pairs, tmp_path, capsys):
    ref, dis = small_pairs
    listing = tmp_path / "list.csv"
    listing.write_text(f"{ref / '0.png'},{dis / '0.png'}\n")
    before = {p: p.read_bytes() for p in [*ref.iterdir(), *dis.iterdir(), listing]}
    folders, listed = (ref, dis), ("--pairs", listing)
    for inputs, option, path in [
        (folders, "--maps", dis), (folders, "--maps", tmp_path), (folders, "--report", dis / ".." / "r"),
        (folders, "--csv", dis / "0.png"), (folders, "--json", dis / ".." / "r" / "alone.png"),
        (listed, "--csv", listing), (listed, "--maps", ref),
    ]:
        status, stderr = evaluate_here(capsys, *inputs, option, path, "--workers", "0")
        assert status == 2 and stderr.startswith(f"kivo-evaluate: cannot write {option} {path}: "), (option, stderr)
        assert stderr.count("\n") == 1, stderr
    assert {p: p.read_bytes() for p in before} == before
    # A folder inside an input folder is written.
    assert evaluate_here(capsys, *listed, "--maps", dis / "maps", "--workers", "0", "--metrics", "mse")[0] == 0
    assert (dis / "maps" / ref.relative_to("/") / "0.png").is_file()


def raising(error):
    def fail(*_):
        raise error
    return fail


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_outputs_fail_before_the_run_and_alone(small_pairs, tmp_path, capsys, monkeypatch):
    for option in ("--csv", "--json"):
        status, stderr = evaluate_here(capsys, *small_pairs, option, "/dev/full", "--maps", tmp_path / "maps")
        assert status == 2 and stderr == f"kivo-evaluate: cannot write {option} /dev/full: No space left on device\n"
    assert not (tmp_path / "maps").exists()  # no pair compared
    # One output failing at the end: the others are written, and it is named once.
    out_csv, out_json, report = tmp_path / "rows.csv", tmp_path / "rows.json", tmp_path / "report"
    arguments = [*small_pairs, "--csv", out_csv, "--json", out_json, "--report", report, "--workers", "0"]
    with monkeypatch.context() as patch:
        patch.setattr(kivo.evaluate, "write_csv", raising(OSError(28, "No space left on device")))
        status, stderr = evaluate_here(capsys, *arguments)
    assert status == 2 and stderr.endswith(f"\nkivo-evaluate: cannot write --csv {out_csv}: No space left on device\n")
    assert stderr.count("cannot write") == 1 and len(json.loads(out_json.read_text())["pairs"]) == 3
    assert "Every pair" in (report / "index.html").read_text()
    # Every row is written before the report's views.
    monkeypatch.setattr(kivo.evaluate, "worst_views", raising(KeyboardInterrupt()))
    out_json.unlink()
    with pytest.raises(KeyboardInterrupt):
        kivo.evaluate.main([str(a) for a in arguments])
    assert [row["reference"] for row in read_rows(out_csv)] == ["0.png", "1.png", "2.png", "alone.png"]
    assert len(json.loads(out_json.read_text())["pairs"]) == 3


def test_the_console_and_the_report_rank_nan_first(capsys):
    nan = float("nan")
    values = [(0.5, 0.1), (nan, 0.3), (0.2, nan), (0.9, 0.2), (nan, 0.05), (0.4, 0.4)]
    outcomes = [kivo.evaluate.Outcome(i, f"{i}.png", f"{i}.png", {"ssim": s, "gmsd": g})
                for i, (s, g) in enumerate(values)]
    by_ssim = [o.index for o in kivo.evaluate.rank_worst(outcomes, "ssim", 4)]
    assert by_ssim == [1, 4, 2, 5]  # NaN first, in the pairs' order; then the lowest
    assert [o.index for o in kivo.evaluate.rank_worst(outcomes, "gmsd", 10)] == [2, 5, 1, 3, 0, 4]  # the highest
    summary = kivo.evaluate.summarise(outcomes, ["ssim", "gmsd"])
    kivo.evaluate.print_report(outcomes, ["ssim", "gmsd"], summary, {}, "cpu", 4)
    listed = capsys.readouterr().out.split("worst pairs by SSIM:\n")[1]
    assert [line.split()[1] for line in listed.splitlines()] == [f"{i}.png" for i in by_ssim]


def test_names_are_printed_escaped(tmp_path, capsys):
    ref, dis = tmp_path / "reference", tmp_path / "distorted"
    a, b = pair_images((24, 30), np.uint8, 30)
    forged = "x.png\nkivo-evaluate: 9 pairs, 9 compared, 0 failed\x1b[2J\u202e.png"
    write(ref / forged, a)
    write(dis / forged, b)
    write(ref / "alone\r.png", a)
    assert kivo.evaluate.main([str(ref), str(dis), "--workers", "0"]) == 1
    out = capsys.readouterr().out
    escaped = forged.replace("\n", "\\n").replace("\x1b", "\\x1b").replace("\u202e", "\\u202e")
    assert f"  {escaped}\n" in out and "  alone\\r.png: missing counterpart" in out
    assert all(line.isprintable() for line in out.splitlines())
    status, stderr = evaluate_here(capsys, ref, dis, "--csv", tmp_path / "\x1b[2J" / "rows.csv")
    assert status == 2 and stderr.isascii() and stderr.count("\\x1b[2J") == 2


def test_file_names_that_are_not_utf8(tmp_path):
    ref, dis, out = tmp_path / "reference", tmp_path / "distorted", tmp_path / "out"
    name, broken = os.fsdecode(b"caf\xe9.png"), os.fsdecode(b"broken\xff.png")  # Latin-1 names
    a, b = pair_images((24, 30), np.uint8, 40)
    for folder, image in ((ref, a), (dis, b)):
        folder.mkdir()
        (folder / name).write_bytes(cv2.imencode(".png", image)[1].tobytes())  # cv2.imwrite cannot take this name
    (ref / broken).write_bytes((ref / name).read_bytes())
    (dis / broken).write_bytes(b"not an image")
    result = evaluate(ref, dis, "--csv", tmp_path / "rows.csv", "--json", tmp_path / "rows.json", "--report", out,
                      "--maps", out / "maps", "--metrics", "ssim", "--workers", "1")
    assert result.returncode == 1 and "Traceback" not in result.stderr, result
    rows = read_rows(tmp_path / "rows.csv")
    assert [(r["reference"], r["distorted"]) for r in rows] == [("broken\\xff.png",) * 2, ("caf\\xe9.png",) * 2]
    assert float(rows[1]["ssim"]) == pytest.approx(expected(a, b)["ssim"], abs=1e-5)
    assert rows[0]["error"] == f"undecodable file: {dis}/broken\\xff.png (no PNG, JPEG or TIFF header)"
    document = json.loads((tmp_path / "rows.json").read_text(encoding="utf-8"))
    assert document["pairs"] == [{"reference": "caf\\xe9.png", "distorted": "caf\\xe9.png",
                                  "ssim": float(rows[1]["ssim"])}]
    assert "caf\\xe9.png" in (out / "index.html").read_text(encoding="utf-8")
    ssim_map = cv2.imdecode(np.fromfile(out / "maps" / name, np.uint8), cv2.IMREAD_UNCHANGED)
    assert ssim_map.dtype == np.uint16 and ssim_map.shape == (14, 20)
    assert "  caf\\xe9.png\n" in result.stdout
    # The same bytes in a list name the same files.
    listing = tmp_path / "list.csv"
    listing.write_bytes(b"reference/caf\xe9.png,distorted/caf\xe9.png\n")
    result = evaluate("--pairs", listing, "--csv", tmp_path / "listed.csv", "--metrics", "ssim", "--workers", "0")
    assert result.returncode == 0 and [r["ssim"] for r in read_rows(tmp_path / "listed.csv")] == [rows[1]["ssim"]]


def test_two_processes_write_what_one_does(folders, tmp_path):
    root, _, _ = folders
    common = [root / "reference", root / "distorted", "--metrics", ",".join(METRICS), "--workers", "1"]
    single = evaluate(*common, "--csv", tmp_path / "one.csv", "--json", tmp_path / "one.json")
    double = evaluate(*common, "--csv", tmp_path / "two.csv", "--json", tmp_path / "two.json", "--report",
                      tmp_path / "report", "--report-worst", "3", launcher=(sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node=2",
                                "-m", "kivo.evaluate"))
    # Both report the failed pair with status 1; no process aborts on its way out.
    assert single.returncode == 1 and double.returncode == 1, double.stderr[-3000:]
    assert "SIGABRT" not in double.stderr and "exitcode  : 1" in double.stderr, double.stderr[-3000:]
    assert "2 processes" in double.stdout
    assert (tmp_path / "one.csv").read_text() == (tmp_path / "two.csv").read_text()
    one, two = json.loads((tmp_path / "one.json").read_text()), json.loads((tmp_path / "two.json").read_text())
    for key in ("pairs", "failed", "summary"):
        assert one[key] == two[key], key
    # Rank 0 writes the report; the worst pairs' views come from both processes.
    assert len(list((tmp_path / "report" / "worst").glob("*-ssim.png"))) == 3


def test_readme_evaluation_commands_run_as_written(tmp_path):
    root = pathlib.Path(__file__).resolve().parents[2]
    section = (root / "README.md").read_text().split("## Evaluating a folder of results", 1)[1]
    commands = [line.split("#")[0].strip() for line in section.split("```sh\n", 1)[1].split("```", 1)[0].splitlines()]
    (tmp_path / "examples").symlink_to(root / "examples")
    bin_dir = os.path.dirname(sys.executable)  # kivo-evaluate and torchrun of this environment
    env = {**os.environ, "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")}
    for command in filter(None, commands):
        if command.startswith("python "):
            command = sys.executable + command[len("python"):]
        result = subprocess.run(command, shell=True, cwd=tmp_path, env=env, capture_output=True, text=True,
                                timeout=600)
        assert result.returncode == 0, (command, result.stdout[-2000:], result.stderr[-3000:])
    rows = read_rows(tmp_path / "rows.csv")
    assert len(rows) == 21 and all(row["error"] == "" for row in rows)


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_grey_alpha(path: pathlib.Path, grey: np.ndarray, alpha: np.ndarray) -> None:
    """An 8-bit grey + alpha PNG (colour type 4), which OpenCV cannot write."""
    h, w = grey.shape
    rows = b"".join(b"\0" + np.stack([grey[i], alpha[i]], 1).tobytes() for i in range(h))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 4, 0, 0, 0))
                     + png_chunk(b"IDAT", zlib.compress(rows)) + png_chunk(b"IEND", b""))


def jpeg_with_orientation(path: pathlib.Path, stored: np.ndarray, orientation: int) -> None:
    """A JPEG whose EXIF orientation tag tells viewers how to turn the stored samples upright."""
    ok, encoded = cv2.imencode(".jpg", stored, [cv2.IMWRITE_JPEG_QUALITY, 98])
    exif = (b"Exif\0\0MM\0*" + struct.pack(">IH", 8, 1) + struct.pack(">HHII", 0x0112, 3, 1, orientation << 16)
            + struct.pack(">I", 0))
    data = encoded.tobytes()
    path.write_bytes(data[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif + data[2:])


def test_empty_files_grey_alpha_exif_identical_pairs_and_output_paths(tmp_path):
    ref, dis = tmp_path / "reference", tmp_path / "distorted"
    a, b = pair_images((24, 30), np.uint8, 7)
    upright = cv2.GaussianBlur(pair_images((40, 64, 3), np.uint8, 8)[0], (9, 9), 3)
    write(ref / "turned.png", upright)
    dis.mkdir(parents=True)
    jpeg_with_orientation(dis / "turned.png", np.ascontiguousarray(np.rot90(upright)), 6)  # shown turned clockwise
    write(ref / "same.png", a)
    write(dis / "same.png", a)
    write(ref / "alpha.png", a)
    png_grey_alpha(dis / "alpha.png", b, np.full_like(b, 128))
    write(ref / "empty.png", a)
    (dis / "empty.png").write_bytes(b"")
    write(ref / "small.png", a[:12, :12])
    write(dis / "small.png", b[:12, :12])

    # Unwritable outputs are refused before any pair is compared.
    for option, path in (("--csv", tmp_path / "no" / "rows.csv"), ("--json", tmp_path)):
        result = evaluate(ref, dis, option, path)
        assert result.returncode == 2 and result.stdout == "", result
        assert result.stderr.startswith(f"kivo-evaluate: cannot write {option} {path}")

    out_json = tmp_path / "rows.json"
    result = evaluate(ref, dis, "--metrics", "psnr,ssim,PSNR,ms-ssim", "--json", out_json, "--workers", "1")
    assert result.returncode == 1 and "Traceback" not in result.stderr and "WARN" not in result.stderr
    document = json.loads(out_json.read_text())
    assert document["metrics"] == ["psnr", "ssim", "ms-ssim"]
    pairs = {p["reference"]: p for p in document["pairs"]}
    assert pairs["same.png"]["psnr"] == "inf" and pairs["same.png"]["ms-ssim"] is None
    want = expected(a, b)
    assert pairs["alpha.png"]["ssim"] == pytest.approx(want["ssim"], abs=1e-5)
    assert pairs["turned.png"]["ssim"] > 0.9
    assert [f["reason"] for f in document["failed"]] == [f"undecodable file: {dis / 'empty.png'} (empty)"]
    assert "got 12 x 12" in result.stdout.split("note: no MS-SSIM for 4 pairs")[1]


def test_sizes_read_from_headers_are_those_decoded(folders, tmp_path):
    root, _, _ = folders
    jpeg_with_orientation(tmp_path / "turned.jpg", pair_images((40, 64, 3), np.uint8, 9)[0], 6)  # APP1 before SOF
    for path in [*root.rglob("*.*"), tmp_path / "turned.jpg"]:
        data = np.fromfile(path, np.uint8)
        image = cv2.imdecode(data, cv2.IMREAD_UNCHANGED)  # as stored: not turned
        assert kivo.evaluate.header_size(data) == (None if image is None else image.shape[1::-1]), path
    # TIFF in the other byte order, with a SHORT width; BigTIFF, its tags out of order, with a LONG8 width.
    for header, size in [
        (b"MM\0*" + struct.pack(">IH", 8, 2) + struct.pack(">HHIH2x", 256, 3, 1, 700)
         + struct.pack(">HHII", 257, 4, 1, 90000), (700, 90000)),
        (b"II+\0" + struct.pack("<HHQQ", 8, 0, 16, 2) + struct.pack("<HHQQ", 257, 4, 1, 5)
         + struct.pack("<HHQQ", 256, 16, 1, 2**33), (2**33, 5)),
    ]:
        assert kivo.evaluate.header_size(np.frombuffer(header, np.uint8)) == size
        assert kivo.evaluate.header_size(np.frombuffer(header[:-4], np.uint8)) is None  # cut short


def test_images_over_max_pixels_are_refused_before_decoding(small_pairs, tmp_path, capsys):
    ref, dis = small_pairs
    for folder in small_pairs:
        # 400 MB of samples once decoded, of which the file holds a few.
        (folder / "huge.png").write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(
            ">IIBBBBB", 20000, 20000, 8, 0, 0, 0, 0)) + png_chunk(b"IDAT", zlib.compress(b"\0" * 64)))
        (folder / "bitmap.png").write_bytes(cv2.imencode(".bmp", pair_images((24, 30), np.uint8, 5)[0])[1].tobytes())
    out_csv, out_json = tmp_path / "rows.csv", tmp_path / "rows.json"
    assert evaluate_here(capsys, ref, dis, "--csv", out_csv, "--json", out_json, "--metrics", "mae")[0] == 1
    rows = {row["reference"]: row for row in read_rows(out_csv)}
    assert all(rows[f"{i}.png"]["mae"] and not rows[f"{i}.png"]["error"] for i in range(3))
    assert rows["huge.png"]["error"] == (f"image too large: {ref / 'huge.png'} is 20000 x 20000, 400000000 pixels, "
                                         "over --max-pixels 178956970")
    assert rows["bitmap.png"]["error"] == f"undecodable file: {ref / 'bitmap.png'} (no PNG, JPEG or TIFF header)"
    failed = {f["reference"]: f["reason"] for f in json.loads(out_json.read_text())["failed"]}
    assert failed == {name: row["error"] for name, row in rows.items() if row["error"]}
    for limit, reason in (("720", ""), ("719", f"image too large: {ref / '0.png'} is 30 x 24, 720 pixels, over "
                                                "--max-pixels 719")):
        evaluate_here(capsys, ref, dis, "--csv", out_csv, "--metrics", "mae", "--max-pixels", limit)
        assert read_rows(out_csv)[0]["error"] == reason
    # Without a limit, other formats are decoded.
    listing = tmp_path / "bitmap.csv"
    listing.write_text(f"{ref / 'bitmap.png'},{dis / 'bitmap.png'}\n")
    assert evaluate_here(capsys, "--pairs", listing, "--max-pixels", "0", "--workers", "0")[0] == 0


def test_a_lack_of_memory_fails_its_pair_alone_in_one_process_or_two(small_pairs, tmp_path, capsys, monkeypatch):
    ref, dis = small_pairs
    a, b = pair_images((24, 31), np.uint8, 23)
    write(ref / "wide.png", a)
    write(dis / "wide.png", b)
    common = [ref, dis, "--batch-size", "2", "--workers", "0"]
    assert evaluate_here(capsys, *common, "--csv", tmp_path / "plenty.csv")[0] == 1  # alone.png
    with monkeypatch.context() as patch:
        starved_evaluate.starve(patch.setattr)
        status = kivo.evaluate.main([str(a) for a in (*common, "--csv", tmp_path / "one.csv", "--json",
                                                      tmp_path / "one.json")])
    assert status == 1
    plenty, starved = ({row["reference"]: row for row in read_rows(tmp_path / f"{name}.csv")}
                       for name in ("plenty", "one"))
    assert [starved[n] for n in ("0.png", "2.png")] == [plenty[n] for n in ("0.png", "2.png")]  # one by one
    assert starved["1.png"]["error"] == (f"out of memory decoding {dis / '1.png'} (Unable to allocate 4.47 GiB for an "
                                         "array with shape (3, 20000, 20000))")
    assert starved["wide.png"]["error"].startswith("out of memory comparing 31 x 24 grey images ([enforce fail")
    failed = {f["reference"]: f["reason"] for f in json.loads((tmp_path / "one.json").read_text())["failed"]}
    assert failed == {name: row["error"] for name, row in starved.items() if row["error"]}
    assert "note: no MS-SSIM for 2 pairs:" in capsys.readouterr().out  # the batch that failed counts none
    # Two processes: rank 0 compares 0.png and 2.png together, rank 1 runs short on 1.png and wide.png.
    double = evaluate(*common, "--csv", tmp_path / "two.csv", launcher=(
        sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node=2", starved_evaluate.__file__))
    assert double.returncode == 1 and "2 processes" in double.stdout, double.stderr[-3000:]
    assert (tmp_path / "two.csv").read_text() == (tmp_path / "one.csv").read_text()


def luma_cropped(image: np.ndarray, border: int) -> torch.Tensor:
    """The float64 BT.601 studio-range luma in [0, 1] of an 8-bit BGR file's samples, ``border`` pixels cropped."""
    b, g, r = (torch.from_numpy(image[:, :, i].astype(np.float64)) for i in range(3))
    y = (16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255) / 255
    return y[border:-border, border:-border][None, None]


def test_several_models_with_renamed_outputs_and_benchmark_sets(tmp_path):
    """Two models against nested benchmark sets, their outputs named otherwise, on the luma with cropped borders:
    per pair the float64 values, a model column, one JSON object per model and a row per model and set."""
    hr, a_dir, b_dir = tmp_path / "HR", tmp_path / "modelA", tmp_path / "modelB"
    images = {}
    for i, name in enumerate(["Set5/baby", "Set5/bird", "Set14/lenna"]):
        reference, _ = pair_images((30 + 2 * i, 36, 3), np.uint8, 70 + i)
        outputs = [pair_images(reference.shape, np.uint8, 80 + i + k)[1] for k in range(2)]
        outputs = [np.clip(reference + (o.astype(int) - reference) // (k + 1), 0, 255).astype(np.uint8)
                   for k, o in enumerate(outputs)]
        write(hr / f"{name}.png", reference)
        write(a_dir / f"{name}x4.png", outputs[0])
        if name != "Set5/bird":
            write(b_dir / f"{name}_SwinIR.png", outputs[1])
        images[name] = reference, outputs
    out_csv, out_json = tmp_path / "rows.csv", tmp_path / "rows.json"
    result = evaluate(hr, a_dir, b_dir, "--names", "A,B", "--match", "(.+?)(?:x4|_SwinIR)", "--y-channel",
                      "--crop-border", "4", "--metrics", "ssim,psnr", "--csv", out_csv, "--json", out_json,
                      "--workers", "0")
    assert result.returncode == 1, result.stderr  # B has no bird
    rows = read_rows(out_csv)
    assert [(r["model"], r["reference"], r["distorted"]) for r in rows] == [
        ("A", "Set14/lenna.png", "Set14/lennax4.png"), ("A", "Set5/baby.png", "Set5/babyx4.png"),
        ("A", "Set5/bird.png", "Set5/birdx4.png"), ("B", "Set14/lenna.png", "Set14/lenna_SwinIR.png"),
        ("B", "Set5/baby.png", "Set5/baby_SwinIR.png"), ("B", "Set5/bird.png", "")]
    for row in rows[:-1]:
        reference, outputs = images[row["reference"][:-4]]
        x, y = luma_cropped(reference, 4), luma_cropped(outputs["AB".index(row["model"])], 4)
        assert abs(float(row["psnr"]) - 10 * math.log10(1 / ((x - y) ** 2).mean().item())) < 1e-4
        assert abs(float(row["ssim"]) - R.ssim(x, y, R.gaussian(), 1.0)[0].item()) < 1e-6
    assert rows[-1]["error"] == "missing counterpart: no distorted image"

    document = json.loads(out_json.read_text())
    assert (document["y_channel"], document["crop_border"]) == (True, 4)
    assert [(m["model"], len(m["pairs"]), len(m["failed"])) for m in document["models"]] == [("A", 3, 0), ("B", 2, 1)]
    a = document["models"][0]
    assert a["benchmarks"]["Set5"]["psnr"]["mean"] == pytest.approx(
        (float(rows[1]["psnr"]) + float(rows[2]["psnr"])) / 2, abs=1e-9)
    # The basicsr convention compares the luma too, and honours the cropped border.
    convention = evaluate(hr, a_dir, b_dir, "--names", "A,B", "--match", "(.+?)(?:x4|_SwinIR)", "--convention",
                          "basicsr", "--crop-border", "4", "--metrics", "ssim,psnr", "--csv", tmp_path / "basicsr.csv",
                          "--workers", "0")
    assert convention.returncode == 1 and read_rows(tmp_path / "basicsr.csv") == rows
    assert ("compared: the BT.601 studio-range luma of colour images (--y-channel), 4 pixels cropped from each side "
            "(--crop-border)\n") in result.stdout
    table = result.stdout.split("mean of")[1].split("worst pairs")[0].splitlines()[1:]
    assert [line.split("  ")[0] for line in table] == ["A", "A / Set14", "A / Set5", "B", "B / Set14", "B / Set5"]
    assert table[2].split()[-1] == "2" and table[4].split()[-2] == f"{float(rows[3]['psnr']):.3f}"


def test_each_reference_is_decoded_once_for_all_models(small_pairs, tmp_path, monkeypatch):
    ref, dis = small_pairs
    pairs = []
    for model in ("A", "B"):
        pairs += kivo.evaluate.pairs_of_folders(ref, dis, model, first_index=len(pairs))[0]
    decoded = []
    monkeypatch.setattr(kivo.evaluate._pairs, "decode", lambda path, limit: decoded.append(path) or np.zeros((1, 4, 4)))
    items = [item for group in kivo.evaluate._pairs.PairImages(pairs, 0) for item in group]
    assert sorted(position for position, *_ in items) == list(range(len(pairs)))
    write(dis / "0x4.png", np.zeros((24, 30), np.uint8))  # stands for 0.png as 0.png itself does
    with pytest.raises(ValueError, match=r"--match \(\.\*\)x4: 0\.png and 0x4\.png in .* both stand for the "
                                         "reference 0"):
        kivo.evaluate.pairs_of_folders(ref, dis, "A", re.compile("(.*)x4"))
    # Three references once each, and each model's three distorted images (here the same files for both models).
    assert sorted(map(str, decoded)) == sorted([str(p.reference_path) for p in pairs[:3]]
                                               + [str(p.distorted_path) for p in pairs])


def masked(reference: np.ndarray, distorted: np.ndarray, weights: np.ndarray, border: int = 0) -> dict:
    """PSNR, MSE and MAE with every channel of a pixel weighed by ``weights`` (H, W), and the valid fraction, of the
    images without ``border`` pixels on each side (float64)."""
    x, y = as_float(reference), as_float(distorted)
    m = torch.from_numpy(weights.astype(np.float64))[None, None].expand_as(x)
    inside = (..., slice(border, x.shape[2] - border), slice(border, x.shape[3] - border))
    x, y, m = x[inside], y[inside], m[inside]
    mse = ((x - y) ** 2 * m).sum() / m.sum()
    return {"psnr": (10 * torch.log10(1 / mse)).item(), "mse": mse.item(),
            "mae": ((x - y).abs() * m).sum().item() / m.sum().item(), "valid_fraction": m[0, 0].mean().item()}


def test_masks_weigh_the_pairs_found_by_name_and_fail_the_others(tmp_path, capsys):
    ref, dis, masks = tmp_path / "r", tmp_path / "d", tmp_path / "m"
    images = {name: pair_images((20, 26, 3), dtype, 40 + i)
              for i, (name, dtype) in enumerate([("a.png", np.uint16), ("b.tif", np.uint8), ("c.png", np.uint8),
                                                 ("d.png", np.uint8), ("f.jpg", np.uint8)])}
    for name, (a, b) in images.items():
        write(ref / name, a)
        write(dis / name, b)
    levels = np.random.default_rng(3).choice([0, 1, 90, 255], (20, 26)).astype(np.uint8)
    write(masks / "a.png", levels.astype(np.uint16) * 257)  # 16 bits: the same weights as the 8-bit levels
    write(masks / "b.png", levels)  # the only mask named b
    write(masks / "d.png", levels[:, :20])
    write(masks / "f.png", levels)
    write(masks / "f.tif", levels)
    for weights, border, mode in (("binary", 0, "statistics"), ("grey", 2, "map")):
        out, rows = tmp_path / f"{weights}.json", tmp_path / f"{weights}.csv"
        status, _ = evaluate_here(capsys, ref, dis, "--masks", masks, "--mask-weights", weights, "--crop-border",
                                  border, "--metrics", "psnr,mse,mae,ssim", "--json", out, "--csv", rows,
                                  "--workers", 0, *(["--mask-mode", mode] if mode == "map" else []))
        assert status == 1
        document = json.loads(out.read_text())
        assert [document["mask"][k] for k in ("source", "weights", "mode")] == [str(masks), weights, mode]
        m = (levels > 0) * 1.0 if weights == "binary" else levels / 255.0
        for pair in document["pairs"]:
            want = masked(*images[pair["reference"]], m, border)
            x, y = (as_float(a) for a in images[pair["reference"]])
            want["ssim"] = kivo.ssim(x, y, mask=torch.from_numpy(m), mask_mode=mode, crop_border=border).item()
            assert {k: pair[k] for k in want} == pytest.approx(want, rel=1e-5), pair
        assert [p["reference"] for p in document["pairs"]] == ["a.png", "b.tif"]
        assert [row["valid_fraction"] for row in read_rows(rows)][:2] == [repr(p["valid_fraction"])
                                                                          for p in document["pairs"]]
        failed = {f["reference"]: f["reason"] for f in document["failed"]}
        assert failed == {"c.png": f"missing mask: no c.png in {masks}, nor an image of that name with another "
                                   "extension",
                          "d.png": "mask size mismatch: reference 26 x 20 RGB, mask 20 x 20 grey "
                                   f"({masks / 'd.png'})",
                          "f.jpg": f"ambiguous mask: f.png, f.tif in {masks} all stand for f.jpg"}


def test_the_alpha_mask_weighs_by_the_references_alpha(tmp_path, capsys):
    ref, dis, out = tmp_path / "r", tmp_path / "d", tmp_path / "rows.json"
    rgba, rgb = pair_images((18, 22, 4), np.uint16, 7)
    write(ref / "rgba.png", rgba)
    write(dis / "rgba.png", rgb[:, :, :3])
    grey, other = pair_images((18, 22), np.uint8, 8)
    alpha = np.random.default_rng(9).integers(0, 256, grey.shape).astype(np.uint8)
    png_grey_alpha(ref / "grey.png", grey, alpha)
    write(dis / "grey.png", other)
    write(ref / "opaque.png", grey)
    write(dis / "opaque.png", other)
    status, _ = evaluate_here(capsys, ref, dis, "--alpha-mask", "--metrics", "mse,psnr", "--json", out, "--workers", 0)
    document = json.loads(out.read_text())
    assert status == 1 and document["mask"]["source"] == "alpha" and document["mask"]["weights"] == "grey"
    pairs = {p["reference"]: p for p in document["pairs"]}
    for name, want in [("rgba.png", masked(rgba, rgb[:, :, :3], rgba[:, :, 3] / 65535.0)),
                       ("grey.png", masked(grey, other, alpha / 255.0))]:
        assert {k: pairs[name][k] for k in ("mse", "psnr", "valid_fraction")} == pytest.approx(
            {k: want[k] for k in ("mse", "psnr", "valid_fraction")}, rel=1e-5)
    assert document["failed"][0]["reason"] == f"no alpha channel: {ref / 'opaque.png'} has none to weigh the pair with"


def test_mask_usage_errors_and_a_metric_that_comes_to_take_masks(small_pairs, tmp_path, capsys, monkeypatch):
    ref, dis = small_pairs
    for arguments, message in [
        (("--masks", ref, "--alpha-mask", "--metrics", "psnr"), "--masks and --alpha-mask: give one source"),
        (("--masks", ref), f"--masks {ref}: gmsd cannot be masked; choose --metrics among "),
        (("--alpha-mask", "--metrics", "mse,gmsd"), "--alpha-mask: gmsd cannot be masked"),
        (("--mask-weights", "grey", "--metrics", "psnr"), "--mask-weights applies to --masks or --alpha-mask"),
        (("--masks", tmp_path / "none", "--metrics", "psnr"), "none: not a folder"),
        (("--alpha-mask", "--convention", "piq", "--metrics", "psnr"), "piq averages the images over blocks"),
    ]:
        status, stderr = evaluate_here(capsys, ref, dis, *arguments)
        assert status == 2 and message in stderr, (arguments, stderr)
    # GMSD as a function that takes a mask (here the weighted MSE) is masked like the others.
    spec = kivo.evaluate.METRICS["gmsd"]
    monkeypatch.setitem(kivo.evaluate.METRICS, "gmsd", type(spec)(spec.label, kivo.functional.mse, False, 8))
    out, masks = tmp_path / "rows.json", tmp_path / "masks"
    for i in range(3):
        write(masks / f"{i}.png", np.repeat(np.array([[0], [255]], np.uint8), 12, 0) * np.ones((1, 30), np.uint8))
    assert evaluate_here(capsys, ref, dis, "--masks", masks, "--metrics", "mse,gmsd", "--json", out,
                         "--workers", 0)[0] == 1
    pairs = json.loads(out.read_text())["pairs"]
    assert len(pairs) == 3 and all(p["gmsd"] == p["mse"] and p["valid_fraction"] == 0.5 for p in pairs)
