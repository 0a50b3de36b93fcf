"""Compares every image pair of two folders, or of a list, with the library's metrics.

    python -m kivo.evaluate REFERENCE DISTORTED [--metrics ssim,ms-ssim,psnr,gmsd,mae] [--convention NAME]
                            [--csv F] [--json F]
    python -m kivo.evaluate REFERENCE MODEL_A MODEL_B ... [--names A,B,...] [--match REGEX]
                            [--y-channel] [--crop-border N]
    python -m kivo.evaluate --pairs LIST.csv ...
    python -m kivo.evaluate REFERENCE DISTORTED --report DIR [--report-worst N] [--report-by METRIC] [--maps DIR]
    python -m kivo.evaluate REFERENCE DISTORTED --metrics ssim,ms-ssim,psnr,mae (--masks DIR | --alpha-mask)
                            [--mask-weights binary|grey] [--mask-mode statistics|map]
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

Several distorted folders are several models compared with the same references in one run (each reference
decoded once for all of them), named by their folders or ``--names``: the CSV gets a ``model`` column, the JSON one
object per model, and the summary a row per model and per benchmark set (the first folder of the references'
paths). ``--match REGEX``, a pattern with one group, turns a distorted file's name without extension into its
reference's (``(.*)x4`` for ``0801x4.png``). ``--y-channel`` compares the BT.601 studio-range luma of colour images
and ``--crop-border N`` removes N pixels from each side, for every metric, as super-resolution tables do;
``--convention basicsr`` implies ``--y-channel``.

``--masks DIR`` weighs every pair's samples by a grey image of DIR (PNG, JPEG or TIFF; 8 or 16 bits) at its
reference's relative path, or when there is none the one image there of that name with another extension
(``a.png`` for ``a.jpg``: several such are ambiguous); ``--alpha-mask`` by the reference's alpha channel. A pair
without its mask, with a mask of another size, or with a reference without alpha fails alone. ``--mask-weights``:
``binary`` (the default of ``--masks``), a nonzero level weighs 1; ``grey`` (that of ``--alpha-mask``), the level
over 255 (8 bits) or 65535 (16 bits). Each value is then sum(m e) / sum(m) over the image's samples (see
``kivo.functional.mse``; SSIM and MS-SSIM weigh their windows by their centres' weights, with the windows'
statistics weighted too unless ``--mask-mode map``, see ``kivo.functional.ssim``): NaN where every weight is 0.
Only metrics whose functions take a mask can be masked (all but GMSD);
another is refused before any pair is compared. The CSV and JSON rows give each pair's valid fraction, the sum of
its weights over the pixels compared divided by their count; the console, the report and the JSON file name the
mask (the folder or "alpha", and the weights). The SSIM maps (``--maps``, the report's) are not masked.

Under ``torchrun`` each process takes a disjoint share of the pairs and its own GPU; rank 0 gathers the rows
and alone writes the files and the summary, which are those of a single-process run. Maps are written by the
process that compares the pair; the worst pairs' views are computed after the gather, shared out among the
processes, and the report is written by rank 0.
"""

from __future__ import annotations

import argparse
import csv
import importlib
import os
import re
import pathlib
import sys
from typing import Sequence, TextIO

import torch

from .. import compat
from .._library import host_backend, library
from .._report import write_report
from ._compare import DEFAULT_METRICS, METRICS, Comparer, compare_pairs, takes_mask
from .._console import Progress, leave, printable, say
from ._outputs import (_cannot_make_folder, _cannot_write, _open_outputs, _overwritten_input, _write_output,
                       compared_as, run_settings, write_csv, write_json)
from ._pairs import (MAX_PIXELS, Masks, Outcome, Pair, by_reference, decode, header_size, pairs_of_folders,
                     pairs_of_list, with_masks)
from ._processes import from_root, gather, start_processes, stop_processes, worst_views
from ._summary import _name, model_summaries, print_report, rank_worst, rank_worst_references, summarise

# Comparer, decode and header_size are imported for those who reach them through kivo.evaluate.

__all__ = ["main"]


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="kivo-evaluate", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="Exit status: 0 every pair compared, 1 some could not be, 2 usage error.")
    parser.add_argument("reference", nargs="?", type=pathlib.Path, help="folder of reference images")
    parser.add_argument("distorted", nargs="*", type=pathlib.Path,
                        help="folder of distorted images; several: one model each, compared with the same references")
    parser.add_argument("--names", metavar="A,B,...",
                        help="the models' names, one per distorted folder (default: the folders' names)")
    parser.add_argument("--match", metavar="REGEX",
                        help="a pattern with one group that turns a distorted file's name without extension into its "
                             "reference's, e.g. '(.*)x4' or '(.*)_SwinIR' (default: the same relative path)")
    parser.add_argument("--y-channel", action="store_true",
                        help="compare the BT.601 studio-range luma of colour images, as kivo.rgb_to_y")
    parser.add_argument("--crop-border", type=int, default=0, metavar="N",
                        help="remove N pixels from each side of both images before every metric (default 0)")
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
                        help="the metric that ranks the worst pairs, by the first model (default ssim, or the first "
                             "metric); 'delta': the largest difference of that default metric between two models")
    parser.add_argument("--maps", type=pathlib.Path, metavar="DIR", help="write every pair's SSIM map to DIR")
    parser.add_argument("--maps-format", choices=["png", "npy"], default="png",
                        help="png: 16-bit grey, 0..1 as 0..65535; npy: float32 values")
    parser.add_argument("--convention", choices=list(compat.CONVENTIONS), default="kivo",
                        help="compute SSIM, MS-SSIM and PSNR as this package defines them (kivo: our own)")
    parser.add_argument("--max-pixels", type=int, default=MAX_PIXELS, metavar="N",
                        help="refuse an image of more pixels, as its file's header states them, before decoding it "
                             f"(its pair is not compared; default {MAX_PIXELS}, which keeps an RGB image of float32 "
                             "samples under 2 GiB; 0: no limit, and files other than PNG, JPEG and TIFF accepted)")
    parser.add_argument("--masks", type=pathlib.Path, metavar="DIR",
                        help="weigh each pair by the grey image of DIR at its reference's relative path, or else by "
                             "the one image there of that name with another extension (a.png for a.jpg); the pair "
                             "fails without one, or with one of another size")
    parser.add_argument("--alpha-mask", action="store_true",
                        help="weigh each pair by its reference's alpha channel (a reference without one fails)")
    parser.add_argument("--mask-mode", choices=["statistics", "map"],
                        help="how SSIM and MS-SSIM use the weights: statistics (the default) weighs each window's "
                             "means and variances too, map only the average of the SSIM map")
    parser.add_argument("--mask-weights", choices=["binary", "grey"],
                        help="binary: a nonzero level weighs 1 (the default of --masks); grey: the level / 255, or "
                             "/ 65535 for 16 bits (the default of --alpha-mask)")
    args = parser.parse_args(argv)
    if (args.pairs is None) == (args.reference is None):
        parser.error("give two folders, or --pairs LIST.csv")
    if args.reference is not None and not args.distorted:
        parser.error("give the distorted folder too")
    for folder in (args.reference, *args.distorted):
        if folder is not None and not folder.is_dir():
            parser.error(printable(f"{folder} is not a folder"))
    args.models = _models(parser, args)
    if args.match is not None:
        try:
            args.match = re.compile(args.match)
        except re.error as e:
            parser.error(printable(f"--match {args.match}: not a regular expression ({e})"))
        if args.match.groups != 1:
            parser.error(printable(f"--match {args.match.pattern}: needs exactly one group, the reference's name; "
                                   f"it has {args.match.groups}"))
        if args.pairs is not None:
            parser.error("--match applies to folders, not to --pairs")
    if args.crop_border < 0:
        parser.error("--crop-border must be at least 0")
    if compat.get(args.convention).luma:
        args.y_channel = True  # the convention's definition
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
    default_by = "ssim" if "ssim" in args.metrics else args.metrics[0]
    args.report_by = (args.report_by or default_by).strip().lower()
    args.report_delta = args.report_by == "delta"
    if args.report_delta:
        if len(args.models) < 2:
            parser.error("--report-by delta needs two models or more")
        args.report_by = default_by
    if args.report_by not in args.metrics:
        parser.error(printable(f"--report-by {args.report_by}: not one of the metrics computed "
                                f"({', '.join(args.metrics)})"))
    if args.device == "cuda" and not torch.cuda.is_available():
        parser.error("--device cuda: no CUDA device")
    args.mask = _masks(parser, args)
    return args


def _masks(parser: argparse.ArgumentParser, args: argparse.Namespace) -> Masks | None:
    """The masks asked for, or None; refused with a metric that takes none, or a convention that resamples the
    images."""
    if args.masks is not None and args.alpha_mask:
        parser.error("--masks and --alpha-mask: give one source of weights")
    if args.masks is None and not args.alpha_mask:
        for given, option in ((args.mask_weights, "--mask-weights"), (args.mask_mode, "--mask-mode")):
            if given is not None:
                parser.error(f"{option} applies to --masks or --alpha-mask")
        return None
    option = "--alpha-mask" if args.alpha_mask else f"--masks {args.masks}"
    if args.masks is not None and not args.masks.is_dir():
        parser.error(printable(f"{option}: not a folder"))
    unmasked = [m for m in args.metrics if not takes_mask(m)]
    if unmasked:
        parser.error(printable(f"{option}: {', '.join(unmasked)} cannot be masked; choose --metrics among "
                               f"{', '.join(m for m in METRICS if takes_mask(m))}"))
    if compat.get(args.convention).downsample:
        parser.error(f"{option}: --convention {args.convention} averages the images over blocks, which the masks "
                     "would not follow")
    return Masks(args.masks, args.mask_weights or ("grey" if args.alpha_mask else "binary"),
                 args.mask_mode or "statistics")


def _models(parser: argparse.ArgumentParser, args: argparse.Namespace) -> list[tuple[str, pathlib.Path]]:
    """The models as (name, distorted folder): named by --names or by their folders, each name once; one model
    named "" for a single distorted folder or --pairs."""
    if args.names is None:
        if len(args.distorted) < 2:
            return [("", folder) for folder in args.distorted] or [("", pathlib.Path())]
        names = [folder.absolute().name for folder in args.distorted]
    else:
        names = [n.strip() for n in args.names.split(",")]
        if len(names) != len(args.distorted) or not all(names):
            parser.error(printable(f"--names {args.names}: give one name for each of the {len(args.distorted)} "
                                   "distorted folders"))
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        parser.error(printable(f"two models would be named {repeated[0]}: name them with --names A,B,..."))
    return list(zip(names, args.distorted))


def _pairs_of_models(args: argparse.Namespace) -> tuple[list[Pair], list[Outcome]]:
    """The pairs of every model with the references (model after model), and those without a counterpart."""
    pairs: list[Pair] = []
    outcomes: list[Outcome] = []
    for name, folder in args.models:
        found, unmatched = pairs_of_folders(args.reference, folder, name, args.match,
                                            first_index=len(pairs) + len(outcomes))
        pairs += found
        outcomes += unmatched
    return pairs, outcomes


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
        pairs, outcomes = pairs_of_list(args.pairs) if args.pairs is not None else _pairs_of_models(args)
        if args.mask is not None and args.mask.folder is not None:
            pairs, unmasked = with_masks(pairs, args.mask.folder)
            outcomes += unmasked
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


def _evaluate(args: argparse.Namespace, pairs: list[Pair], outcomes: list[Outcome], files: dict[str, TextIO]) -> int:
    """Compares the pairs and writes the outputs (rank 0); the exit status."""
    processes, device = start_processes(args.device)
    try:
        # Shared out by reference, each decoded once for all its models.
        share = [pairs[i] for group in by_reference(pairs)[processes.rank :: processes.world] for i in group]
        progress = Progress(len(share), enabled=processes.rank == 0)
        comparer = compare_pairs(share, args.metrics, device, args.batch_size, args.workers, progress, args.maps,
                                 args.maps_format, compat.get(args.convention), args.max_pixels, args.y_channel,
                                 args.crop_border, args.mask)
        gathered, notes = gather(processes, comparer)
        status, written, worst, summary, where, tables = 0, True, [], {}, "", {}
        if processes.rank == 0:
            outcomes = sorted(outcomes + gathered, key=lambda o: o.index)
            where = (f"{device} ({torch.cuda.get_device_name(device)})" if device.type == "cuda"
                     else f"cpu ({library(host_backend()).path.name})")
            if processes.distributed:
                where += f", {processes.world} processes"
            summary = summarise(outcomes, args.metrics)
            tables = model_summaries(outcomes, args.metrics)
            several = len(args.models) > 1
            # Every row is written before the report's views, the run's slowest part after the comparisons.
            if "csv" in files:
                written &= _write_output("csv", args.csv, lambda: write_csv(files.pop("csv"), outcomes, args.metrics,
                                                                           several, args.mask is not None))
            if "json" in files:
                written &= _write_output("json", args.json, lambda: write_json(
                    files.pop("json"), outcomes, args.metrics, summary, where, args.convention, args.y_channel,
                    args.crop_border, args.models, tables, args.mask))
            print_report(outcomes, args.metrics, summary, notes, where, args.worst, args.convention, tables,
                         compared_as(args), args.mask)
            if args.report is not None:
                worst = rank_worst_references(outcomes, args.report_by, args.report_worst, args.report_delta)
        if args.report is not None:
            views = worst_views(processes, pairs, [[o.index for o in group] for group in worst], device,
                                args.y_channel, args.crop_border)
            if processes.rank == 0:
                files_of = {p.index: (p.reference_path, p.distorted_path) for p in pairs}

                def report() -> None:
                    page = write_report(
                        args.report, outcomes=outcomes, metrics=args.metrics, summary=summary, notes=notes,
                        labels={m: METRICS[m].label for m in METRICS},
                        digits={m: METRICS[m].digits for m in METRICS},
                        settings=run_settings(args, where, outcomes),
                        worst=list(zip(worst, views)), worst_by=args.report_by,
                        outputs=[p for p in (args.csv, args.json) if p is not None], name_of=_name, tables=tables,
                        higher_is_better={m: METRICS[m].higher_is_better for m in METRICS},
                        delta=args.report_delta, images_of=lambda o: files_of.get(o.index, (None, None)))
                    say(f"report: {page}")

                written &= _write_output("report", args.report, report)
        if processes.rank == 0:
            if not outcomes:
                say("kivo-evaluate: no image pairs found", file=sys.stderr)
            status = 1 if any(o.failure for o in outcomes) or not outcomes else 0
            status = status if written else 2
        return from_root(processes, status)
    finally:
        stop_processes(processes)


def run() -> None:
    """The command's entry: main(), then the exit with its status (see ``kivo._console.leave``)."""
    leave(main())
