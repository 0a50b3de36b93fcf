"""Every test that takes ``device`` runs on CPU tensors (the CPU library, or the simulation under
``KIVO_CPU_BACKEND=sim``) and, where a GPU is present, on CUDA tensors (the GPU library). Tests whose results come
from the host library carry the mark ``host_library``: scripts/python-tests.sh runs every test on the CPU library and
those again on the simulation, since the others exercise Python code that neither library changes."""

import pytest
import torch

DEVICES = ["cpu", pytest.param("cuda", marks=pytest.mark.skipif(not torch.cuda.is_available(), reason="no CUDA device"))]


@pytest.fixture(params=DEVICES)
def device(request):
    return request.param


def pytest_configure(config):
    config.addinivalue_line("markers", "host_library: the results come from the host library (run on each one)")
