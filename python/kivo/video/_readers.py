"""Video readers: frames of ``.y4m`` files, raw planar ``.yuv`` files and (through PyAV) other containers, one at a
time, as planar NumPy arrays of the stored integer samples.

A frame is a tuple of 2-D arrays, one per plane (Y alone for grey video; R, G, B for planar RGB, which files store
as G, B, R; Y, U, V otherwise), ``uint8`` for 8-bit
samples and ``uint16`` for 9 to 16 bits. Chroma planes are ``ceil(W / 2)`` wide for 4:2:0 and 4:2:2 and
``ceil(H / 2)`` high for 4:2:0. Only one frame is held at a time, whatever the length of the file.
"""

from __future__ import annotations

import builtins
import os
import re
import sys
from dataclasses import dataclass
from typing import Any, BinaryIO, Callable, Sequence

import numpy as np

__all__ = ["VideoFormat", "Video", "VideoError", "open", "PIXEL_FORMATS", "Y4M_COLOUR_SPACES"]

Frame = tuple[np.ndarray, ...]


class VideoError(ValueError):
    """A video file that cannot be read as it says it is (a bad header, a truncated frame, an unknown format)."""


@dataclass(frozen=True)
class VideoFormat:
    """The layout of a video's frames: luma size, chroma subsampling and bits per sample."""

    width: int
    height: int
    chroma: str  # "420", "422", "444", "gray" or "rgb" (planar, stored G, B, R)
    depth: int  # bits per sample, 8 to 16; above 8 each sample is two little-endian bytes

    @property
    def plane_shapes(self) -> tuple[tuple[int, int], ...]:
        """(height, width) of each plane."""
        if self.chroma == "gray":
            return ((self.height, self.width),)
        if self.chroma == "rgb":
            return ((self.height, self.width),) * 3
        cw = (self.width + 1) // 2 if self.chroma in ("420", "422") else self.width
        ch = (self.height + 1) // 2 if self.chroma == "420" else self.height
        return ((self.height, self.width), (ch, cw), (ch, cw))

    @property
    def plane_names(self) -> tuple[str, ...]:
        return ("Y",) if self.chroma == "gray" else ("R", "G", "B") if self.chroma == "rgb" else ("Y", "U", "V")

    def stored_order(self, planes: Sequence[Any]) -> Sequence[Any]:
        """A frame's planes in the order the file stores them: planar RGB keeps G, B, R (frames hold R, G, B)."""
        return (planes[1], planes[2], planes[0]) if self.chroma == "rgb" else planes

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(np.uint8) if self.depth == 8 else np.dtype("<u2")

    @property
    def frame_bytes(self) -> int:
        return sum(h * w for h, w in self.plane_shapes) * self.dtype.itemsize

    @property
    def pixel_format(self) -> str:
        """ffmpeg's name of this layout (``yuv420p10le``, ``gray``, ...)."""
        base = {"gray": "gray", "rgb": "gbrp"}.get(self.chroma, f"yuv{self.chroma}p")
        return base if self.depth == 8 else f"{base}{self.depth}le"

    def describe(self) -> str:
        return f"{self.width}x{self.height} {self.pixel_format}"


def _pixel_formats() -> dict[str, tuple[str, int]]:
    formats: dict[str, tuple[str, int]] = {"gray": ("gray", 8)}
    for depth in (10, 12, 16):
        formats[f"gray{depth}le"] = ("gray", depth)
    for chroma in ("420", "422", "444"):
        formats[f"yuv{chroma}p"] = (chroma, 8)
        for depth in (10, 12, 16):
            formats[f"yuv{chroma}p{depth}le"] = (chroma, depth)
    formats["gbrp"] = ("rgb", 8)
    for depth in (10, 12, 16):
        formats[f"gbrp{depth}le"] = ("rgb", depth)
    return formats


# The raw formats by ffmpeg's names: (chroma layout, bits per sample).
PIXEL_FORMATS: dict[str, tuple[str, int]] = _pixel_formats()


def _y4m_colour_spaces() -> dict[str, tuple[str, int]]:
    spaces: dict[str, tuple[str, int]] = {"420jpeg": ("420", 8), "420mpeg2": ("420", 8), "420paldv": ("420", 8),
                                          "420": ("420", 8), "422": ("422", 8), "444": ("444", 8),
                                          "mono": ("gray", 8)}
    for depth in (10, 12, 16):
        for chroma in ("420", "422", "444"):
            spaces[f"{chroma}p{depth}"] = (chroma, depth)
        spaces[f"mono{depth}"] = ("gray", depth)
    return spaces


# The y4m header's C values: (chroma layout, bits per sample). Without C a file is 420jpeg.
Y4M_COLOUR_SPACES: dict[str, tuple[str, int]] = _y4m_colour_spaces()

_MAX_LINE = 4096  # a y4m header or FRAME line longer than this is not one


def parse_size(text: str) -> tuple[int, int]:
    """``"WxH"`` as (width, height)."""
    m = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if m is None or int(m.group(1)) <= 0 or int(m.group(2)) <= 0:
        raise ValueError(f"size must be WIDTHxHEIGHT with positive numbers, such as 1920x1080; got {text!r}")
    return int(m.group(1)), int(m.group(2))


class Video:
    """An open video: its ``format``, its ``frame_count`` where the file states it (raw files; None for y4m and
    containers), and its frames in order, each read when it is reached: by iteration (a new tuple of planes per
    frame, NumPy arrays or, opened with a ``device``, tensors there) or into arrays the caller owns
    (``read_into``)."""

    def __init__(self, path: str | os.PathLike[str], fmt: VideoFormat, fill: Callable[[Sequence[np.ndarray]], bool],
                 frame_count: int | None, closer: Callable[[], Any] | None = None, device: Any = None) -> None:
        self.path = os.fspath(path)
        self.format = fmt
        self.frame_count = frame_count
        self.device = device
        self._fill = fill
        self._closer = closer
        self._ended = False

    def read_into(self, planes: Sequence[np.ndarray]) -> bool:
        """Reads the next frame into ``planes`` (one C-contiguous native-order array per plane, of the plane's
        shape and the format's sample type): True, or False at the end of the video (and after it is closed). A
        truncated or malformed frame raises ``VideoError``."""
        if self._ended:
            return False
        try:
            more = self._fill(planes)
        except BaseException:
            self.close()
            raise
        if not more:
            self.close()
        return more

    def new_frame(self) -> Frame:
        """Uninitialised planes for one frame (what ``read_into`` takes)."""
        dtype = self.format.dtype.newbyteorder("=")
        return tuple(np.empty(shape, dtype) for shape in self.format.plane_shapes)

    def __iter__(self) -> Video:
        return self

    def __next__(self) -> Frame:
        planes = self.new_frame()
        if not self.read_into(planes):
            raise StopIteration
        if self.device is None:
            return planes
        import torch

        return tuple(torch.from_numpy(p).to(self.device) for p in planes)

    def close(self) -> None:
        self._ended = True
        if self._closer is not None:
            closer, self._closer = self._closer, None
            closer()

    def __enter__(self) -> Video:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _fill_planes(f: BinaryIO, planes: Sequence[np.ndarray]) -> int:
    """Reads a frame's planes from ``f`` into ``planes``: the bytes read (short only at the end of the file),
    the samples put in native byte order."""
    got = 0
    for plane in planes:
        view = memoryview(plane).cast("B")
        while view.nbytes:
            count = f.readinto(view)
            if not count:
                return got
            got += count
            view = view[count:]
        if plane.dtype.itemsize > 1 and sys.byteorder == "big":
            plane.byteswap(inplace=True)
    return got


def _read_line(f: BinaryIO) -> bytes:
    """A line without its newline; b"" at the end of the file; the line unterminated if it has none."""
    return f.readline(_MAX_LINE + 1).rstrip(b"\n")


def _open_y4m(path: str) -> Video:
    f = builtins.open(path, "rb")
    try:
        header = _read_line(f)
        if not header.startswith(b"YUV4MPEG2"):
            raise VideoError(f"{path}: not a y4m file (no YUV4MPEG2 signature on its first line)")
        if len(header) > _MAX_LINE:
            raise VideoError(f"{path}: the y4m header line is longer than {_MAX_LINE} bytes")
        fields: dict[str, str] = {}
        for token in header.split()[1:]:
            text = token.decode("ascii", "replace")
            fields.setdefault(text[0], text[1:])
        try:
            width, height = int(fields["W"]), int(fields["H"])
        except (KeyError, ValueError):
            raise VideoError(f"{path}: the y4m header lacks a valid W or H: {header.decode('ascii', 'replace')!r}")
        if width <= 0 or height <= 0:
            raise VideoError(f"{path}: the y4m header gives a size of {width}x{height}")
        colour = fields.get("C", "420jpeg")
        if colour not in Y4M_COLOUR_SPACES:
            raise VideoError(f"{path}: unsupported y4m colour space C{colour} (supported: "
                             f"{', '.join(Y4M_COLOUR_SPACES)})")
        chroma, depth = Y4M_COLOUR_SPACES[colour]
        fmt = VideoFormat(width, height, chroma, depth)
    except BaseException:
        f.close()
        raise
    return Video(path, fmt, _y4m_fill(f, path, fmt), None, f.close)


def _y4m_fill(f: BinaryIO, path: str, fmt: VideoFormat) -> Callable[[Sequence[np.ndarray]], bool]:
    frames = 0

    def fill(planes: Sequence[np.ndarray]) -> bool:
        nonlocal frames
        line = _read_line(f)
        if not line:
            return False
        frames += 1
        if not (line == b"FRAME" or line.startswith(b"FRAME ")) or len(line) > _MAX_LINE:
            raise VideoError(f"{path}: frame {frames} does not start with a FRAME line (got {line[:20]!r}); the "
                             f"header's {fmt.describe()} does not match the data")
        got = _fill_planes(f, fmt.stored_order(planes))
        if got < fmt.frame_bytes:
            raise VideoError(f"{path}: frame {frames} is truncated: {got} of {fmt.frame_bytes} bytes "
                             f"({fmt.describe()})")
        return True

    return fill


def _open_raw(path: str, size: tuple[int, int] | str | None, pixel_format: str | None) -> Video:
    if size is None or pixel_format is None:
        raise ValueError(f"{path}: a raw video needs size (WIDTHxHEIGHT) and pixel_format (one of "
                         f"{', '.join(PIXEL_FORMATS)})")
    width, height = parse_size(size) if isinstance(size, str) else size
    if pixel_format not in PIXEL_FORMATS:
        raise ValueError(f"pixel_format {pixel_format!r} is not supported (supported: {', '.join(PIXEL_FORMATS)})")
    fmt = VideoFormat(width, height, *PIXEL_FORMATS[pixel_format])
    total = os.path.getsize(path)
    count, rest = divmod(total, fmt.frame_bytes)
    if rest:
        raise VideoError(f"{path}: frame {count + 1} is truncated: {rest} of {fmt.frame_bytes} bytes "
                         f"({fmt.describe()}; the file has {total} bytes, not a multiple of a frame's)")
    f = builtins.open(path, "rb")
    frames = 0

    def fill(planes: Sequence[np.ndarray]) -> bool:
        nonlocal frames
        if frames == count:
            return False
        frames += 1
        got = _fill_planes(f, fmt.stored_order(planes))
        if got < fmt.frame_bytes:  # the file shrank while it was read
            raise VideoError(f"{path}: frame {frames} is truncated: {got} of {fmt.frame_bytes} bytes")
        return True

    return Video(path, fmt, fill, count, f.close)


# PyAV's formats that map onto the planar layouts above.
_AV_FORMATS = dict(PIXEL_FORMATS, yuvj420p=("420", 8), yuvj422p=("422", 8), yuvj444p=("444", 8))


def _open_av(path: str) -> Video:
    try:
        import av
    except ImportError:
        raise ImportError(f"{path}: reading this container needs PyAV: pip install 'kivo[video]' (or pip install "
                          f"av); .y4m and raw .yuv files need nothing") from None
    container = av.open(path)
    try:
        stream = container.streams.video[0]
    except IndexError:
        container.close()
        raise VideoError(f"{path}: no video stream") from None
    decoded = container.decode(stream)
    try:
        first = next(decoded)
    except StopIteration:
        container.close()
        raise VideoError(f"{path}: no frame could be decoded") from None
    name = first.format.name
    if name not in _AV_FORMATS:
        container.close()
        raise VideoError(f"{path}: decoded pixel format {name} is not planar YUV, RGB or grey of 8 to 16 bits "
                         f"(supported: {', '.join(_AV_FORMATS)})")
    fmt = VideoFormat(first.width, first.height, *_AV_FORMATS[name])
    frames = 0

    def fill(planes: Sequence[np.ndarray]) -> bool:
        nonlocal frames
        frame = first if frames == 0 else next(decoded, None)
        if frame is None:
            return False
        frames += 1
        if frame.format.name != name or (frame.width, frame.height) != (fmt.width, fmt.height):
            raise VideoError(f"{path}: frame {frames} is {frame.width}x{frame.height} {frame.format.name}, the "
                             f"first was {fmt.describe()}")
        for source, plane in zip(frame.planes, fmt.stored_order(planes)):
            h, w = plane.shape
            rows = np.frombuffer(source, dtype=fmt.dtype).reshape(h, source.line_size // fmt.dtype.itemsize)
            plane[...] = rows[:, :w]  # converts to native order where the samples are not
        return True

    return Video(path, fmt, fill, None, container.close)


def open(path: str | os.PathLike[str], *, size: tuple[int, int] | str | None = None,
         pixel_format: str | None = None, device: Any = None) -> Video:
    """Opens a video for reading frame by frame.

    ``.y4m`` files describe themselves (colour spaces 420jpeg, 420mpeg2, 420paldv, 420, 422, 444, mono and the
    ``p10``/``p12``/``p16`` and ``mono10``/``mono12``/``mono16`` forms, whose samples are 16-bit little-endian).
    ``.yuv`` files (or any file given ``pixel_format``) are raw planar frames back to back: ``size`` is
    ``(width, height)`` or ``"WxH"`` and ``pixel_format`` one of ffmpeg's names in ``PIXEL_FORMATS`` (gray,
    gray10le, yuv420p, yuv422p10le, gbrp, ...). Other files are decoded with PyAV (the ``video`` extra), when their
    decoded frames are planar YUV, RGB or grey.

    Iterating the result gives each frame as a tuple of 2-D arrays (Y, or Y, U, V), ``uint8`` or ``uint16``,
    NumPy arrays or, given a ``device`` (``"cuda"``, a ``torch.device``), torch tensors there. A
    truncated frame or a y4m frame without its FRAME line raises ``VideoError`` naming the file and the frame
    (counted from 1); a raw file whose size is not a whole number of frames is refused when opened.
    """
    video = _open(os.fspath(path), size, pixel_format)
    video.device = device
    return video


def _open(path: str, size: tuple[int, int] | str | None, pixel_format: str | None) -> Video:
    if not os.path.isfile(path):
        raise FileNotFoundError(f"path: no such file: {path!r}")
    lower = path.lower()
    if pixel_format is not None or lower.endswith(".yuv"):
        return _open_raw(path, size, pixel_format)
    if size is not None:
        raise ValueError(f"size is for raw .yuv files; {path} describes its own size")
    if lower.endswith(".y4m"):
        return _open_y4m(path)
    return _open_av(path)
