/*
 * Writes a comparison's report as aligned text or as a JSON object, both built by hand with
 * fprintf. Both walk kColumns, filtered by the options' metric bits, so each metric's title, key,
 * format and Values member are declared once and both outputs list the same metrics in the same
 * order. Channel rows come first, then the image row. The mask lines appear only when the options
 * name a mask.
 */
#include "report.h"

#include <cmath>
#include <string>

namespace kivo_compare {
namespace {

// One metric's entry: `value` points at the Values member holding it, read as values.*value.
// `per_channel` false means channel rows carry no value for it.
struct Column {
    unsigned metric;
    const char* title;
    const char* key;
    std::optional<double> Values::*value;
    const char* format;
    bool per_channel;
};

const Column kColumns[] = {
    {kSsim, "SSIM", "ssim", &Values::ssim, "%.6f", true},
    {kMsSsim, "MS-SSIM", "ms_ssim", &Values::ms_ssim, "%.6f", true},
    {kGmsd, "GMSD", "gmsd", &Values::gmsd, "%.6f", false},
    {kPsnr, "PSNR dB", "psnr", &Values::psnr, "%.3f", true},
    {kMse, "MSE", "mse", &Values::mse, "%.4f", true},
    {kMae, "MAE", "mae", &Values::mae, "%.4f", true},
};

// Row label: "Y" when the metrics ran on luma, "grey" for one channel, else R, G or B, so c must
// be 0 to 2 for colour images.
const char* channel_name(const Results& r, int c) {
    static const char* const kRgb[] = {"R", "G", "B"};
    return r.luma ? "Y" : r.channels.size() == 1 ? "grey" : kRgb[c];
}

// What the metrics compared, after the settings line's other entries: the luma, the cropped border.
std::string compared_text(const Options& o, const Results& r) {
    // Each entry starts with "; " because the text is appended straight after "GMSD on luma" in
    // the settings line. With no luma and no crop it is empty.
    std::string text = r.luma ? "; every metric on the BT.601 studio-range luma" : "";
    if (o.crop_border > 0) text += "; " + std::to_string(o.crop_border) + " pixels cropped from each side";
    return text;
}

// The mask and its valid fraction, for the text and the JSON: which weights ("binary" or "grey") and how SSIM
// and MS-SSIM use them.
const char* weights_name(const Options& o) { return *o.grey_weights ? "grey" : "binary"; }
// These read their optionals unchecked, so they may be called only for a masked run, as print_text
// and print_json do.
const char* mask_mode_name(const Options& o) { return kMaskModeNames[*o.mask_mode]; }
std::string mask_source(const Options& o) { return o.alpha_mask ? "alpha" : o.mask_path; }

std::string format_number(const char* format, double v) {
    // Infinities are spelled inf and -inf here instead of being left to the format. NaN still goes
    // through snprintf.
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string json_number(const std::optional<double>& v) {
    // JSON has no NaN or infinity, so an absent or non-finite value becomes null. %.17g gives
    // enough digits for the double to read back exactly.
    if (!v || !std::isfinite(*v)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", *v);
    return text;
}

void print_row(std::FILE* out, const char* name, const Values& values, bool channel_row, unsigned metrics) {
    std::fprintf(out, "%-8s", name);
    for (const Column& col : kColumns) {
        if (!(metrics & col.metric)) continue;
        const std::optional<double>& v = values.*col.value;
        // A metric without per-channel values shows "-" in a channel row, and an absent value
        // shows "n/a". Each cell is 10 wide after a space, matching the header line.
        const std::string cell = channel_row && !col.per_channel ? "-" : v ? format_number(col.format, *v) : "n/a";
        std::fprintf(out, " %10s", cell.c_str());
    }
    std::fputc('\n', out);
}

// The members of one JSON row object, after any members already written.
void print_json_values(std::FILE* out, const Values& values, bool channel_row, unsigned metrics, bool first) {
    for (const Column& col : kColumns) {
        // `first` tells whether no member precedes, so every member but the first gets a ", "
        // separator. In channel rows, metrics without per-channel values are skipped, not written
        // as null.
        if (!(metrics & col.metric) || (channel_row && !col.per_channel)) continue;
        std::fprintf(out, "%s\"%s\": %s", first ? "" : ", ", col.key, json_number(values.*col.value).c_str());
        first = false;
    }
}

}  // namespace

void print_text(std::FILE* out, const Report& report) {
    const Options& o = report.options;
    const Planes& p = report.reference.planes;
    std::fprintf(out, "reference  %s\n", report.reference.path.c_str());
    std::fprintf(out, "distorted  %s\n", report.distorted.path.c_str());
    std::fprintf(out, "images     %d x %d, %s, %d-bit\n", p.width, p.height, colour_name(p.channels), report.reference.bits);
    std::fprintf(out, "backend    %s\n", report.backend.description().c_str());
    std::fprintf(out,
                 "settings   %s samples, data range %g, SSIM window %d taps with sigma %g, %s padding, %s "
                 "covariance, GMSD on luma%s\n",
                 dtype_by_code(o.dtype).name, report.results.data_range, o.window, o.sigma, kPaddingNames[o.padding],
                 o.sample_covariance ? "sample" : "population", compared_text(o, report.results).c_str());
    if (o.masked())
        std::fprintf(out, "mask       %s, %s weights, %s mode for SSIM and MS-SSIM; valid fraction %.6f\n",
                     mask_source(o).c_str(), weights_name(o), mask_mode_name(o), *report.results.valid_fraction);
    std::fputc('\n', out);
    std::fprintf(out, "%-8s", "channel");
    for (const Column& col : kColumns)
        if (o.metrics & col.metric) std::fprintf(out, " %10s", col.title);
    std::fputc('\n', out);
    for (std::size_t c = 0; c < report.results.channels.size(); ++c)
        print_row(out, channel_name(report.results, int(c)), report.results.channels[c], true, o.metrics);
    print_row(out, "image", report.results.image, false, o.metrics);
}

void print_json(std::FILE* out, const Report& report) {
    const Options& o = report.options;
    const Planes& p = report.reference.planes;
    const Results& r = report.results;
    std::fprintf(out, "{\n  \"reference\": %s,\n  \"distorted\": %s,\n", json_string(report.reference.path).c_str(),
                 json_string(report.distorted.path).c_str());
    std::fprintf(out, "  \"width\": %d, \"height\": %d, \"channels\": %d, \"bits\": %d,\n", p.width, p.height,
                 p.channels, report.reference.bits);
    std::fprintf(out, "  \"backend\": %s, \"device\": %s,\n", json_string(report.backend.kind()).c_str(),
                 report.backend.on_gpu() ? json_string(report.backend.device_name()).c_str() : "null");
    std::fprintf(out, "  \"dtype\": \"%s\", \"data_range\": %s, \"window\": %d, \"sigma\": %s,\n",
                 dtype_by_code(o.dtype).name, json_number(r.data_range).c_str(), o.window, json_number(o.sigma).c_str());
    std::fprintf(out, "  \"padding\": \"%s\", \"covariance\": \"%s\",\n", kPaddingNames[o.padding],
                 o.sample_covariance ? "sample" : "population");
    std::fprintf(out, "  \"y_channel\": %s, \"crop_border\": %d,\n", r.luma ? "true" : "false", o.crop_border);
    if (o.masked())
        std::fprintf(out, "  \"mask\": {\"source\": %s, \"weights\": \"%s\", \"mode\": \"%s\", \"valid_fraction\": %s},\n",
                     json_string(mask_source(o)).c_str(), weights_name(o), mask_mode_name(o),
                     json_number(r.valid_fraction).c_str());
    else
        std::fprintf(out, "  \"mask\": null,\n");
    std::fprintf(out, "  \"per_channel\": [");
    for (std::size_t c = 0; c < r.channels.size(); ++c) {
        // Each channel object opens on its own line, with a comma before all but the first. Its
        // "channel" member is already written, hence first is false below.
        std::fprintf(out, "%s\n    {\"channel\": \"%s\"", c == 0 ? "" : ",", channel_name(r, int(c)));
        print_json_values(out, r.channels[c], true, o.metrics, false);
        std::fputc('}', out);
    }
    std::fprintf(out, "\n  ],\n  \"image\": {");
    print_json_values(out, r.image, false, o.metrics, true);
    std::fprintf(out, "},\n  \"notes\": [");
    for (std::size_t i = 0; i < r.notes.size(); ++i)
        std::fprintf(out, "%s%s", i == 0 ? "" : ", ", json_string(r.notes[i]).c_str());
    std::fprintf(out, "]\n}\n");
}

}  // namespace kivo_compare
