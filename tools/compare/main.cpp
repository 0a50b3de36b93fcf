// kivo-compare REFERENCE DISTORTED [options]: every metric of the library on two image files.
#include <cstdio>
#include <exception>

#include "backend.h"
#include "failure.h"
#include "images.h"
#include "metrics.h"
#include "options.h"
#include "report.h"

using namespace kivo_compare;

// Runs the whole comparison: it parses options, decodes both images and the optional mask, checks
// the pair, opens a backend, computes, then writes the map, notes and report. Any thrown error
// becomes one stderr line and an exit status.
int main(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        // Help is printed before any file is read, so it works without image arguments.
        if (options.help) {
            std::fputs(usage_text(), stdout);
            return kExitOk;
        }
        const Image reference = read_image(options.reference);
        const Image distorted = read_image(options.distorted);
        Planes mask;
        // With alpha_mask, the reference's own alpha plane is the mask; otherwise the mask image
        // is read from its own path.
        if (options.masked())
            mask = mask_weights(options.alpha_mask ? reference : read_image(options.mask_path), options.alpha_mask,
                                *options.grey_weights);
        const Settings settings{options.dtype,
                                options.data_range,
                                options.window,
                                options.sigma,
                                options.metrics,
                                !options.map_path.empty(),
                                options.padding,
                                options.sample_covariance,
                                options.crop_border,
                                options.y_channel,
                                options.masked() ? &mask : nullptr,
                                options.alpha_mask ? "alpha" : options.mask_path,
                                options.mask_mode.value_or(KIVO_CUDA_MASK_STATISTICS),
                                options.left_out};
        // The pair is checked before the backend is opened, so a mismatch fails without loading a
        // library.
        check_pair(reference, distorted, settings);

        const Backend backend = Backend::open(options.backend);
        const Results results = compare(backend, reference, distorted, settings);
        if (settings.map) write_map_png(options.map_path, results.map);
        for (const std::string& note : results.notes) std::fprintf(stderr, "kivo-compare: %s\n", note.c_str());
        const Report report{options, reference, distorted, backend, results};
        if (options.json)
            print_json(stdout, report);
        else
            print_text(stdout, report);
        // If stdout cannot be flushed, for example on a full disk, a finished run still exits with
        // kExitFailure.
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "kivo-compare: %s\n", failure.what());
        return failure.exit_status();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kivo-compare: %s\n", e.what());
        return kExitFailure;
    }
}
