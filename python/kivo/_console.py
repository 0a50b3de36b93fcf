"""The commands' lines on the console (text made printable, the progress of their work) and their exit."""

from __future__ import annotations

import os
import sys
import time
from typing import Any, NoReturn


def printable(text: str) -> str:
    """``text`` as the console may show it: every character that is not printable (newlines, the escape that
    starts a terminal's control sequence, bidirectional overrides) written as Python writes it in ``repr``
    (``\\n``, ``\\x1b``, ``\\u202e``), and the bytes of a file name that are not UTF-8, which Python keeps as
    surrogate escapes, as ``\\xNN``. A file's name then cannot forge a line of the summary or drive the terminal."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else
                   f"\\x{ord(c) - 0xDC00:02x}" if 0xDC80 <= ord(c) <= 0xDCFF else repr(c)[1:-1] for c in text)


def say(text: str, **options: Any) -> None:
    """``print`` of one line of the command's own, with what it quotes (names, paths, reasons) made printable."""
    print(printable(text), **options)


class Progress:
    """A progress bar on a terminal (with the rate per second); plain lines every 10 seconds otherwise. ``total``
    may be unknown (None)."""

    def __init__(self, total: int | None, enabled: bool, unit: str = "pair", command: str = "kivo-evaluate") -> None:
        self.total, self.done, self.bar = total, 0, None
        self.enabled, self.unit, self.command = enabled, unit, command
        self.last = time.monotonic()
        if enabled and sys.stderr.isatty():
            try:
                from tqdm import tqdm

                self.bar = tqdm(total=total, unit=unit, file=sys.stderr)
            except ImportError:
                pass

    def advance(self, n: int) -> None:
        self.done += n
        if self.bar is not None:
            self.bar.update(n)
        elif self.enabled and (time.monotonic() - self.last >= 10 or self.done == self.total):
            self.last = time.monotonic()
            of = f" of {self.total}" if self.total is not None else ""
            say(f"{self.command}: {self.done}{of} {self.unit}s", file=sys.stderr, flush=True)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def leave(status: int) -> NoReturn:
    """Exits with ``status``. Under torchrun the process leaves without finalising the interpreter: gloo's worker
    threads may still be releasing gathered tensors, and one that wants the interpreter while it is being torn down
    aborts the process (and with it the run's exit status)."""
    if int(os.environ.get("WORLD_SIZE", 1)) > 1:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    sys.exit(status)
