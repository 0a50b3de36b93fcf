// kivo_cuda_pixel_reduce against a double-precision reference, and the properties callers rely on.
#include <gtest/gtest.h>

#include <cstddef>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <unistd.h>

#include "kivo_cuda.h"
#include "support/device.h"
#include "support/device_buffer.h"
#include "support/pixel_reference.h"
#include "support/samples.h"

using namespace kivo_test;

namespace {

// Peak term for 8-bit PSNR: 10 log10(255²) = 10 log10(65025) ≈ 48.13 dB. Passed as log_offset, it
// makes each log output kLog255 − 10 log10(mean). A mean of exactly 1 therefore gives kLog255
// itself.
const double kLog255 = 10.0 * std::log10(255.0 * 255.0);

// Host copies of everything one call writes: per-plane means and their log values, the overall
// mean and its log, and the status. The zero defaults are always overwritten by the downloads.
struct PixelOutputs {
    std::vector<double> plane, log_plane;
    double all = 0, log_all = 0;
    int status = 0;
};

// Runs the entry with every output requested (poisoned first) on images already on the device.
PixelOutputs run_pixel(const void* x, const void* y, int dtype, long planes, long plane_size, int op, double p,
                       double log_offset, int blocks) {
    // The workspace holds `blocks` partial sums for each plane, planes × blocks doubles in all.
    // Tests pass the queried count or any other positive count, such as 1, 7 or 40.
    DeviceBuffer<double> partials(std::size_t(planes) * blocks);
    DeviceBuffer<double> out_plane(planes), out_log_plane(planes), out_all(1), out_log_all(1);
    // Poisoning every buffer first means an output the entry skipped comes back as the poison
    // pattern. A stale zero could otherwise pass a check by chance.
    partials.poison();
    out_plane.poison();
    out_log_plane.poison();
    out_all.poison();
    out_log_all.poison();
    PixelOutputs r;
    // Every output pointer is non-null, so all four results are requested. The status is kept and
    // the downloads still run, so a failing call returns the poisoned contents.
    r.status = kivo_cuda_pixel_reduce(x, y, dtype, planes, plane_size, op, p, log_offset, partials.data(), blocks,
                                      out_plane.data(), out_all.data(), out_log_plane.data(), out_log_all.data(),
                                      -1, nullptr);
    r.plane = out_plane.download();
    r.log_plane = out_log_plane.download();
    // out_all and out_log_all hold one double each, so [0] is the whole result.
    r.all = out_all.download()[0];
    r.log_all = out_log_all.download()[0];
    return r;
}

// Asks the library for its block count per plane. A failed query fails the calling test through
// EXPECT_EQ and returns 0.
int workspace_blocks(long planes, long plane_size) {
    int blocks = 0;
    EXPECT_EQ(kivo_cuda_pixel_workspace(planes, plane_size, -1, &blocks), 0);
    return blocks;
}

template <class S>
class PixelOnDevice : public DeviceTest {};

TYPED_TEST_SUITE(PixelOnDevice, StorageTypes);

// Covers every op 0 to 3 on three shapes, including odd plane sizes 777 and 3001. Each case runs
// with 1 block, the queried count and 40 blocks. All three must meet the same tolerance, so the
// result cannot depend on how the planes are split.
TYPED_TEST(PixelOnDevice, MatchesTheReferenceForEveryOpAndBlockCount) {
    using S = TypeParam;
    std::mt19937 rng(1234);
    struct Shape {
        long planes, plane_size;
    };
    for (const Shape shape : {Shape{5, 1000}, Shape{3, 777}, Shape{1, 3001}}) {
        const std::size_t n = std::size_t(shape.planes * shape.plane_size);
        std::vector<double> xv = random_values<S>(n, rng), yv = random_values<S>(n, rng);
        // For float64 only, x is redrawn from [-3, 3) while y keeps its random_values<double>
        // samples.
        if constexpr (std::is_same_v<S, double>) {
            std::uniform_real_distribution<double> u(-3.0, 3.0);
            for (double& v : xv) v = u(rng);
        }
        DeviceBuffer<S> x(stored<S>(xv)), y(stored<S>(yv));
        // Float64 images must agree to 1e-13 relative error. Every other storage type gets 2e-6.
        const double tolerance = std::is_same_v<S, double> ? 1e-13 : 2e-6;
        for (int op = 0; op < 4; ++op) {
            // Op 2 uses p = 0.25 and the other ops use 1.5. The reference is given float(p), so
            // its expected values use p rounded to float32.
            const double p = op == 2 ? 0.25 : 1.5;
            const PixelReference want = pixel_reference(xv, yv, shape.planes, shape.plane_size, op, double(float(p)));
            for (int blocks : {1, workspace_blocks(shape.planes, shape.plane_size), 40}) {
                const PixelOutputs got = run_pixel(x.data(), y.data(), dtype_of<S>(), shape.planes,
                                                   shape.plane_size, op, p, kLog255, blocks);
                ASSERT_EQ(got.status, 0);
                for (long q = 0; q < shape.planes; ++q) {
                    EXPECT_LT(relative_error(got.plane[q], want.plane_means[q]), tolerance)
                        << "op " << op << " blocks " << blocks << " plane " << q;
                    // The log outputs are checked to 1e-4 dB against kLog255 − 10 log10 of the
                    // reference mean.
                    EXPECT_NEAR(got.log_plane[q], kLog255 - 10 * std::log10(want.plane_means[q]), 1e-4);
                }
                EXPECT_LT(relative_error(got.all, want.overall_mean), tolerance) << "op " << op;
                EXPECT_NEAR(got.log_all, kLog255 - 10 * std::log10(want.overall_mean), 1e-4);
            }
        }
    }
}

// Two calls on the same inputs, each with freshly poisoned buffers and 7 blocks, must give
// bitwise-equal means. The reduction order cannot vary between runs, and no result may depend on
// leftover workspace contents.
TYPED_TEST(PixelOnDevice, RepeatedCallsAndPoisonedWorkspacesGiveIdenticalBits) {
    using S = TypeParam;
    std::mt19937 rng(99);
    const long planes = 4, plane_size = 2000;
    DeviceBuffer<S> x(stored<S>(random_values<S>(planes * plane_size, rng)));
    DeviceBuffer<S> y(stored<S>(random_values<S>(planes * plane_size, rng)));
    for (int op = 0; op < 4; ++op) {
        const PixelOutputs first = run_pixel(x.data(), y.data(), dtype_of<S>(), planes, plane_size, op, 0.5, kLog255, 7);
        const PixelOutputs again = run_pixel(x.data(), y.data(), dtype_of<S>(), planes, plane_size, op, 0.5, kLog255, 7);
        // memcmp compares bits, so +0 and −0 count as different here.
        EXPECT_EQ(std::memcmp(first.plane.data(), again.plane.data(), planes * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&first.all, &again.all, sizeof(double)), 0);
    }
}

// Fixture for tests that only apply to 8-bit samples.
class PixelU8OnDevice : public DeviceTest {};

// Copies `values` into a fresh byte buffer at `offset` bytes from a 4-aligned start.
DeviceBuffer<unsigned char> bytes_at(const std::vector<double>& values, std::size_t offset) {
    // Layout is `offset` leading zero bytes, then the values, then three spare bytes. A pointer
    // advanced by `offset` therefore sees every value.
    std::vector<unsigned char> host(values.size() + offset + 3, 0);
    for (std::size_t i = 0; i < values.size(); ++i) host[offset + i] = static_cast<unsigned char>(values[i]);
    // Allocation sizes that are multiples of 4 start at a 4-aligned address.
    host.resize((host.size() + 3) / 4 * 4, 0);
    return DeviceBuffer<unsigned char>(host);
}

// Squared error on 8-bit samples is run from a 4-aligned start and from one byte past it. Both
// must give bitwise-equal means. With plane size 998, plane 1 starts 998 bytes in (998 mod 4 = 2),
// so later planes begin off the 4-byte boundary even from the aligned start.
TEST_F(PixelU8OnDevice, FourSamplePathEqualsTheGeneralPathForSquaredErrors) {
    std::mt19937 rng(7);
    struct Shape {
        long planes, plane_size;
    };
    for (const Shape shape : {Shape{1, 7}, Shape{1, 1001}, Shape{6, 1000}, Shape{3, 998}}) {
        const std::size_t n = std::size_t(shape.planes * shape.plane_size);
        const std::vector<double> xv = random_values<unsigned char>(n, rng), yv = random_values<unsigned char>(n, rng);
        DeviceBuffer<unsigned char> xa = bytes_at(xv, 0), ya = bytes_at(yv, 0);
        DeviceBuffer<unsigned char> xu = bytes_at(xv, 1), yu = bytes_at(yv, 1);
        for (int blocks : {1, 3}) {
            const PixelOutputs aligned =
                run_pixel(xa.data(), ya.data(), 0, shape.planes, shape.plane_size, 0, 0.0, kLog255, blocks);
            const PixelOutputs unaligned =
                run_pixel(xu.data() + 1, yu.data() + 1, 0, shape.planes, shape.plane_size, 0, 0.0, kLog255, blocks);
            ASSERT_EQ(aligned.status, 0);
            ASSERT_EQ(unaligned.status, 0);
            EXPECT_EQ(std::memcmp(aligned.plane.data(), unaligned.plane.data(), shape.planes * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&aligned.all, &unaligned.all, sizeof(double)), 0);
            const PixelReference want = pixel_reference(xv, yv, shape.planes, shape.plane_size, 0, 0.0);
            // Exact equality is required here. Every squared difference is an integer of at most
            // 65025, and sums up to 6000 × 65025 are exactly representable in a double.
            EXPECT_EQ(aligned.all, want.overall_mean);
            // The other ops agree with the reference on either path.
            for (int op = 1; op < 4; ++op) {
                const PixelReference r = pixel_reference(xv, yv, shape.planes, shape.plane_size, op, 2.0);
                // Ops 1 to 3 with p = 2 run from both starts. Each x base is paired with the y
                // base of the same alignment, and both are held to 1e-6 against the reference.
                for (const void* base : {static_cast<const void*>(xa.data()), static_cast<const void*>(xu.data() + 1)}) {
                    const void* ybase = base == xa.data() ? static_cast<const void*>(ya.data())
                                                          : static_cast<const void*>(yu.data() + 1);
                    const PixelOutputs got =
                        run_pixel(base, ybase, 0, shape.planes, shape.plane_size, op, 2.0, kLog255, blocks);
                    EXPECT_LT(relative_error(got.all, r.overall_mean), 1e-6) << op;
                }
            }
        }
    }
}

TEST_F(PixelU8OnDevice, ExtremesAndSpecialOperands) {
    const long n = 1024;
    std::vector<double> zeros(n, 0.0), full(n, 255.0), ones(n, 1.0), twos(n, 2.0);
    DeviceBuffer<unsigned char> x0(stored<unsigned char>(zeros)), x255(stored<unsigned char>(full));
    DeviceBuffer<unsigned char> x1(stored<unsigned char>(ones)), x2(stored<unsigned char>(twos));

    // Here d = 255 in every sample, so the squared mean is exactly 255² = 65025 and the absolute
    // mean exactly 255.
    PixelOutputs r = run_pixel(x0.data(), x255.data(), 0, 1, n, 0, 0.0, kLog255, 2);
    EXPECT_EQ(r.all, 65025.0);
    r = run_pixel(x0.data(), x255.data(), 0, 1, n, 1, 0.0, kLog255, 2);
    EXPECT_EQ(r.all, 255.0);
    // Charbonnier with p = 0 is |d| exactly.
    r = run_pixel(x0.data(), x255.data(), 0, 1, n, 2, 0.0, kLog255, 2);
    EXPECT_EQ(r.all, 255.0);
    // Huber at |d| = p gives p^2 / 2; with p = 0 every term is 0.
    r = run_pixel(x1.data(), x2.data(), 0, 1, n, 3, 1.0, kLog255, 2);
    EXPECT_EQ(r.all, 0.5);
    r = run_pixel(x0.data(), x255.data(), 0, 1, n, 3, 0.0, kLog255, 2);
    EXPECT_EQ(r.all, 0.0);
    // Identical images: mean 0 and an infinite PSNR; a difference of 1 everywhere: the PSNR is the offset.
    r = run_pixel(x255.data(), x255.data(), 0, 1, n, 0, 0.0, kLog255, 2);
    EXPECT_EQ(r.all, 0.0);
    // A zero mean must give +infinity for both the overall and per-plane log outputs, not NaN or
    // an error status.
    EXPECT_EQ(r.log_all, std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.log_plane[0], std::numeric_limits<double>::infinity());
    r = run_pixel(x1.data(), x2.data(), 0, 1, n, 0, 0.0, kLog255, 2);
    EXPECT_EQ(r.all, 1.0);
    EXPECT_EQ(r.log_all, kLog255);
    EXPECT_EQ(r.log_plane[0], kLog255);
    // Identical images under Charbonnier: every sample contributes sqrt(p).
    r = run_pixel(x1.data(), x1.data(), 0, 1, n, 2, 0.25, kLog255, 2);
    // Each term is sqrt(0.25) = 0.5, so the mean is exactly 0.5.
    EXPECT_EQ(r.all, 0.5);
}

// With KIVO_CUDA_NO_DECIBELS as log_offset, the linear outputs are still written. Each sample has
// (3 − 1)² = 4, so every plane and the overall mean are 4. The loop then requires every byte of
// log_plane to still be the 0xAB poison.
TEST_F(PixelU8OnDevice, NoDecibelSentinelLeavesTheLogOutputsUntouched) {
    DeviceBuffer<unsigned char> x(std::vector<unsigned char>(400, 3)), y(std::vector<unsigned char>(400, 1));
    DeviceBuffer<double> partials(4 * 2), plane(4), log_plane(4), all(1), log_all(1);
    log_plane.poison(0xAB);
    log_all.poison(0xAB);
    ASSERT_EQ(kivo_cuda_pixel_reduce(x.data(), y.data(), 0, 4, 100, 0, 0.0, KIVO_CUDA_NO_DECIBELS, partials.data(), 2,
                                     plane.data(), all.data(), log_plane.data(), log_all.data(), -1, nullptr),
              0);
    EXPECT_EQ(plane.download(), std::vector<double>(4, 4.0));
    EXPECT_EQ(all.download()[0], 4.0);
    for (double v : log_plane.download()) {
        unsigned char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        for (unsigned char b : bytes) EXPECT_EQ(b, 0xAB);
    }
}

// All four output pointers are null, yet the call succeeds and fills the workspace. Each plane's 5
// partials add to 1000 × (9 − 6)² = 9000, so the partials hold raw sums, not means.
TEST_F(PixelU8OnDevice, WithoutOutputsTheWorkspaceIsStillFilled) {
    DeviceBuffer<unsigned char> x(std::vector<unsigned char>(3 * 1000, 9)), y(std::vector<unsigned char>(3 * 1000, 6));
    DeviceBuffer<double> partials(3 * 5);
    partials.poison();
    ASSERT_EQ(kivo_cuda_pixel_reduce(x.data(), y.data(), 0, 3, 1000, 0, 0.0, kLog255, partials.data(), 5, nullptr,
                                     nullptr, nullptr, nullptr, -1, nullptr),
              0);
    const std::vector<double> p = partials.download();
    for (int plane = 0; plane < 3; ++plane) {
        double sum = 0;
        for (int k = 0; k < 5; ++k) sum += p[plane * 5 + k];
        EXPECT_EQ(sum, 9.0 * 1000);
    }
}

}  // namespace

// Argument errors are reported before the runtime is touched, so they hold on a machine without a GPU.
TEST(PixelArguments, StatusesInTheirOrder) {
    // img and d are small host arrays, and each lambda call passes dtype 9. Because null pointers
    // fail before an unknown op, and an unknown op fails before a bad shape, these checks also fix
    // the order in which the entry validates.
    double d[4] = {};
    const unsigned char img[4] = {};
    int blocks = 0;
    EXPECT_EQ(kivo_cuda_pixel_workspace(0, 0, 0, nullptr), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(kivo_cuda_pixel_workspace(0, 10, 0, &blocks), KIVO_CUDA_UNSUPPORTED_SHAPE);
    EXPECT_EQ(kivo_cuda_pixel_workspace(1, -1, 0, &blocks), KIVO_CUDA_UNSUPPORTED_SHAPE);
    EXPECT_EQ(blocks, 0);
    auto reduce = [&](const void* x, const void* y, long planes, long size, int op, double* partials, int b) {
        return kivo_cuda_pixel_reduce(x, y, 9, planes, size, op, 0.0, 0.0, partials, b, d, d, d, d, 0, nullptr);
    };
    EXPECT_EQ(reduce(img, nullptr, 0, 0, 9, d, 0), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(reduce(img, img, 0, 0, 9, nullptr, 0), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(reduce(nullptr, img, 0, 0, 9, d, 0), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(reduce(img, img, 0, 0, 4, d, 0), KIVO_CUDA_UNKNOWN_PIXEL_OP);
    EXPECT_EQ(reduce(img, img, 0, 0, -1, d, 0), KIVO_CUDA_UNKNOWN_PIXEL_OP);
    // A zero plane size and a zero block count are each refused as an unsupported shape, as are
    // zero or negative planes.
    EXPECT_EQ(reduce(img, img, 1, 0, 0, d, 1), KIVO_CUDA_UNSUPPORTED_SHAPE);
    EXPECT_EQ(reduce(img, img, 1, 4, 0, d, 0), KIVO_CUDA_UNSUPPORTED_SHAPE);
    EXPECT_EQ(reduce(img, img, 0, 4, 0, d, 1), KIVO_CUDA_UNSUPPORTED_SHAPE);
    EXPECT_EQ(reduce(img, img, -3, 4, 0, d, 1), KIVO_CUDA_UNSUPPORTED_SHAPE);
    // More planes than a 32-bit grid extent holds.
    EXPECT_EQ(reduce(img, img, 1L << 31, 4, 0, d, 1), KIVO_CUDA_UNSUPPORTED_SHAPE);
    // Samples (4 x 2^62) or bytes (8 x 2^58 float64 samples) beyond a 64-bit offset, refused before any memory.
    // (The workspace query answers per plane, for any positive extents.)
    EXPECT_EQ(reduce(img, img, 4, 1L << 62, 0, d, 1), KIVO_CUDA_UNSUPPORTED_SHAPE);
    EXPECT_EQ(reduce(img, img, 8, 1L << 58, 0, d, 1), KIVO_CUDA_UNSUPPORTED_SHAPE);
}

// The weighted entry's refusals of its options (size, layout, weight type and alignment), before anything is
// enqueued; a size that stops before `weights` leaves them out, the bad pointer unread.
TEST_F(PixelU8OnDevice, WeightedOptionsAreRefusedBeforeAnyWork) {
    // Outputs go to distinct slots of one 8-double buffer: the one-block workspace at d[0], and
    // the four results at d[2] to d[5].
    DeviceBuffer<double> d(8);
    DeviceBuffer<unsigned char> img(8);
    auto reduce = [&](kivo_cuda_options o) {
        return kivo_cuda_pixel_reduce_opt(img.data(), img.data(), 0, 1, 1, 4, 0, 0.0, 0.0, &o, d.data(), 1,
                                          d.data() + 2, d.data() + 3, d.data() + 4, d.data() + 5, -1, nullptr);
    };
    // The baseline, 8-bit weights taken from the image buffer, must succeed. Each `with` call
    // changes one field of a copy, so every refusal is tied to that single field.
    kivo_cuda_options o = KIVO_CUDA_OPTIONS_INIT;
    o.weights = img.data();
    o.weights_dtype = KIVO_CUDA_DTYPE_U8;
    EXPECT_EQ(reduce(o), KIVO_CUDA_SUCCESS);
    const auto with = [&](auto change) {
        kivo_cuda_options changed = o;
        change(changed);
        return reduce(changed);
    };
    // A size smaller than the size field itself is refused, and so is one 8 bytes larger than the
    // struct.
    EXPECT_EQ(with([](auto& c) { c.size = sizeof(c.size) - 1; }), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(with([](auto& c) { c.size = sizeof(c) + 8; }), KIVO_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(with([](auto& c) { c.weights_per_plane = 2; }), KIVO_CUDA_INVALID_ARGUMENT);
    // A float16 weight type is reported as an unsupported dtype rather than an invalid argument.
    EXPECT_EQ(with([](auto& c) { c.weights_dtype = KIVO_CUDA_DTYPE_F16; }), KIVO_CUDA_UNSUPPORTED_DTYPE);
    o.weights_dtype = KIVO_CUDA_DTYPE_F32;
    o.weights = img.data() + 1;  // float32 weights off their alignment
    EXPECT_EQ(reduce(o), KIVO_CUDA_INVALID_ARGUMENT);
    // Here o still holds the misaligned float32 weights set above.
    EXPECT_EQ(with([](auto& c) { c.size = offsetof(kivo_cuda_options, weights); }), KIVO_CUDA_SUCCESS);
}

// A process that calls for as long as it runs (a training loop on a host library) keeps its memory flat: nothing
// the library keeps per call may grow with the number of calls. On a GPU it measures the host side only.
TEST_F(PixelU8OnDevice, ManyCallsKeepTheResidentMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine";
#endif
    auto resident = [] {
        long pages = 0, resident_pages = 0;
        std::FILE* f = std::fopen("/proc/self/statm", "r");
        if (f == nullptr) return -1L;
        const int read = std::fscanf(f, "%ld %ld", &pages, &resident_pages);
        std::fclose(f);
        return read == 2 ? resident_pages * sysconf(_SC_PAGESIZE) : -1L;
    };
    const std::vector<unsigned char> samples(64, 7);
    DeviceBuffer<unsigned char> x(samples), y(samples);
    const int blocks = workspace_blocks(1, 64);
    DeviceBuffer<double> partials(blocks), mse(1);
    auto call = [&] {
        return kivo_cuda_pixel_reduce(x.data(), y.data(), KIVO_CUDA_DTYPE_U8, 1, 64, KIVO_CUDA_PIXEL_SQUARED, 0.0,
                                      0.0, partials.data(), blocks, nullptr, mse.data(), nullptr, nullptr, -1, nullptr);
    };
    // The 1000 warm-up calls run before the baseline is read, so memory taken by the first calls
    // is not counted as growth.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(call(), 0);
    const long before = resident();
    if (before < 0) GTEST_SKIP() << "no /proc/self/statm";
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(call(), 0);
    // Growth over 100000 calls must stay under 2 << 20 = 2,097,152 bytes, about 21 bytes per call.
    EXPECT_LT(resident() - before, 2L << 20);
}
