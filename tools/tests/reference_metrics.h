// The metrics in plain double precision, straight from their definitions, to check kivo-compare against:
// SSIM by direct sums over every valid Gaussian window, MS-SSIM over five 2 x 2-averaged scales, GMSD with
// Prewitt gradients on 2 x 2-averaged luma, and the pixel errors.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "test_images.h"

namespace kivo_tool_test {

// Computes reference image metrics in double precision on Planes, which hold one channel row-major
// at index r * width + j. Planes are cut from a TestImage's channels and halved by 2 x 2
// averaging. The SSIM function sums Gaussian-weighted moments over every window that fits inside
// the image, and MS-SSIM repeats it on five successively halved scales. GMSD halves the luma and
// compares Prewitt gradient magnitudes. The pixel errors average over every sample, and PSNR is
// derived from the MSE.
struct Plane {
    int height = 0, width = 0;
    std::vector<double> v;
    double at(int r, int j) const { return v[std::size_t(r) * width + j]; }
};

// Assumes the channels are stored one after another, so channel c occupies samples [c * n, (c + 1)
// * n).
inline Plane plane_of(const TestImage& im, int c) {
    const std::size_t n = std::size_t(im.height) * im.width;
    return Plane{im.height, im.width, std::vector<double>(im.v.begin() + c * n, im.v.begin() + (c + 1) * n)};
}

// Integer halving drops an odd last row or column, so a 5 x 7 plane becomes 2 x 3 and ignores row
// 4 and column 6.
inline Plane half_size(const Plane& p) {
    Plane out{p.height / 2, p.width / 2, {}};
    for (int r = 0; r < out.height; ++r)
        for (int j = 0; j < out.width; ++j)
            out.v.push_back(0.25 * (p.at(2 * r, 2 * j) + p.at(2 * r, 2 * j + 1) + p.at(2 * r + 1, 2 * j) +
                                    p.at(2 * r + 1, 2 * j + 1)));
    return out;
}

struct SsimReference {
    double ssim = 0, cs = 0;  // means over the valid windows
    Plane map;                // SSIM of each window
};

// With `mask`, the means weigh each window by its centre pixel's weight and, with `weigh_moments`, each window's
// moments are those of the window's weights times the mask's, normalised by their sum.
inline SsimReference ssim_reference(const Plane& x, const Plane& y, int taps, double sigma, double range,
                                    const Plane* mask = nullptr, bool weigh_moments = true) {
    // The 1-D Gaussian is centred at (taps - 1) / 2, which is 5 for 11 taps. It is normalised to
    // sum to 1, so without a mask each window's weights already sum to 1.
    std::vector<double> w(taps);
    double total = 0;
    for (int i = 0; i < taps; ++i) total += w[i] = std::exp(-std::pow(i - (taps - 1) / 2.0, 2) / (2 * sigma * sigma));
    for (double& v : w) v /= total;
    // The stabilising constants scale with the range, so a range of 255 gives c1 = 6.5025 and c2 =
    // 58.5225.
    const double c1 = std::pow(0.01 * range, 2), c2 = std::pow(0.03 * range, 2);
    SsimReference out;
    double centres = 0;  // the windows' total weight
    // Only windows that lie wholly inside the image are used, so 32 columns with 11 taps give 22.
    out.map = Plane{x.height - taps + 1, x.width - taps + 1, {}};
    for (int r = 0; r < out.map.height; ++r)
        for (int j = 0; j < out.map.width; ++j) {
            double mx = 0, my = 0, xx = 0, yy = 0, xy = 0, weight = 0;
            for (int a = 0; a < taps; ++a)
                for (int b = 0; b < taps; ++b) {
                    const double k = w[a] * w[b] * (mask && weigh_moments ? mask->at(r + a, j + b) : 1.0);
                    const double p = x.at(r + a, j + b), q = y.at(r + a, j + b);
                    weight += k;
                    mx += k * p;
                    my += k * q;
                    xx += k * p * p;
                    yy += k * q * q;
                    xy += k * p * q;
                }
            // Mask factors make the weights sum to something other than 1, so the moments are
            // renormalised here.
            if (mask && weigh_moments) {
                for (double* moment : {&mx, &my, &xx, &yy, &xy}) *moment /= weight;
            }
            // Variances and covariance come from raw second moments, for example E[p²] - E[p]².
            const double vx = xx - mx * mx, vy = yy - my * my, cov = xy - mx * my;
            const double cs = (2 * cov + c2) / (vx + vy + c2);
            const double ssim = (2 * mx * my + c1) / (mx * mx + my * my + c1) * cs;
            out.map.v.push_back(ssim);
            // The centre pixel sits at offset taps / 2. A window whose centre weight is not
            // positive stays in the map but is left out of both means.
            if (const double centre = mask ? mask->at(r + taps / 2, j + taps / 2) : 1.0; centre > 0) {
                out.ssim += centre * ssim;
                out.cs += centre * cs;
                centres += centre;
            }
        }
    out.ssim /= centres;
    out.cs /= centres;
    return out;
}

// With `mask`, the mask is halved with the images and each scale's means are weighted by its own (see above).
inline double ms_ssim_reference(Plane x, Plane y, int taps, double sigma, double range, const Plane* mask = nullptr,
                                bool weigh_moments = true) {
    Plane m = mask ? *mask : Plane{};
    const double weights[5] = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
    double product = 1;
    for (int scale = 0; scale < 5; ++scale) {
        if (scale > 0) {
            x = half_size(x);
            y = half_size(y);
            if (mask) m = half_size(m);
        }
        const SsimReference s = ssim_reference(x, y, taps, sigma, range, mask ? &m : nullptr, weigh_moments);
        // Scales 0 to 3 contribute only contrast-structure, and scale 4 contributes full SSIM.
        // Negative values are clamped to 0 before the fractional power. Each scale needs at least
        // taps rows and columns left after four halvings.
        product *= std::pow(std::max(scale == 4 ? s.ssim : s.cs, 0.0), weights[scale]);
    }
    return product;
}

inline Plane luma_of(const TestImage& im) {
    // Any image that does not have exactly one channel is read as RGB from its first three planes.
    if (im.channels == 1) return plane_of(im, 0);
    const Plane r = plane_of(im, 0), g = plane_of(im, 1), b = plane_of(im, 2);
    Plane y{im.height, im.width, {}};
    for (std::size_t i = 0; i < r.v.size(); ++i) y.v.push_back(0.299 * r.v[i] + 0.587 * g.v[i] + 0.114 * b.v[i]);
    return y;
}

inline double gmsd_reference(const TestImage& a, const TestImage& b, double range) {
    const Plane x = half_size(luma_of(a)), y = half_size(luma_of(b));
    // The constant is 170 at a range of 255 and scales with the square of range / 255.
    const double c = 170 * std::pow(range / 255, 2);
    auto magnitude = [](const Plane& p, int r, int j) {
        double gx = 0, gy = 0;
        for (int k = 0; k < 3; ++k) {
            // gx subtracts the right column from the left one, and gy subtracts the bottom row
            // from the top one. Each term is divided by 3 over the 3 x 3 window whose top-left
            // corner is (r, j).
            gx += (p.at(r + k, j) - p.at(r + k, j + 2)) / 3;
            gy += (p.at(r, j + k) - p.at(r + 2, j + k)) / 3;
        }
        return std::sqrt(gx * gx + gy * gy);
    };
    std::vector<double> gms;
    for (int r = 0; r + 2 < x.height; ++r)
        for (int j = 0; j + 2 < x.width; ++j) {
            const double mx = magnitude(x, r, j), my = magnitude(y, r, j);
            gms.push_back((2 * mx * my + c) / (mx * mx + my * my + c));
        }
    double mean = 0, deviation = 0;
    for (double g : gms) mean += g;
    mean /= double(gms.size());
    for (double g : gms) deviation += (g - mean) * (g - mean);
    // The result is the population standard deviation of the similarities, not their mean. It is 0
    // when every window agrees equally.
    return std::sqrt(deviation / double(gms.size()));
}

struct PixelReference {
    double mse = 0, mae = 0;
};

inline PixelReference pixel_reference(const Plane& x, const Plane& y) {
    PixelReference p;
    for (std::size_t i = 0; i < x.v.size(); ++i) {
        p.mse += (x.v[i] - y.v[i]) * (x.v[i] - y.v[i]);
        p.mae += std::fabs(x.v[i] - y.v[i]);
    }
    // y is read at every index of x, so it needs at least as many samples.
    p.mse /= double(x.v.size());
    p.mae /= double(x.v.size());
    return p;
}

// With a range of 255 and an MSE of 65.025, the ratio is 1000, which gives 30 dB.
inline double psnr(double mse, double range) { return 10 * std::log10(range * range / mse); }

}  // namespace kivo_tool_test
