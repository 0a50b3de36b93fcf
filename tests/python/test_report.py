"""kivo-evaluate --report and --maps on a small run the test writes: the page parses, names every pair, links only
to files that exist, shows the plots and the worst pairs in order, and renders in a headless browser; the maps hold
the functional API's map."""

import html.parser
import json
import pathlib
import shutil
import subprocess
import sys

import cv2
import numpy as np
import pytest
import torch

import kivo
from test_evaluate import evaluate, pair_images, read_rows, write


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.headings, self.text, self.ids, self._heading = [], [], [], set(), False

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        self.links += [attributes[k] for k in ("href", "src") if k in attributes]
        self.ids |= {attributes["id"]} if "id" in attributes else set()
        self._heading = tag == "h3"

    def handle_data(self, data):
        self.text.append(data)
        if self._heading:
            self.headings.append(data)
            self._heading = False


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("report")
    ref, dis = root / "reference", root / "distorted"
    for i, shape in enumerate([(40, 48, 3), (36, 30), (44, 40, 3), (30, 34, 3), (32, 32)]):
        a, b = pair_images(shape, np.uint8, 50 + i)
        noisy = np.clip(a.astype(int) + (b.astype(int) - a) * (i + 1) // 3, 0, 255).astype(np.uint8)
        write(ref / f"p{i}.png", a)
        write(dis / f"p{i}.png", noisy)
    write(ref / "odd.png", a)
    write(dis / "odd.png", a[:, :20])
    result = evaluate(ref, dis, "--metrics", "ssim,psnr,mae", "--report", root / "out", "--report-worst", "3",
                      "--csv", root / "rows.csv", "--maps", root / "maps", "--maps-format", "npy", "--workers", "0")
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
    return root


def test_report_page(run):
    page = Page()
    page.feed((run / "out" / "index.html").read_text())
    text = " ".join(page.text)
    rows = read_rows(run / "rows.csv")
    for row in rows:
        assert row["reference"] in text
    assert "size mismatch: reference 32 x 32 grey, distorted 20 x 32 grey" in text
    for link in page.links:
        assert link[1:] in page.ids if link.startswith("#") else (run / "out" / link).is_file(), link
    assert {f"plots/{m}.png" for m in ("ssim", "psnr", "mae")} <= set(page.links)
    worst = sorted((r for r in rows if r["ssim"]), key=lambda r: float(r["ssim"]))[:3]
    assert page.headings == [f"{i}. {r['reference']}" for i, r in enumerate(worst, 1)]
    # Four thumbnails and two zoomed crops (reference, distorted) per worst pair, each a link and an image.
    assert len([link for link in page.links if link.startswith("worst/")]) == 3 * 6 * 2
    # Every compared pair's row links to both its image files.
    assert {"../reference/p0.png", "../distorted/p0.png", "#worst-1", "#failed"} <= set(page.links)


def test_maps_hold_the_functional_map(run):
    for name in ("p0", "p1"):
        decoded = [cv2.imread(str(run / side / f"{name}.png"), cv2.IMREAD_UNCHANGED) for side in ("reference",
                                                                                                 "distorted")]
        x, y = (torch.from_numpy(np.atleast_3d(d)[:, :, ::-1].copy()).permute(2, 0, 1)[None].float() / 255
                for d in decoded)
        want = kivo.ssim(x, y, return_map=True)[1][0].mean(0).numpy()
        np.testing.assert_array_equal(np.load(run / "maps" / f"{name}.npy"), want)


def screenshot(page, tmp_path, height):
    """The page as headless Chromium renders it, 1000 pixels wide (skips where there is no Chromium)."""
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("no chromium on this machine (CI installs it)")
    shot = tmp_path / "page.png"
    subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path / 'profile'}",
                    f"--window-size=1000,{height}", f"--screenshot={shot}", page.as_uri()],
                   capture_output=True, timeout=120, check=True)
    return cv2.imread(str(shot))


def test_page_renders_in_a_headless_browser(run, tmp_path):
    image = screenshot(run / "out" / "index.html", tmp_path, 1600)
    assert image is not None and image.std() > 20 and len(np.unique(image.reshape(-1, 3), axis=0)) > 100


def test_missing_extra_is_named_once_before_starting(run):
    blocked = "import sys; sys.modules['matplotlib'] = None; sys.argv[0] = 'kivo-evaluate'; import kivo.evaluate as e; e.run()"
    result = subprocess.run([sys.executable, "-c", blocked, str(run / "reference"), str(run / "distorted"),
                             "--report", str(run / "again")], capture_output=True, text=True, timeout=120)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.strip().splitlines() == [
        'kivo-evaluate: matplotlib not found; install the evaluate extra: pip install "kivo[evaluate]" '
        '(pip install ".[evaluate]" from a source tree)']


def test_two_models_side_by_side_with_zoomed_crops_of_the_lowest_ssim(tmp_path):
    """Each model damages one block of each reference; the worst pairs by the models' difference show, for the
    reference and both models, a nearest-neighbour crop holding that block, labelled, and the page renders."""
    rng = np.random.default_rng(3)
    for i in range(2):
        reference = (rng.random((96, 112, 3)) * 64 + 96).astype(np.uint8)
        write(tmp_path / "HR" / f"{i}.png", reference)
        for model, noise in (("a", 4), ("b", 2)):
            damaged = np.clip(reference.astype(int) + rng.integers(-noise, noise + 1, reference.shape), 0, 255)
            if model == "a":
                damaged[60:76, 70:86] = rng.integers(0, 256, (16, 16, 3))
            write(tmp_path / model / f"{i}_{model}.png", damaged.astype(np.uint8))
    result = evaluate(tmp_path / "HR", tmp_path / "a", tmp_path / "b", "--match", "(.*)_[ab]", "--metrics",
                      "ssim,psnr", "--report", tmp_path / "out", "--report-by", "delta", "--workers", "0",
                      "--json", tmp_path / "rows.json")
    assert result.returncode == 0, result.stderr
    a, b = ({p["reference"]: p["ssim"] for p in m["pairs"]} for m in json.loads((tmp_path / "rows.json").read_text())
            ["models"])
    text = (tmp_path / "out" / "index.html").read_text()
    page = Page()
    page.feed(text)
    crops = [link for link in dict.fromkeys(page.links) if link.endswith("-crop.png")]
    assert len(crops) == 2 * 3  # the reference and each model, for both references
    for link in page.links:
        assert link[1:] in page.ids if link.startswith("#") else (tmp_path / "out" / link).is_file(), link
    assert "the largest difference of SSIM between two models" in text
    assert f"{sum(b[n] - a[n] for n in a) / 2:+.6f}" in page.text  # b's mean difference to a
    captions = {label: [t for t in page.text if t.startswith(f"{label}, x ")] for label in ("reference", "a", "b")}
    worst = [h for h in page.headings if h[0].isdigit()]
    for rank in (1, 2):
        name = worst[rank - 1].split(". ")[1]
        for k, (label, folder, suffix) in enumerate((("reference", "HR", ""), ("a", "a", "_a"), ("b", "b", "_b"))):
            caption = captions[label][rank - 1]
            left, right = (int(v) for v in caption.split("x ")[1].split(",")[0].split(".."))
            top, bottom = (int(v) for v in caption.split("y ")[1].split(" ")[0].split(".."))
            # Model a's damaged block, rows 60..75 and columns 70..85, is where the models' maps differ most.
            assert left <= 70 and right >= 85 and top <= 60 and bottom >= 75 and right - left == 63, caption
            file = "reference-crop" if k == 0 else f"{k - 1}-distorted-crop"
            crop = cv2.imread(str(tmp_path / "out" / "worst" / f"{rank:03d}-{file}.png"))
            region = cv2.imread(str(tmp_path / folder / (name[:-4] + suffix + ".png")))[top : bottom + 1,
                                                                                        left : right + 1]
            np.testing.assert_array_equal(crop, region.repeat(4, 0).repeat(4, 1))
    image = screenshot(tmp_path / "out" / "index.html", tmp_path, 3000)
    assert image is not None and len(np.unique(image.reshape(-1, 3), axis=0)) > 100
