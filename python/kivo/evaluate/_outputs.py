"""The files a run writes (the CSV and JSON rows, the report's folder and settings), and the checks of every
output path made before any pair is compared: it can be written, and it is not an input."""

from __future__ import annotations

import argparse
import csv
import datetime
import io
import json
import math
import os
import pathlib
import shlex
import sys
from typing import Any, Callable, Sequence, TextIO

from .. import compat
from .._report import utf8_text
from ._compare import METRICS
from .._console import say
from ._pairs import Masks, Outcome, Pair, listed_path
from ._summary import Summaries, describe_mask, summarise_valid_fractions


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


def csv_header(metrics: Sequence[str], models: bool = False, masked: bool = False) -> str:
    """The CSV file's first line, as ``csv.writer`` writes it; a first column "model" when there are several, and
    a column "valid_fraction" after the metrics when the pairs are ``masked``."""
    line = io.StringIO()
    csv.writer(line).writerow([*(["model"] if models else []), *CSV_HEADER_FIELDS, *metrics,
                               *(["valid_fraction"] if masked else []), "error"])
    return line.getvalue()


def write_csv(f: TextIO, outcomes: Sequence[Outcome], metrics: Sequence[str], models: bool = False,
              masked: bool = False) -> None:
    """The rows of a CSV file opened by ``open_output(path, csv_header(metrics, models, masked))``; closes it."""
    with f:
        out = csv.writer(f)
        for o in outcomes:
            values = ["" if o.values.get(m) is None else repr(o.values[m]) for m in metrics]
            if masked:
                values.append("" if o.valid_fraction is None else repr(o.valid_fraction))
            out.writerow([*([utf8_text(o.model)] if models else []), utf8_text(o.reference), utf8_text(o.distorted),
                          *values, utf8_text(o.failure or "")])


JSON_OPENING = "{"  # every JSON document written here is an object


def _json_summary(summary: dict[str, Any]) -> dict[str, Any]:
    return {m: {k: _json_number(v) for k, v in s.items()} for m, s in summary.items()}


def _json_rows(outcomes: Sequence[Outcome], metrics: Sequence[str], tables: Summaries | None,
               model: str, masked: bool = False) -> dict[str, Any]:
    """The pairs (with their valid fractions when ``masked``), failures, summary and, with several benchmark sets,
    the summary of each set, of one model."""
    mine = [o for o in outcomes if o.model == model]
    rows: dict[str, Any] = {
        "pairs": [{"reference": utf8_text(o.reference), "distorted": utf8_text(o.distorted),
                   **{m: _json_number(o.values.get(m)) for m in metrics},
                   **({"valid_fraction": o.valid_fraction} if masked else {})} for o in mine if o.failure is None],
        "failed": [{"reference": utf8_text(o.reference), "distorted": utf8_text(o.distorted),
                    "reason": utf8_text(o.failure)} for o in mine if o.failure is not None],
    }
    if tables is not None:
        rows["summary"] = _json_summary(tables[model, ""])
        sets = {key[1]: _json_summary(t) for key, t in tables.items() if key[0] == model and key[1]}
        if sets:
            rows["benchmarks"] = sets
    return rows


def write_json(f: TextIO, outcomes: Sequence[Outcome], metrics: Sequence[str],
               summary: dict[str, Any], device: str, convention: str = "kivo", y_channel: bool = False,
               crop_border: int = 0, models: Sequence[tuple[str, pathlib.Path]] = (),
               tables: Summaries | None = None, mask: Masks | None = None) -> None:
    """The document, after its opening, to a file opened by ``open_output(path, JSON_OPENING)``; closes it. With
    several ``models`` (name, folder), one object per model under "models"; else the pairs at the top. With a
    ``mask``, "mask" names it (its folder or "alpha", and its weights) with the statistics of the pairs' valid
    fractions, and every pair has its "valid_fraction"."""
    document: dict[str, Any] = {
        "device": device,
        "convention": convention,
        "y_channel": y_channel,
        "crop_border": crop_border,
        "metrics": list(metrics),
    }
    masked = mask is not None
    if mask is not None:
        document["mask"] = {"source": utf8_text(mask.source), "weights": mask.weights, "mode": mask.mode,
                            "valid_fraction": _json_summary({"": summarise_valid_fractions(outcomes)})[""]}
    if len(models) > 1:
        document["models"] = [{"model": utf8_text(name), "folder": utf8_text(str(folder)),
                               **_json_rows(outcomes, metrics, tables, name, masked)} for name, folder in models]
    else:
        rows = _json_rows(outcomes, metrics, tables, "", masked)
        document.update(pairs=rows["pairs"], failed=rows["failed"], summary=_json_summary(summary))
        if "benchmarks" in rows:
            document["benchmarks"] = rows["benchmarks"]
    text = json.dumps(document, indent=1, allow_nan=False)
    assert text.startswith(JSON_OPENING)
    with f:
        f.write(text[len(JSON_OPENING):] + "\n")


def compared_as(args: argparse.Namespace) -> str:
    """How the images are compared when not as they are: their luma, their border cropped; else ""."""
    parts = ["the BT.601 studio-range luma of colour images (--y-channel)"] if args.y_channel else []
    if args.crop_border:
        parts.append(f"{args.crop_border} pixels cropped from each side (--crop-border)")
    return ", ".join(parts)


def run_settings(args: argparse.Namespace, where: str, outcomes: Sequence[Outcome] = ()) -> dict[str, str]:
    """The run as the report states it (the valid fractions of the ``outcomes`` with a mask)."""
    settings = {
        "backend and device": where,
        "data range": "1 (samples scaled to [0, 1])",
        "SSIM window": "11-tap Gaussian, sigma 1.5, valid windows" if args.convention == "kivo"
        else "as the convention defines it (maps: 11-tap Gaussian, valid windows)",
        "metrics": ", ".join(METRICS[m].label for m in args.metrics),
        "convention": f"{args.convention} ({compat.get(args.convention).summary})",
        "compared": compared_as(args) or "the images as they are",
    }
    if args.mask is not None:
        settings["mask"] = describe_mask(args.mask, outcomes)
    if len(args.models) > 1:
        settings["models"] = ", ".join(f"{name} ({folder})" for name, folder in args.models)
    settings["date"] = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    settings["command"] = shlex.join(["kivo-evaluate", *sys.argv[1:]])
    return settings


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
    files = [p for pair in pairs for p in (pair.reference_path, pair.distorted_path, pair.mask_path) if p]
    if args.pairs is not None:
        files.append(args.pairs)
        files += [listed_path(args.pairs, n) for o in unmatched for n in (o.reference, o.distorted) if n]
    else:
        folders = dict(args.models)
        files += [args.reference / o.reference for o in unmatched if o.reference]
        files += [folders[o.model] / o.distorted for o in unmatched if o.distorted]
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
    folders = [args.reference, *args.distorted] if args.pairs is None else list(dict.fromkeys(f.parent for f in files))
    folders += [args.masks] if args.masks is not None else []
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


def _open_outputs(args: argparse.Namespace, files: dict[str, TextIO]) -> tuple[str, pathlib.Path, str] | None:
    """Opens the CSV and JSON files into ``files`` (their first characters written and flushed), and makes the
    report's and maps' folders, the report with a placeholder page; the first output that fails, as (option,
    path, why), or None."""
    for option, opening in (("csv", csv_header(args.metrics, len(args.models) > 1, args.mask is not None)),
                            ("json", JSON_OPENING)):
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
