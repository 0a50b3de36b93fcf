"""The evaluator's HTML report: one self-contained page (styles and script inline, images as files beside it) with
the failures counted at the top, the run's settings, the summary (a table of models and benchmark sets, the best
in bold, and each model's difference to the first) and a histogram per metric, the worst pairs with zoomed crops
of their lowest-SSIM region for every model beside the reference and their thumbnails, SSIM and error maps, the
pairs that failed, and a sortable table of every pair linking to its images (and, for masked pairs, their valid
fractions). File names that are not UTF-8 are shown escaped (\\xNN). Plots are drawn with matplotlib (the
``evaluate`` extra)."""

from __future__ import annotations

import html
import math
import os
import pathlib
import urllib.parse
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np


def utf8_text(text: str) -> str:
    """``text`` as valid UTF-8 text for a file: the bytes of a file name that are not UTF-8, which Python keeps as
    surrogate escapes (``os.fsdecode``), written visibly as ``\\xNN`` (so ``caf\\xe9.png`` for the Latin-1 name
    ``b"caf\\xe9.png"``); other text unchanged."""
    try:
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:  # a surrogate that no file name gives
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _href(path: str) -> str:
    """A relative link to a file whose name is any bytes."""
    return html.escape(urllib.parse.quote(os.fsencode(path)))


@dataclass
class PairView:
    """What the report shows of one of the worst pairs: (H, W, C) images in [0, 1], the SSIM map (mean over
    channels, one value per window), the absolute error (mean over channels, per pixel), and where the map's first
    window is centred in the images (its row and column)."""

    reference: np.ndarray
    distorted: np.ndarray
    ssim_map: np.ndarray
    abs_error: np.ndarray
    map_offset: int = 5


TOP_FOLDER = "(top folder)"  # the benchmark set of files at the top of the reference folder, beside sub-folders
CROP = 64  # the side of a zoomed crop, in image pixels
ZOOM_TO = 256  # its side as shown


def lowest_region(values: np.ndarray, offset: int, height: int, width: int) -> tuple[int, int, int, int]:
    """The crop (left, top, width, height) of an image of ``height`` x ``width`` pixels around the region where
    ``values`` (an SSIM map whose first window is centred at (``offset``, ``offset``)) is lowest on average: at
    most ``CROP`` pixels on a side, the first such region in reading order when several are equal."""
    crop_w, crop_h = min(CROP, width), min(CROP, height)
    kh, kw = min(crop_h, values.shape[0]), min(crop_w, values.shape[1])
    sums = np.pad(np.nan_to_num(values.astype(np.float64), nan=-1.0).cumsum(0).cumsum(1), ((1, 0), (1, 0)))
    boxes = sums[kh:, kw:] - sums[:-kh, kw:] - sums[kh:, :-kw] + sums[:-kh, :-kw]
    row, column = np.unravel_index(int(np.argmin(boxes)), boxes.shape)
    top = min(max(int(row) + offset - (crop_h - kh) // 2, 0), height - crop_h)
    left = min(max(int(column) + offset - (crop_w - kw) // 2, 0), width - crop_w)
    return left, top, crop_w, crop_h


def zoomed(image: np.ndarray, box: tuple[int, int, int, int]) -> np.ndarray:
    """The crop ``box`` (left, top, width, height) of an (H, W, C) image, enlarged by nearest neighbour to about
    ``ZOOM_TO`` pixels on its longer side (by a whole factor)."""
    left, top, w, h = box
    factor = max(1, ZOOM_TO // max(w, h))
    return image[top : top + h, left : left + w].repeat(factor, 0).repeat(factor, 1)


_STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 2em; color: #222; background: #fff; }
h1 { font-size: 1.6em; } h2 { margin-top: 2em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; } td, th { padding: 2px 10px; border-bottom: 1px solid #eee; text-align: right; }
td:first-child, th:first-child, .settings td { text-align: left; }
th.sortable { cursor: pointer; background: #f4f4f4; } th.sortable:hover { background: #e4e4e4; }
.plots img { width: 320px; margin: 4px; } .views img { height: 180px; border: 1px solid #ccc; }
figure { display: inline-block; margin: 2px 6px 2px 0; vertical-align: top; }
figcaption { font-size: 12px; color: #555; max-width: 260px; }
.crops img { image-rendering: pixelated; border: 1px solid #ccc; } .files { font-size: 12px; }
.pair { margin: 1.5em 0; } .failed { color: #a00; }
"""

# Sorts the table of every pair by the clicked column: numbers numerically (blank last), text alphabetically.
_SCRIPT = """
document.querySelectorAll("th.sortable").forEach(function (th) {
  th.addEventListener("click", function () {
    var table = th.closest("table"), body = table.tBodies[0], column = th.cellIndex;
    var ascending = th.dataset.order !== "ascending";
    table.querySelectorAll("th").forEach(function (other) { delete other.dataset.order; });
    th.dataset.order = ascending ? "ascending" : "descending";
    var key = function (row) {
      var text = row.cells[column].textContent, value = parseFloat(text);
      return th.dataset.type === "number" ? (isNaN(value) ? Infinity : value) : text;
    };
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = key(a), y = key(b);
      return (x < y ? -1 : x > y ? 1 : 0) * (ascending ? 1 : -1);
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
"""


def _pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")  # files only, no display
    import matplotlib.pyplot as plt

    return plt


def _save_image(path: pathlib.Path, image: np.ndarray) -> None:
    plt = _pyplot()
    image = np.clip(image, 0, 1)
    if image.shape[2] == 1:
        plt.imsave(path, image[:, :, 0], cmap="gray", vmin=0, vmax=1)
    else:
        plt.imsave(path, image)


def _save_map(path: pathlib.Path, values: np.ndarray, title: str, top: float, colours: str) -> None:
    """A map in a perceptually uniform colour map from 0 to ``top``, with its colour bar."""
    plt = _pyplot()
    height, width = values.shape
    figure, axes = plt.subplots(figsize=(6.4, 6.4 * height / width + 0.6), dpi=100)
    shown = axes.imshow(values, cmap=colours, vmin=0, vmax=top, interpolation="nearest")
    axes.set_title(title)
    axes.axis("off")
    figure.colorbar(shown, ax=axes, fraction=0.046, pad=0.04)
    figure.savefig(path, bbox_inches="tight")
    plt.close(figure)


def _save_histogram(path: pathlib.Path, values: Sequence[float], label: str) -> None:
    plt = _pyplot()
    figure, axes = plt.subplots(figsize=(4.8, 3.2), dpi=100)
    axes.hist([v for v in values if math.isfinite(v)], bins=min(30, max(5, len(values))), color="#3b6ea5")
    axes.set_xlabel(label)
    axes.set_ylabel("pairs")
    figure.savefig(path, bbox_inches="tight")
    plt.close(figure)


def _cell(value: float | None, digits: int) -> str:
    return "" if value is None else f"{value:.{digits}f}"


FRACTION_DIGITS = 4  # of a valid fraction


def _valid_fraction(outcome: Any) -> float | None:
    """A masked pair's valid fraction (the sum of its weights over its pixel count); None for a pair without."""
    return getattr(outcome, "valid_fraction", None)


def _table(header: Sequence[str], rows: Sequence[Sequence[str]], sortable: bool = False,
           kinds: Sequence[str] = (), css: str = "", markup: bool = False) -> str:
    """A table of text cells (escaped here), or with ``markup`` of cells that are HTML already."""
    head = "".join(
        f'<th class="sortable" data-type="{kinds[i] if i < len(kinds) else "text"}">{html.escape(h)}</th>'
        if sortable else f"<th>{html.escape(h)}</th>" for i, h in enumerate(header))
    body = "".join("<tr>" + "".join(f"<td>{c if markup else html.escape(c)}</td>" for c in row) + "</tr>"
                   for row in rows)
    return f'<table class="{css}"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def _figure(path: str, caption: str, css: str = "") -> str:
    """An image that opens itself, with its caption."""
    return (f'<figure class="{css}"><a href="{path}"><img src="{path}" alt="{html.escape(caption)}"></a>'
            f"<figcaption>{html.escape(caption)}</figcaption></figure>")


def _models_table(tables: dict[tuple[str, str], dict[str, Any]], metrics: Sequence[str], labels: dict[str, str],
                  digits: dict[str, int], higher_is_better: dict[str, bool]) -> str:
    """Means of every metric per model (and benchmark set), the best of each set's models in bold."""
    rows = []
    for (model, benchmark), table in tables.items():
        peers = [t for (_, b), t in tables.items() if b == benchmark]
        cells = []
        for m in metrics:
            mean = table[m]["mean"]
            means = [t[m]["mean"] for t in peers if t[m]["mean"] is not None]
            best = (max if higher_is_better[m] else min)(means) if len(means) > 1 else None
            text = html.escape(_cell(mean, digits[m]))
            cells.append(f"<b>{text}</b>" if mean is not None and mean == best else text)
        count = max(table[m]["count"] for m in metrics)
        rows.append((html.escape(model or "all"), html.escape(benchmark or "all"), *cells, str(count)))
    return _table(("model", "benchmark set", *(labels[m] for m in metrics), "pairs"), rows, markup=True)


def _differences_table(outcomes: Sequence[Any], metrics: Sequence[str], labels: dict[str, str],
                       digits: dict[str, int]) -> str:
    """Per benchmark set (and over all), each other model's mean difference to the first model over the references
    both have a value of, with the number of those references."""
    models = list(dict.fromkeys(o.model for o in outcomes))
    values = {(o.model, o.reference): o.values for o in outcomes if o.failure is None}
    named = sorted({o.benchmark or TOP_FOLDER for o in outcomes})
    sets = [""] + (named if len(named) > 1 else [])
    rows = []
    for benchmark in sets:
        for model in models[1:]:
            cells, common = [], set()
            for m in metrics:
                deltas = [values[model, o.reference][m] - o.values[m] for o in outcomes
                          if o.model == models[0] and o.failure is None
                          and benchmark in ("", o.benchmark or TOP_FOLDER) and o.values.get(m) is not None
                          and values.get((model, o.reference), {}).get(m) is not None]
                common |= {len(deltas)}
                cells.append(f"{sum(deltas) / len(deltas):+.{digits[m]}f}" if deltas else "")
            rows.append((benchmark or "all", f"{model} - {models[0]}", *cells, str(max(common))))
    return _table(("benchmark set", "difference", *(labels[m] for m in metrics), "references"), rows)


def _failures_line(failed: Sequence[Any]) -> str:
    """The failures counted by kind (the reason up to its colon), linking to their list."""
    kinds: dict[str, int] = {}
    for o in failed:
        kind = o.failure.split(":")[0]
        kinds[kind] = kinds.get(kind, 0) + 1
    counted = ", ".join(f"{n} {kind}" for kind, n in kinds.items())
    return (f'<p class="failed"><a href="#failed">{len(failed)} pairs not compared</a>: '
            f"{html.escape(counted)}</p>")


def _worst_section(directory: pathlib.Path, rank: int, group: Sequence[Any], views: Sequence[PairView],
                   metrics: Sequence[str], labels: dict[str, str], digits: dict[str, int], heading: str,
                   delta: bool) -> str:
    """One of the worst references: each model's values, the zoomed crops of the region where the SSIM map is
    lowest (the first model's, or with ``delta`` where two models' maps differ most) and the thumbnails."""
    stem = f"{rank:03d}"
    maps = [v.ssim_map for v in views]
    if delta and len(maps) > 1 and all(m.shape == maps[0].shape for m in maps):
        stack = np.stack(maps)
        chosen = -(stack.max(0) - stack.min(0))
    else:
        chosen = maps[0]
    height, width = views[0].reference.shape[:2]
    box = lowest_region(chosen, views[0].map_offset, height, width)
    left, top, w, h = box
    where = f"x {left}..{left + w - 1}, y {top}..{top + h - 1} ({w} x {h} pixels)"
    crops, thumbnails, maps_rows = [], [], []
    path = f"worst/{stem}-reference-crop.png"
    _save_image(directory / path, zoomed(views[0].reference, box))
    crops.append(_figure(path, f"reference, {where}", "crop"))
    path = f"worst/{stem}-reference.png"
    _save_image(directory / path, views[0].reference)
    thumbnails.append(_figure(path, "reference"))
    for k, (outcome, view) in enumerate(zip(group, views)):
        model = outcome.model or "distorted"
        tag = f"{stem}-{k}" if len(group) > 1 else stem
        path = f"worst/{tag}-distorted-crop.png"
        _save_image(directory / path, zoomed(view.distorted, box))
        crops.append(_figure(path, f"{model}, {where}", "crop"))
        path = f"worst/{tag}-distorted.png"
        _save_image(directory / path, view.distorted)
        thumbnails.append(_figure(path, model))
        ssim_path, error_path = f"worst/{tag}-ssim.png", f"worst/{tag}-error.png"
        _save_map(directory / ssim_path, view.ssim_map, "SSIM map (mean over channels)", 1.0, "viridis")
        top_error = float(view.abs_error.max()) or 1.0
        _save_map(directory / error_path, view.abs_error, "absolute error (mean over channels)", top_error, "magma")
        maps_rows.append(f'<div class="views">{_figure(ssim_path, f"SSIM map, {model}")}'
                         f'{_figure(error_path, f"absolute error, {model}")}</div>')
    values = "; ".join(
        (f"{o.model}: " if o.model else "")
        + ", ".join(f"{labels[m]} {_cell(o.values.get(m), digits[m]) or '-'}" for m in metrics)
        + ("" if _valid_fraction(o) is None else f", valid fraction {_cell(_valid_fraction(o), FRACTION_DIGITS)}")
        for o in group)
    return (f'<div class="pair" id="worst-{rank}"><h3>{rank}. {html.escape(heading)}</h3><p>{html.escape(values)}'
            f'</p><div class="crops">{"".join(crops)}</div><div class="views">{"".join(thumbnails)}</div>'
            f'{"".join(maps_rows)}</div>')


def write_report(directory: pathlib.Path, *, outcomes: Sequence[Any], metrics: Sequence[str],
                 summary: dict[str, Any], notes: dict[str, tuple[int, str, int]], labels: dict[str, str],
                 digits: dict[str, int], settings: dict[str, str], worst: Sequence[tuple[Sequence[Any],
                                                                                          Sequence[PairView]]],
                 worst_by: str, outputs: Sequence[pathlib.Path], name_of: Any,
                 tables: dict[tuple[str, str], dict[str, Any]] | None = None,
                 higher_is_better: dict[str, bool] | None = None, delta: bool = False,
                 images_of: Any = None) -> pathlib.Path:
    """Writes ``directory/index.html`` and the plots and images it shows; returns the page's path.

    ``worst`` holds the worst references, each as its pairs (one per model, the first model first) and their
    views; ``tables`` the summaries per (model, benchmark set), shown as a table of models when there are several
    models or sets; ``images_of(outcome)`` the paths of a pair's two image files (None where there is none), which
    the table of every pair links to."""
    (directory / "plots").mkdir(parents=True, exist_ok=True)
    (directory / "worst").mkdir(exist_ok=True)
    compared = [o for o in outcomes if o.failure is None]
    failed = [o for o in outcomes if o.failure is not None]
    models = list(dict.fromkeys(o.model for o in outcomes))
    parts = ["<h1>kivo-evaluate report</h1>"]
    if failed:
        parts.append(_failures_line(failed))

    run_rows = [("pairs", str(len(outcomes))), ("compared", str(len(compared))), ("failed", str(len(failed))),
                *settings.items()]
    parts.append("<h2>Run</h2>" + _table(("", ""), run_rows, css="settings"))
    links = [f'<a href="{_href(os.path.relpath(p, directory))}">{html.escape(p.name)}</a>' for p in outputs]
    if links:
        parts.append("<p>Rows: " + ", ".join(links) + "</p>")

    parts.append("<h2>Summary</h2>")
    if tables and (len(models) > 1 or len(tables) > 1):
        parts.append(_models_table(tables, metrics, labels, digits, higher_is_better or {}))
        if len(models) > 1:
            parts.append(f"<h3>Difference to {html.escape(models[0])}</h3><p>The mean, over the references both "
                         "models were compared on, of each pair's difference.</p>"
                         + _differences_table(outcomes, metrics, labels, digits))
    summary_rows = [(labels[m], *(_cell(summary[m][k], digits[m]) for k in ("mean", "median", "min", "max")),
                     str(summary[m]["count"])) for m in metrics]
    plots = []
    for m in metrics:
        values = [o.values[m] for o in compared if o.values.get(m) is not None]
        if values:
            _save_histogram(directory / "plots" / f"{m}.png", values, labels[m])
            plots.append(f'<img src="plots/{m}.png" alt="histogram of {html.escape(labels[m])}">')
    if len(models) > 1:
        parts.append("<p>Statistics and histograms of every model's pairs together:</p>")
    parts.append(_table(("metric", "mean", "median", "min", "max", "pairs"), summary_rows)
                 + f'<div class="plots">{"".join(plots)}</div>')
    for name, (count, why, _) in notes.items():
        parts.append(f"<p>No {html.escape(labels[name])} for {count} pairs: {html.escape(why)}</p>")

    by = (f"the largest difference of {labels[worst_by]} between two models" if delta
          else labels[worst_by] + (f" of {models[0]}" if len(models) > 1 else ""))
    parts.append(f"<h2>The {len(worst)} worst pairs by {html.escape(by)}</h2>")
    ranks: dict[int, int] = {}
    for rank, (group, views) in enumerate(worst, 1):
        heading = name_of(group[0]) if len(group) == 1 and len(models) == 1 else group[0].reference
        parts.append(_worst_section(directory, rank, group, views, metrics, labels, digits, heading, delta))
        ranks.update({o.index: rank for o in group})

    if failed:
        items = "".join(f'<li><span class="name">{html.escape(name_of(o))}</span>: {html.escape(o.failure)}</li>'
                        for o in failed)
        parts.append(f'<h2 id="failed">Pairs not compared</h2><ul class="failed">{items}</ul>')

    def pair_cell(o: Any) -> str:
        files = [] if images_of is None else [
            f'<a href="{_href(os.path.relpath(path, directory))}">{side}</a>'
            for side, path in zip(("reference", "distorted"), images_of(o)) if path is not None]
        if o.index in ranks:
            files.append(f'<a href="#worst-{ranks[o.index]}">worst {ranks[o.index]}</a>')
        return html.escape(name_of(o)) + (f' <span class="files">({", ".join(files)})</span>' if files else "")

    masked = any(_valid_fraction(o) is not None for o in outcomes)
    fraction = ["valid fraction"] if masked else []
    rows = [(pair_cell(o), *(html.escape(_cell(o.values.get(m), digits[m])) for m in metrics),
             *(_cell(_valid_fraction(o), FRACTION_DIGITS) for _ in fraction), html.escape(o.failure or ""))
            for o in outcomes]
    parts.append("<h2>Every pair</h2><p>Click a column to sort.</p>"
                 + _table(("pair", *(labels[m] for m in metrics), *fraction, "error"), rows, sortable=True,
                          kinds=("text", *("number" for _ in [*metrics, *fraction]), "text"), markup=True))

    page = directory / "index.html"
    # Names, reasons and the command line may hold file names that are not UTF-8: shown escaped.
    text = (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>kivo-evaluate report</title>'
            f"<style>{_STYLE}</style></head><body>{''.join(parts)}<script>{_SCRIPT}</script></body></html>\n")
    page.write_text(utf8_text(text), encoding="utf-8")
    return page
