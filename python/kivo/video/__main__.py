"""python -m kivo.video: the kivo-video command."""

from ._cli import run

run()
