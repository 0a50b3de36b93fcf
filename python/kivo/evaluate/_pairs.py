"""The pairs to compare, matched by relative path in two folders or listed in a CSV file, their masks, and the
decoding of their images and masks (in the ``DataLoader``'s workers), refused beyond ``--max-pixels`` by the size
their headers state."""

from __future__ import annotations

import csv
import os
import pathlib
import re
import struct
import dataclasses
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import numpy as np
import torch


EXTENSIONS = {".png", ".jpg", ".jpeg", ".tif", ".tiff"}


@dataclass(frozen=True)
class Pair:
    index: int
    reference: str  # as reported: relative to the folder, or as listed
    distorted: str
    reference_path: pathlib.Path
    distorted_path: pathlib.Path
    model: str = ""  # the distorted folder's name when several are compared
    mask_path: pathlib.Path | None = None  # its mask's file, with --masks


@dataclass
class Outcome:
    """What became of one pair: its values, or the reason it could not be compared."""

    index: int
    reference: str
    distorted: str
    values: dict[str, float | None] = field(default_factory=dict)
    failure: str | None = None
    model: str = ""
    valid_fraction: float | None = None  # with a mask: the sum of its weights over the pixels compared / their count

    @property
    def benchmark(self) -> str:
        """The first folder of the pair's path below the reference folder (a benchmark set such as ``Set5``), or
        "" for a file at its top."""
        parts = (self.reference or self.distorted).split("/")
        return parts[0] if len(parts) > 1 else ""


def _images_below(root: pathlib.Path) -> dict[str, pathlib.Path]:
    return {p.relative_to(root).as_posix(): p for p in root.rglob("*")
            if p.suffix.lower() in EXTENSIONS and p.is_file()}


def _renamed(name: str, match: re.Pattern[str]) -> str:
    """The reference name a distorted file's relative path stands for: its stem as the pattern's group gives it
    (the whole stem when the pattern does not match it), without the extension, in the same folder."""
    path = pathlib.PurePosixPath(name)
    found = match.fullmatch(path.stem)
    return (path.parent / (found.group(1) if found else path.stem)).as_posix()


def _keyed(images: dict[str, pathlib.Path], key: Any, folder: pathlib.Path,
           match: re.Pattern[str]) -> dict[str, tuple[str, pathlib.Path]]:
    """The images by the reference name they stand for under --match; two for one name are refused."""
    keyed: dict[str, tuple[str, pathlib.Path]] = {}
    for name in sorted(images):
        other = keyed.setdefault(key(name), (name, images[name]))[0]
        if other != name:
            raise ValueError(f"--match {match.pattern}: {other} and {name} in {folder} both stand for the reference "
                             f"{key(name)}")
    return keyed


def pairs_of_folders(reference: pathlib.Path, distorted: pathlib.Path, model: str = "",
                     match: re.Pattern[str] | None = None, first_index: int = 0) -> tuple[list[Pair], list[Outcome]]:
    """Pairs matched by relative path, and an outcome for every image without a counterpart. With ``match``, a
    distorted file is matched to the reference of the same folder whose name without its extension is what the
    pattern's group makes of the distorted file's name without its extension. Indices start at ``first_index``."""
    ours, theirs = _images_below(reference), _images_below(distorted)
    if match is not None:
        ours = _keyed(ours, lambda k: str(pathlib.PurePosixPath(k).with_suffix("")), reference, match)
        theirs = _keyed(theirs, lambda k: _renamed(k, match), distorted, match)
    else:
        ours, theirs = ({k: (k, p) for k, p in side.items()} for side in (ours, theirs))
    pairs, unmatched = [], []
    for index, key in enumerate(sorted(ours.keys() | theirs.keys()), first_index):
        if key not in theirs:
            unmatched.append(Outcome(index, ours[key][0], "", failure="missing counterpart: no distorted image",
                                     model=model))
        elif key not in ours:
            unmatched.append(Outcome(index, "", theirs[key][0], failure="missing counterpart: no reference image",
                                     model=model))
        else:
            pairs.append(Pair(index, ours[key][0], theirs[key][0], ours[key][1], theirs[key][1], model))
    return pairs, unmatched


def by_reference(pairs: Sequence[Pair]) -> list[list[int]]:
    """The positions of the pairs grouped by reference file, in the order of their first pairs: each group's
    reference is decoded once for all its models."""
    groups: dict[pathlib.Path, list[int]] = {}
    for position, pair in enumerate(pairs):
        groups.setdefault(pair.reference_path, []).append(position)
    return list(groups.values())


def listed_path(listing: pathlib.Path, name: str) -> pathlib.Path:
    """Where a file named in a list is: the name itself when absolute, else relative to the list's folder."""
    path = pathlib.Path(name)
    return path if path.is_absolute() else listing.parent / path


def listed_rows(listing: pathlib.Path) -> list[list[str]]:
    """The rows of a CSV list of files, each a reference and a distorted file then any further cells (all stripped),
    in the list's order; blank rows are left out, and a first row that starts "reference,distorted" is a header. A
    row of fewer than two cells is refused, naming the list and the row."""
    # Names as bytes on disk: those that are not UTF-8 (Latin-1 archives) become the surrogate escapes that name
    # the same files.
    with open(listing, newline="", encoding="utf-8", errors="surrogateescape") as f:
        rows = [[cell.strip() for cell in row] for row in csv.reader(f) if row and any(cell.strip() for cell in row)]
    if rows and [cell.lower() for cell in rows[0][:2]] == ["reference", "distorted"]:
        rows = rows[1:]
    for number, row in enumerate(rows, 1):
        if len(row) < 2:
            raise ValueError(f"{listing}: row {number} does not name two files")
    return rows


def pairs_of_list(listing: pathlib.Path) -> tuple[list[Pair], list[Outcome]]:
    """The pairs of a CSV file of (reference, distorted) rows (``listed_rows``), and an outcome for every row that
    names a file that is not there."""
    pairs, missing = [], []
    for index, row in enumerate(listed_rows(listing)):
        names = (row[0], row[1])
        paths = [listed_path(listing, n) for n in names]
        absent = [n for n, p in zip(names, paths) if not p.is_file()]
        if absent:
            missing.append(Outcome(index, *names, failure="missing counterpart: no file " + ", ".join(absent)))
        else:
            pairs.append(Pair(index, *names, *paths))
    return pairs, missing


@dataclass(frozen=True)
class Masks:
    """Where each pair's weights come from: the grey images of ``folder``, or with ``folder`` None the reference's
    alpha channel. ``weights``: "binary", a nonzero level weighs 1 (else 0); "grey", the level over the largest of
    its depth (255 for 8 bits, 65535 for 16; a floating-point sample as it is)."""

    folder: pathlib.Path | None
    weights: str
    mode: str = "statistics"  # how SSIM and MS-SSIM use the weights (``kivo.ssim``'s ``mask_mode``)

    @property
    def source(self) -> str:
        """The folder, or "alpha"."""
        return "alpha" if self.folder is None else str(self.folder)

    def describe(self) -> str:
        """The mask as the console and the report state it."""
        where = ("the reference's alpha channel (--alpha-mask)" if self.folder is None
                 else f"{self.folder} (--masks)")
        how = "nonzero: 1" if self.weights == "binary" else "level / largest level"
        return f"{where}, {self.weights} weights ({how}), {self.mode} mode for SSIM and MS-SSIM"


def with_masks(pairs: Sequence[Pair], folder: pathlib.Path) -> tuple[list[Pair], list[Outcome]]:
    """The pairs with their masks' files, and an outcome for every pair without one. A pair's mask is the image of
    ``folder`` at its reference's relative path (as listed, for a list), or else the one image there of the same
    name with another extension (``a.png`` for ``a.jpg``); none, or several such, fail the pair."""
    masks = _images_below(folder)
    by_stem: dict[str, list[str]] = {}
    for name in sorted(masks):
        by_stem.setdefault(str(pathlib.PurePosixPath(name).with_suffix("")), []).append(name)
    found, failed = [], []
    for pair in pairs:
        name = pathlib.PurePosixPath(pair.reference)
        if name.is_absolute() or ".." in name.parts:
            failure = f"missing mask: {pair.reference} is not a relative path to look up in {folder}"
        elif name.as_posix() in masks:
            found.append(dataclasses.replace(pair, mask_path=masks[name.as_posix()]))
            continue
        else:
            candidates = by_stem.get(str(name.with_suffix("")), [])
            if len(candidates) == 1:
                found.append(dataclasses.replace(pair, mask_path=masks[candidates[0]]))
                continue
            failure = (f"ambiguous mask: {', '.join(candidates)} in {folder} all stand for {name}" if candidates
                       else f"missing mask: no {name} in {folder}, nor an image of that name with another extension")
        failed.append(Outcome(pair.index, pair.reference, pair.distorted, failure=failure, model=pair.model))
    return found, failed


# ---- Decoding (in the DataLoader's workers) ------------------------------------------------------------------


class Undecodable(Exception):
    """Why a file was not decoded: the pair's reason."""


MAX_PIXELS = 178_956_970  # the default --max-pixels: an RGB image of float32 samples stays under 2 GiB


def _because(what: str, error: BaseException) -> str:
    """``what``, then the last line of the error's own message in parentheses, when it has one."""
    lines = str(error).strip().splitlines()
    return f"{what} ({lines[-1]})" if lines else what


def _opencv() -> Any:
    """OpenCV, with its own log messages silenced (a failure is reported once, as this pair's reason)."""
    os.environ.setdefault("OPENCV_LOG_LEVEL", "OFF")
    import cv2

    logging = getattr(getattr(cv2, "utils", None), "logging", None)
    if logging is not None:
        logging.setLogLevel(logging.LOG_LEVEL_SILENT)
    return cv2


_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _png_grey_with_alpha(data: np.ndarray) -> bool:
    """Whether the bytes are a PNG whose header says grey + alpha (colour type 4), which the decoder expands to
    colour."""
    return data.size > 25 and data[:8].tobytes() == _PNG_SIGNATURE and data[25] == 4


def _jpeg_size(b: memoryview) -> tuple[int, int] | None:
    """The size in the frame header (SOFn), found by walking the segments that precede it."""
    i = 2
    while i + 4 <= len(b):
        if b[i] != 0xFF:
            return None
        marker = b[i + 1]
        if marker == 0xFF:  # a fill byte
            i += 1
        elif marker == 0x01 or 0xD0 <= marker <= 0xD8:  # markers without a length
            i += 2
        elif 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):  # SOF0..SOF15 (not DHT, JPG, DAC)
            height, width = struct.unpack_from(">HH", b, i + 5)
            return width, height
        elif marker in (0xD9, 0xDA):  # the end, or the scan, before any frame header
            return None
        else:
            length = struct.unpack_from(">H", b, i + 2)[0]
            if length < 2:
                return None
            i += 2 + length
    return None


def _tiff_size(b: memoryview, order: str) -> tuple[int, int] | None:
    """ImageWidth and ImageLength of the first directory, which the decoder reads; classic TIFF or BigTIFF."""
    big = struct.unpack_from(order + "H", b, 2)[0] == 43
    offset, count, entry, value = ("Q", "Q", 20, 12) if big else ("I", "H", 12, 8)
    directory = struct.unpack_from(order + offset, b, 8 if big else 4)[0]
    entries = directory + struct.calcsize(count)
    n = min(struct.unpack_from(order + count, b, directory)[0], (len(b) - entries) // entry)
    size: dict[int, int] = {}
    for at in range(entries, entries + n * entry, entry):
        tag, kind = struct.unpack_from(order + "HH", b, at)
        if tag in (256, 257):
            form = {3: "H", 4: "I", 16: "Q"}.get(kind)  # SHORT, LONG, LONG8
            if form is None:
                return None
            size[tag] = struct.unpack_from(order + form, b, at + value)[0]
    return (size[256], size[257]) if len(size) == 2 else None


def header_size(data: np.ndarray) -> tuple[int, int] | None:
    """(width, height) as the header of a PNG, JPEG or TIFF file states them, read without decoding the samples;
    None for other bytes, or a header cut short."""
    b = memoryview(data)
    try:
        if b[:8] == _PNG_SIGNATURE and b[12:16] == b"IHDR":  # the first chunk
            width, height = struct.unpack_from(">II", b, 16)
            return width, height
        if b[:3] == b"\xff\xd8\xff":
            return _jpeg_size(b)
        if b[:4] in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
            return _tiff_size(b, "<" if b[0] == ord("I") else ">")
    except struct.error:  # cut short
        pass
    return None


def decode(path: pathlib.Path, max_pixels: int) -> np.ndarray:
    """An image as float32 (C, H, W) samples in [0, 1]: grey or RGB, alpha dropped, EXIF orientation applied.

    With ``max_pixels`` (0: no limit), a file whose header states more pixels, or that has no PNG, JPEG or TIFF
    header to read the size from, is refused before its samples are decoded."""
    return _decode(path, max_pixels, alpha=False)[0]


def decode_with_alpha(path: pathlib.Path, max_pixels: int) -> tuple[np.ndarray, np.ndarray | None]:
    """``decode``'s samples, and the image's alpha channel as a float32 (H, W) plane scaled as the samples are (the
    level over the largest of its depth), or None for an image without one."""
    return _decode(path, max_pixels, alpha=True)


def _alpha_plane(cv2: Any, data: np.ndarray, oriented: np.ndarray, path: pathlib.Path) -> np.ndarray | None:
    """The alpha channel of the file's bytes, None without one: decoded as stored, since the decoder drops it from
    images it turns upright; an image its EXIF orientation turned is refused, its alpha not being turned."""
    try:
        stored = cv2.imdecode(data, cv2.IMREAD_UNCHANGED)
    except cv2.error as e:
        raise Undecodable(_because(f"undecodable file: {path}", e)) from None
    if stored is None or stored.ndim != 3 or stored.shape[2] not in (2, 4):
        return None
    colour = stored[:, :, : oriented.shape[2]]  # (B, G, R) or grey, as ``oriented`` holds them
    if colour.shape != oriented.shape or not np.array_equal(colour, oriented):
        raise Undecodable(f"undecodable alpha channel: {path} is turned by its EXIF orientation, its alpha is not")
    return stored[:, :, -1]


def _decode(path: pathlib.Path, max_pixels: int, alpha: bool) -> tuple[np.ndarray, np.ndarray | None]:
    """The samples, and with ``alpha`` the alpha plane (see ``decode`` and ``decode_with_alpha``)."""
    cv2 = _opencv()
    try:
        data = np.fromfile(path, dtype=np.uint8)
        if max_pixels and data.size:
            size = header_size(data)
            if size is None:
                raise Undecodable(f"undecodable file: {path} (no PNG, JPEG or TIFF header)")
            if size[0] * size[1] > max_pixels:
                raise Undecodable(f"image too large: {path} is {size[0]} x {size[1]}, {size[0] * size[1]} pixels, "
                                  f"over --max-pixels {max_pixels}")
        # Any depth and colour, alpha dropped; unlike "unchanged", this applies the EXIF orientation.
        image = cv2.imdecode(data, cv2.IMREAD_ANYDEPTH | cv2.IMREAD_ANYCOLOR) if data.size else None
    except (cv2.error, OSError, ValueError) as e:
        raise Undecodable(_because(f"undecodable file: {path}", e)) from None
    if image is None:
        raise Undecodable(f"undecodable file: {path}" + (" (empty)" if data.size == 0 else ""))
    if image.ndim == 2:
        image = image[:, :, None]
    if image.shape[2] == 4:
        image = image[:, :, :3]
    if _png_grey_with_alpha(data):
        image = image[:, :, :1]
    plane = _alpha_plane(cv2, data, image, path) if alpha else None
    if image.shape[2] == 3:
        image = image[:, :, ::-1]  # the decoder's BGR order to RGB
    if image.dtype == np.uint8:
        scale = 255.0
    elif image.dtype == np.uint16:
        scale = 65535.0
    elif image.dtype.kind == "f":
        scale = 1.0
    else:
        raise Undecodable(f"undecodable file: {path} has {image.dtype} samples")
    samples = np.ascontiguousarray(image.transpose(2, 0, 1), dtype=np.float32)
    samples /= np.float32(scale)  # in place: one float copy of the image at a time
    return samples, None if plane is None else plane.astype(np.float32) / np.float32(scale)


def _describe(shape: Sequence[int]) -> str:
    channels = {1: "grey", 3: "RGB"}.get(shape[0], f"{shape[0]} channels")
    return f"{shape[2]} x {shape[1]} {channels}"


def _decoded(path: pathlib.Path, max_pixels: int, read: Callable[[pathlib.Path, int], Any] | None = None
             ) -> tuple[Any, str | None]:
    """What ``read`` (by default ``decode``) makes of the file, or why it could not be decoded."""
    try:
        return (read or decode)(path, max_pixels), None
    except Undecodable as e:
        return None, str(e)
    except MemoryError as e:
        return None, _because(f"out of memory decoding {path}", e)


def _weights(mask: np.ndarray, weights: str, path: pathlib.Path) -> tuple[np.ndarray | None, str | None]:
    """A (1, H, W) plane of levels in [0, 1] (of a floating-point file: as stored) as float32 weights: 1 where
    nonzero ("binary"), else the level ("grey"); or why it cannot weigh a pair (a weight not finite or negative)."""
    if not np.isfinite(mask).all() or (mask < 0).any():
        return None, f"invalid mask: {path} has weights that are negative or not finite"
    return ((mask > 0).astype(np.float32) if weights == "binary" else mask), None


class PairImages(torch.utils.data.Dataset):
    """Decodes the pairs of one reference at a time (the reference, and its mask, once for all its models); an item
    is a list of (pair position, reference, distorted, failure, mask), one per pair, the mask a (1, H, W) tensor of
    weights with ``masks`` (else None)."""

    def __init__(self, pairs: Sequence[Pair], max_pixels: int, masks: Masks | None = None) -> None:
        self.pairs, self.max_pixels, self.masks = pairs, max_pixels, masks
        self.groups = by_reference(pairs)

    def __len__(self) -> int:
        return len(self.groups)

    def reference(self, pair: Pair) -> tuple[np.ndarray | None, np.ndarray | None, str | None]:
        """A pair's reference, its mask's weights (None without ``masks``), or why it cannot be compared."""
        if self.masks is None:
            reference, failure = _decoded(pair.reference_path, self.max_pixels)
            return reference, None, failure
        if self.masks.folder is None:
            decoded, failure = _decoded(pair.reference_path, self.max_pixels, decode_with_alpha)
            if decoded is None:
                return None, None, failure
            reference, mask = decoded
            if mask is None:
                return None, None, f"no alpha channel: {pair.reference_path} has none to weigh the pair with"
            mask, path = mask[None], pair.reference_path
        else:
            reference, failure = _decoded(pair.reference_path, self.max_pixels)
            if reference is None:
                return None, None, failure
            assert pair.mask_path is not None
            mask, failure = _decoded(pair.mask_path, self.max_pixels)
            if mask is None:
                return None, None, "mask " + failure  # type: ignore[operator]
            if mask.shape[0] != 1:
                return None, None, f"mask not grey: {pair.mask_path} is {_describe(mask.shape)}"
            if mask.shape[1:] != reference.shape[1:]:
                return None, None, (f"mask size mismatch: reference {_describe(reference.shape)}, mask "
                                    f"{_describe(mask.shape)} ({pair.mask_path})")
            path = pair.mask_path
        weights, failure = _weights(mask, self.masks.weights, path)
        return (None, None, failure) if weights is None else (reference, weights, None)

    def __getitem__(self, g: int) -> list[tuple[int, Any, Any, str | None, Any]]:
        positions = self.groups[g]
        reference, mask, failure = self.reference(self.pairs[positions[0]])
        if reference is None:
            return [(i, None, None, failure, None) for i in positions]
        weights = None if mask is None else torch.from_numpy(mask)
        items: list[tuple[int, Any, Any, str | None, Any]] = []
        for i in positions:
            distorted, failure = _decoded(self.pairs[i].distorted_path, self.max_pixels)
            if distorted is not None and reference.shape != distorted.shape:
                what = "channel" if reference.shape[1:] == distorted.shape[1:] else "size"
                distorted, failure = None, (f"{what} mismatch: reference {_describe(reference.shape)}, "
                                            f"distorted {_describe(distorted.shape)}")
            items.append((i, None, None, failure, None) if distorted is None
                         else (i, torch.from_numpy(reference), torch.from_numpy(distorted), None, weights))
        return items
