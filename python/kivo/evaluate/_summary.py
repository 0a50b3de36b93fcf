"""The summary of a run (mean, median, min and max of each metric) as the console prints it, and the one ranking
of the worst pairs, which the console and the report both list."""

from __future__ import annotations

import math
import statistics
from typing import Any, Iterable, Sequence

from .. import compat
from ._compare import METRICS
from ._console import say
from ._pairs import Outcome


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
