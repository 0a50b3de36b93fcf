/*
 * Turns the command line into an Options value and supplies the name tables and help text that go
 * with it. parse_options walks the arguments once: flags without a value are matched directly,
 * options with a value are looked up in a table of setters and take either "--name VALUE" or
 * "--name=VALUE", and anything else is collected as an image path. Every problem ends in
 * usage_error, which throws a Failure carrying the usage exit status. Checks that span several
 * options (the window, the two images, the mask options) run only after the loop, so the options
 * may come in any order.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "failure.h"
#include "samples.h"

namespace kivo_compare {
namespace {

// Maps each --metrics name to its bit. metric_list matches names against this table, and
// metric_names prints them in this order.
const std::pair<const char*, unsigned> kMetricNames[] = {{"ssim", kSsim}, {"ms-ssim", kMsSsim}, {"gmsd", kGmsd},
                                                         {"psnr", kPsnr}, {"mse", kMse},        {"mae", kMae}};

// Never returns, so callers such as backend_choice and the setters may end on it without a return
// value.
[[noreturn]] void usage_error(const std::string& message) {
    throw Failure(message + " (see kivo-compare --help)", kExitUsage);
}

// Accepts only text that strtod consumes fully. Empty text, trailing characters ("1.5x"), a range
// error ("1e999"), "inf" or "nan", zero and negatives are all refused, while "1.5" gives 1.5.
double positive_number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    // strtod sets errno only on failure, so it is cleared first; a stale value would otherwise
    // reject good input.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0)
        usage_error(option + " needs a positive number, not '" + text + "'");
    return v;
}

// An integer from `least` to 1000000.
int integer_from(const std::string& option, const std::string& text, long least) {
    char* end = nullptr;
    errno = 0;
    // Base 10 only. The cap of 1000000 keeps the static_cast to int in range, and with least 0 a
    // "-1" is refused.
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < least || v > 1000000)
        usage_error(option + " needs a " + (least > 0 ? "positive" : "non-negative") + " integer, not '" + text +
                    "'");
    return static_cast<int>(v);
}

// Splits the text on commas. Because the loop runs while begin <= size, an empty text or a
// trailing comma ("ssim,") yields an empty name, and that name is refused. For "psnr,mse" the
// first pass takes 0..4 ("psnr"), the second takes 5..8 ("mse"), and begin becomes 9, which ends
// the loop. A repeated name sets the same bit again.
unsigned metric_list(const std::string& text) {
    unsigned set = 0;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        // find gives npos when no comma is left; min turns that into the end of the text.
        const std::size_t end = std::min(text.find(',', begin), text.size());
        const std::string name = text.substr(begin, end - begin);
        unsigned bit = 0;
        for (const auto& [known, value] : kMetricNames)
            if (name == known) bit = value;
        if (bit == 0)
            usage_error("unknown metric '" + name + "' in --metrics; choose from ssim, ms-ssim, gmsd, psnr, mse, mae");
        set |= bit;
        begin = end + 1;
    }
    return set;
}

// An unknown name falls through to the noreturn usage_error.
BackendChoice backend_choice(const std::string& text) {
    if (text == "auto") return BackendChoice::automatic;
    if (text == "gpu") return BackendChoice::gpu;
    if (text == "cpu") return BackendChoice::cpu;
    if (text == "sim") return BackendChoice::simulation;
    usage_error("--backend is auto, gpu, cpu or sim, not '" + text + "'");
}

}  // namespace

// --padding stores the index of the matching name as the padding code, and the comparison looks up
// a padding's name by indexing this table with that code, so the order is the codes' order.
const char* const kPaddingNames[5] = {"valid", "zeros", "reflect", "replicate", "symmetric"};
// Indexed by mask mode in the same way: --mask-mode stores the index, and 0 ("statistics") is the
// default given in check_mask_options.
const char* const kMaskModeNames[2] = {"statistics", "map"};

// Lists the set's names in table order, comma-separated. For example, gmsd and mae give "gmsd,
// mae", and an empty set gives "".
std::string metric_names(unsigned set) {
    std::string names;
    for (const auto& [name, bit] : kMetricNames)
        if (set & bit) names += (names.empty() ? "" : ", ") + std::string(name);
    return names;
}

namespace {

using Setter = void (*)(Options& o, const std::string& option, const std::string& value);

// The options that take a value. parse_options picks the setter by the text before any '=', and it
// passes that name so the setter's message can quote it.
const std::pair<const char*, Setter> kValueOptions[] = {
    {"--dtype",
     [](Options& o, const std::string&, const std::string& value) {
         const Dtype* d = dtype_by_name(value);
         if (d == nullptr) usage_error("--dtype is one of " + dtype_names() + ", not '" + value + "'");
         // Stores the element type's code, not its name.
         o.dtype = d->code;
     }},
    {"--data-range",
     [](Options& o, const std::string& option, const std::string& value) {
         o.data_range = positive_number(option, value);
     }},
    {"--window",
     [](Options& o, const std::string& option, const std::string& value) {
         // Only positivity is checked here. Oddness and the allowed range are checked after the
         // loop, once the final value is known.
         o.window = integer_from(option, value, 1);
     }},
    {"--crop-border",
     [](Options& o, const std::string& option, const std::string& value) {
         // Zero is allowed. Whether the border leaves any pixels depends on the image size and is
         // checked when the images are compared.
         o.crop_border = integer_from(option, value, 0);
     }},
    {"--sigma",
     [](Options& o, const std::string& option, const std::string& value) { o.sigma = positive_number(option, value); }},
    {"--padding",
     [](Options& o, const std::string&, const std::string& value) {
         for (int mode = 0; mode < 5; ++mode)
             if (value == kPaddingNames[mode]) return void(o.padding = mode);
         usage_error("--padding is valid, zeros, reflect, replicate or symmetric, not '" + value + "'");
     }},
    {"--map",
     [](Options& o, const std::string&, const std::string& value) {
         // Refuses "--map=" with nothing after the '='.
         if (value.empty()) usage_error("--map needs a file name");
         o.map_path = value;
     }},
    {"--metrics",
     [](Options& o, const std::string&, const std::string& value) {
         o.metrics = metric_list(value);
         // Marks the list as explicit, so check_mask_options refuses an unmaskable metric named
         // here but only trims the default set.
         o.metrics_given = true;
     }},
    {"--mask",
     [](Options& o, const std::string&, const std::string& value) {
         if (value.empty()) usage_error("--mask needs a file name");
         o.mask_path = value;
     }},
    {"--mask-weights",
     [](Options& o, const std::string&, const std::string& value) {
         if (value != "binary" && value != "grey") usage_error("--mask-weights is binary or grey, not '" + value + "'");
         // grey_weights stays empty unless this option is given, which lets check_mask_options
         // both refuse it without a mask and choose the default with one.
         o.grey_weights = value == "grey";
     }},
    {"--mask-mode",
     [](Options& o, const std::string&, const std::string& value) {
         for (int mode = 0; mode < 2; ++mode)
             if (value == kMaskModeNames[mode]) return void(o.mask_mode = mode);
         usage_error("--mask-mode is statistics or map, not '" + value + "'");
     }},
    {"--backend", [](Options& o, const std::string&, const std::string& value) { o.backend = backend_choice(value); }},
};

// The mask options agree, and the metrics can be masked: a metric named in --metrics that cannot is refused,
// and the default set loses those (the run notes it). The weights and mode get their defaults.
void check_mask_options(Options& o) {
    // Refuses giving both a mask file and the alpha mask as sources of weights.
    if (o.alpha_mask && !o.mask_path.empty()) usage_error("--mask and --alpha-mask: give one source of weights");
    // Without a mask, the mask-only options are errors rather than being ignored.
    if (!o.masked()) {
        if (o.grey_weights.has_value()) usage_error("--mask-weights applies to --mask or --alpha-mask");
        if (o.mask_mode.has_value()) usage_error("--mask-mode applies to --mask or --alpha-mask");
        return;
    }
    // For example, the default set with a mask gives unmaskable = gmsd; that metric is dropped and
    // recorded in left_out for the run's note.
    const unsigned unmaskable = o.metrics & ~kMaskableMetrics;
    if (unmaskable != 0 && o.metrics_given) {
        const std::string option = o.alpha_mask ? "--alpha-mask" : "--mask " + o.mask_path;
        usage_error(option + ": " + metric_names(unmaskable) + " cannot be masked; choose --metrics among " +
                    metric_names(kMaskableMetrics));
    }
    o.left_out = unmaskable;
    o.metrics &= kMaskableMetrics;
    // The default weights are grey for --alpha-mask and binary for a mask file.
    if (!o.grey_weights.has_value()) o.grey_weights = o.alpha_mask;
    if (!o.mask_mode.has_value()) o.mask_mode = KIVO_CUDA_MASK_STATISTICS;
}

}  // namespace

// Argument 0, the program name, is skipped.
Options parse_options(int argc, const char* const* argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Everything after "--" counts as a path, even text that begins with '-'.
        if (arg == "--") {
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--sample-covariance") {
            o.sample_covariance = true;
        } else if (arg == "--y-channel") {
            o.y_channel = true;
        } else if (arg == "--alpha-mask") {
            o.alpha_mask = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // --name VALUE or --name=VALUE
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            Setter setter = nullptr;
            for (const auto& [known, set] : kValueOptions)
                if (name == known) setter = set;
            if (setter == nullptr) usage_error("unknown option '" + name + "'");
            // A valued option at the end of the arguments with no '=' has nothing to take.
            if (equals == std::string::npos && i + 1 == argc) usage_error(name + " needs a value");
            // The space form consumes the next argument as the value, even when it begins with
            // '-'.
            setter(o, name, equals != std::string::npos ? arg.substr(equals + 1) : std::string(argv[++i]));
        } else {
            positional.push_back(arg);
        }
    }
    // Returning before the checks lets --help work without images or valid options.
    if (o.help) return o;
    // Checked even when --window is not given, so the value from Options must itself be odd and
    // within range.
    if (o.window % 2 == 0 || o.window < kSmallestWindow || o.window > kLargestWindow)
        usage_error("--window must be odd, " + std::to_string(kSmallestWindow) + " to " +
                    std::to_string(kLargestWindow) + " taps, not " + std::to_string(o.window));
    if (positional.size() != 2)
        usage_error(positional.size() < 2 ? "needs two images, REFERENCE and DISTORTED"
                                          : "takes two images, not " + std::to_string(positional.size()));
    o.reference = positional[0];
    o.distorted = positional[1];
    // Runs last because it needs the final metrics, metrics_given and mask path, whatever order
    // they were given in.
    check_mask_options(o);
    return o;
}
// A raw string literal, so the help text is printed exactly as written, line breaks included.
const char* usage_text() {
    return R"(Usage: kivo-compare REFERENCE DISTORTED [options]

Compares two images of the same size (PNG, JPEG, PPM/PGM; 8 or 16 bits; grey or RGB, an alpha channel is
ignored but by --alpha-mask) and prints, per channel and for the whole image: SSIM, MS-SSIM, GMSD (on luma),
PSNR, MSE and MAE.
Runs on the GPU when there is one, otherwise on the CPU library (the same results), and says which.

Options:
  --dtype T         element type of the samples the metrics read: u8, f16, bf16, f32 (default) or f64,
                    converted on the host; MS-SSIM's coarser scales are float32 (f64 for f64)
  --data-range D    peak-to-peak range of the samples, in the file's units (default 255 for 8-bit files,
                    65535 for 16-bit ones); sets the SSIM constants, the GMSD constant and the PSNR peak
  --window N        SSIM window size in taps: odd, 3 to 11 (default 11)
  --sigma S         standard deviation of the Gaussian SSIM window (default 1.5)
  --padding P       SSIM windows: valid (default; the windows inside the image), or one window centred on
                    every pixel with the samples outside given by zeros, reflect (d c b | a b c d),
                    replicate (a a | a b) or symmetric (c b a | a b c); for MS-SSIM, the coarsest
                    scale's SSIM (its contrast-structure terms always use valid windows)
  --sample-covariance  variances and covariance with the sample normalisation (times N / (N - 1), N the
                    window's taps squared) instead of the population one
  --y-channel       compare the BT.601 studio-range luma of RGB images, Y = 16 + (65.481 R + 128.553 G +
                    24.966 B) / 255 on 0..255 samples (16 L / 255 + ... for a data range L), as the
                    Python package's kivo.rgb_to_y and super-resolution papers' tables do (with --dtype
                    u8 the luma is rounded to integers); grey images are compared as they are
  --crop-border N   remove N pixels from each side of both images before every metric (default 0); with
                    --y-channel, the convention of super-resolution tables (N = the upscaling factor)
  --map FILE.png    write the SSIM map: one pixel per window position, per channel, 0 (SSIM <= 0) to
                    255 (SSIM 1)
  --mask FILE       weigh the pixels by a grey image of the images' size (PNG, JPEG, PPM/PGM; 8 or 16
                    bits), one weight m per pixel for every channel: PSNR, MSE and MAE become
                    sum(m e) / sum(m) over the samples, and SSIM the mean of the windows weighted by the
                    weights of their centre pixels (see --mask-mode), and MS-SSIM's terms likewise at
                    each scale (below); GMSD cannot be masked: refused when --metrics names it, left out
                    of the default set with a note
  --alpha-mask      weigh the pixels by the reference's alpha channel (a reference without one is an error)
  --mask-weights W  binary (the default of --mask): a nonzero level weighs 1; grey (the default of
                    --alpha-mask): the level / 255, or / 65535 for 16-bit files
  --mask-mode M     how SSIM and MS-SSIM use the weights: statistics (default), each window's means,
                    variances and covariance weighted by them too, so that a pixel of weight 0 enters no
                    window; or map, the windows' unweighted statistics. Under statistics a window whose
                    weights are all 0 has no value, and --map draws it black, as SSIM <= 0
  --metrics LIST    compute only these, comma-separated: ssim, ms-ssim, gmsd, psnr, mse, mae (default all)
  --backend B       auto (default), gpu, cpu, or sim (the simulation of the GPU kernels on the CPU)
  --json            print the results as JSON
  -h, --help        print this help

With a mask the output names it (the file or "alpha", the weights and the mode) and gives its valid
fraction: the sum of the weights over the pixels compared (after --crop-border) divided by their count.
An image whose weights are all 0 has no values.

MSE and MAE are in the file's units. 16-bit samples are scaled to [0, 1] before they are converted to the
element type (so that f16 holds them), and scaled back for MSE and MAE.

MS-SSIM is that of the Python package's kivo.ms_ssim with its defaults: five scales, each the 2 x 2 mean
of the one before (in float32; an odd last row or column dropped), the contrast-structure term at the four
finer scales and SSIM at the coarsest, each clamped at 0 and raised to its weight (0.0448, 0.2856, 0.3001,
0.2363, 0.1333), their product per channel and its mean over the channels. It needs on each side, for an
N-tap window, 16 x N pixels with valid padding, 8 x N + 8 with reflect and 8 x N with the others; smaller
images get no MS-SSIM value. With a mask, the weights (float32) are pooled as the images are, and each
scale's term is the weighted mean of its windows under that scale's weights; a mask that leaves some
scale's windows without weight gives no MS-SSIM value.

Environment:
  KIVO_COMPARE_LIBRARY_DIR   directory holding libkivo_cuda.so.1 / libkivo_cpu.so.1 / libkivo_cuda_sim.so.1, searched
                             instead of the places next to the program

Exit status: 0 on success, 1 when the comparison fails, 2 for a command-line error.
)";
}

}  // namespace kivo_compare
