// kivo_cuda_pool2x2 against exact averages (sums of samples that every type stores exactly), on planes with odd
// and even extents in both modes, and its argument checks.
#include <gtest/gtest.h>

#include <random>
#include <type_traits>

#include "kivo_cuda.h"
#include "support/device.h"
#include "support/device_buffer.h"
#include "support/samples.h"

using namespace kivo_test;

namespace {

// Typed fixture with no members of its own; TYPED_TEST_SUITE below instantiates each test in it
// once for every type listed in StorageTypes.
template <class S>
class PoolOnDevice : public DeviceTest {};

TYPED_TEST_SUITE(PoolOnDevice, StorageTypes);

TYPED_TEST(PoolOnDevice, AveragesEachWindowWithTheZeroPaddingCounted) {
    using S = TypeParam;
    using Out = std::conditional_t<std::is_same_v<S, double>, double, float>;
    // A fixed seed makes every run draw the same samples, so a failure reproduces.
    std::mt19937 rng(7);
    struct Shape {
        long planes;
        int height, width;
    };
    // The shapes mix odd and even extents on each axis. With zero_pad 0 the 1 x 5 plane has oh = 1
    // / 2 = 0, which exercises the refusal branch. The 5 x 3 x 2 shape has only one output column
    // in both modes, since (2 + 1) / 2 = 1.
    for (const Shape s : {Shape{3, 37, 50}, Shape{2, 20, 9}, Shape{1, 1, 5}, Shape{5, 3, 2}}) {
        const std::vector<double> v = random_values<S>(std::size_t(s.planes) * s.height * s.width, rng);
        DeviceBuffer<S> src(stored<S>(v));
        for (int zero_pad : {0, 1}) {
            // Window (i, j) starts at (2 i - pad, 2 j - pad), pad = 1 on an odd axis with the zero padding.
            const int pr = zero_pad * (s.height % 2), pc = zero_pad * (s.width % 2);
            // Worked case: height 37 with zero_pad 1 gives oh = 38 / 2 = 19 and pr = 1, so window
            // 0 covers rows -1 and 0 and window 18 covers rows 35 and 36. Without padding, oh = 18
            // and row 36 is dropped.
            const int oh = (s.height + zero_pad) / 2, ow = (s.width + zero_pad) / 2;
            // A plane too small for even one output must be refused as a shape. src is passed as
            // the output because nothing may be written to it.
            if (oh == 0 || ow == 0) {
                EXPECT_EQ(kivo_cuda_pool2x2(src.data(), dtype_of<S>(), s.planes, s.height, s.width, zero_pad,
                                            src.data(), -1, nullptr),
                          KIVO_CUDA_UNSUPPORTED_SHAPE);
                continue;
            }
            DeviceBuffer<Out> out(std::size_t(s.planes) * oh * ow);
            out.poison();
            ASSERT_EQ(kivo_cuda_pool2x2(src.data(), dtype_of<S>(), s.planes, s.height, s.width, zero_pad, out.data(),
                                        -1, nullptr),
                      0);
            const std::vector<Out> got = out.download();
            for (long p = 0; p < s.planes; ++p) {
                for (int i = 0; i < oh; ++i) {
                    for (int j = 0; j < ow; ++j) {
                        double sum = 0;
                        for (int r = 2 * i - pr; r < 2 * i - pr + 2; ++r) {
                            for (int c = 2 * j - pc; c < 2 * j - pc + 2; ++c) {
                                // Samples outside the plane add nothing, but the divisor below
                                // stays 4. A corner window that holds one real sample v therefore
                                // expects v / 4, not v.
                                if (r >= 0 && r < s.height && c >= 0 && c < s.width) {
                                    sum += v[(std::size_t(p) * s.height + r) * s.width + c];
                                }
                            }
                        }
                        // Exact equality is used rather than a tolerance: dividing by 4 only
                        // changes the exponent, so sum / 4 is exact whenever the sum is. ASSERT
                        // stops at the first mismatch instead of reporting every element.
                        ASSERT_EQ(got[(std::size_t(p) * oh + i) * ow + j], sum / 4)
                            << s.height << " x " << s.width << " zero_pad " << zero_pad << " at " << p << ", " << i
                            << ", " << j;
                    }
                }
            }
        }
    }
}

class PoolEntry : public DeviceTest {};

TEST_F(PoolEntry, RefusesBadArguments) {
    // 64 floats form one 8 x 8 plane; 16 floats hold its 4 x 4 pooled result.
    DeviceBuffer<float> src(std::vector<float>(64, 1.0f)), out(16);
    auto pool = [&](const void* s, int dtype, long planes, int h, int w, int zero_pad, void* o) {
        return kivo_cuda_pool2x2(s, dtype, planes, h, w, zero_pad, o, -1, nullptr);
    };
    // A null source or a null output is an invalid argument, and so is a zero_pad other than 0 or
    // 1.
    EXPECT_EQ(pool(nullptr, 3, 1, 8, 8, 0, out.data()), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(pool(src.data(), 3, 1, 8, 8, 0, nullptr), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(pool(src.data(), 3, 1, 8, 8, 2, out.data()), KIVO_CUDA_INVALID_ARGUMENT);
    // Zero planes, a zero width, or a plane count whose byte total cannot be formed are refused as
    // shapes before any device work.
    EXPECT_EQ(pool(src.data(), 3, 0, 8, 8, 0, out.data()), KIVO_CUDA_UNSUPPORTED_SHAPE);
    EXPECT_EQ(pool(src.data(), 3, 1, 8, 0, 0, out.data()), KIVO_CUDA_UNSUPPORTED_SHAPE);
    EXPECT_EQ(pool(src.data(), 3, 1L << 62, 8, 8, 0, out.data()), KIVO_CUDA_UNSUPPORTED_SHAPE);
    // An element type code outside the known range is refused as a type.
    EXPECT_EQ(pool(src.data(), 9, 1, 8, 8, 0, out.data()), KIVO_CUDA_UNSUPPORTED_DTYPE);
    // An output pointer moved 2 bytes away from its alignment is refused, and so is one moved by a
    // single element when the output is float64.
    EXPECT_EQ(pool(src.data(), 3, 1, 8, 8, 0, reinterpret_cast<char*>(out.data()) + 2), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(pool(src.data(), 4, 1, 4, 4, 0, out.data() + 1), KIVO_CUDA_INVALID_ARGUMENT);  // float64 output
}

}  // namespace
