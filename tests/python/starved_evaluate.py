"""kivo-evaluate short of memory, for test_evaluate.py, which runs it in its own process and under torchrun: decoding
``d/1.png`` raises NumPy's MemoryError, comparing an image 31 samples wide the CPU allocator's error, and computing
the PSNR of more than one pair at once torch's OutOfMemoryError."""

import sys

import torch

import kivo.evaluate


def starve(set_attribute=setattr):
    """Installs the failures with ``set_attribute`` (pytest's ``monkeypatch.setattr`` in a test's process)."""
    decode, measure = kivo.evaluate._pairs.decode, kivo.evaluate.Comparer.measure

    def starved_decode(path, *rest):
        if path.parent.name == "d" and path.name == "1.png":
            raise MemoryError("Unable to allocate 4.47 GiB for an array with shape (3, 20000, 20000)")
        return decode(path, *rest)

    def starved_measure(self, name, x, y):
        if x.shape[-1] == 31:
            raise RuntimeError("[enforce fail at alloc_cpu.cpp:127] err == 0. DefaultCPUAllocator: can't allocate "
                               "memory: you tried to allocate 4800000000 bytes.")
        if name == "psnr" and len(x) > 1:
            raise torch.cuda.OutOfMemoryError("CUDA out of memory. Tried to allocate 9.00 GiB.")
        return measure(self, name, x, y)

    set_attribute(kivo.evaluate._pairs, "decode", starved_decode)  # where the decoding workers look it up
    set_attribute(kivo.evaluate.Comparer, "measure", starved_measure)


if __name__ == "__main__":
    starve()
    kivo.evaluate.run()
