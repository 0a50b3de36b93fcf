"""``python -m kivo.evaluate`` (and ``torchrun -m kivo.evaluate``): the command."""

from . import run

if __name__ == "__main__":
    run()
