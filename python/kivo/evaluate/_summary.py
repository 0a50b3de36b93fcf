"""The summary of a run (mean, median, min and max of each metric) as the console prints it, and the one ranking
of the worst pairs, which the console and the report both list."""

from __future__ import annotations

import math
import statistics
from typing import Any, Iterable, Sequence

from .. import compat
from .._report import TOP_FOLDER
from ._compare import METRICS
from .._console import say
from ._pairs import Masks, Outcome


def _statistics(values: Sequence[float]) -> dict[str, float | int | None]:
    """The mean, median, min and max of the values that are not NaN (None when there is none), and the count of
    all."""
    finite = [v for v in values if not math.isnan(v)]
    return {
        "mean": statistics.fmean(finite) if finite else None,
        "median": statistics.median(finite) if finite else None,
        "min": min(finite) if finite else None,
        "max": max(finite) if finite else None,
        "count": len(values),
    }


def summarise(outcomes: Iterable[Outcome], metrics: Sequence[str]) -> dict[str, dict[str, float | int | None]]:
    outcomes = list(outcomes)
    return {name: _statistics([v for o in outcomes if o.failure is None and (v := o.values.get(name)) is not None])
            for name in metrics}


def summarise_valid_fractions(outcomes: Iterable[Outcome]) -> dict[str, float | int | None]:
    """The statistics (as ``summarise``'s) of the compared pairs' valid fractions."""
    return _statistics([o.valid_fraction for o in outcomes if o.failure is None and o.valid_fraction is not None])


def describe_mask(mask: Masks, outcomes: Iterable[Outcome]) -> str:
    """The mask and the statistics of the valid fractions, as the console and the report state them."""
    s = summarise_valid_fractions(outcomes)
    spread = ("" if s["mean"] is None
              else f"; valid fraction mean {s['mean']:.4f}, min {s['min']:.4f}, max {s['max']:.4f}")
    return mask.describe() + spread


def _name(outcome: Outcome) -> str:
    """The pair as listed: its reference, and its distorted image when named otherwise; the model first when
    there are several."""
    model = f"{outcome.model}: " if outcome.model else ""
    if outcome.reference == outcome.distorted or not outcome.distorted:
        return model + (outcome.reference or outcome.distorted)
    if not outcome.reference:
        return model + outcome.distorted
    return f"{model}{outcome.reference} -> {outcome.distorted}"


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


Summaries = dict[tuple[str, str], dict[str, dict[str, float | int | None]]]


def model_summaries(outcomes: Sequence[Outcome], metrics: Sequence[str]) -> Summaries:
    """The summary of each model's pairs, keyed (model, ""), and when the references lie in several folders (the
    benchmark sets) of each model's pairs of each set, keyed (model, set); models and sets in their pairs' order."""
    models = list(dict.fromkeys(o.model for o in outcomes))
    sets = sorted({o.benchmark for o in outcomes})
    tables: Summaries = {}
    for model in models:
        mine = [o for o in outcomes if o.model == model]
        tables[model, ""] = summarise(mine, metrics)
        if sets != [""]:
            for benchmark in sets:
                in_set = [o for o in mine if o.benchmark == benchmark]
                tables[model, benchmark or TOP_FOLDER] = summarise(in_set, metrics)
    return tables


def row_label(model: str, benchmark: str) -> str:
    """How a row of the models' table is named: the model, and its benchmark set after a slash."""
    return " / ".join(part for part in (model or "all", benchmark) if part)


def rank_worst_references(outcomes: Sequence[Outcome], metric: str, count: int, delta: bool = False
                          ) -> list[list[Outcome]]:
    """The ``count`` worst references, each as its compared pairs, first model first: ranked as ``rank_worst``
    ranks the first model's pairs, or with ``delta`` by the largest difference of ``metric`` between two models
    (NaN first)."""
    by_reference: dict[str, list[Outcome]] = {}
    for o in outcomes:
        if o.failure is None and o.values.get(metric) is not None:
            by_reference.setdefault(o.reference, []).append(o)
    if not delta:
        first = next((o.model for o in outcomes), "")
        return [by_reference[o.reference] for o in rank_worst([o for o in outcomes if o.model == first], metric,
                                                               count)]

    def spread(group: list[Outcome]) -> float:
        values = [o.values[metric] for o in group]
        return -math.inf if any(math.isnan(v) for v in values) else -(max(values) - min(values))  # type: ignore

    return sorted((g for g in by_reference.values() if len(g) > 1), key=spread)[:count]


def print_report(outcomes: Sequence[Outcome], metrics: Sequence[str], summary: dict[str, Any],
                 notes: dict[str, tuple[int, str, int]], device: str, worst: int, convention: str = "kivo",
                 tables: Summaries | None = None, compared_as: str = "", mask: Masks | None = None) -> None:
    """The run's summary on the console; ``tables`` (``model_summaries``) adds a row of means per model and
    benchmark set, which replaces the statistics of all pairs when there are several models; ``compared_as``
    says how the images were compared (luma, cropped border), when not as they are; with ``mask``, the mask and
    the valid fractions, overall and of the worst pairs."""
    failed = [o for o in outcomes if o.failure is not None]
    compared = len(outcomes) - len(failed)
    models = list(dict.fromkeys(o.model for o in outcomes))
    say(f"kivo-evaluate: {len(outcomes)} pairs, {compared} compared, {len(failed)} failed, on {device}")
    say(f"convention: {convention} ({compat.get(convention).summary})")
    if compared_as:
        say(f"compared: {compared_as}")
    if mask is not None:
        say(f"mask: {describe_mask(mask, outcomes)}")
    if len(models) < 2:
        say(f"{'metric':<10} {'mean':>12} {'median':>12} {'min':>12} {'max':>12} {'pairs':>7}")
        for name in metrics:
            spec, s = METRICS[name], summary[name]
            cells = ["-" if s[k] is None else f"{s[k]:.{spec.digits}f}" for k in ("mean", "median", "min", "max")]
            say(f"{spec.label:<10} {cells[0]:>12} {cells[1]:>12} {cells[2]:>12} {cells[3]:>12} {s['count']:>7}")
    if tables and (len(models) > 1 or len(tables) > 1):
        width = max(len(row_label(*key)) for key in tables)
        say(f"{'mean of':<{width}} " + " ".join(f"{METRICS[m].label:>12}" for m in metrics) + f" {'pairs':>7}")
        for key, table in tables.items():
            cells = ["-" if table[m]["mean"] is None else f"{table[m]['mean']:.{METRICS[m].digits}f}" for m in metrics]
            count = max(table[m]["count"] for m in metrics)
            say(f"{row_label(*key):<{width}} " + " ".join(f"{c:>12}" for c in cells) + f" {count:>7}")
    ranked_metric = next((m for m in metrics if summary[m]["count"]), None)
    if ranked_metric is not None and worst > 0:
        spec = METRICS[ranked_metric]
        by = f" of {models[0]}" if len(models) > 1 else ""
        say(f"worst pairs by {spec.label}{by}:")
        for group in rank_worst_references(outcomes, ranked_metric, worst):
            others = "".join(f", {o.model} {o.values[ranked_metric]:.{spec.digits}f}" for o in group[1:])
            if group[0].valid_fraction is not None:
                others += f", valid fraction {group[0].valid_fraction:.4f}"
            say(f"  {group[0].values[ranked_metric]:.{spec.digits}f}  {_name(group[0])}"
                + (f"  ({others[2:]})" if others else ""))
    if failed:
        say("pairs not compared:")
        for o in failed:
            say(f"  {_name(o)}: {o.failure}")
    for name, (count, why, _) in notes.items():
        say(f"note: no {METRICS[name].label} for {count} pairs: {why}")
