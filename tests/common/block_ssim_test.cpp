// kivo_cuda_block_ssim against references written here from the definition: 4 x 4 block sums, windows of 2 x 2
// blocks, each window's SSIM in float32 with rounded constants for 8-bit samples and in float64 above, and exact
// squared errors. Planes of one window give the window's value itself, so those compare bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kivo_cuda.h"
#include "support/device.h"
#include "support/device_buffer.h"

using namespace kivo_test;

namespace {

// Integer sums over one 4 x 4 block: s1 of x, s2 of y, ss of x squared plus y squared, and s12 of
// x times y. In long long they stay exact even for 16-bit samples, where one block's ss is at most
// 32 x 65535 squared, about 1.4e11.
struct Sums {
    long long s1 = 0, s2 = 0, ss = 0, s12 = 0;
};

// The reference: SSIM of each window of a plane in row-major order, and the plane's squared errors.
template <class T>
std::vector<double> reference_windows(const T* x, const T* y, int h, int w, int depth) {
    // Only whole blocks count. An 11 x 9 plane gives bh = 2 and bw = 2, so rows 8..10 and column 8
    // never enter a sum.
    const int bw = w / 4, bh = h / 4;
    std::vector<Sums> blocks(std::size_t(bw) * bh);
    for (int r = 0; r < 4 * bh; ++r) {
        for (int c = 0; c < 4 * bw; ++c) {
            const long long a = x[std::size_t(r) * w + c], b = y[std::size_t(r) * w + c];
            Sums& s = blocks[std::size_t(r / 4) * bw + c / 4];
            s.s1 += a, s.s2 += b, s.ss += a * a + b * b, s.s12 += a * b;
        }
    }
    const double max = (1 << depth) - 1;
    std::vector<double> out;
    // Windows step by one block, so there are (bh - 1) x (bw - 1) of them. A plane with fewer than
    // two block rows or columns, such as 7 x 30 (bh = 1), yields an empty vector.
    for (int i = 0; i + 1 < bh; ++i) {
        for (int j = 0; j + 1 < bw; ++j) {
            Sums s;
            for (const Sums& b : {blocks[i * bw + j], blocks[i * bw + j + 1], blocks[(i + 1) * bw + j],
                                  blocks[(i + 1) * bw + j + 1]}) {
                s.s1 += b.s1, s.s2 += b.s2, s.ss += b.ss, s.s12 += b.s12;
            }
            // Each window holds 64 samples, so 64 x the sum of squares minus the squared sums is
            // 64 x 63 times the sum of the two sample variances, and likewise for the covariance.
            // c2 carries the same 64 x 63 factor and c1 a factor of 64.
            const long long vars = 64 * s.ss - s.s1 * s.s1 - s.s2 * s.s2, covar = 64 * s.s12 - s.s1 * s.s2;
            if (depth == 8) {
                // For 8-bit samples the constants are rounded to integers: c1 = 0.0001 x 65025 x
                // 64 = 416.16 becomes 416, and c2 = 235962.72 becomes 235963.
                const long long c1 = static_cast<long long>(.01 * .01 * 255 * 255 * 64 + .5);
                const long long c2 = static_cast<long long>(.03 * .03 * 255 * 255 * 64 * 63 + .5);
                // Each factor is converted to float before the product, and the quotient is taken
                // in float, so the reference rounds as a float32 computation of these integer
                // terms would.
                const float num = float(2 * s.s1 * s.s2 + c1) * float(2 * covar + c2);
                const float den = float(s.s1 * s.s1 + s.s2 * s.s2 + c1) * float(vars + c2);
                out.push_back(num / den);
            } else {
                // Above 8 bits the constants stay unrounded doubles scaled by the depth's maximum
                // squared, e.g. 1023 squared for depth 10.
                const double c1 = .01 * .01 * max * max * 64, c2 = .03 * .03 * max * max * 64 * 63;
                const double f1 = double(s.s1), f2 = double(s.s2);
                out.push_back((2 * f1 * f2 + c1) * (2 * double(covar) + c2) /
                              ((f1 * f1 + f2 * f2 + c1) * (double(vars) + c2)));
            }
        }
    }
    return out;
}

template <class T>
void check_planes(int depth, int planes, int h, int w, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const int max = (1 << depth) - 1;
    std::vector<T> x(std::size_t(planes) * h * w), y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Correlated planes with noise, and some samples at the extremes.
        x[i] = T(rng() % (max + 1));
        const int noisy = int(x[i]) + int(rng() % (max / 4 + 1)) - max / 8;
        y[i] = T(i % 37 == 0 ? max : noisy < 0 ? 0 : noisy > max ? max : noisy);
    }
    DeviceBuffer<T> dx(x), dy(y);
    DeviceBuffer<double> ssim(planes);
    DeviceBuffer<unsigned long long> sse(planes);
    // The element size picks the dtype: 1-byte samples go as 8-bit and 2-byte ones as 16-bit,
    // whatever the depth.
    const int dtype = sizeof(T) == 1 ? KIVO_CUDA_DTYPE_U8 : KIVO_CUDA_DTYPE_U16;
    ASSERT_EQ(kivo_cuda_block_ssim(dx.data(), dy.data(), dtype, depth, planes, h, w, ssim.data(), sse.data(), -1,
                                   nullptr),
              0);
    const std::vector<double> got = ssim.download();
    const std::vector<unsigned long long> got_sse = sse.download();
    for (int p = 0; p < planes; ++p) {
        const T* xp = x.data() + std::size_t(p) * h * w;
        const T* yp = y.data() + std::size_t(p) * h * w;
        unsigned long long want_sse = 0;
        // The difference is taken in int after promotion, so it may be negative before squaring.
        // The sum over h x w samples is the plane's exact squared error.
        for (int i = 0; i < h * w; ++i) want_sse += (long long)(xp[i] - yp[i]) * (xp[i] - yp[i]);
        EXPECT_EQ(got_sse[p], want_sse) << h << " x " << w << " plane " << p;
        const std::vector<double> windows = reference_windows(xp, yp, h, w, depth);
        // A plane without any window must report NaN; its squared error has still been checked
        // above.
        if (windows.empty()) {
            EXPECT_TRUE(std::isnan(got[p])) << h << " x " << w << ": no window";
            continue;
        }
        double sum = 0;
        for (double v : windows) sum += v;
        if (windows.size() == 1) {
            EXPECT_EQ(got[p], windows[0]) << "depth " << depth << ", " << h << " x " << w << " plane " << p;
        } else {
            // With several windows the entry may sum in another order than this loop, so the mean
            // is compared within 1e-13.
            EXPECT_NEAR(got[p], sum / double(windows.size()), 1e-13)
                << "depth " << depth << ", " << h << " x " << w << " plane " << p;
        }
    }
}

class BlockSsimOnDevice : public DeviceTest {};

TEST_F(BlockSsimOnDevice, MatchesTheBlockDefinitionAtEveryDepth) {
    struct Shape {
        int planes, height, width;
    };
    // One window (8 x 8 to 11 x 11), partial blocks left over, several rows of windows, no window at all, more
    // window columns than the kernel takes in one pass.
    const Shape shapes[] = {{40, 8, 8}, {20, 11, 9}, {3, 37, 29}, {2, 18, 64}, {2, 7, 30}, {1, 30, 5}, {2, 13, 1090}};
    std::uint32_t seed = 1;
    for (const Shape& s : shapes) {
        // Each call gets a fresh seed, so no two shapes or depths share data. Depth 8 uses 8-bit
        // samples, depths 9 to 16 use 16-bit ones.
        check_planes<unsigned char>(8, s.planes, s.height, s.width, ++seed);
        for (int depth : {9, 10, 12, 16}) check_planes<unsigned short>(depth, s.planes, s.height, s.width, ++seed);
    }
}

class BlockSsimEntry : public DeviceTest {};

TEST_F(BlockSsimEntry, RefusesBadArgumentsBeforeAnyWork) {
    DeviceBuffer<unsigned short> x(std::vector<unsigned short>(64, 1));
    DeviceBuffer<double> ssim(1);
    DeviceBuffer<unsigned long long> sse(1);
    // Each check below changes one or two arguments of the same base call: dtype 5, depth 10, one
    // 8 x 8 plane and the same second image.
    auto call = [&](const void* a, int dtype, int depth, long planes, int h, int w, double* s,
                    unsigned long long* e) {
        return kivo_cuda_block_ssim(a, x.data(), dtype, depth, planes, h, w, s, e, -1, nullptr);
    };
    // A null first image, and then null outputs, are refused as invalid arguments.
    EXPECT_EQ(call(nullptr, 5, 10, 1, 8, 8, ssim.data(), sse.data()), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(call(x.data(), 5, 10, 1, 8, 8, nullptr, nullptr), KIVO_CUDA_INVALID_ARGUMENT);
    // Dtype 3 is reported as unsupported rather than invalid. Dtype 0 with depth 10 is invalid,
    // since 8-bit samples must have depth 8.
    EXPECT_EQ(call(x.data(), 3, 10, 1, 8, 8, ssim.data(), sse.data()), KIVO_CUDA_UNSUPPORTED_DTYPE);
    EXPECT_EQ(call(x.data(), 0, 10, 1, 8, 8, ssim.data(), sse.data()), KIVO_CUDA_INVALID_ARGUMENT);  // u8 is 8-bit
    // Depth 8 or 17 with dtype 5 is refused. Zero planes and a 2^17 x 2^16 plane are reported as
    // an unsupported shape instead.
    EXPECT_EQ(call(x.data(), 5, 8, 1, 8, 8, ssim.data(), sse.data()), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(call(x.data(), 5, 17, 1, 8, 8, ssim.data(), sse.data()), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(call(x.data(), 5, 10, 0, 8, 8, ssim.data(), sse.data()), KIVO_CUDA_UNSUPPORTED_SHAPE);
    EXPECT_EQ(call(x.data(), 5, 10, 1, 1 << 17, 1 << 16, ssim.data(), sse.data()), KIVO_CUDA_UNSUPPORTED_SHAPE);
    // A pointer one byte into the buffer is misaligned for 16-bit samples and is refused, even on
    // a 4 x 4 plane.
    EXPECT_EQ(call(reinterpret_cast<char*>(x.data()) + 1, 5, 10, 1, 4, 4, ssim.data(), sse.data()),
              KIVO_CUDA_INVALID_ARGUMENT);
}

}  // namespace
