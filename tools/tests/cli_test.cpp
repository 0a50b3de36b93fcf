// kivo-compare's command line: every way it refuses to run, with its message and exit status; the files it
// decodes; where it says it ran; and the shape of what it prints.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "reference_metrics.h"
#include "test_images.h"
#include "tool_run.h"

using namespace kivo_tool_test;
using nlohmann::json;

namespace {

// The example pair from the directory that KIVO_COMPARE_EXAMPLES names; the output tests expect it
// to be 256 x 192, RGB and 8 bits per sample.
const std::string kReference = std::string(KIVO_COMPARE_EXAMPLES) + "/reference.png";
const std::string kDistorted = std::string(KIVO_COMPARE_EXAMPLES) + "/distorted.png";

// A plain substring test; an empty `part` always matches, because find("") returns 0.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets two fresh 48 x 40 RGB PNGs, a_ and b_, that differ in content. Every failure goes
// through expect_failure, so every refusal is held to the same shape: status, prefix, one line,
// empty stdout.
class CompareFailures : public ToolTest {
protected:
    // The run fails with `status`, prints nothing on stdout and one line on stderr that contains `text`.
    void expect_failure(const std::vector<std::string>& args, int status, const std::string& text,
                        const std::vector<std::string>& env = {}) const {
        // `env` adds entries to the tool's environment, which is how the library directory is
        // overridden below.
        const ToolRun r = run(args, env);
        // Streaming stderr into the failure message shows the actual diagnostic when the status is
        // wrong.
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_TRUE(contains(r.err, text)) << "stderr: " << r.err << "expected: " << text;
        // rfind with position 0 can match only at the start, so this is a starts-with test for the
        // "kivo-compare: " prefix.
        EXPECT_EQ(r.err.rfind("kivo-compare: ", 0), 0u) << r.err;
        // Exactly one newline on stderr: a second diagnostic line, or a message with no line end,
        // fails.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // Two small RGB images that every check below can compare.
    void SetUp() override {
        // The base fixture is set up first; the files below are named through its path().
        ToolTest::SetUp();
        a_ = path("a.png");
        b_ = path("b.png");
        // The arguments are channels, height, width and seed: the PNM header written from such an
        // image reads "48 40", width first. ASSERT here ends the test before it runs.
        ASSERT_TRUE(write_png(a_, structured_image(3, 40, 48, 1)));
        // A different seed, so a_ and b_ are the same size and colour but differ in content.
        ASSERT_TRUE(write_png(b_, structured_image(3, 40, 48, 2)));
    }
    std::string a_, b_;
};

TEST_F(CompareFailures, MissingAndUndecodableFiles) {
    // The message carries the system's error text after the quoted name. The missing file is the
    // reference here and the distorted image next, so both positions are checked.
    expect_failure({path("missing.png"), b_}, 1, "cannot open '" + path("missing.png") + "': No such file or directory");
    expect_failure({a_, path("missing.png")}, 1, "cannot open '" + path("missing.png") + "'");

    // A text file with a .png name: it is refused by its content, not by its extension.
    std::ofstream(path("notes.png")) << "not an image\n";
    expect_failure({a_, path("notes.png")}, 1, "cannot decode '" + path("notes.png") + "'");

    // A PNG cut short after its header.
    const std::string whole = read_text(a_);
    // Half of a valid PNG, written in binary so no bytes are translated.
    std::ofstream(path("cut.png"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    expect_failure({path("cut.png"), b_}, 1, "cannot decode '" + path("cut.png") + "'");
}

// Runs four combinations: grey and RGB, each at 8 and 16 bits.
TEST_F(CompareFailures, PnmFilesShorterThanTheirHeaders) {
    // 8- and 16-bit PGM and PPM with comments in the header: whole, they decode to the samples written; one
    // sample byte short, they are refused (the decoder would make the last one up).
    for (const int channels : {1, 3})
        for (const int maxval : {255, 65535}) {
            const std::string name = std::to_string(channels) + "-" + std::to_string(maxval);
            const std::string plain = path(name + ".pnm"), commented = path(name + "-commented.pnm");
            const std::string cut = path(name + "-cut.pnm");
            // maxval / 255 is 1 or 257; 255 x 257 = 65535, so the 8-bit samples fill the 16-bit
            // range exactly.
            ASSERT_TRUE(write_pnm(plain, scaled(structured_image(channels, 40, 48, 9), maxval / 255), maxval));
            // The sample block's size, e.g. 40 x 48 x 3 x 2 = 11520 bytes for 16-bit RGB.
            const std::size_t bytes = std::size_t(40) * 48 * channels * (maxval > 255 ? 2 : 1);
            // The samples are the last `bytes` bytes of the plain file, whatever its header's
            // length.
            const std::string samples = read_text(plain).substr(read_text(plain).size() - bytes);
            // A comment right after the magic number with no space, width before height, an empty
            // comment line, and "\r" as the single whitespace after maxval: all must parse.
            const std::string header = std::string(channels == 1 ? "P5" : "P6") + "# a comment\n48 40\n#\n" +
                                       std::to_string(maxval) + "\r";
            std::ofstream(commented, std::ios::binary) << header << samples;
            // One byte short. For 8-bit grey the message below reads "after 1919 of the 1920
            // sample bytes".
            std::ofstream(cut, std::ios::binary) << header << samples.substr(0, bytes - 1);
            const json j = run_json({plain, commented, "--metrics", "mae"});
            // MAE 0 means the commented file decodes to the same samples as the plain one; a
            // missing member reads as -1 and fails.
            EXPECT_EQ(j["image"].value("mae", -1.0), 0.0) << name;
            expect_failure({plain, cut}, 1,
                           "cannot decode '" + cut + "': the file ends after " + std::to_string(bytes - 1) +
                               " of the " + std::to_string(bytes) + " sample bytes its header announces");
        }
    // Cut inside the header.
    std::ofstream(path("header.pgm"), std::ios::binary) << "P5\n48 40";
    // The header stops before its maxval.
    expect_failure({path("header.pgm"), b_}, 1,
                   "cannot decode '" + path("header.pgm") + "': incomplete or malformed PGM/PPM header");
}

TEST_F(CompareFailures, PairsThatDoNotMatch) {
    ASSERT_TRUE(write_png(path("wide.png"), structured_image(3, 40, 49, 3)));
    // Sizes are given as width x height, in the order the files were named.
    expect_failure({a_, path("wide.png")}, 1,
                   "the images differ in size: '" + a_ + "' is 48 x 40, '" + path("wide.png") + "' is 49 x 40");

    ASSERT_TRUE(write_png(path("grey.png"), structured_image(1, 40, 48, 3)));
    // The grey file comes first, so the message must follow the argument order rather than a fixed
    // reference-first wording.
    expect_failure({path("grey.png"), a_}, 1,
                   "the images differ in colour: '" + path("grey.png") + "' is grey, '" + a_ + "' is RGB");

    const TestImage grey = structured_image(1, 40, 48, 4);
    ASSERT_TRUE(write_pnm(path("grey8.pgm"), grey, 255));
    // The same picture at 16 bits: the depths still differ, so it is refused even though the
    // content matches.
    ASSERT_TRUE(write_pnm(path("grey16.pgm"), scaled(grey, 257), 65535));
    expect_failure({path("grey8.pgm"), path("grey16.pgm")}, 1,
                   "the images differ in bit depth: '" + path("grey8.pgm") + "' has 8 bits per sample, '" +
                       path("grey16.pgm") + "' has 16");
    // Here both files match each other, but the element type chosen cannot hold their 16-bit
    // samples.
    expect_failure({path("grey16.pgm"), path("grey16.pgm"), "--dtype", "u8"}, 1,
                   "--dtype u8 cannot hold the 16-bit samples of '" + path("grey16.pgm") + "'");
}

TEST_F(CompareFailures, ImagesSmallerThanTheWindow) {
    // 12 wide, 10 high: the height is below the default 11-tap window.
    ASSERT_TRUE(write_png(path("small.png"), structured_image(3, 10, 12, 5)));
    const std::string small = path("small.png");
    expect_failure({small, small}, 1, "the images (12 x 10) are smaller than the 11 x 11 SSIM window");
    // Cropping 1 pixel per side leaves 10 x 8, and 8 < 9.
    expect_failure({small, small, "--window", "9", "--crop-border", "1"}, 1,
                   "the images (10 x 8 after cropping) are smaller than the 9 x 9 SSIM window");
    // Cropping 5 pixels per side removes all 10 rows.
    expect_failure({small, small, "--crop-border", "5"}, 1, "--crop-border 5 leaves nothing of the images (12 x 10)");
    // The map needs the window even when no SSIM value is asked for.
    expect_failure({small, small, "--metrics", "psnr", "--map", path("map.png")}, 1, "smaller than the 11 x 11");
    // Without SSIM the window plays no part, and a window that fits is fine.
    EXPECT_EQ(run({small, small, "--metrics", "psnr,mse,mae,gmsd"}).status, 0);
    // A 9-tap window fits 12 x 10. MS-SSIM cannot run at this size, but that is only a note and
    // the status stays 0.
    EXPECT_EQ(run({small, small, "--window", "9"}).status, 0);
}

// Out-of-range windows are usage errors (status 2), not run-time ones.
TEST_F(CompareFailures, WindowsTheLibraryCannotTakeAreUsageErrors) {
    // Even, too small or too large: refused with the range, before any library call names an entry.
    for (const char* taps : {"4", "13", "1", "2"})
        expect_failure({a_, b_, "--window", taps}, 2, std::string("--window must be odd, 3 to 11 taps, not ") + taps);
    // The help text states the same range that the error gives.
    EXPECT_TRUE(contains(run({"--help"}).out, "--window N        SSIM window size in taps: odd, 3 to 11"));
}

TEST_F(CompareFailures, CommandLineErrorsComeFirstWithTheUsageStatus) {
    // The image names need not exist: the command line is checked before any file is read.
    const std::string a = path("never-written-a.png"), b = path("never-written-b.png");
    // The list every unknown-metric message ends with, in this order.
    const std::string metric_names = "choose from ssim, ms-ssim, gmsd, psnr, mse, mae";
    // Each case pairs arguments with the message before its shared usage suffix. "--window=0"
    // shows the = form is parsed too, and an empty --metrics is refused as an unknown name ''.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "needs two images, REFERENCE and DISTORTED"},
        {{a}, "needs two images, REFERENCE and DISTORTED"},
        {{a, b, a}, "takes two images, not 3"},
        {{a, b, "--frobnicate"}, "unknown option '--frobnicate'"},
        {{a, b, "-q"}, "unknown option '-q'"},
        {{a, b, "--dtype", "int8"}, "--dtype is one of u8, f16, bf16, f32, f64, not 'int8'"},
        {{a, b, "--window", "eleven"}, "--window needs a positive integer, not 'eleven'"},
        {{a, b, "--window=0"}, "--window needs a positive integer, not '0'"},
        {{a, b, "--window"}, "--window needs a value"},
        {{a, b, "--sigma", "0"}, "--sigma needs a positive number, not '0'"},
        {{a, b, "--data-range", "-255"}, "--data-range needs a positive number, not '-255'"},
        {{a, b, "--data-range", "nan"}, "--data-range needs a positive number, not 'nan'"},
        {{a, b, "--metrics", "ssim,psnr,vif"}, "unknown metric 'vif' in --metrics; " + metric_names},
        {{a, b, "--metrics", ""}, "unknown metric '' in --metrics; " + metric_names},
        {{a, b, "--backend", "tpu"}, "--backend is auto, gpu, cpu or sim, not 'tpu'"},
        {{a, b, "--map="}, "--map needs a file name"},
    };
    // SCOPED_TRACE labels any failure with the case's message.
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        // Every usage error shares status 2 and points to --help.
        expect_failure(args, 2, message + " (see kivo-compare --help)");
    }
}

TEST_F(CompareFailures, MapThatCannotBeWritten) {
    // The directory does not exist, so writing fails after the run; this is status 1, not a usage
    // error.
    expect_failure({a_, b_, "--map", path("no-such-dir/map.png")}, 1,
                   "cannot write the SSIM map to '" + path("no-such-dir/map.png") + "'");
}

TEST_F(CompareFailures, LibraryDirectoryFromTheEnvironment) {
    // An existing directory without the library in it.
    std::filesystem::create_directory(path("empty"));
    // KIVO_COMPARE_CPU_LIBRARY is the library's file name; the message names both it and the
    // directory searched.
    expect_failure({a_, b_}, 1, std::string("cannot find ") + KIVO_COMPARE_CPU_LIBRARY + " in " + path("empty"),
                   {"KIVO_COMPARE_LIBRARY_DIR=" + path("empty")});

    // Pointing the variable at the CPU library's directory runs there, and the JSON reports it.
    const ToolRun r = run({a_, b_, "--json", "--metrics", "psnr"}, {std::string("KIVO_COMPARE_LIBRARY_DIR=") + KIVO_COMPARE_CPU_DIR});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\"backend\": \"cpu\"")) << r.out;
}

TEST_F(CompareFailures, MaskErrors) {
    const std::string mask = path("mask.png"), narrow = path("narrow.png");
    // A grey mask the images' size, and one a column narrower.
    ASSERT_TRUE(write_png(mask, structured_image(1, 40, 48, 12)) && write_png(narrow, structured_image(1, 40, 47, 12)));
    // Conflicting or misplaced mask options are usage errors (status 2); problems found in the
    // files themselves, further down, are status 1.
    expect_failure({a_, b_, "--mask", mask, "--alpha-mask"}, 2, "--mask and --alpha-mask: give one source of weights");
    // The message names the option's value and the metrics that can be masked.
    expect_failure({a_, b_, "--mask", mask, "--metrics", "gmsd,ssim,ms-ssim"}, 2,
                   "--mask " + mask + ": gmsd cannot be masked; choose --metrics among ssim, ms-ssim, psnr, mse, mae");
    expect_failure({a_, b_, "--alpha-mask", "--metrics", "gmsd"}, 2, "--alpha-mask: gmsd cannot be masked");
    expect_failure({a_, b_, "--mask-weights", "grey"}, 2, "--mask-weights applies to --mask or --alpha-mask");
    expect_failure({a_, b_, "--mask-mode", "map"}, 2, "--mask-mode applies to --mask or --alpha-mask");
    // --mask-weights and --mask-mode need a mask first, and then a known value.
    expect_failure({a_, b_, "--mask", mask, "--mask-mode", "window"}, 2, "--mask-mode is statistics or map, not 'window'");
    expect_failure({a_, b_, "--mask", mask, "--mask-weights", "soft"}, 2, "--mask-weights is binary or grey, not 'soft'");
    // a_ is RGB without alpha, so --alpha-mask has nothing to read.
    expect_failure({a_, b_, "--alpha-mask"}, 1, "--alpha-mask: the reference '" + a_ + "' has no alpha channel");
    expect_failure({a_, b_, "--mask", a_}, 1, "the mask '" + a_ + "' is RGB; it must be grey");
    expect_failure({a_, b_, "--mask", narrow}, 1, "the mask '" + narrow + "' is 47 x 40, the images are 48 x 40");
}

// An all-zero mask is not an error: the run succeeds and warns that the masked values are NaN.
TEST_F(CompareFailures, MaskWithoutValidPixelsSaysSo) {
    TestImage empty = structured_image(1, 40, 48, 12);
    std::fill(empty.v.begin(), empty.v.end(), 0.0);
    const std::string mask = path("empty-mask.png");
    ASSERT_TRUE(write_png(mask, empty));
    const ToolRun r = run({a_, b_, "--mask", mask, "--metrics", "ssim,psnr"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "the mask has no valid pixel: the masked metrics have no value (nan)")) << r.err;
}

class CompareBackend : public ToolTest {};

TEST_F(CompareBackend, SaysWhereItRan) {
    // Automatic choice depends on the machine: a GPU run must name its device, otherwise the CPU
    // is used with a null device.
    json automatic = run_json({kReference, kDistorted, "--metrics", "psnr"});
    if (automatic["backend"] == "gpu") {
        EXPECT_FALSE(automatic["device"].get<std::string>().empty());
    } else {
        EXPECT_EQ(automatic["backend"], "cpu");
        EXPECT_TRUE(automatic["device"].is_null());
    }
    const ToolRun cpu = run({kReference, kDistorted, "--metrics", "psnr", "--backend", "cpu"});
    // Text output adds "(as asked)" when --backend chose the backend.
    EXPECT_TRUE(contains(cpu.out, "\nbackend    CPU, libkivo_cpu (as asked)\n")) << cpu.out;
    json sim = run_json({kReference, kDistorted, "--metrics", "psnr", "--backend", "sim"});
    EXPECT_EQ(sim["backend"], "simulation");
    EXPECT_TRUE(sim["device"].is_null());
    const ToolRun text = run({kReference, kDistorted, "--metrics", "psnr", "--backend", "sim"});
    EXPECT_TRUE(contains(text.out, "\nbackend    simulation (as asked)\n")) << text.out;
    // Both backends compute the same numbers, up to the order of the partial sums (the GPU's block count
    // follows its multiprocessors).
    EXPECT_NEAR(automatic["image"]["psnr"].get<double>(), sim["image"]["psnr"].get<double>(), 1e-9);
}

TEST_F(CompareBackend, GpuOnRequestRunsThereOrSaysWhyNot) {
    // On a machine without a usable GPU the request fails with status 1 and a reason, never
    // falling back silently.
    const ToolRun r = run({kReference, kDistorted, "--metrics", "psnr", "--backend", "gpu"});
    if (r.status == 0) {
        EXPECT_TRUE(contains(r.out, "\nbackend    GPU ")) << r.out;
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("kivo-compare: cannot run on a GPU: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

class CompareHelp : public ToolTest {};

TEST_F(CompareHelp, PrintsUsageAndSucceeds) {
    for (const char* flag : {"--help", "-h"}) {
        // With --help nothing else on the line is used, not even the images.
        const ToolRun r = run({path("missing.png"), flag, "--window", "4"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The usage line must be the very first output.
        EXPECT_EQ(r.out.rfind("Usage: kivo-compare REFERENCE DISTORTED [options]\n", 0), 0u) << r.out;
        // Every option, and the environment variable, must be documented.
        for (const char* option : {"--dtype", "--data-range", "--window", "--sigma", "--map", "--metrics", "--backend",
                                   "--json", "--mask", "--alpha-mask", "--mask-weights", "--mask-mode",
                                   "KIVO_COMPARE_LIBRARY_DIR"})
            EXPECT_TRUE(contains(r.out, option)) << option;
    }
}

class CompareInputs : public ToolTest {
protected:
    // Runs with MSE only, checks the channel count the tool reports, and returns -1 when the value
    // is missing.
    double mse(const std::string& x, const std::string& y, int expect_channels) const {
        json j = run_json({x, y, "--metrics", "mse"});
        EXPECT_EQ(j.value("channels", 0), expect_channels);
        return j["image"].value("mse", -1.0);
    }
};

TEST_F(CompareInputs, EveryFormatDecodesToTheSameSamples) {
    const TestImage rgb = structured_image(3, 33, 35, 6);
    ASSERT_TRUE(write_png(path("rgb.png"), rgb));
    // The third argument adds an alpha channel.
    ASSERT_TRUE(write_png(path("rgba.png"), rgb, true));
    ASSERT_TRUE(write_pnm(path("rgb.ppm"), rgb, 255));
    // An offset of 3 in every channel gives MSE 3 x 3 = 9.
    const TestImage other = with_offset(rgb, {3, 3, 3});
    ASSERT_TRUE(write_pnm(path("other.ppm"), other, 255));
    EXPECT_EQ(mse(path("rgb.png"), path("rgb.ppm"), 3), 0.0);
    EXPECT_EQ(mse(path("rgba.png"), path("rgb.ppm"), 3), 0.0);  // the alpha channel is dropped
    EXPECT_EQ(mse(path("rgb.png"), path("other.ppm"), 3), 9.0);

    const TestImage grey = structured_image(1, 33, 35, 7);
    ASSERT_TRUE(write_png(path("grey.png"), grey));
    ASSERT_TRUE(write_png(path("grey-alpha.png"), grey, true));
    ASSERT_TRUE(write_pnm(path("grey.pgm"), grey, 255));
    // Grey with alpha counts as 1 channel, because the alpha is dropped.
    EXPECT_EQ(mse(path("grey-alpha.png"), path("grey.pgm"), 1), 0.0);
    EXPECT_EQ(mse(path("grey.png"), path("grey.pgm"), 1), 0.0);
}

TEST_F(CompareInputs, JpegIsDecodedAsTheDecoderSeesIt) {
    const TestImage rgb = structured_image(3, 32, 40, 8);
    ASSERT_TRUE(write_png(path("rgb.png"), rgb));
    ASSERT_TRUE(write_jpeg(path("rgb.jpg"), rgb));
    int w = 0, h = 0, n = 0;
    // The last argument forces 3 channels, so the expected error is measured against what this
    // decoder produces from the JPEG.
    stbi_uc* decoded = stbi_load(path("rgb.jpg").c_str(), &w, &h, &n, 3);
    ASSERT_NE(decoded, nullptr);
    double sum = 0;
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c) {
            // at takes channel, row, column; pixel i is row i / w, column i % w.
            const double d = decoded[i * 3 + c] - rgb.at(c, i / w, i % w);
            sum += d * d;
        }
    stbi_image_free(decoded);
    // The mean over all 3 x w x h samples.
    const double want = sum / (3.0 * w * h);
    EXPECT_GT(want, 0.0);  // lossy
    // A tolerance relative to the expected value, since the JPEG error's size is unknown in
    // advance.
    EXPECT_NEAR(mse(path("rgb.jpg"), path("rgb.png"), 3), want, 1e-9 * want);
}

class CompareOutput : public ToolTest {};

TEST_F(CompareOutput, ExamplePairJsonCarriesEveryMetric) {
    json j = run_json({kReference, kDistorted});
    EXPECT_EQ(j["reference"], kReference);
    EXPECT_EQ(j["distorted"], kDistorted);
    EXPECT_EQ(j["width"], 256);
    EXPECT_EQ(j["height"], 192);
    EXPECT_EQ(j["channels"], 3);
    EXPECT_EQ(j["bits"], 8);
    EXPECT_EQ(j["dtype"], "f32");
    // An 8-bit file's default data range is 255.
    EXPECT_EQ(j["data_range"], 255);
    EXPECT_EQ(j["window"], 11);
    EXPECT_EQ(j["sigma"], 1.5);
    // No notes: 256 x 192 is large enough for MS-SSIM's default 176 x 176.
    EXPECT_EQ(j["notes"], json::array());
    ASSERT_EQ(j["per_channel"].size(), 3u);
    const char* names[] = {"R", "G", "B"};
    double ssim_sum = 0, mse_sum = 0;
    for (int c = 0; c < 3; ++c) {
        const json& row = j["per_channel"][c];
        EXPECT_EQ(row["channel"], names[c]);
        EXPECT_FALSE(row.contains("gmsd"));  // GMSD works on luma only
        for (const char* key : {"ssim", "ms_ssim", "psnr", "mse", "mae"}) ASSERT_TRUE(row[key].is_number()) << key;
        EXPECT_GT(row["ssim"].get<double>(), 0.5);
        // MS-SSIM weighs the coarser scales, where these fine-grained distortions matter less.
        EXPECT_LT(row["ssim"].get<double>(), row["ms_ssim"].get<double>());
        EXPECT_LT(row["ms_ssim"].get<double>(), 1.0);
        ssim_sum += row["ssim"].get<double>();
        mse_sum += row["mse"].get<double>();
    }
    const json& image = j["image"];
    for (const char* key : {"ssim", "ms_ssim", "gmsd", "psnr", "mse", "mae"}) ASSERT_TRUE(image[key].is_number()) << key;
    // The image values cover all channels, which are of equal size.
    EXPECT_NEAR(image["ssim"].get<double>(), ssim_sum / 3, 1e-12);
    EXPECT_NEAR(image["mse"].get<double>(), mse_sum / 3, 1e-9);
    // Image PSNR comes from the mean MSE, not from averaging per-channel PSNRs.
    EXPECT_NEAR(image["psnr"].get<double>(), psnr(image["mse"].get<double>(), 255), 1e-9);
    EXPECT_GT(image["gmsd"].get<double>(), 0.0);
    EXPECT_LT(image["gmsd"].get<double>(), 0.35);
}

// The text table holds the JSON values, rounded, in the columns its header names.
TEST_F(CompareOutput, TextTableAgreesWithJson) {
    json j = run_json({kReference, kDistorted});
    const ToolRun r = run({kReference, kDistorted});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    // The header row is the one starting with "channel"; every non-empty line after it is a data
    // row.
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> cells;
        for (std::string w; words >> w;) cells.push_back(w);
        if (!cells.empty() && cells[0] == "channel") header = cells;
        else if (!header.empty() && !cells.empty()) rows.push_back(cells);
    }
    // "PSNR dB" splits into two words, so the header has 8 words while each row has 7 cells.
    ASSERT_EQ(header, (std::vector<std::string>{"channel", "SSIM", "MS-SSIM", "GMSD", "PSNR", "dB", "MSE", "MAE"}));
    // Three channel rows and the "image" row.
    ASSERT_EQ(rows.size(), 4u);
    const char* keys[] = {"ssim", "ms_ssim", "gmsd", "psnr", "mse", "mae"};
    // One unit of the last printed digit per metric. Allowing 0.51 of it accepts rounding: e.g. a
    // PSNR printed to 3 decimals may be off by up to 0.0005.
    const double precision[] = {1e-6, 1e-6, 1e-6, 1e-3, 1e-4, 1e-4};
    for (int row = 0; row < 4; ++row) {
        const json& values = row < 3 ? j["per_channel"][row] : j["image"];
        ASSERT_EQ(rows[row].size(), 7u);
        EXPECT_EQ(rows[row][0], row < 3 ? values["channel"].get<std::string>() : "image");
        for (int k = 0; k < 6; ++k) {
            const std::string& cell = rows[row][k + 1];
            // GMSD exists only for the image, so channel rows print "-".
            if (row < 3 && k == 2) {
                EXPECT_EQ(cell, "-");
                continue;
            }
            EXPECT_NEAR(std::stod(cell), values[keys[k]].get<double>(), precision[k] * 0.51) << keys[k] << " row " << row;
        }
    }
}

TEST_F(CompareOutput, MetricsOptionChoosesTheColumns) {
    json j = run_json({kReference, kDistorted, "--metrics", "psnr,ssim"});
    EXPECT_EQ(j["image"].size(), 2u);
    EXPECT_TRUE(j["image"].contains("ssim") && j["image"].contains("psnr"));
    // Each per-channel row holds its label and the two metrics asked for.
    EXPECT_EQ(j["per_channel"][0].size(), 3u);  // channel, ssim, psnr
    const ToolRun r = run({kReference, kDistorted, "--metrics", "psnr,ssim"});
    // The columns keep their fixed order, SSIM before PSNR, even though --metrics named PSNR
    // first.
    EXPECT_TRUE(contains(r.out, "\nchannel        SSIM    PSNR dB\n")) << r.out;
}

TEST_F(CompareOutput, MetricsWithoutAValueAreExplained) {
    // 48 x 40 is too small for five MS-SSIM scales of an 11-tap window; 5 x 5 too small for GMSD.
    ASSERT_TRUE(write_png(path("a.png"), structured_image(3, 40, 48, 9)));
    ASSERT_TRUE(write_png(path("b.png"), structured_image(3, 40, 48, 10)));
    // 176 = 11 x 16: a window's width at the coarsest of five scales, after four halvings.
    const std::string ms_note = "no MS-SSIM: its five scales need at least 176 x 176 pixels with a window of 11 taps; "
                                "the images are 48 x 40";
    const ToolRun text = run({path("a.png"), path("b.png")});
    EXPECT_EQ(text.status, 0);
    // The note goes to stderr, prefixed, and the status stays 0.
    EXPECT_EQ(text.err, "kivo-compare: " + ms_note + "\n");
    EXPECT_TRUE(contains(text.out, "\nimage ")) << text.out;
    // The missing value reads " n/a " in the image row.
    EXPECT_TRUE(contains(text.out.substr(text.out.find("\nimage ")), " n/a ")) << text.out;
    json j = run_json({path("a.png"), path("b.png")});
    EXPECT_TRUE(j["image"]["ms_ssim"].is_null());
    EXPECT_TRUE(j["per_channel"][1]["ms_ssim"].is_null());
    EXPECT_TRUE(j["image"]["ssim"].is_number());
    EXPECT_EQ(j["notes"], json::array({ms_note}));

    ASSERT_TRUE(write_png(path("tiny.png"), structured_image(1, 5, 5, 11)));
    // A 3-tap window lets SSIM run on 5 x 5, so only GMSD is refused.
    const ToolRun tiny = run({path("tiny.png"), path("tiny.png"), "--window", "3", "--metrics", "gmsd,ssim"});
    EXPECT_EQ(tiny.status, 0);
    EXPECT_EQ(tiny.err, "kivo-compare: no GMSD: it needs at least 6 x 6 pixels; the images are 5 x 5\n");
}

}  // namespace
