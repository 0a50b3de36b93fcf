#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kivo_compare {
namespace {

// Weights of the five MS-SSIM scales, finest first.
constexpr double kMsSsimWeights[] = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
constexpr int kMsSsimScales = 5;

std::string size_text(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// Both images of one scale in device memory, as `dtype` samples.
struct DevicePair {
    // Room for images of the extents of `like`, as `type` samples.
    DevicePair(const Backend& backend, const Planes& like, int type)
        : shape{like.channels, like.height, like.width, {}},
          dtype(type),
          bytes(std::size_t(like.channels) * like.plane_size() * dtype_by_code(type).size),
          x_buffer(backend, bytes),
          y_buffer(backend, bytes) {}
    // The images converted to the element type.
    DevicePair(const Backend& backend, const Planes& x, const Planes& y, int type) : DevicePair(backend, x, type) {
        x_buffer.upload(encode(x.values, type).data(), bytes);
        y_buffer.upload(encode(y.values, type).data(), bytes);
    }
    const void* x() const { return x_buffer.as<void>(); }
    const void* y() const { return y_buffer.as<void>(); }
    // Channel c's plane of each image.
    const void* x_plane(int c) const { return x_buffer.as<const char>() + plane_offset(c); }
    const void* y_plane(int c) const { return y_buffer.as<const char>() + plane_offset(c); }
    std::size_t plane_offset(int c) const { return std::size_t(c) * shape.plane_size() * dtype_by_code(dtype).size; }

    Planes shape;  // no values
    int dtype;
    std::size_t bytes;
    DeviceBuffer x_buffer, y_buffer;
};

// The next scale of MS-SSIM: both images 2 x 2 averaged by the library (an odd last row or column dropped), in
// float32 (float64 for float64 samples).
std::unique_ptr<DevicePair> pooled(const Backend& backend, const DevicePair& pair) {
    const Planes& s = pair.shape;
    const int dtype = pair.dtype == KIVO_CUDA_DTYPE_F64 ? KIVO_CUDA_DTYPE_F64 : KIVO_CUDA_DTYPE_F32;
    auto next = std::make_unique<DevicePair>(backend, Planes{s.channels, s.height / 2, s.width / 2, {}}, dtype);
    for (auto [from, to] : {std::pair{pair.x(), &next->x_buffer}, std::pair{pair.y(), &next->y_buffer}}) {
        backend.pool2x2(from, pair.dtype, s.channels, s.height, s.width, 0, to->as<void>(), -1, nullptr);
    }
    return next;
}

// The next scale's weights: one float32 plane of `finer`'s extents, pooled as `pooled` pools the images.
std::unique_ptr<DeviceBuffer> pooled_weights(const Backend& backend, const DeviceBuffer& weights, const Planes& finer) {
    const std::size_t count = std::size_t(finer.height / 2) * std::size_t(finer.width / 2);
    auto next = std::make_unique<DeviceBuffer>(backend, count * sizeof(float));
    backend.pool2x2(weights.as<void>(), KIVO_CUDA_DTYPE_F32, 1, finer.height, finer.width, 0, next->as<void>(), -1,
                    nullptr);
    return next;
}

struct SsimParameters {
    int dtype;
    int taps;
    double shift, c1, c2;
    const DeviceBuffer* window;
    kivo_cuda_ssim_options options;
};

// The options of the weighted entries: one float32 weight plane for all channels of an image, and the SSIM
// settings of `ssim`.
kivo_cuda_options weighted_options(const DeviceBuffer& weights, const kivo_cuda_ssim_options& ssim, int mask_mode) {
    kivo_cuda_options o = KIVO_CUDA_OPTIONS_INIT;
    o.padding = ssim.padding;
    o.covariance_factor = ssim.covariance_factor;
    o.weights = weights.as<float>();
    o.weights_dtype = KIVO_CUDA_DTYPE_F32;
    o.weights_per_plane = 0;
    o.mask_mode = mask_mode;
    return o;
}

// Mean SSIM and mean contrast-structure term of each channel of one scale; with weights, their weighted means
// and each channel's weight total.
struct PlaneMeans {
    std::vector<double> ssim, cs, weight;
};

// With `weights` (one float32 plane of the pair's size for every channel; null for none), kivo_cuda_ssim_cs_opt's
// sum_c m(c) v(c) / sum_c m(c) over each channel's windows, m(c) the weight of window c's centre pixel.
PlaneMeans ssim_cs(const Backend& backend, const DevicePair& pair, const SsimParameters& p,
                   const DeviceBuffer* weights = nullptr, int mask_mode = KIVO_CUDA_MASK_STATISTICS) {
    const Planes& s = pair.shape;
    int tiles = 0;
    backend.ssim_workspace_ex(s.height, s.width, p.taps, &p.options, &tiles);
    const std::size_t slots = std::size_t(s.channels) * std::size_t(tiles);
    // The weighted entry keeps the weights' sums beside the values' sums.
    DeviceBuffer partials(backend, (weights ? 2 : 1) * slots * sizeof(double));
    DeviceBuffer partials_cs(backend, slots * sizeof(double));
    DeviceBuffer out_ssim(backend, s.channels * sizeof(double)), out_cs(backend, s.channels * sizeof(double));
    DeviceBuffer out_weight(backend, weights ? s.channels * sizeof(double) : 0);
    if (weights != nullptr) {
        const kivo_cuda_options options = weighted_options(*weights, p.options, mask_mode);
        backend.ssim_cs_opt(pair.x(), pair.y(), p.dtype, 1, s.channels, s.height, s.width, p.shift, p.c1, p.c2,
                            p.window->as<float>(), p.taps, &options, partials.as<double>(), partials_cs.as<double>(),
                            tiles, out_ssim.as<double>(), out_cs.as<double>(), out_weight.as<double>(), -1, nullptr);
    } else {
        backend.ssim_cs_ex(pair.x(), pair.y(), p.dtype, 1, s.channels, s.height, s.width, p.shift, p.c1, p.c2,
                           p.window->as<float>(), p.taps, &p.options, partials.as<double>(), partials_cs.as<double>(),
                           tiles, out_ssim.as<double>(), out_cs.as<double>(), -1, nullptr);
    }
    backend.synchronize(weights ? "kivo_cuda_ssim_cs_opt" : "kivo_cuda_ssim_cs");
    return {out_ssim.download<double>(s.channels), out_cs.download<double>(s.channels),
            weights ? out_weight.download<double>(s.channels) : std::vector<double>{}};
}

// The extents of the SSIM map of `s` (no values): one value per window position and channel.
Planes map_shape(const Planes& s, const SsimParameters& p) {
    const int shrink = p.options.padding == KIVO_CUDA_PAD_VALID ? p.taps - 1 : 0;
    return Planes{s.channels, s.height - shrink, s.width - shrink, {}};
}

Planes ssim_map(const Backend& backend, const DevicePair& pair, const SsimParameters& p) {
    const Planes& s = pair.shape;
    int tiles = 0;
    backend.ssim_workspace_ex(s.height, s.width, p.taps, &p.options, &tiles);
    Planes map = map_shape(s, p);
    const std::size_t count = map.channels * map.plane_size();
    DeviceBuffer partials(backend, std::size_t(s.channels) * tiles * sizeof(double));
    DeviceBuffer values(backend, count * sizeof(float));
    backend.ssim_ex(pair.x(), pair.y(), p.dtype, 1, s.channels, s.height, s.width, p.shift, p.c1, p.c2,
                 p.window->as<float>(), p.taps, &p.options, values.as<float>(), partials.as<double>(), tiles, nullptr, nullptr,
                 -1, nullptr);
    backend.synchronize("kivo_cuda_ssim");
    const std::vector<float> floats = values.download<float>(count);
    map.values.assign(floats.begin(), floats.end());
    return map;
}

// SSIM of each channel weighted by one plane of float32 weights, and its map when asked for. One call of
// kivo_cuda_ssim_opt per channel: a call gives one value for all the channels it is given.
struct MaskedSsim {
    std::vector<double> ssim;
    Planes map;
};

MaskedSsim masked_ssim(const Backend& backend, const DevicePair& pair, const SsimParameters& p,
                       const DeviceBuffer& weights, int mask_mode, bool with_map) {
    const Planes& s = pair.shape;
    int tiles = 0;
    backend.ssim_workspace_ex(s.height, s.width, p.taps, &p.options, &tiles);
    MaskedSsim out{{}, map_shape(s, p)};
    const std::size_t map_plane = out.map.plane_size(), count = map_plane * s.channels;
    const kivo_cuda_options options = weighted_options(weights, p.options, mask_mode);
    // One channel's partials: the calls run in order on one stream, each after the one before has used them.
    DeviceBuffer partials(backend, 2 * std::size_t(tiles) * sizeof(double));
    DeviceBuffer values(backend, s.channels * sizeof(double)), map(backend, with_map ? count * sizeof(float) : 0);
    for (int c = 0; c < s.channels; ++c)
        backend.ssim_opt(pair.x_plane(c), pair.y_plane(c), p.dtype, 1, 1, s.height, s.width, p.shift, p.c1, p.c2,
                         p.window->as<float>(), p.taps, &options, with_map ? map.as<float>() + c * map_plane : nullptr,
                         partials.as<double>(), tiles, values.as<double>() + c, nullptr, nullptr, -1, nullptr);
    backend.synchronize("kivo_cuda_ssim_opt");
    out.ssim = values.download<double>(s.channels);
    if (with_map) {
        const std::vector<float> floats = map.download<float>(count);
        out.map.values.assign(floats.begin(), floats.end());
    }
    return out;
}

// Mean error of each plane and of all planes for one pixel op, and with decibels the PSNR-style values.
struct PixelMeans {
    std::vector<double> plane, log_plane;
    double all = 0, log_all = 0;
};

PixelMeans pixel_reduce(const Backend& backend, const DevicePair& pair, int dtype, int op, double log_offset) {
    const Planes& s = pair.shape;
    const long planes = s.channels, plane_size = long(s.plane_size());
    int blocks = 0;
    backend.pixel_workspace(planes, plane_size, -1, &blocks);
    DeviceBuffer partials(backend, std::size_t(planes) * blocks * sizeof(double));
    DeviceBuffer out_plane(backend, planes * sizeof(double)), out_log_plane(backend, planes * sizeof(double));
    DeviceBuffer out_all(backend, sizeof(double)), out_log_all(backend, sizeof(double));
    backend.pixel_reduce(pair.x(), pair.y(), dtype, planes, plane_size, op, 0.0, log_offset, partials.as<double>(),
                         blocks, out_plane.as<double>(), out_all.as<double>(), out_log_plane.as<double>(),
                         out_log_all.as<double>(), -1, nullptr);
    backend.synchronize("kivo_cuda_pixel_reduce");
    PixelMeans m{out_plane.download<double>(planes), {}, out_all.download<double>(1)[0], 0};
    if (log_offset != KIVO_CUDA_NO_DECIBELS) {
        m.log_plane = out_log_plane.download<double>(planes);
        m.log_all = out_log_all.download<double>(1)[0];
    }
    return m;
}

// pixel_reduce with one plane of float32 weights for every channel: kivo_cuda_pixel_reduce_opt's
// sum(m e) / sum(m) over each channel's samples (`plane`) and over all of them (`all`), NaN without weight.
PixelMeans masked_pixel_reduce(const Backend& backend, const DevicePair& pair, int dtype, int op, double log_offset,
                               const DeviceBuffer& weights) {
    const Planes& s = pair.shape;
    const int channels = s.channels;
    const long plane_size = long(s.plane_size());
    const kivo_cuda_options options = weighted_options(weights, kivo_cuda_ssim_options{KIVO_CUDA_PAD_VALID, 1.0},
                                                       KIVO_CUDA_MASK_STATISTICS);  // no SSIM fields used
    int blocks = 0;
    backend.pixel_workspace(1, channels * plane_size, -1, &blocks);
    // Reused by every call, in stream order; blocks fit the largest call and any count is accepted.
    DeviceBuffer partials(backend, 2 * std::size_t(blocks) * sizeof(double));
    // One value per channel, then the image's.
    DeviceBuffer out(backend, (channels + 1) * sizeof(double)), out_log(backend, (channels + 1) * sizeof(double));
    const bool decibels = log_offset != KIVO_CUDA_NO_DECIBELS;
    const auto reduce = [&](const void* x, const void* y, int planes, int slot) {
        backend.pixel_reduce_opt(x, y, dtype, 1, planes, plane_size, op, 0.0, log_offset, &options,
                                 partials.as<double>(), blocks, out.as<double>() + slot,
                                 decibels ? out_log.as<double>() + slot : nullptr, nullptr, nullptr, -1, nullptr);
    };
    for (int c = 0; c < channels; ++c) reduce(pair.x_plane(c), pair.y_plane(c), 1, c);
    reduce(pair.x(), pair.y(), channels, channels);
    backend.synchronize("kivo_cuda_pixel_reduce_opt");
    std::vector<double> values = out.download<double>(channels + 1);
    PixelMeans m{std::vector<double>(values.begin(), values.begin() + channels), {}, values[channels], 0};
    if (decibels) {
        values = out_log.download<double>(channels + 1);
        m.log_plane.assign(values.begin(), values.begin() + channels);
        m.log_all = values[channels];
    }
    return m;
}

Planes scaled(const Planes& planes, double factor) {
    Planes out = planes;
    for (double& v : out.values) v *= factor;
    return out;
}

double mean(const std::vector<Values>& rows, std::optional<double> Values::*metric) {
    double sum = 0;
    for (const Values& row : rows) sum += *(row.*metric);
    return sum / double(rows.size());
}

bool wants_ssim(const Settings& s) { return (s.metrics & (kSsim | kMsSsim)) != 0 || s.map; }

// The working units of one comparison: 16-bit samples work in [0, 1] so that every element type holds
// them, and `unit` converts errors back to the file's units.
struct Units {
    double unit;   // file units per working unit
    double range;  // the data range in working units
};

// PSNR, MSE and MAE; with `weights` (null for none), their weighted means.
void add_pixel_errors(const Backend& backend, const DevicePair& pair, const Settings& settings, Units u,
                      const DeviceBuffer* weights, Results& r) {
    const unsigned metrics = settings.metrics;
    const int channels = pair.shape.channels;
    const auto pixel_means = [&](int op, double log_offset) {
        return weights != nullptr ? masked_pixel_reduce(backend, pair, settings.dtype, op, log_offset, *weights)
                                  : pixel_reduce(backend, pair, settings.dtype, op, log_offset);
    };
    if (metrics & (kPsnr | kMse)) {
        const PixelMeans m = pixel_means(KIVO_CUDA_PIXEL_SQUARED, 10 * std::log10(u.range * u.range));
        for (int c = 0; c < channels; ++c) {
            if (metrics & kMse) r.channels[c].mse = m.plane[c] * u.unit * u.unit;
            if (metrics & kPsnr) r.channels[c].psnr = m.log_plane[c];
        }
        if (metrics & kMse) r.image.mse = m.all * u.unit * u.unit;
        if (metrics & kPsnr) r.image.psnr = m.log_all;
    }
    if (metrics & kMae) {
        const PixelMeans m = pixel_means(KIVO_CUDA_PIXEL_ABSOLUTE, KIVO_CUDA_NO_DECIBELS);
        for (int c = 0; c < channels; ++c) r.channels[c].mae = m.plane[c] * u.unit;
        r.image.mae = m.all * u.unit;
    }
}

// The smallest side that `padding` accepts with a window of `taps` taps.
int least_extent(int taps, int padding) {
    const int radius = (taps - 1) / 2;
    if (padding == KIVO_CUDA_PAD_VALID) return taps;
    if (padding == KIVO_CUDA_PAD_REFLECT) return radius + 1;
    return padding == KIVO_CUDA_PAD_SYMMETRIC ? radius : 1;
}

// The smallest side for MS-SSIM: `taps` pixels at the scales whose contrast-structure term uses valid windows,
// what `padding` needs at the coarsest; s poolings keep floor(side / 2^s) pixels.
int ms_ssim_extent(int taps, int padding) {
    int least = 1;
    for (int s = 0; s < kMsSsimScales; ++s)
        least = std::max(least, (s < kMsSsimScales - 1 ? taps : least_extent(taps, padding)) << s);
    return least;
}

// MS-SSIM of each channel, or the scale (0 the finest) whose windows a mask leaves without weight.
struct MsSsim {
    std::vector<double> values;
    std::optional<int> unweighted_scale;
};

// MS-SSIM of each channel as the Python package's kivo.ms_ssim defines it with its defaults: five scales, each
// the library's 2 x 2 pooling of the one before; the mean contrast-structure term over valid windows at the four
// finer scales and the mean SSIM over the windows of p's padding at the coarsest; each term clamped at 0 and
// raised to its weight; their product. `finest`: the unweighted valid-window means of `pair`, when the caller has
// them. With `weights` (null for none), the weights are pooled as the images are, and each scale's terms are
// ssim_cs's weighted means under that scale's weights; a scale without weight leaves no value.
MsSsim ms_ssim(const Backend& backend, const DevicePair& pair, const SsimParameters& p, const PlaneMeans* finest,
               const DeviceBuffer* weights, int mask_mode) {
    MsSsim out{std::vector<double>(pair.shape.channels, 1.0), std::nullopt};
    std::unique_ptr<DevicePair> coarser;
    std::unique_ptr<DeviceBuffer> coarser_weights;
    for (int scale = 0; scale < kMsSsimScales; ++scale) {
        const bool last = scale == kMsSsimScales - 1;
        SsimParameters q = p;
        q.options.padding = last ? p.options.padding : KIVO_CUDA_PAD_VALID;
        if (scale > 0) {
            const DevicePair& finer = scale == 1 ? pair : *coarser;
            if (weights != nullptr)
                coarser_weights = pooled_weights(backend, scale == 1 ? *weights : *coarser_weights, finer.shape);
            coarser = pooled(backend, finer);
            q.dtype = coarser->dtype;
        }
        const DeviceBuffer* scale_weights = scale == 0 ? weights : coarser_weights.get();
        const PlaneMeans m = scale == 0 && finest != nullptr
                                 ? *finest
                                 : ssim_cs(backend, scale == 0 ? pair : *coarser, q, scale_weights, mask_mode);
        if (scale_weights != nullptr && !(m.weight[0] > 0)) {  // every channel has the same weights
            out.unweighted_scale = scale;
            return out;
        }
        for (int c = 0; c < pair.shape.channels; ++c) {
            const double term = last ? m.ssim[c] : m.cs[c];
            out.values[c] *= std::pow(std::max(term, 0.0), kMsSsimWeights[scale]);
        }
    }
    return out;
}

// SSIM, MS-SSIM and the map of the images that `pair` holds; with `mask` (weights, null for none), each
// weighted by it.
void add_structure(const Backend& backend, const DevicePair& pair, const Settings& settings, Units u,
                   const DeviceBuffer* mask, Results& r) {
    const Planes& x = pair.shape;
    const std::vector<float> weights = gaussian_window(settings.window, settings.sigma);
    DeviceBuffer window(backend, weights.size() * sizeof(float));
    window.upload(weights.data(), weights.size() * sizeof(float));
    const double k1 = 0.01 * u.range, k2 = 0.03 * u.range;
    const double taps = double(settings.window) * settings.window;
    const double factor = settings.sample_covariance ? taps / (taps - 1) : 1.0;
    const SsimParameters p{settings.dtype, settings.window, u.range / 2, k1 * k1, k2 * k2, &window,
                           kivo_cuda_ssim_options{settings.padding, factor}};
    const unsigned metrics = settings.metrics;

    std::optional<PlaneMeans> finest;  // unweighted, for MS-SSIM's finest scale when its windows are valid
    if (mask != nullptr && ((metrics & kSsim) || settings.map)) {
        MaskedSsim m = masked_ssim(backend, pair, p, *mask, settings.mask_mode, settings.map);
        if (metrics & kSsim) {
            for (int c = 0; c < x.channels; ++c) r.channels[c].ssim = m.ssim[c];
            // Every channel has the same weight total, so this is the weighted mean over all windows and channels.
            r.image.ssim = mean(r.channels, &Values::ssim);
        }
        if (settings.map) r.map = std::move(m.map);
    } else if (mask == nullptr && (metrics & kSsim)) {
        finest = ssim_cs(backend, pair, p);
        for (int c = 0; c < x.channels; ++c) r.channels[c].ssim = finest->ssim[c];
        r.image.ssim = mean(r.channels, &Values::ssim);
    }
    const int least = ms_ssim_extent(settings.window, settings.padding);
    if ((metrics & kMsSsim) && (x.width < least || x.height < least)) {
        const std::string padding = settings.padding == KIVO_CUDA_PAD_VALID
                                        ? ""
                                        : std::string(" and ") + kPaddingNames[settings.padding] + " padding";
        r.notes.push_back("no MS-SSIM: its five scales need at least " + size_text(least, least) +
                          " pixels with a window of " + std::to_string(settings.window) + " taps" + padding +
                          "; the images are " + size_text(x.width, x.height));
    } else if (metrics & kMsSsim) {
        const bool valid = settings.padding == KIVO_CUDA_PAD_VALID && finest;
        const MsSsim m = ms_ssim(backend, pair, p, valid ? &*finest : nullptr, mask, settings.mask_mode);
        if (m.unweighted_scale) {
            r.notes.push_back("no MS-SSIM: the mask leaves the windows of scale " +
                              std::to_string(*m.unweighted_scale + 1) + " of " + std::to_string(kMsSsimScales) +
                              " (1 the finest) without weight");
        } else {
            for (int c = 0; c < x.channels; ++c) r.channels[c].ms_ssim = m.values[c];
            r.image.ms_ssim = mean(r.channels, &Values::ms_ssim);
        }
    }
    if (settings.map && mask == nullptr) r.map = ssim_map(backend, pair, p);
}

// GMSD of the image: on the luma that the library forms from RGB samples as it loads them, as kivo.gmsd does.
void add_gmsd(const Backend& backend, const DevicePair& pair, const Settings& settings, Units u, Results& r) {
    const Planes& s = pair.shape;
    if (s.width / 2 < 3 || s.height / 2 < 3) {
        r.notes.push_back("no GMSD: it needs at least 6 x 6 pixels; the images are " + size_text(s.width, s.height));
        return;
    }
    int tiles = 0;
    backend.gmsd_workspace(s.height, s.width, 1, &tiles);
    DeviceBuffer partials(backend, tiles * sizeof(double)), partials_sq(backend, tiles * sizeof(double));
    DeviceBuffer out_mean(backend, sizeof(double)), out_gmsd(backend, sizeof(double));
    const double ratio = u.range / 255.0;
    const double c = 170.0 * (ratio * ratio);  // 170 for samples of 0..255
    if (s.channels == 3)
        backend.gmsd_luma(pair.x(), pair.y(), settings.dtype, 1, s.height, s.width, 1, c, 0.0, partials.as<double>(),
                          partials_sq.as<double>(), tiles, out_mean.as<double>(), out_gmsd.as<double>(), -1, nullptr);
    else
        backend.gmsd(pair.x(), pair.y(), settings.dtype, 1, 1, s.height, s.width, 1, c, 0.0, partials.as<double>(),
                     partials_sq.as<double>(), tiles, out_mean.as<double>(), out_gmsd.as<double>(), -1, nullptr);
    backend.synchronize("kivo_cuda_gmsd");
    r.image.gmsd = out_gmsd.download<double>(1)[0];
}

}  // namespace

std::vector<float> gaussian_window(int taps, double sigma) {
    std::vector<double> w(taps);
    double sum = 0;
    for (int i = 0; i < taps; ++i) {
        const double d = i - (taps - 1) / 2.0;
        w[i] = std::exp(-d * d / (2 * sigma * sigma));
        sum += w[i];
    }
    std::vector<float> weights(taps);
    for (int i = 0; i < taps; ++i) weights[i] = static_cast<float>(w[i] / sum);
    return weights;
}

void check_pair(const Image& a, const Image& b, const Settings& settings) {
    const Planes &pa = a.planes, &pb = b.planes;
    const int border = settings.crop_border;
    if (pa.width != pb.width || pa.height != pb.height)
        throw Failure("the images differ in size: '" + a.path + "' is " + size_text(pa.width, pa.height) + ", '" +
                      b.path + "' is " + size_text(pb.width, pb.height));
    if (pa.channels != pb.channels)
        throw Failure("the images differ in colour: '" + a.path + "' is " + colour_name(pa.channels) + ", '" +
                      b.path + "' is " + colour_name(pb.channels));
    if (a.bits != b.bits)
        throw Failure("the images differ in bit depth: '" + a.path + "' has " + std::to_string(a.bits) +
                      " bits per sample, '" + b.path + "' has " + std::to_string(b.bits));
    if (settings.dtype == KIVO_CUDA_DTYPE_U8 && a.bits == 16)
        throw Failure("--dtype u8 cannot hold the 16-bit samples of '" + a.path + "'; use f16, bf16, f32 or f64");
    if (2 * border >= std::min(pa.width, pa.height))
        throw Failure("--crop-border " + std::to_string(border) + " leaves nothing of the images (" +
                      size_text(pa.width, pa.height) + ")");
    // The same-size paddings check their smaller least sizes in the library.
    const int width = pa.width - 2 * border, height = pa.height - 2 * border;
    if (settings.mask != nullptr && (settings.mask->width != pa.width || settings.mask->height != pa.height))
        throw Failure("the mask '" + settings.mask_name + "' is " + size_text(settings.mask->width, settings.mask->height) +
                      ", the images are " + size_text(pa.width, pa.height));
    if (wants_ssim(settings) && settings.padding == KIVO_CUDA_PAD_VALID &&
        (width < settings.window || height < settings.window))
        throw Failure("the images (" + size_text(width, height) + (border ? " after cropping" : "") +
                      ") are smaller than the " + size_text(settings.window, settings.window) + " SSIM window");
}

Results compare(const Backend& backend, const Image& reference, const Image& distorted, const Settings& settings) {
    Results r;
    r.data_range = settings.data_range.value_or(reference.bits == 16 ? 65535.0 : 255.0);
    const double unit = reference.bits == 16 ? 65535.0 : 1.0;
    const Units u{unit, r.data_range / unit};
    // Luma, then the border cropped: the working values the metrics compare.
    r.luma = settings.y_channel && reference.planes.channels == 3;
    const auto working = [&](const Planes& file) {
        const Planes values = scaled(file, 1 / unit);
        return cropped(r.luma ? luma(values, (reference.bits == 16 ? 65535.0 : 255.0) / unit) : values,
                       settings.crop_border);
    };
    const Planes x = working(reference.planes), y = working(distorted.planes);
    r.channels.resize(x.channels);
    const DevicePair pair(backend, x, y, settings.dtype);

    // The mask's weights of the pixels compared, as float32 in device memory.
    std::unique_ptr<DeviceBuffer> weights;
    if (settings.mask != nullptr) {
        const Planes m = cropped(*settings.mask, settings.crop_border);
        const std::vector<float> floats(m.values.begin(), m.values.end());
        double total = 0;
        for (const float w : floats) total += w;
        r.valid_fraction = total / double(m.plane_size());
        if (total == 0) r.notes.push_back("the mask has no valid pixel: the masked metrics have no value (nan)");
        weights = std::make_unique<DeviceBuffer>(backend, floats.size() * sizeof(float));
        weights->upload(floats.data(), floats.size() * sizeof(float));
    }
    if (settings.left_out != 0)
        r.notes.push_back(metric_names(settings.left_out) + " left out: " +
                          (settings.left_out & (settings.left_out - 1) ? "they" : "it") + " cannot be masked");

    add_pixel_errors(backend, pair, settings, u, weights.get(), r);
    if (wants_ssim(settings)) add_structure(backend, pair, settings, u, weights.get(), r);
    if (settings.metrics & kGmsd) add_gmsd(backend, pair, settings, u, r);
    return r;
}

}  // namespace kivo_compare
