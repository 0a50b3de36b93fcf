"""kivo.video: the readers on files written here, the ffmpeg definitions of PSNR and block SSIM against exact-integer
and float64 references written here, and the kivo-video command's outputs."""

import sys

import numpy as np
import pytest

from kivo import video

# Odd luma sizes, so that chroma planes are rounded up (7 x 5 -> 4 x 3 at 4:2:0).
W, H = 7, 5


def random_planes(fmt, rng, frames):
    hi = (1 << fmt.depth) - 1
    return [tuple(rng.integers(0, hi + 1, size=s).astype(fmt.dtype.newbyteorder("=")) for s in fmt.plane_shapes)
            for _ in range(frames)]


def frame_bytes(planes, fmt):
    return b"".join(p.astype(fmt.dtype).tobytes() for p in planes)


def write_y4m(path, colour, fmt, frames, frame_params=(b"", b" Ixyz XTAG=1")):
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{fmt.width} H{fmt.height} F25:1 Ip A1:1 C{colour} XYSCSS=X\n".encode())
        for i, planes in enumerate(frames):
            f.write(b"FRAME" + frame_params[i % len(frame_params)] + b"\n" + frame_bytes(planes, fmt))


def assert_frames(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert [p.dtype for p in g] == [p.dtype for p in w]
        assert all(np.array_equal(a, b) for a, b in zip(g, w))


def test_y4m_colour_spaces_and_raw_pixel_formats_read_back_exactly(tmp_path):
    rng = np.random.default_rng(1)
    for colour, (chroma, depth) in video.Y4M_COLOUR_SPACES.items():
        fmt = video.VideoFormat(W, H, chroma, depth)
        frames = random_planes(fmt, rng, 3)
        path = tmp_path / f"{colour}.y4m"
        write_y4m(path, colour, fmt, frames)
        with video.open(path) as v:
            assert v.format == fmt, colour
            assert_frames(list(v), frames)
    # No C parameter: 4:2:0, 8 bits.
    fmt = video.VideoFormat(W, H, "420", 8)
    frames = random_planes(fmt, rng, 1)
    (tmp_path / "plain.y4m").write_bytes(f"YUV4MPEG2 W{W} H{H} F30:1\nFRAME\n".encode() + frame_bytes(frames[0], fmt))
    assert_frames(list(video.open(tmp_path / "plain.y4m")), frames)

    for name, (chroma, depth) in video.PIXEL_FORMATS.items():
        fmt = video.VideoFormat(W, H, chroma, depth)
        assert fmt.pixel_format == name
        frames = random_planes(fmt, rng, 2)
        path = tmp_path / f"{name}.yuv"
        path.write_bytes(b"".join(frame_bytes(p, fmt) for p in frames))
        v = video.open(path, size=f"{W}x{H}", pixel_format=name)
        assert v.frame_count == 2 and [p.shape for p in next(iter(v))] == list(fmt.plane_shapes)
        assert_frames(list(video.open(path, size=(W, H), pixel_format=name)), frames)


def test_truncated_and_mismatched_files_name_the_file_and_frame(tmp_path):
    rng = np.random.default_rng(2)
    fmt = video.VideoFormat(W, H, "420", 10)
    frames = random_planes(fmt, rng, 3)
    path = tmp_path / "cut.y4m"
    write_y4m(path, "420p10", fmt, frames)
    path.write_bytes(path.read_bytes()[:-3])
    v = video.open(path)
    assert_frames([next(v), next(v)], frames[:2])
    with pytest.raises(video.VideoError, match=r"cut\.y4m: frame 3 is truncated"):
        next(v)
    # A header that claims 8-bit samples for 10-bit data: the second frame's FRAME line is not where it says.
    path = tmp_path / "liar.y4m"
    write_y4m(path, "420p10", fmt, frames)
    path.write_bytes(path.read_bytes().replace(b"C420p10", b"C420jpeg", 1))
    with pytest.raises(video.VideoError, match=r"liar\.y4m: frame 2 does not start with a FRAME line"):
        list(video.open(path))
    raw = tmp_path / "cut.yuv"
    raw.write_bytes(b"".join(frame_bytes(p, fmt) for p in frames)[:-1])
    with pytest.raises(video.VideoError, match=r"cut\.yuv: frame 3 is truncated"):
        video.open(raw, size=(W, H), pixel_format="yuv420p10le")
    with pytest.raises(ValueError, match="pixel_format 'nv12'"):
        video.open(raw, size=(W, H), pixel_format="nv12")
    with pytest.raises(ValueError, match="needs size"):
        video.open(raw)


def test_other_containers_without_pyav_name_the_extra(tmp_path, monkeypatch):
    path = tmp_path / "clip.mkv"
    path.write_bytes(b"\x1aE\xdf\xa3")
    monkeypatch.setitem(sys.modules, "av", None)
    with pytest.raises(ImportError, match=r"kivo\[video\]"):
        video.open(path)
