"""The one array adapter: what the library needs to know of a caller's array, whatever its framework.

PyTorch tensors, NumPy arrays and CuPy arrays are read directly; other objects that expose
``__cuda_array_interface__`` (Numba device arrays, ...) are viewed without a copy as CuPy arrays, or as torch
tensors where CuPy is absent. CUDA arrays run on ``libkivo_cuda.so`` on their device and the framework's current
stream; CPU tensors and NumPy arrays run on the CPU library (or the simulation, see ``host_backend``). Buffers the
library writes are allocated by the same framework, on the same device, except the scratch that a host call
writes and reads back before it returns (``Array.scratch``).
"""

from __future__ import annotations

import sys
import threading
import weakref
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._library import host_backend

__all__ = ["Array", "adapt", "framework_of", "release_buffers", "DTYPE_CODES", "SAMPLE_CODES"]

# The library's dtype codes of images.
DTYPE_CODES = {"uint8": 0, "float16": 1, "bfloat16": 2, "float32": 3, "float64": 4}
# And of video samples, which only the block SSIM entry takes.
SAMPLE_CODES = {"uint8": 0, "uint16": 5}


def _module(name: str) -> Any:
    """A framework module if the caller's process has imported it (arrays of it can exist only then)."""
    return sys.modules.get(name)


def framework_of(obj: Any) -> str | None:
    """``"torch"``, ``"numpy"``, ``"cupy"``, ``"cai"`` (any other CUDA array) or None."""
    torch = _module("torch")
    if torch is not None and isinstance(obj, torch.Tensor):
        return "torch"
    if isinstance(obj, np.ndarray):
        return "numpy"
    cupy = _module("cupy")
    if cupy is not None and isinstance(obj, cupy.ndarray):
        return "cupy"
    if hasattr(obj, "__cuda_array_interface__"):
        return "cai"
    return None


def from_cuda_array_interface(obj: Any) -> Any:
    """A CuPy array (or, without CuPy, a torch tensor) viewing the memory of a ``__cuda_array_interface__`` object."""
    try:
        import cupy
    except ImportError:
        cupy = None
    if cupy is not None:
        return cupy.asarray(obj)
    torch = _module("torch")
    if torch is not None:
        return torch.as_tensor(obj, device="cuda")
    raise TypeError(f"{type(obj).__name__} exposes __cuda_array_interface__, which needs CuPy or PyTorch installed")


def dtype_name(obj: Any) -> str:
    """The element type's name in NumPy's spelling (``"float32"``, ``"bfloat16"``, ...)."""
    dtype = obj.dtype
    key = (type(dtype), dtype)  # (torch's and NumPy's dtypes never compare equal under this key)
    name = _DTYPE_NAMES.get(key)
    if name is None:
        name = str(dtype).removeprefix("torch.") if framework_of(obj) == "torch" else np.dtype(dtype).name
        _DTYPE_NAMES[key] = name
    return name


# dtype_name's answers: NumPy spells its names slowly, and a small call asks for several.
_DTYPE_NAMES: dict[tuple[type, Any], str] = {}


@dataclass(frozen=True)
class Array:
    """A contiguous array as the library sees it."""

    obj: Any  # the framework's array
    framework: str  # "torch", "numpy" or "cupy"
    backend: str  # "cuda", or "cpu" or "sim" for host memory
    ptr: int  # address of the first element (0 for an empty array)
    shape: tuple[int, ...]
    dtype: str  # NumPy spelling
    device: int  # CUDA device index; 0 on the host
    stream: int  # cudaStream_t as an integer; 0 is the default stream

    @property
    def dtype_code(self) -> int:
        return DTYPE_CODES[self.dtype]

    def empty(self, shape: tuple[int, ...], dtype: str) -> Array:
        """A new uninitialised array of the same framework and device."""
        # A new array is contiguous, aligned and on this array's device and stream: no need to adapt it.
        if self.framework == "torch":
            torch = _module("torch")
            new = torch.empty(shape, dtype=getattr(torch, dtype), device=self.obj.device)
            return Array(new, "torch", self.backend, new.data_ptr(), tuple(shape), dtype, self.device, self.stream)
        if self.framework == "cupy":
            cupy = _module("cupy")
            with cupy.cuda.Device(self.device):
                return adapt(cupy.empty(shape, dtype=dtype))
        new = np.empty(shape, dtype=dtype)
        return Array(new, "numpy", self.backend, new.ctypes.data, tuple(shape), dtype, 0, 0)

    def scratch(self, count: int, dtype: str) -> Array:
        """A one-dimensional buffer of ``count`` elements that only the coming call uses (one per call): on a GPU a
        new array, which the framework's allocator caches; on the host, where an entry has finished when it
        returns, a view of this thread's own buffer, kept from call to call. Fresh host memory costs a page fault
        per page on its first write, and for a large image's gradient scratch that costs more than the entry's
        own work. A request above ``HOST_SCRATCH_LIMIT`` bytes gets a fresh buffer that is not kept."""
        if self.backend == "cuda":
            return self.empty((count,), dtype)
        nbytes = count * np.dtype(dtype).itemsize
        if nbytes > HOST_SCRATCH_LIMIT:
            return adapt(np.empty(nbytes, np.uint8).view(dtype))
        buffer = getattr(_host_scratch, "buffer", None)
        if buffer is None or buffer.nbytes < nbytes:
            buffer = _host_scratch.buffer = np.empty(nbytes, np.uint8)
        return adapt(buffer[:nbytes].view(dtype))

    def reused(self, count: int, dtype: str, shape: tuple[int, ...] | None = None) -> Array:
        """A new array of ``count`` elements (one-dimensional, or of ``shape``) for a result that outlives the call
        (the fused loss's window derivatives, which its backward pass reads, and the gradients it returns): on a
        GPU from the framework's caching allocator; on the host a view of one of this thread's kept buffers that
        no array uses any more, so that a training loop's steps write memory already mapped instead of faulting
        in fresh pages. The kept buffers total at most ``HOST_KEPT_LIMIT`` bytes; past that, and for bfloat16,
        which NumPy lacks, the array is new."""
        shape = (count,) if shape is None else shape
        if self.backend == "cuda" or dtype == "bfloat16" or count * np.dtype(dtype).itemsize > HOST_KEPT_LIMIT:
            return self.empty(shape, dtype)
        nbytes = count * np.dtype(dtype).itemsize
        kept = _host_scratch.__dict__.setdefault("kept", [])  # [buffer, weak reference to the view handed out]
        entry = next((e for e in kept if e[1]() is None and e[0].nbytes >= nbytes), None)
        if entry is None:
            kept[:] = [e for e in kept if e[1]() is not None]  # free buffers too small for this request go
            if sum(e[0].nbytes for e in kept) + nbytes > HOST_KEPT_LIMIT:
                return self.empty((count,), dtype)
            entry = [np.empty(nbytes, np.uint8), None]
            kept.append(entry)
        view = entry[0][:nbytes].view(dtype).reshape(shape)
        entry[1] = weakref.ref(view)  # alive as long as any array (a tensor from it, a slice) uses it
        return adapt(_module("torch").from_numpy(view) if self.framework == "torch" else view)


# Each thread's host scratch buffer (grown to the largest request up to HOST_SCRATCH_LIMIT; freed by
# release_buffers).
_host_scratch = threading.local()

# The largest host scratch a thread keeps, in bytes. 256 MiB covers the gradient scratch of single-channel images
# up to about 1900 x 1900 pixels, where the page faults of fresh memory cost most relative to the work; above it
# the entry's own work dominates, and keeping gigabytes per thread for its life would cost more than the faults.
HOST_SCRATCH_LIMIT = 256 << 20

# The most a thread keeps in buffers for results that outlive a call (``Array.reused``): a 4K RGB image's loss
# derivatives with both gradients, twice (two steps' graphs alive at once, as in gradient accumulation).
HOST_KEPT_LIMIT = 1 << 30


def release_buffers() -> None:
    """Free the host buffers that gradient and loss calls on host arrays (CPU tensors, NumPy arrays) keep for the
    calling thread (a buffer still in use is freed when its last user goes), so that their memory returns to the
    system. Other threads' buffers and GPU memory (cached by the framework's allocator) are untouched. The
    thread's next such call allocates its buffers again."""
    _host_scratch.__dict__.pop("buffer", None)
    _host_scratch.__dict__.pop("kept", None)


def adapt(obj: Any) -> Array:
    """The library's view of ``obj`` (made contiguous first, if it is not; a NumPy array of the other byte order
    is copied to the machine's order, which is the only one the library reads, and one whose elements are not
    aligned, such as a view of bytes at an odd offset, to aligned memory). Inputs only: a copy made here
    would not carry the library's writes back to the caller's array."""
    kind = framework_of(obj)
    if kind == "cai":
        obj = from_cuda_array_interface(obj)
        kind = framework_of(obj)
    if kind == "torch":
        obj = obj.contiguous()
        if obj.device.type == "cuda":
            torch = _module("torch")
            device = obj.device.index if obj.device.index is not None else torch.cuda.current_device()
            stream = torch.cuda.current_stream(device).cuda_stream
            return Array(obj, kind, "cuda", obj.data_ptr(), tuple(obj.shape), dtype_name(obj), device, stream)
        if obj.device.type != "cpu":
            raise ValueError(f"tensors on {obj.device.type} devices are not supported (only CUDA and CPU)")
        return Array(obj, kind, host_backend(), obj.data_ptr(), tuple(obj.shape), dtype_name(obj), 0, 0)
    if kind == "cupy":
        cupy = _module("cupy")
        if not obj.flags.c_contiguous:  # (ascontiguousarray would also make a 0-d array 1-d)
            obj = cupy.ascontiguousarray(obj)
        with cupy.cuda.Device(obj.device.id):
            stream = cupy.cuda.get_current_stream().ptr
        return Array(obj, kind, "cuda", int(obj.data.ptr), tuple(obj.shape), dtype_name(obj), obj.device.id, stream)
    if kind == "numpy":
        if not obj.dtype.isnative:  # e.g. ">f4" read from a file: the library would misread its bytes
            obj = obj.astype(obj.dtype.newbyteorder("="))
        if not obj.flags.c_contiguous or not obj.flags.aligned:  # (a view of bytes may start anywhere)
            obj = np.array(obj, order="C")
        return Array(obj, kind, host_backend(), int(obj.ctypes.data), tuple(obj.shape), dtype_name(obj), 0, 0)
    raise TypeError(f"expected a torch tensor, a NumPy or CuPy array, or a CUDA array; got {type(obj).__name__}")
