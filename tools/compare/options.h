// The command line of kivo-compare.
#pragma once

#include <optional>
#include <string>

#include "kivo_cuda.h"

namespace kivo_compare {

// The metrics a run computes, as a bit set.
enum Metric : unsigned {
    kSsim = 1u << 0,
    kMsSsim = 1u << 1,
    kGmsd = 1u << 2,
    kPsnr = 1u << 3,
    kMse = 1u << 4,
    kMae = 1u << 5,
    kAllMetrics = (1u << 6) - 1,
    kMaskableMetrics = kSsim | kMsSsim | kPsnr | kMse | kMae  // those the library weighs by a mask
};

enum class BackendChoice { automatic, gpu, cpu, simulation };

struct Options {
    std::string reference, distorted;
    int dtype = KIVO_CUDA_DTYPE_F32;    // --dtype
    std::optional<double> data_range;   // in the file's sample units; else 255 or 65535
    int window = 11;
    int padding = KIVO_CUDA_PAD_VALID;  // --padding, a kivo_cuda_padding
    bool sample_covariance = false;     // --sample-covariance
    int crop_border = 0;                // --crop-border: pixels removed from each side
    bool y_channel = false;             // --y-channel: the BT.601 studio-range luma of RGB images
    double sigma = 1.5;
    std::string map_path;               // empty: no map
    unsigned metrics = kAllMetrics;
    bool metrics_given = false;         // --metrics named them
    unsigned left_out = 0;              // metrics of the default set that a mask leaves out
    std::string mask_path;              // --mask: a grey image of weights; empty for none
    bool alpha_mask = false;            // --alpha-mask: the reference's alpha channel as weights
    // Set when there is a mask: --mask-weights grey (level / 255, or / 65535 for 16 bits; the default of
    // --alpha-mask) rather than binary (a nonzero level weighs 1; the default of --mask).
    std::optional<bool> grey_weights;
    std::optional<int> mask_mode;       // --mask-mode, a kivo_cuda_mask_mode; set when there is a mask
    BackendChoice backend = BackendChoice::automatic;
    bool json = false;
    bool help = false;

    bool masked() const { return alpha_mask || !mask_path.empty(); }
};

// Throws a Failure with the usage exit status for anything it cannot accept.
Options parse_options(int argc, const char* const* argv);

const char* usage_text();

// The --metrics names of the metrics in `set`, comma-separated, in the order of the columns.
std::string metric_names(unsigned set);

// The SSIM windows the library takes: odd sizes from kSmallestWindow to kLargestWindow taps.
constexpr int kSmallestWindow = 3, kLargestWindow = 11;

// The --padding names, indexed by kivo_cuda_padding.
extern const char* const kPaddingNames[5];

// The --mask-mode names, indexed by kivo_cuda_mask_mode.
extern const char* const kMaskModeNames[2];

}  // namespace kivo_compare
