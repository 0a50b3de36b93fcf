"""kivo.video: the readers on files written here, the ffmpeg definitions of PSNR and block SSIM against exact-integer
and float64 references written here, and the kivo-video command's outputs."""

import re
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
        stored = [(p[1], p[2], p[0]) if chroma == "rgb" else p for p in frames]  # planar RGB files hold G, B, R
        path.write_bytes(b"".join(frame_bytes(p, fmt) for p in stored))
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


# ---- ffmpeg's definitions ---------------------------------------------------------------------------------------


def reference_block_ssim(a, b, depth):
    """The mean over 8 x 8 windows (2 x 2 blocks of 4 x 4, stepped by 4) of the windows' SSIM: float32 with integer
    constants for 8-bit samples, float64 above; NaN without a window."""
    a, b = a.astype(np.int64), b.astype(np.int64)
    h4, w4 = a.shape[0] // 4, a.shape[1] // 4

    def windows(v):
        s = v[:4 * h4, :4 * w4].reshape(h4, 4, w4, 4).sum(axis=(1, 3))
        return s[:-1, :-1] + s[1:, :-1] + s[:-1, 1:] + s[1:, 1:]

    s1, s2, ss, s12 = windows(a), windows(b), windows(a * a + b * b), windows(a * b)
    var, cov = 64 * ss - s1 * s1 - s2 * s2, 64 * s12 - s1 * s2
    if depth == 8:
        c1, c2 = int(.01 * .01 * 255 * 255 * 64 + .5), int(.03 * .03 * 255 * 255 * 64 * 63 + .5)
        f = np.float32
        v = (f(2 * s1 * s2 + c1) * f(2 * cov + c2)) / (f(s1 * s1 + s2 * s2 + c1) * f(var + c2))
    else:
        m = (1 << depth) - 1
        c1, c2 = .01 * .01 * m * m * 64, .03 * .03 * m * m * 64 * 63
        v = (2 * s1 * s2 + c1) * (2 * cov + c2) / ((s1 * s1 + s2 * s2 + c1) * (var + c2))
    return float(np.mean(v.astype(np.float64))) if v.size else float("nan")


def distorted_frames(fmt, rng, frames):
    """Reference frames, and distorted ones (noise, clipped; the second frame identical)."""
    hi = (1 << fmt.depth) - 1
    ref = random_planes(fmt, rng, frames)
    dist = [tuple(p if i == 1 else np.clip(p.astype(np.int64) + rng.integers(-hi // 6, hi // 6 + 1, p.shape), 0, hi)
                  .astype(p.dtype) for p in f) for i, f in enumerate(ref)]
    return ref, dist


CASES = [("420", 8, 37, 26), ("422", 10, 30, 21), ("444", 12, 19, 17), ("gray", 16, 23, 9)]


@pytest.mark.host_library
def test_psnr_and_ssim_per_frame_and_summary_follow_the_definitions(tmp_path):
    rng = np.random.default_rng(3)
    for chroma, depth, w, h in CASES:
        fmt = video.VideoFormat(w, h, chroma, depth)
        colour = {"gray": "mono"}.get(chroma, chroma) + ("" if depth == 8 else ("p" if chroma != "gray" else "")
                                                          + str(depth))
        ref, dist = distorted_frames(fmt, rng, 3)
        write_y4m(tmp_path / "ref.y4m", colour, fmt, ref)
        write_y4m(tmp_path / "dist.y4m", colour, fmt, dist)
        opened = [video.open(tmp_path / "ref.y4m"), video.open(tmp_path / "dist.y4m")]
        comparison = video.compare(*opened, batch=2)
        records = list(comparison)
        assert [r.n for r in records] == [1, 2, 3]
        sizes = [a.size for a in ref[0]]
        peak = float((1 << depth) - 1)
        mses, alls = [], []
        for r, a, b in zip(records, ref, dist):
            sse = [int(((x.astype(np.int64) - y) ** 2).sum()) for x, y in zip(a, b)]
            mse = [s / n for s, n in zip(sse, sizes)]
            ssim = [reference_block_ssim(x, y, depth) for x, y in zip(a, b)]
            assert r.mse == pytest.approx(mse, rel=1e-15)
            assert r.psnr == pytest.approx([10 * np.log10(peak ** 2 / m) if m else np.inf for m in mse], rel=1e-14)
            assert r.mse_avg == pytest.approx(sum(sse) / sum(sizes), rel=1e-14)
            np.testing.assert_allclose(r.ssim, ssim, rtol=0, atol=1e-12)
            # Weighted by the planes' shares of the samples, in plane order.
            shares = [n / sum(sizes) for n in sizes]
            want_all = float(np.add.reduce(np.multiply(ssim, shares)))
            assert r.ssim_all == pytest.approx(want_all, abs=1e-12)
            assert r.ssim_all_db == (np.inf if want_all >= 1 else pytest.approx(10 * np.log10(1 / (1 - want_all))))
            mses.append(mse + [float(np.add.reduce(np.multiply(mse, shares)))])
            alls.append(want_all)
        assert records[1].psnr_avg == np.inf and records[1].ssim == (1.0,) * len(sizes)
        s = comparison.summary
        mean_mse = np.mean(mses, axis=0)
        assert s.frames == 3
        assert s.psnr + (s.psnr_avg,) == pytest.approx([10 * np.log10(peak ** 2 / m) for m in mean_mse], rel=1e-14)
        assert (s.psnr_min, s.psnr_max) == (min(r.psnr_avg for r in records), np.inf)
        assert s.ssim_all == pytest.approx(np.mean(alls), abs=1e-12)
        assert s.ssim == pytest.approx(np.mean([r.ssim for r in records], axis=0), abs=1e-15)
        assert s.ssim_all_db == pytest.approx(10 * np.log10(3 / (3 - np.sum(alls))), abs=1e-9)
        for v in opened:
            v.close()


@pytest.mark.host_library
def test_block_ssim_operator_on_tensors_and_its_batching_rule():
    import torch
    from kivo import _torch as ops

    rng = np.random.default_rng(4)
    x = torch.from_numpy(rng.integers(0, 1024, (2, 3, 12, 17)).astype(np.uint16))
    y = torch.from_numpy(rng.integers(0, 1024, (2, 3, 12, 17)).astype(np.uint16))
    ssim, sse = ops.call("block_ssim", x.reshape(6, 12, 17), y.reshape(6, 12, 17), 10)
    assert ssim.dtype == torch.float64 and sse.dtype == torch.uint64
    want = [reference_block_ssim(a.numpy(), b.numpy(), 10) for a, b in zip(x.reshape(6, 12, 17), y.reshape(6, 12, 17))]
    np.testing.assert_allclose(ssim.numpy(), want, rtol=0, atol=1e-12)
    mapped_ssim, mapped_sse = torch.func.vmap(lambda a, b: ops.call("block_ssim", a, b, 10))(x, y)
    assert torch.equal(mapped_ssim.reshape(6), ssim) and torch.equal(mapped_sse.reshape(6), sse)


# ---- The kivo-video command ---------------------------------------------------------------------------------------


def stats_fields(line):
    """A stats-file line as {key: value}; SSIM's "All:v (dB)" gives All and All_db."""
    line = re.sub(r"\(([^)]+)\)", r"All_db:\1", line)
    return {k: float(v) for k, v in (field.split(":") for field in line.split())}


@pytest.mark.host_library
def test_command_writes_the_stats_lines_records_and_pooled_values(tmp_path, capsys):
    import csv
    import json

    from kivo.video._cli import main

    rng = np.random.default_rng(5)
    fmt = video.VideoFormat(36, 20, "420", 10)
    ref, dist = distorted_frames(fmt, rng, 4)
    write_y4m(tmp_path / "ref.y4m", "420p10", fmt, ref)
    write_y4m(tmp_path / "dist.y4m", "420p10", fmt, dist[:3])
    out = {k: tmp_path / k for k in ("p.log", "s.log", "r.csv", "r.json")}
    status = main([str(tmp_path / "ref.y4m"), str(tmp_path / "dist.y4m"), "--stats-psnr", str(out["p.log"]),
                   "--stats-ssim", str(out["s.log"]), "--csv", str(out["r.csv"]), "--json", str(out["r.json"]),
                   "--batch", "2"])
    printed = capsys.readouterr().out
    assert status == 1 and "has 1 more frame than" in printed and "compared the 3 common frames" in printed
    records = list(video.compare(video.open(tmp_path / "ref.y4m"), video.open(tmp_path / "dist.y4m")))
    psnr = [stats_fields(line) for line in out["p.log"].read_text().splitlines()]
    ssim = [stats_fields(line) for line in out["s.log"].read_text().splitlines()]
    assert list(psnr[0]) == ["n", "mse_avg", "mse_y", "mse_u", "mse_v", "psnr_avg", "psnr_y", "psnr_u", "psnr_v"]
    assert list(ssim[0]) == ["n", "Y", "U", "V", "All", "All_db"]
    for r, p, s in zip(records, psnr, ssim, strict=True):
        assert p["n"] == s["n"] == r.n
        assert [p["mse_y"], p["mse_u"], p["mse_v"], p["mse_avg"]] == pytest.approx([*r.mse, r.mse_avg], abs=0.005)
        assert [p["psnr_y"], p["psnr_u"], p["psnr_v"], p["psnr_avg"]] == pytest.approx([*r.psnr, r.psnr_avg],
                                                                                       abs=0.005)
        assert [s["Y"], s["U"], s["V"], s["All"], s["All_db"]] == pytest.approx([*r.ssim, r.ssim_all, r.ssim_all_db],
                                                                                abs=5e-7)
    assert psnr[1]["psnr_y"] == np.inf  # the identical frame
    summary = re.search(r"^PSNR y:(\S+) u:\S+ v:\S+ average:(\S+) min:(\S+) max:(\S+)$", printed, re.M)
    mean_mse = np.mean([r.mse_avg for r in records])
    assert float(summary[2]) == pytest.approx(10 * np.log10(1023 ** 2 / mean_mse), abs=0.005)
    assert (float(summary[3]), summary[4]) == (pytest.approx(min(r.psnr_avg for r in records), abs=5e-7), "inf")
    # The identical frame's planes combine to exactly 1 (ffmpeg's "All:1.000000 (inf)"), and the psnr lines end
    # with a space, as ffmpeg writes them.
    assert (ssim[1]["All"], ssim[1]["All_db"]) == (1.0, np.inf)
    assert out["p.log"].read_text().splitlines()[0].endswith(" ")
    assert re.search(r"^SSIM Y:\S+ \(\S+\) U:\S+ \(\S+\) V:\S+ \(\S+\) All:\S+ \(\S+\)$", printed, re.M)

    rows = list(csv.reader(out["r.csv"].open()))
    assert [row[0] for row in rows] == ["frame", "1", "2", "3", "mean", "harmonic_mean", "min", "max"]
    column = rows[0].index("ssim_y")
    assert float(rows[4][column]) == pytest.approx(np.mean([r.ssim[0] for r in records]), abs=1e-15)
    assert float(rows[6][column]) == min(r.ssim[0] for r in records)
    document = json.loads(out["r.json"].read_text())
    assert [f["frame"] for f in document["frames"]] == [1, 2, 3] and document["frames"][1]["psnr_y"] == "inf"
    assert document["pooled"]["max"]["ssim_all"] == max(r.ssim_all for r in records)
    assert document["compared"] == 3 and document["notes"]


@pytest.mark.host_library
def test_command_refuses_mismatched_videos_and_keeps_the_frames_before_a_truncation(tmp_path, capsys):
    from kivo.video._cli import main

    rng = np.random.default_rng(6)
    fmt = video.VideoFormat(16, 16, "444", 8)
    ref, dist = distorted_frames(fmt, rng, 3)
    write_y4m(tmp_path / "ref.y4m", "444", fmt, ref)
    (tmp_path / "grey.yuv").write_bytes(b"\0" * 16 * 16 * 3)
    assert main([str(tmp_path / "ref.y4m"), str(tmp_path / "grey.yuv"), "--size", "16x16", "--pixel-format",
                 "gray"]) == 2
    assert "differ in size or format" in capsys.readouterr().err
    assert main([str(tmp_path / "ref.y4m"), str(tmp_path / "ref.y4m"), "--metrics", "vmaf"]) == 2
    write_y4m(tmp_path / "cut.y4m", "444", fmt, dist)
    (tmp_path / "cut.y4m").write_bytes((tmp_path / "cut.y4m").read_bytes()[:-10])
    status = main([str(tmp_path / "ref.y4m"), str(tmp_path / "cut.y4m"), "--stats-ssim", str(tmp_path / "s.log"),
                   "--batch", "1"])
    assert status == 1 and "cut.y4m: frame 3 is truncated" in capsys.readouterr().err
    assert len((tmp_path / "s.log").read_text().splitlines()) == 2


@pytest.mark.host_library
def test_interrupted_run_leaves_valid_outputs_and_tensor_frames_give_the_same_records(tmp_path, monkeypatch, capsys):
    import json

    import torch

    from kivo.video import _metrics
    from kivo.video._cli import main

    rng = np.random.default_rng(8)
    fmt = video.VideoFormat(24, 16, "rgb", 8)
    ref, dist = distorted_frames(fmt, rng, 5)
    for name, frames in (("ref", ref), ("dist", dist)):
        (tmp_path / f"{name}.rgb").write_bytes(b"".join(frame_bytes((p[1], p[2], p[0]), fmt) for p in frames))
    paths = [str(tmp_path / "ref.rgb"), str(tmp_path / "dist.rgb"), "--size", "24x16", "--pixel-format", "gbrp"]
    records = list(video.compare(video.open(paths[0], size=(24, 16), pixel_format="gbrp"),
                                 video.open(paths[1], size=(24, 16), pixel_format="gbrp"), batch=2))
    on_tensors = list(video.compare(video.open(paths[0], size=(24, 16), pixel_format="gbrp"),
                                    video.open(paths[1], size=(24, 16), pixel_format="gbrp"), batch=3,
                                    device="cpu"))
    assert on_tensors == records
    frame = next(video.open(paths[0], size=(24, 16), pixel_format="gbrp", device="cpu"))
    assert all(isinstance(p, torch.Tensor) and torch.equal(p, torch.from_numpy(q)) for p, q in zip(frame, ref[0]))

    # Ctrl-C while the third frame is compared: the frames before it are in the outputs, which stay well-formed.
    compute = _metrics.frame_records

    def interrupted(ref, dist, fmt, first, *args, **kwargs):
        if first + len(ref[0]) > 3:
            raise KeyboardInterrupt
        return compute(ref, dist, fmt, first, *args, **kwargs)

    monkeypatch.setattr(_metrics, "frame_records", interrupted)
    status = main([*paths, "--batch", "2", "--json", str(tmp_path / "r.json"), "--stats-psnr", str(tmp_path / "p.log")])
    assert status == 1 and "interrupted after 2 frames" in capsys.readouterr().err
    document = json.loads((tmp_path / "r.json").read_text())
    assert [f["mse_r"] for f in document["frames"]] == [r.mse[0] for r in records[:2]]
    assert (tmp_path / "p.log").read_text().splitlines()[1].startswith("n:2 mse_avg:")


@pytest.mark.host_library
def test_kivo_convention_takes_the_gaussian_ssim_of_each_plane(tmp_path):
    import torch

    import reference as R

    rng = np.random.default_rng(7)
    for chroma, depth, w, h in (("420", 10, 30, 24), ("444", 8, 13, 12), ("420", 8, 30, 20)):
        fmt = video.VideoFormat(w, h, chroma, depth)
        colour = chroma + ("" if depth == 8 else f"p{depth}")
        ref, dist = distorted_frames(fmt, rng, 2)
        write_y4m(tmp_path / "ref.y4m", colour, fmt, ref)
        write_y4m(tmp_path / "dist.y4m", colour, fmt, dist)
        gaussian = list(video.compare(video.open(tmp_path / "ref.y4m"), video.open(tmp_path / "dist.y4m"),
                                      convention="kivo"))
        block = list(video.compare(video.open(tmp_path / "ref.y4m"), video.open(tmp_path / "dist.y4m")))
        for g, b, a, d in zip(gaussian, block, ref, dist):
            assert g.mse == b.mse  # PSNR is the same in both conventions
            for got, x, y in zip(g.ssim, a, d):
                if min(x.shape) < 11:  # 4:2:0 chroma of 20 rows: 10
                    assert np.isnan(got)
                    continue
                t = [torch.from_numpy(v.astype(np.float64))[None, None] for v in (x, y)]
                want = R.ssim(*t, R.gaussian(), float((1 << depth) - 1))[0].item()
                assert got == pytest.approx(want, abs=2e-6)


@pytest.mark.host_library
def test_subsampled_frames_and_plane_weights(tmp_path, capsys):
    from kivo.video._cli import main

    rng = np.random.default_rng(8)
    fmt = video.VideoFormat(24, 20, "420", 8)
    ref, dist = distorted_frames(fmt, rng, 5)  # the second frame identical
    write_y4m(tmp_path / "ref.y4m", "420", fmt, ref)
    write_y4m(tmp_path / "dist.y4m", "420", fmt, dist)
    pair = lambda: (video.open(tmp_path / "ref.y4m"), video.open(tmp_path / "dist.y4m"))  # noqa: E731
    every = list(video.compare(*pair()))
    weighted = video.compare(*pair(), skip=1, subsample=2, plane_weights="6:1:1")
    records = list(weighted)
    assert [r.mse for r in records] == [every[1].mse, every[3].mse] and [r.n for r in records] == [1, 2]
    for r in records:  # the planes' PSNRs and SSIMs averaged 6:1:1, the MSEs too
        assert r.psnr_avg == pytest.approx((6 * r.psnr[0] + r.psnr[1] + r.psnr[2]) / 8)
        assert r.ssim_all == pytest.approx((6 * r.ssim[0] + r.ssim[1] + r.ssim[2]) / 8, abs=1e-15)
        assert r.mse_avg == pytest.approx((6 * r.mse[0] + r.mse[1] + r.mse[2]) / 8)
    assert records[0].psnr_avg == np.inf
    s = weighted.summary
    assert s.psnr_avg == pytest.approx((6 * s.psnr[0] + s.psnr[1] + s.psnr[2]) / 8)
    for r in video.compare(*pair(), plane_weights="luma"):
        assert (r.psnr_avg, r.ssim_all) == (r.psnr[0], r.ssim[0])
    for option in (["--plane-weights", "1:2"], ["--subsample", "0"]):
        assert main([str(tmp_path / "ref.y4m"), str(tmp_path / "dist.y4m"), *option]) == 2
        assert option[0] + " must be" in capsys.readouterr().err


@pytest.mark.host_library
def test_ms_ssim_of_each_plane_at_its_own_size(tmp_path, capsys):
    import kivo
    from kivo.video._cli import main

    rng = np.random.default_rng(9)
    fmt = video.VideoFormat(192, 180, "420", 10)
    ref, dist = distorted_frames(fmt, rng, 1)
    write_y4m(tmp_path / "ref.y4m", "420p10", fmt, ref)
    write_y4m(tmp_path / "dist.y4m", "420p10", fmt, dist)
    (r,) = video.compare(video.open(tmp_path / "ref.y4m"), video.open(tmp_path / "dist.y4m"), metrics=["ms-ssim"])
    want = float(kivo.ms_ssim(ref[0][0][None, None].astype(np.float32), dist[0][0][None, None].astype(np.float32),
                              data_range=1023.0))
    assert r.ms_ssim[0] == pytest.approx(want, abs=1e-12) and np.isnan(r.ms_ssim[1:]).all()  # chroma: 96 x 90
    assert main([str(tmp_path / "ref.y4m"), str(tmp_path / "dist.y4m"), "--metrics", "psnr,ms-ssim"]) == 0
    assert f"MS-SSIM Y:{r.ms_ssim[0]:f} U:nan V:nan All:nan" in capsys.readouterr().out


@pytest.fixture
def pair_list(tmp_path):
    """A list of four pairs, with paths relative to it: one compared to its end, one of unequal lengths (the name
    left to default), one of different formats, one whose distorted file is missing."""
    rng = np.random.default_rng(10)
    fmt, other = video.VideoFormat(24, 20, "420", 8), video.VideoFormat(24, 20, "444", 8)
    (tmp_path / "enc").mkdir()
    for name, count in (("a", 4), ("b", 3)):
        ref, dist = distorted_frames(fmt, rng, 4)
        write_y4m(tmp_path / f"{name}.y4m", "420", fmt, ref)
        write_y4m(tmp_path / "enc" / f"{name}_crf30.y4m", "420", fmt, dist[:count])
    write_y4m(tmp_path / "enc" / "c.y4m", "444", other, random_planes(other, rng, 4))
    listing = tmp_path / "list.csv"
    listing.write_text("reference,distorted,name\na.y4m,enc/a_crf30.y4m,first\nb.y4m,enc/b_crf30.y4m\n"
                       "a.y4m,enc/c.y4m,third\nb.y4m,enc/gone.y4m,\n")
    return listing


def test_pairs_give_each_pair_the_summary_of_its_single_run(pair_list, tmp_path, capsys):
    import csv
    import json

    from kivo.video._cli import main

    options = ["--skip", "1", "--plane-weights", "6:1:1", "--batch", "2", "--quiet"]
    status = main(["--pairs", str(pair_list), "--csv", str(tmp_path / "p.csv"), "--json", str(tmp_path / "p.json"),
                   *options])
    assert status == 1
    assert "4 pairs of" in capsys.readouterr().out.splitlines()[-1]
    rows = list(csv.DictReader((tmp_path / "p.csv").open()))
    pairs = json.loads((tmp_path / "p.json").read_text())["pairs"]
    assert [r["name"] for r in rows] == [p["name"] for p in pairs] == ["first", "b_crf30", "third", "gone"]
    for row, pair, files in zip(rows, pairs, [("a.y4m", "enc/a_crf30.y4m"), ("b.y4m", "enc/b_crf30.y4m")]):
        assert main([str(tmp_path / f) for f in files] + ["--json", str(tmp_path / "one.json"), *options]) == (
            0 if files[0] == "a.y4m" else 1)
        single = json.loads((tmp_path / "one.json").read_text())
        s = single["summary"]
        want = {**{f"psnr_{p}": v for p, v in zip("yuv", s["psnr"])}, **{k: s[k] for k in ("psnr_avg", "psnr_min",
                "psnr_max", "ssim_all", "ssim_all_db")}, **{f"ssim_{p}": v for p, v in zip("yuv", s["ssim"])}}
        assert {k: pair[k] for k in want} == want
        assert {k: float(row[k]) for k in want} == {k: float(v) for k, v in want.items()}
        assert pair["frames"] == int(row["frames"]) == single["compared"] and pair["notes"] == single["notes"]
    assert rows[1]["notes"] and not rows[0]["notes"] and not rows[0]["failure"]
    assert "differ in size or format" in rows[2]["failure"] and rows[2]["psnr_avg"] == ""
    assert pairs[3]["failure"] == f"missing file: {tmp_path / 'enc' / 'gone.y4m'}" and pairs[3]["ssim_all"] is None
    (tmp_path / "clean.csv").write_text("a.y4m,enc/a_crf30.y4m\n")
    assert main(["--pairs", str(tmp_path / "clean.csv"), "--quiet"]) == 0
    for argv in (["--pairs", str(pair_list), "a.y4m"], [], ["--pairs", str(pair_list), "--stats-psnr", "p.log"]):
        assert main(argv) == 2
    # A planar RGB pair's values go to r, g and b columns.
    for name in ("r1", "r2"):
        (tmp_path / f"{name}.rgb").write_bytes(np.random.default_rng(len(name) + ord(name[1])).integers(
            0, 256, 2 * 3 * 64, dtype=np.uint8).tobytes())
    (tmp_path / "rgb.csv").write_text("r1.rgb,r2.rgb\n")
    raw = ["--size", "8x8", "--pixel-format", "gbrp", "--quiet"]
    assert main(["--pairs", str(tmp_path / "rgb.csv"), "--csv", str(tmp_path / "rgb_rows.csv"), *raw]) == 0
    assert main([str(tmp_path / "r1.rgb"), str(tmp_path / "r2.rgb"), "--json", str(tmp_path / "rgb.json"), *raw]) == 0
    (row,) = csv.DictReader((tmp_path / "rgb_rows.csv").open())
    psnr = json.loads((tmp_path / "rgb.json").read_text())["summary"]["psnr"]
    assert [float(row[f"psnr_{p}"]) for p in "rgb"] == psnr and row["psnr_y"] == ""


def test_pairs_shared_by_two_processes_give_the_rows_of_one(pair_list, tmp_path):
    import subprocess

    from kivo.video._cli import main

    assert main(["--pairs", str(pair_list), "--csv", str(tmp_path / "one.csv"), "--quiet"]) == 1
    result = subprocess.run([sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node=2",
                             "-m", "kivo.video", "--pairs", str(pair_list), "--csv", str(tmp_path / "two.csv")],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 1 and "SIGABRT" not in result.stderr, result.stderr[-3000:]
    assert "2 processes" in result.stdout and len(result.stdout.splitlines()) == 5
    assert (tmp_path / "two.csv").read_text() == (tmp_path / "one.csv").read_text()
