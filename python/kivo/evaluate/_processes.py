"""Processes under ``torchrun``: the process group and each process's device, every process's outcomes gathered
at rank 0, the worst pairs' views shared out among the processes, and the way a process leaves."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Sequence

import torch

from .._report import PairView
from ._compare import Comparer, _add_note, view_of
from ._pairs import Outcome, Pair


@dataclass
class Processes:
    rank: int = 0
    world: int = 1
    local_rank: int = 0

    @property
    def distributed(self) -> bool:
        return self.world > 1


def start_processes(device: str) -> tuple[Processes, torch.device]:
    """The process group under torchrun (WORLD_SIZE > 1), and this process's device."""
    processes = Processes(int(os.environ.get("RANK", 0)), int(os.environ.get("WORLD_SIZE", 1)),
                          int(os.environ.get("LOCAL_RANK", 0)))
    use_cuda = device == "cuda" or (device == "auto" and torch.cuda.is_available())
    if use_cuda:
        torch.cuda.set_device(processes.local_rank % max(torch.cuda.device_count(), 1))
        chosen = torch.device("cuda", torch.cuda.current_device())
    else:
        chosen = torch.device("cpu")
    if processes.distributed:
        import torch.distributed as dist

        dist.init_process_group("nccl" if use_cuda else "gloo")
    return processes, chosen


def stop_processes(processes: Processes) -> None:
    """Leaves the process group under torchrun (nothing in a single process)."""
    if processes.distributed:
        import torch.distributed as dist

        dist.destroy_process_group()


def gather_at_root(processes: Processes, part: Any) -> list[Any] | None:
    """Every process's ``part`` (picklable), by rank, at rank 0; None elsewhere. A single process gets
    ``[part]``."""
    if not processes.distributed:
        return [part]
    import torch.distributed as dist

    parts: list[Any] | None = [None] * processes.world if processes.rank == 0 else None
    dist.gather_object(part, parts, dst=0)
    return parts


def from_root(processes: Processes, value: Any) -> Any:
    """Rank 0's ``value`` (picklable), in every process."""
    if not processes.distributed:
        return value
    import torch.distributed as dist

    shared = [value]
    dist.broadcast_object_list(shared, src=0)
    return shared[0]


def gather(processes: Processes, comparer: Comparer) -> tuple[list[Outcome], dict[str, tuple[int, str, int]]]:
    """Every process's outcomes and notes, at rank 0 (elsewhere: empty)."""
    if not processes.distributed:
        return comparer.outcomes, comparer.notes
    parts = gather_at_root(processes, (comparer.outcomes, comparer.notes))
    if parts is None:
        return [], {}
    outcomes = [o for part_outcomes, _ in parts for o in part_outcomes]
    notes: dict[str, tuple[int, str, int]] = {}
    for _, part_notes in parts:
        for name, (count, why, size) in part_notes.items():
            notes[name] = _add_note(notes.get(name), count, why, size)
    return outcomes, notes


def worst_views(processes: Processes, pairs: Sequence[Pair], worst: list[list[int]], device: torch.device,
                y_channel: bool = False, crop_border: int = 0) -> list[list[PairView]]:
    """The views of the pairs with the given indices (known at rank 0), groups of one reference's pairs, each
    process computing its share of the groups; the list at rank 0, in the given order (elsewhere: empty)."""
    by_index = {p.index: p for p in pairs}

    def views(group: list[int]) -> list[PairView]:
        return [view_of(by_index[i], device, y_channel, crop_border) for i in group]

    if not processes.distributed:
        return [views(group) for group in worst]
    shared = from_root(processes, worst)
    mine = {k: views(shared[k]) for k in range(processes.rank, len(shared), processes.world)}
    parts = gather_at_root(processes, mine)
    if parts is None:
        return []
    gathered = {k: v for part in parts for k, v in part.items()}
    return [gathered[k] for k in range(len(worst))]
