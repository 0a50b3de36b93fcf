// kivo-compare's numbers against the double-precision reference of reference_metrics.h and closed forms:
// pixel errors, SSIM, MS-SSIM, the SSIM map, GMSD, 16-bit files, the data range and the element types.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "reference_metrics.h"
#include "test_images.h"
#include "tool_run.h"

using namespace kivo_tool_test;
using nlohmann::json;

namespace {

// What the library's float32 arithmetic may add to a mean over many windows: the differences seen are
// below 1e-7, and a zero shift (no conditioning of the moments) already makes them larger than this.
constexpr double kSsimTolerance = 5e-7;
constexpr double kGmsdTolerance = 5e-7;

class CompareTest : public ToolTest {
protected:
    // Writes both images as 8-bit PNGs (16-bit PNMs with `maxval` above 255) and runs the tool with --json.
    json compare(const TestImage& x, const TestImage& y, std::vector<std::string> args = {}, int maxval = 255) const {
        const bool pnm = maxval > 255;
        const std::string px = path(pnm ? "x.pnm" : "x.png"), py = path(pnm ? "y.pnm" : "y.png");
        EXPECT_TRUE(pnm ? write_pnm(px, x, maxval) : write_png(px, x));
        EXPECT_TRUE(pnm ? write_pnm(py, y, maxval) : write_png(py, y));
        args.insert(args.begin(), {px, py});
        return run_json(args);
    }
};

// A member that is missing or not a number reads as NaN and fails every check. (The parsed objects are
// not const, so that reading a missing member adds a null instead of being undefined.)
double number(const json& j) { return j.is_number() ? j.get<double>() : std::nan(""); }

// ---- Pixel errors ----------------------------------------------------------------------------------------

class ComparePixelErrors : public CompareTest {};

TEST_F(ComparePixelErrors, ConstantOffsetPerChannelInClosedForm) {
    const TestImage x = structured_image(3, 31, 45, 21);
    json j = compare(x, with_offset(x, {5, -10, 20}), {"--metrics", "psnr,mse,mae"});
    const double d[] = {5, 10, 20};
    for (int c = 0; c < 3; ++c) {
        const json& row = j["per_channel"][c];
        EXPECT_DOUBLE_EQ(number(row["mse"]), d[c] * d[c]);
        EXPECT_DOUBLE_EQ(number(row["mae"]), d[c]);
        EXPECT_NEAR(number(row["psnr"]), 20 * std::log10(255 / d[c]), 1e-12);
    }
    EXPECT_DOUBLE_EQ(number(j["image"]["mse"]), (25 + 100 + 400) / 3.0);
    EXPECT_DOUBLE_EQ(number(j["image"]["mae"]), 35 / 3.0);
    EXPECT_NEAR(number(j["image"]["psnr"]), 10 * std::log10(255.0 * 255 * 3 / 525), 1e-12);
}

TEST_F(ComparePixelErrors, NoisePairMatchesTheReference) {
    const TestImage x = structured_image(3, 37, 29, 22), y = with_noise(x, 30, 23);
    json j = compare(x, y, {"--metrics", "psnr,mse,mae"});
    double all = 0;
    for (int c = 0; c < 3; ++c) {
        const PixelReference want = pixel_reference(plane_of(x, c), plane_of(y, c));
        EXPECT_DOUBLE_EQ(number(j["per_channel"][c]["mse"]), want.mse);
        EXPECT_DOUBLE_EQ(number(j["per_channel"][c]["mae"]), want.mae);
        EXPECT_NEAR(number(j["per_channel"][c]["psnr"]), psnr(want.mse, 255), 1e-12);
        all += want.mse / 3;
    }
    EXPECT_NEAR(number(j["image"]["psnr"]), psnr(all, 255), 1e-12);
}

TEST_F(ComparePixelErrors, IdenticalImagesHaveInfinitePsnr) {
    const TestImage x = structured_image(3, 20, 24, 24);
    json j = compare(x, x, {"--metrics", "psnr,mse,mae"});
    EXPECT_TRUE(j["image"]["psnr"].is_null());  // JSON has no infinity
    EXPECT_TRUE(j["per_channel"][2]["psnr"].is_null());
    EXPECT_EQ(number(j["image"]["mse"]), 0.0);
    EXPECT_EQ(number(j["image"]["mae"]), 0.0);
    const ToolRun text = run({path("x.png"), path("y.png"), "--metrics", "psnr"});
    EXPECT_NE(text.out.find("\nimage           inf\n"), std::string::npos) << text.out;
}

TEST_F(ComparePixelErrors, DataRangeSetsThePeak) {
    const TestImage x = structured_image(1, 24, 24, 25);
    json j = compare(x, with_offset(x, {4}), {"--metrics", "psnr,mse", "--data-range", "100"});
    EXPECT_EQ(number(j["data_range"]), 100.0);
    EXPECT_NEAR(number(j["image"]["psnr"]), 20 * std::log10(100 / 4.0), 1e-12);
    EXPECT_DOUBLE_EQ(number(j["image"]["mse"]), 16.0);  // the samples themselves are not rescaled
}

TEST_F(ComparePixelErrors, SixteenBitFilesInTheirOwnUnits) {
    const TestImage x = scaled(structured_image(3, 23, 27, 26), 300);  // up to 64500
    const TestImage y = with_offset(x, {300, -300, 300});
    for (const char* dtype : {"f64", "f32"}) {
        SCOPED_TRACE(dtype);
        const double tolerance = std::string(dtype) == "f64" ? 1e-12 : 1e-5;
        json j = compare(x, y, {"--metrics", "psnr,mse,mae", "--dtype", dtype}, 65535);
        EXPECT_EQ(j["bits"], 16);
        EXPECT_EQ(number(j["data_range"]), 65535.0);
        EXPECT_NEAR(number(j["image"]["mse"]), 90000.0, 90000.0 * tolerance);
        EXPECT_NEAR(number(j["image"]["mae"]), 300.0, 300.0 * tolerance);
        EXPECT_NEAR(number(j["image"]["psnr"]), 20 * std::log10(65535 / 300.0), 1e-4);
    }
}

// ---- SSIM and MS-SSIM --------------------------------------------------------------------------------------

class CompareStructure : public CompareTest {};

TEST_F(CompareStructure, IdenticalImagesScoreOne) {
    const TestImage x = structured_image(3, 53, 61, 31);
    json j = compare(x, x, {"--window", "3"});
    for (const json& row : {j["per_channel"][0], j["per_channel"][1], j["per_channel"][2], j["image"]}) {
        EXPECT_NEAR(number(row["ssim"]), 1.0, 1e-6);
        EXPECT_NEAR(number(row["ms_ssim"]), 1.0, 1e-6);
    }
    EXPECT_NEAR(number(j["image"]["gmsd"]), 0.0, 1e-6);
}

TEST_F(CompareStructure, NoisePairMatchesTheReference) {
    const TestImage x = structured_image(3, 37, 45, 32), y = with_noise(x, 25, 33);
    struct Window {
        int taps;
        double sigma;
    };
    for (const Window w : {Window{11, 1.5}, Window{7, 1.0}, Window{3, 0.8}}) {
        SCOPED_TRACE(w.taps);
        json j = compare(x, y, {"--window", std::to_string(w.taps), "--sigma", std::to_string(w.sigma),
                                      "--metrics", "ssim"});
        double mean = 0;
        for (int c = 0; c < 3; ++c) {
            const double want = ssim_reference(plane_of(x, c), plane_of(y, c), w.taps, w.sigma, 255).ssim;
            EXPECT_NEAR(number(j["per_channel"][c]["ssim"]), want, kSsimTolerance) << "channel " << c;
            mean += want / 3;
        }
        EXPECT_NEAR(number(j["image"]["ssim"]), mean, kSsimTolerance);
    }
}

TEST_F(CompareStructure, LumaWithCroppedBordersAsSuperResolutionTablesCompute) {
    // Every metric on the BT.601 studio-range luma, Y = 16 + (65.481 R + 128.553 G + 24.966 B) / 255, without
    // 4 pixels on each side; the JSON and the rows say so.
    const TestImage x = structured_image(3, 37, 45, 34), y = with_noise(x, 20, 35);
    json j = compare(x, y, {"--y-channel", "--crop-border", "4", "--metrics", "ssim,psnr,mae"});
    auto luma_cropped = [](const TestImage& im) {
        const Plane r = plane_of(im, 0), g = plane_of(im, 1), b = plane_of(im, 2);
        Plane out{im.height - 8, im.width - 8, {}};
        for (int row = 4; row < im.height - 4; ++row)
            for (int col = 4; col < im.width - 4; ++col)
                out.v.push_back(16 + (65.481 * r.at(row, col) + 128.553 * g.at(row, col) + 24.966 * b.at(row, col)) /
                                         255);
        return out;
    };
    const Plane lx = luma_cropped(x), ly = luma_cropped(y);
    const PixelReference p = pixel_reference(lx, ly);
    EXPECT_EQ(j["y_channel"], true);
    EXPECT_EQ(j["crop_border"], 4);
    ASSERT_EQ(j["per_channel"].size(), 1u);
    EXPECT_EQ(j["per_channel"][0]["channel"], "Y");
    EXPECT_NEAR(number(j["image"]["ssim"]), ssim_reference(lx, ly, 11, 1.5, 255).ssim, kSsimTolerance);
    EXPECT_NEAR(number(j["image"]["psnr"]), psnr(p.mse, 255), 1e-4);
    EXPECT_NEAR(number(j["image"]["mae"]), p.mae, 1e-4);
}

TEST_F(CompareStructure, ConstantOffsetLowersOnlyTheLuminanceTerm) {
    const TestImage x = structured_image(1, 40, 40, 34), y = with_offset(x, {30});
    json j = compare(x, y, {"--metrics", "ssim,gmsd"});
    const SsimReference want = ssim_reference(plane_of(x, 0), plane_of(y, 0), 11, 1.5, 255);
    EXPECT_NEAR(want.cs, 1.0, 1e-12);  // the reference's own premise: equal variances and covariance
    EXPECT_LT(want.ssim, 0.99);
    EXPECT_NEAR(number(j["image"]["ssim"]), want.ssim, kSsimTolerance);
    EXPECT_NEAR(number(j["image"]["gmsd"]), 0.0, 1e-6);  // equal gradients
}

TEST_F(CompareStructure, MsSsimMatchesTheReference) {
    // Odd sizes, so that every downsampling drops a row or a column.
    // The offset makes the luminance term, which only the coarsest scale counts, matter.
    const TestImage x = structured_image(3, 53, 61, 35), y = with_noise(with_offset(x, {30, 20, 35}), 15, 36);
    json j = compare(x, y, {"--window", "3", "--metrics", "ms-ssim"});
    double mean = 0;
    for (int c = 0; c < 3; ++c) {
        const double want = ms_ssim_reference(plane_of(x, c), plane_of(y, c), 3, 1.5, 255);
        EXPECT_NEAR(number(j["per_channel"][c]["ms_ssim"]), want, kSsimTolerance) << "channel " << c;
        mean += want / 3;
    }
    EXPECT_NEAR(number(j["image"]["ms_ssim"]), mean, kSsimTolerance);

    // The default window at the least size it accepts (176) on one side.
    const TestImage g = structured_image(1, 176, 181, 37), h = with_noise(with_offset(g, {25}), 30, 38);
    json k = compare(g, h, {"--metrics", "ms-ssim"});
    EXPECT_NEAR(number(k["image"]["ms_ssim"]), ms_ssim_reference(plane_of(g, 0), plane_of(h, 0), 11, 1.5, 255),
                kSsimTolerance);
}

// MS-SSIM's contrast-structure terms use valid windows at the four finer scales and only the coarsest scale's SSIM
// uses the padding, so the least side is 16 x N with valid windows and otherwise what the padding leaves.
TEST_F(CompareStructure, MsSsimLeastSizeFollowsThePadding) {
    struct Case {
        const char* padding;
        int least;  // with a 3-tap window
    };
    for (const Case k : {Case{"valid", 48}, Case{"reflect", 32}, Case{"symmetric", 24}, Case{"zeros", 24}}) {
        SCOPED_TRACE(k.padding);
        const TestImage x = structured_image(1, k.least, k.least + 1, 46), y = with_noise(x, 20, 47);
        const std::vector<std::string> args{"--window", "3", "--metrics", "ms-ssim", "--padding", k.padding};
        json j = compare(x, y, args);
        EXPECT_GT(number(j["image"]["ms_ssim"]), 0.5);
        const TestImage small = structured_image(1, k.least - 1, k.least + 1, 46);
        json none = compare(small, with_noise(small, 20, 47), args);
        EXPECT_TRUE(none["image"]["ms_ssim"].is_null());
        const std::string least = std::to_string(k.least);
        EXPECT_NE(none["notes"].dump().find("at least " + least + " x " + least + " pixels"), std::string::npos)
            << none["notes"];
    }
}

TEST_F(CompareStructure, NegativeContrastStructureCountsAsZero) {
    // An inverted copy has negative covariance at every scale, so MS-SSIM is 0 rather than undefined.
    TestImage x = structured_image(1, 48, 48, 39), y = x;
    for (double& s : y.v) s = 255 - s;
    json j = compare(x, y, {"--window", "3", "--metrics", "ssim,ms-ssim"});
    EXPECT_LT(number(j["image"]["ssim"]), 0.0);
    EXPECT_EQ(number(j["image"]["ms_ssim"]), 0.0);
}

TEST_F(CompareStructure, SixteenBitFilesAndTheDataRange) {
    const TestImage x = structured_image(3, 30, 34, 40), y = with_noise(x, 20, 41);
    // The same pair in 16 bits (x 257 maps 255 to 65535) has the same SSIM and GMSD.
    json j8 = compare(x, y, {"--metrics", "ssim,gmsd"});
    json j16 = compare(scaled(x, 257), scaled(y, 257), {"--metrics", "ssim,gmsd"}, 65535);
    EXPECT_NEAR(number(j16["image"]["ssim"]), number(j8["image"]["ssim"]), kSsimTolerance);
    EXPECT_NEAR(number(j16["image"]["gmsd"]), number(j8["image"]["gmsd"]), kGmsdTolerance);

    // 12-bit data in 16-bit files, with its range given in file units.
    const TestImage x12 = scaled(x, 16), y12 = scaled(y, 16);
    json j12 = compare(x12, y12, {"--metrics", "ssim,gmsd", "--data-range", "4095"}, 65535);
    EXPECT_EQ(number(j12["data_range"]), 4095.0);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(number(j12["per_channel"][c]["ssim"]),
                    ssim_reference(plane_of(x12, c), plane_of(y12, c), 11, 1.5, 4095).ssim, kSsimTolerance);
    EXPECT_NEAR(number(j12["image"]["gmsd"]), gmsd_reference(x12, y12, 4095), kGmsdTolerance);
}

TEST_F(CompareStructure, MapFileShowsTheSsimOfEachWindow) {
    // Noise on the right half only.
    const TestImage x = structured_image(3, 36, 50, 42);
    TestImage y = with_noise(x, 40, 43);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < x.height; ++r)
            for (int j = 0; j < 25; ++j) y.at(c, r, j) = x.at(c, r, j);
    const std::string map = path("map.png");
    compare(x, y, {"--map", map, "--window", "7", "--metrics", "psnr"});
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels = stbi_load(map.c_str(), &w, &h, &n, 0);
    ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
    EXPECT_EQ(w, 50 - 7 + 1);
    EXPECT_EQ(h, 36 - 7 + 1);
    EXPECT_EQ(n, 3);
    int clean_right = 0;
    for (int c = 0; c < 3 && w == 44 && h == 30 && n == 3; ++c) {
        const Plane want = ssim_reference(plane_of(x, c), plane_of(y, c), 7, 1.5, 255).map;
        for (int r = 0; r < h; ++r)
            for (int j = 0; j < w; ++j) {
                const int got = pixels[(r * w + j) * 3 + c];
                EXPECT_NEAR(got, std::clamp(want.at(r, j), 0.0, 1.0) * 255, 0.51 + 1e-4 * 255) << r << "," << j;
                if (j < 25 - 7 + 1) {
                    EXPECT_EQ(got, 255);  // windows wholly in the clean half
                }
                if (j >= 25 && got == 255) ++clean_right;
            }
    }
    stbi_image_free(pixels);
    EXPECT_EQ(clean_right, 0);
}

// The padding and the covariance normalisation reach the library and the report: a same-size map for every
// padding but valid, and the sample normalisation moves SSIM.
TEST_F(CompareStructure, PaddingAndSampleCovarianceAreUsedAndReported) {
    const TestImage x = structured_image(1, 36, 50, 44), y = with_noise(x, 30, 45);
    const double population = number(compare(x, y, {"--metrics", "ssim"})["image"]["ssim"]);
    json sample = compare(x, y, {"--metrics", "ssim", "--sample-covariance"});
    EXPECT_EQ(sample["covariance"], "sample");
    EXPECT_GT(std::fabs(number(sample["image"]["ssim"]) - population), 1e-6);
    for (std::string padding : {"valid", "zeros", "reflect", "replicate", "symmetric"}) {
        const std::string map = path("map_" + padding + ".png");
        json j = compare(x, y, {"--map", map, "--window", "7", "--metrics", "ssim", "--padding", padding});
        EXPECT_EQ(j["padding"], padding);
        EXPECT_EQ(j["covariance"], "population");
        int w = 0, h = 0, n = 0;
        stbi_uc* pixels = stbi_load(map.c_str(), &w, &h, &n, 0);
        ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
        stbi_image_free(pixels);
        EXPECT_EQ(w, padding == "valid" ? 44 : 50) << padding;
        EXPECT_EQ(h, padding == "valid" ? 30 : 36) << padding;
    }
}

// ---- GMSD ------------------------------------------------------------------------------------------------------

class CompareGmsd : public CompareTest {};

TEST_F(CompareGmsd, WorksOnLumaAndMatchesTheReference) {
    const TestImage x = structured_image(3, 41, 38, 51), y = with_noise(x, 25, 52);
    json j = compare(x, y, {"--metrics", "gmsd"});
    EXPECT_NEAR(number(j["image"]["gmsd"]), gmsd_reference(x, y, 255), kGmsdTolerance);
    // Noise in one channel moves luma by its weight only: the blue channel changes GMSD least.
    TestImage only_red = x, only_blue = x;
    for (std::size_t i = 0; i < x.v.size() / 3; ++i) {
        only_red.v[i] = y.v[i];
        only_blue.v[2 * x.v.size() / 3 + i] = y.v[2 * x.v.size() / 3 + i];
    }
    const double red = number(compare(x, only_red, {"--metrics", "gmsd"})["image"]["gmsd"]);
    const double blue = number(compare(x, only_blue, {"--metrics", "gmsd"})["image"]["gmsd"]);
    EXPECT_NEAR(red, gmsd_reference(x, only_red, 255), kGmsdTolerance);
    EXPECT_NEAR(blue, gmsd_reference(x, only_blue, 255), kGmsdTolerance);
    EXPECT_LT(blue, red);

    const TestImage g = structured_image(1, 29, 33, 53), k = with_noise(g, 25, 54);
    EXPECT_NEAR(number(compare(g, k, {"--metrics", "gmsd"})["image"]["gmsd"]), gmsd_reference(g, k, 255),
                kGmsdTolerance);
}

// ---- Masks ------------------------------------------------------------------------------------------------------

// Mask levels 0, 60 and 255 at random, and 0 in a 12 x 12 corner that holds a whole 11-tap window.
TestImage mask_levels(int height, int width, unsigned seed) {
    std::mt19937 rng(seed);
    TestImage m{1, height, width, std::vector<double>(std::size_t(height) * width)};
    for (int r = 0; r < height; ++r)
        for (int j = 0; j < width; ++j) m.at(0, r, j) = r < 12 && j < 12 ? 0 : std::vector<double>{0, 60, 255}[rng() % 3];
    return m;
}

class CompareMasks : public CompareTest {};

// Each value against its weighted definition: sum(m e) / sum(m) for the pixel errors; for SSIM the windows
// weighted by their centre pixels' weights, their moments weighted too under statistics.
TEST_F(CompareMasks, WeightedValuesMatchTheReference) {
    const TestImage x = structured_image(3, 26, 30, 71), y = with_noise(x, 30, 72), m = mask_levels(26, 30, 73);
    ASSERT_TRUE(write_png(path("m.png"), m));
    for (const char* weights : {"binary", "grey"})
        for (const char* mode : {"statistics", "map"}) {
            SCOPED_TRACE(std::string(weights) + " " + mode);
            json j = compare(x, y, {"--mask", path("m.png"), "--mask-weights", weights, "--mask-mode", mode});
            Plane w = plane_of(m, 0);
            double total = 0;
            // The weights as the library gets them: float32.
            for (double& v : w.v) total += v = weights[0] == 'g' ? float(v / 255) : v != 0;
            EXPECT_EQ(j["mask"]["source"], path("m.png"));
            EXPECT_EQ(j["mask"]["weights"], weights);
            EXPECT_EQ(j["mask"]["mode"], mode);
            EXPECT_NEAR(number(j["mask"]["valid_fraction"]), total / double(w.v.size()), 1e-15);
            EXPECT_EQ(j["notes"], json::array({"gmsd left out: it cannot be masked",
                                               "no MS-SSIM: its five scales need at least 176 x 176 pixels with a "
                                               "window of 11 taps; the images are 30 x 26"}));
            double mse = 0, ssim = 0;
            for (int c = 0; c < 3; ++c) {
                const Plane xc = plane_of(x, c), yc = plane_of(y, c);
                double se = 0, ae = 0, sum = 0, centres = 0;
                for (std::size_t i = 0; i < w.v.size(); ++i) {
                    se += w.v[i] * (xc.v[i] - yc.v[i]) * (xc.v[i] - yc.v[i]);
                    ae += w.v[i] * std::fabs(xc.v[i] - yc.v[i]);
                }
                const Plane map = ssim_reference(xc, yc, 11, 1.5, 255, mode[0] == 's' ? &w : nullptr).map;
                for (int r = 0; r < map.height; ++r)
                    for (int k = 0; k < map.width; ++k)
                        if (const double centre = w.at(r + 5, k + 5); centre > 0) {
                            sum += centre * map.at(r, k);
                            centres += centre;
                        }
                const json& row = j["per_channel"][c];
                EXPECT_NEAR(number(row["mse"]), se / total, 1e-12 * se / total);
                EXPECT_NEAR(number(row["mae"]), ae / total, 1e-7 * ae / total);  // float32 sums of m |d|
                EXPECT_NEAR(number(row["psnr"]), psnr(se / total, 255), 1e-12);
                EXPECT_NEAR(number(row["ssim"]), sum / centres, 1e-6);
                mse += se / total / 3;
                ssim += sum / centres / 3;
            }
            EXPECT_NEAR(number(j["image"]["psnr"]), psnr(mse, 255), 1e-12);
            EXPECT_NEAR(number(j["image"]["ssim"]), ssim, 1e-6);
        }
}

TEST_F(CompareMasks, PixelsOfWeightZeroChangeNothingUnderStatistics) {
    const TestImage x = structured_image(3, 26, 30, 74), y = with_noise(x, 30, 75), m = mask_levels(26, 30, 76);
    TestImage other = y;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 26; ++r)
            for (int j = 0; j < 30; ++j)
                if (m.at(0, r, j) == 0) other.at(c, r, j) = 255 - y.at(c, r, j);
    ASSERT_TRUE(write_png(path("m.png"), m));
    const std::vector<std::string> args{"--mask", path("m.png"), "--mask-weights", "grey", "--map", path("map.png")};
    json a = compare(x, y, args), b = compare(x, other, args);
    EXPECT_EQ(a["per_channel"], b["per_channel"]);
    EXPECT_EQ(a["image"], b["image"]);

    // Identical images: SSIM 1 (white) in every window with weight, black in the corner's, which have none.
    compare(x, x, args);
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels = stbi_load(path("map.png").c_str(), &w, &h, &n, 1);
    ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
    EXPECT_EQ(pixels[0], 0);
    EXPECT_EQ(pixels[w * h - 1], 255);
    stbi_image_free(pixels);
}

// MS-SSIM pools the weights with the images and weighs each scale's windows by that scale's weights; a mask of ones
// gives the unmasked values, and one that leaves a scale without weight gives none.
TEST_F(CompareMasks, MsSsimPoolsTheWeightsWithTheImages) {
    const TestImage x = structured_image(3, 50, 56, 80), y = with_noise(x, 30, 81), m = mask_levels(50, 56, 82);
    const TestImage ones{1, 50, 56, std::vector<double>(50 * 56, 255)};
    TestImage corner = ones;  // weight in the 12 x 12 corner only: none in the coarsest scale's one window
    for (int i = 0; i < 50 * 56; ++i) corner.v[i] *= i % 56 < 12 && i < 12 * 56;
    ASSERT_TRUE(write_png(path("m.png"), m) && write_png(path("1.png"), ones) && write_png(path("c.png"), corner));
    Plane w = plane_of(m, 0);
    for (double& v : w.v) v = float(v / 255);  // as the library gets them
    const auto ms_ssim = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--window", "3", "--metrics", "ms-ssim"});
        return compare(x, y, args);
    };
    for (const char* mode : {"statistics", "map"}) {
        json j = ms_ssim({"--mask", path("m.png"), "--mask-weights", "grey", "--mask-mode", mode});
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(number(j["per_channel"][c]["ms_ssim"]),
                        ms_ssim_reference(plane_of(x, c), plane_of(y, c), 3, 1.5, 255, &w, mode[0] == 's'),
                        kSsimTolerance)
                << mode << " channel " << c;
    }
    json plain = ms_ssim({}), masked = ms_ssim({"--mask", path("1.png")}), none = ms_ssim({"--mask", path("c.png")});
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(number(masked["per_channel"][c]["ms_ssim"]), number(plain["per_channel"][c]["ms_ssim"]), 1e-6);
    EXPECT_TRUE(none["image"]["ms_ssim"].is_null() && none["per_channel"][0]["ms_ssim"].is_null());
    EXPECT_EQ(none["notes"][0], "no MS-SSIM: the mask leaves the windows of scale 5 of 5 (1 the finest) without "
                                "weight");
}

TEST_F(CompareMasks, AlphaChannelAndSixteenBitMasks) {
    const TestImage x = structured_image(3, 26, 30, 77), y = with_noise(x, 30, 78), m = mask_levels(26, 30, 79);
    std::vector<std::uint8_t> rgba;
    for (int r = 0; r < 26; ++r)
        for (int j = 0; j < 30; ++j)
            for (int c = 0; c < 4; ++c) rgba.push_back(std::uint8_t(c < 3 ? x.at(c, r, j) : m.at(0, r, j)));
    ASSERT_TRUE(stbi_write_png(path("xa.png").c_str(), 30, 26, 4, rgba.data(), 30 * 4));
    ASSERT_TRUE(write_png(path("y.png"), y) && write_png(path("m.png"), m));
    ASSERT_TRUE(write_pnm(path("m16.pgm"), scaled(m, 257), 65535));
    const std::string xa = path("xa.png"), py = path("y.png");
    json alpha = run_json({xa, py, "--alpha-mask"}), grey = run_json({xa, py, "--mask", path("m.png"), "--mask-weights", "grey"});
    EXPECT_EQ(alpha["mask"]["source"], "alpha");
    EXPECT_EQ(alpha["mask"]["weights"], "grey");  // the default of --alpha-mask
    EXPECT_EQ(alpha["image"], grey["image"]);
    EXPECT_EQ(run_json({xa, py, "--mask", path("m16.pgm"), "--mask-weights", "grey"})["image"], grey["image"]);
    EXPECT_EQ(run_json({xa, py, "--alpha-mask", "--mask-weights", "binary"})["image"],
              run_json({xa, py, "--mask", path("m.png")})["image"]);
    EXPECT_NE(alpha["image"], run_json({xa, py, "--mask", path("m.png")})["image"]);
}

// ---- Element types ----------------------------------------------------------------------------------------------

class CompareDtypes : public CompareTest {};

TEST_F(CompareDtypes, EveryElementTypeGivesTheSameValuesOnEightBitSamples) {
    // Grey, so that GMSD's luma is the samples themselves. Every type holds 8-bit samples exactly, and MS-SSIM's
    // coarser scales are float32 means of those samples whatever the type (float64 for f64, the same values).
    const TestImage x = structured_image(1, 53, 61, 61), y = with_noise(x, 30, 62);
    json f32 = compare(x, y, {"--window", "3"});
    EXPECT_NEAR(number(f32["image"]["ms_ssim"]), ms_ssim_reference(plane_of(x, 0), plane_of(y, 0), 3, 1.5, 255),
                kSsimTolerance);
    for (const char* type : {"u8", "f16", "bf16", "f64"}) {
        SCOPED_TRACE(type);
        json j = compare(x, y, {"--window", "3", "--dtype", type});
        EXPECT_EQ(j["dtype"], type);
        for (const char* key : {"ssim", "ms_ssim", "gmsd", "psnr", "mse", "mae"})
            EXPECT_EQ(j["image"][key], f32["image"][key]) << key;
    }
}

}  // namespace
