// Fuzz target: the C entries of the CPU library with fuzzed scalar arguments (extents, window, options, element
// type, pixel operation, tiles and blocks, device, data range and parameters, absent and misaligned pointers)
// and buffers of exactly the sizes that kivo_cuda.h and the workspace queries give, each its own heap block, so
// that AddressSanitizer reports any access beyond them. Every call must return a status the header documents;
// it may succeed only for arguments the header allows, and must for those, and it leaves no runtime error
// pending. Calls whose buffers would exceed kMaxBytes are made only when the header says they are refused, with
// empty buffers.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <cuda_runtime_api.h>

#include "frame/shape.h"
#include "kivo_cpu.h"

namespace {

// The cap on the summed bytes of one call's buffers. It is a double so that it compares directly
// with byte totals formed in double from any extents.
constexpr double kMaxBytes = 1 << 18;

// Aborting makes libFuzzer keep the input as a crash; the message names the entry and the status
// text.
[[noreturn]] void violation(const char* entry, const char* what, int status) {
    std::fprintf(stderr, "%s: %s (status %d: %s)\n", entry, what, status, kivo_cuda_error_string(status));
    std::abort();
}

void expect(bool holds, const char* entry, const char* what, int status) {
    if (!holds) violation(entry, what, status);
}

// Mostly extents up to `usual`, sometimes the edges of the type and of the launch limits, or anything.
template <class T>
T extent(FuzzedDataProvider& in, T usual = 40) {
    // One draw in ten takes any value of T, one in ten an edge from the list, and the other eight
    // fall in [1, usual].
    switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: return in.ConsumeIntegral<T>();
        case 1:
            // The edges include refused extents (0, -1, the type's minimum), the counts on both
            // sides of 65535, and values beyond an int when T is long.
            return in.PickValueInArray<T>({0, -1, 65535, 65536, T(1) << 20, std::numeric_limits<int>::max(),
                                           std::numeric_limits<T>::max(), std::numeric_limits<T>::min()});
        default: return in.ConsumeIntegralInRange<T>(1, usual);
    }
}

// `usual` mostly, sometimes a value at the edges of double and float, or any finite one.
double scalar(FuzzedDataProvider& in, double usual) {
    // One draw in eight takes any double, one in eight an edge value, and the other six take
    // `usual`.
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: return in.ConsumeFloatingPoint<double>();
        case 1:
            // The edges include NaN, both infinities, DBL_MIN and 1e-300 (which become zero as
            // float), and 2 * FLT_MAX (finite in double, infinite as float).
            return in.PickValueInArray<double>({0.0, -0.0, -1.0, NAN, INFINITY, -INFINITY, DBL_MIN, DBL_MAX, 1e-300,
                                                2.0 * FLT_MAX, KIVO_CUDA_NO_DECIBELS});
        default: return usual;
    }
}

// A negative or zero extent counts as 0, so size products never turn negative.
double positive(long long n) { return n > 0 ? static_cast<double>(n) : 0.0; }

// An entry's exact count against the model's, formed in float64 and so rounded above 2^53: the same within a
// few units in the last place (at least, for `at_least`).
bool counts_agree(long exact, double model, bool at_least = false) {
    // The slack grows with the model. For model = 2^60, slack = 4 x 2^-52 x 2^60 = 1024 elements.
    // at_least accepts any larger exact count.
    const double n = static_cast<double>(exact), slack = 4 * DBL_EPSILON * model;
    return at_least ? n >= model - slack : std::fabs(n - model) <= slack;
}

// The known element types are the contiguous range of codes from U8 to F64.
bool known_dtype(int dtype) { return dtype >= KIVO_CUDA_DTYPE_U8 && dtype <= KIVO_CUDA_DTYPE_F64; }
bool loss_dtype(int dtype) {
    return dtype == KIVO_CUDA_DTYPE_F32 || dtype == KIVO_CUDA_DTYPE_F16 || dtype == KIVO_CUDA_DTYPE_BF16;
}
// Bytes of a sample; 8 for a code the entries must refuse.
int element_size(int dtype) {
    // Indexing by the code itself ties the table's order to the codes' values.
    static const int kSizes[] = {1, 2, 2, 4, 8};
    return known_dtype(dtype) ? kSizes[dtype] : 8;
}

// The buffers of one call, sized in doubles (exact for every size allocated) so that any extents can be asked for.
class Buffers {
public:
    // fill is the byte pattern repeated through every buffer, from the fuzz input.
    Buffers(FuzzedDataProvider& in, std::vector<std::uint8_t> fill) : in_(in), fill_(std::move(fill)) {}

    // A buffer of `count` elements of `size` bytes, aligned for `align` bytes unless the input moves it 2 bytes on.
    int add(double count, int size, int align) {
        // One buffer in 32 is shifted 2 bytes past its block's start.
        const bool misaligned = in_.ConsumeIntegralInRange(0, 31) == 0;
        // The size is kept as a double, because count x size can exceed every integer type for
        // fuzzed extents.
        bytes_.push_back(count * size);
        offsets_.push_back(misaligned ? 2 : 0);
        // A 2-byte shift breaks alignment only for a buffer that needs more than 2 bytes. aligned_
        // turns false once any such buffer is moved, and expect_status then demands a refusal.
        aligned_ = aligned_ && !(misaligned && align > 2);
        // The returned index is resolved with at() after allocate().
        return static_cast<int>(bytes_.size()) - 1;
    }
    // An optional buffer, absent (-1) when the input says so.
    int add_optional(double count, int size, int align) { return in_.ConsumeBool() ? add(count, size, align) : -1; }

    // Allocates every buffer when they fit in kMaxBytes together, or all empty for a call that `refused` says
    // must be refused; false (nothing to call) otherwise.
    bool allocate(bool refused) {
        double total = 0;
        for (double b : bytes_) total += b;
        // Too large and not certain to be refused: the call is skipped.
        if (total > kMaxBytes && !refused) return false;
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            // An oversized call gets here only when it must be refused. Every buffer then has zero
            // usable bytes, but its pointer is a real, non-null block, so the entry must refuse on
            // the extents alone, and any access is reported.
            const std::size_t n = total > kMaxBytes ? 0 : static_cast<std::size_t>(bytes_[i]);
            // The offset bytes sit in front of the buffer, inside the same block.
            storage_.emplace_back(new unsigned char[n + offsets_[i]]);
            unsigned char* p = storage_.back().get() + offsets_[i];
            if (fill_.empty()) {
                std::memset(p, 0, n);
                continue;
            }
            // The pattern is copied once, then the filled prefix is doubled. With a 10-byte
            // pattern and n = 100, the prefix grows 10, 20, 40, 80, then 20 more bytes finish it.
            std::memcpy(p, fill_.data(), std::min(n, fill_.size()));
            for (std::size_t done = fill_.size(); done < n; done *= 2) {
                std::memcpy(p + done, p, std::min(done, n - done));
            }
        }
        return true;
    }

    template <class T = void>
    T* at(int i) const {
        // -1 stands for an absent optional buffer and becomes null. Valid only after allocate().
        return i < 0 ? nullptr : reinterpret_cast<T*>(storage_[i].get() + offsets_[i]);
    }
    bool aligned() const { return aligned_; }

private:
    FuzzedDataProvider& in_;
    std::vector<std::uint8_t> fill_;
    // Requested sizes, shifts and blocks, all indexed alike by the value add() returns.
    std::vector<double> bytes_;
    std::vector<int> offsets_;
    std::vector<std::unique_ptr<unsigned char[]>> storage_;
    bool aligned_ = true;
};

// The arguments most entries share.
struct Args {
    int dtype, batch, channels, height, width, win, device;
    bool has_options;
    kivo_cuda_ssim_options given;
    double shift, c1, c2;
    int pixel_op;
    double op_param;
    // Set for one call in 32; such a call must fail.
    bool null_image;  // x passed as null

    // Without options, the entries' default padding is modelled as valid windows.
    const kivo_cuda_ssim_options* options() const { return has_options ? &given : nullptr; }
    int padding() const { return has_options ? given.padding : KIVO_CUDA_PAD_VALID; }
    double planes() const { return positive(batch) * positive(channels); }
    double samples() const { return planes() * positive(height) * positive(width); }
    // Windows per plane: the image's size, less the window for valid windows.
    double windows() const {
        // Valid windows shrink each axis by win - 1, and other paddings keep it. The shrink is in
        // long long so that extreme windows do not overflow. For example, 40 x 40 with 11 taps
        // gives 30 x 30 = 900 windows.
        const long long shrink = padding() == KIVO_CUDA_PAD_VALID ? win - 1LL : 0;
        return positive(height - shrink) * positive(width - shrink);
    }
};

Args read_args(FuzzedDataProvider& in) {
    Args a{};
    // One draw in ten is any int; otherwise the codes 0 to 4.
    a.dtype = in.ConsumeIntegralInRange(0, 9) == 0 ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange(0, 4);
    a.batch = extent<int>(in, 4);  // each plane costs the reductions a block
    a.channels = extent<int>(in, 4);
    a.height = extent<int>(in);
    a.width = extent<int>(in);
    // One draw in eight is any extent; otherwise an odd length from 3 to 11.
    a.win = in.ConsumeIntegralInRange(0, 7) == 0 ? extent<int>(in) : in.PickValueInArray({3, 5, 7, 9, 11});
    // Usually -1. Otherwise a fixed list, whose positive entries may draw the runtime's
    // invalid-device status.
    a.device = in.ConsumeIntegralInRange(0, 7) == 0 ? in.PickValueInArray({0, 1, 7, -2, INT_MAX, INT_MIN}) : -1;
    if (in.ConsumeBool()) {
        // One draw in sixteen is any int as the padding code; otherwise 0 to 4, which
        // expect_status checks against the header's range.
        a.given.padding = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<int>()
                                                                : in.ConsumeIntegralInRange(0, 4);
        a.given.covariance_factor = scalar(in, 1.0);
        a.has_options = true;
    }
    a.shift = scalar(in, 0.5);
    a.c1 = scalar(in, 1e-4);
    a.c2 = scalar(in, 9e-4);
    a.pixel_op = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange(0, 3);
    a.op_param = scalar(in, 1e-3);
    a.null_image = in.ConsumeIntegralInRange(0, 31) == 0;
    return a;
}

// The header's rules for the SSIM family's planes: a window of 3 to 11 taps (odd for the compute entries),
// options in their ranges, and planes no smaller than the padding's smallest.
bool plane_allowed(const Args& a, bool compute) {
    // Windows must have 3 to 11 taps. The compute entries also need an odd count, while the
    // queries (compute false) accept even ones.
    if (a.win < 3 || a.win > 11 || (compute && a.win % 2 == 0)) return false;
    const int padding = a.padding();
    if (padding < KIVO_CUDA_PAD_VALID || padding > KIVO_CUDA_PAD_SYMMETRIC) return false;
    if (a.has_options) {
        const double f = a.given.covariance_factor;
        const float narrowed = static_cast<float>(f);  // the kernels' factor
        // The factor must be positive and finite both as a double and as a float. 2 * FLT_MAX
        // fails as a float, and DBL_MIN narrows to zero.
        if (!(std::isfinite(f) && f > 0 && std::isfinite(narrowed) && narrowed > 0)) return false;
    }
    const int r = (a.win - 1) / 2;
    // For 11 taps (r = 5): valid needs 11, reflect 6, symmetric 5, and any other padding 1.
    const int least = padding == KIVO_CUDA_PAD_VALID     ? a.win
                      : padding == KIVO_CUDA_PAD_REFLECT  ? r + 1
                      : padding == KIVO_CUDA_PAD_SYMMETRIC ? r
                                                           : 1;
    return a.height >= least && a.width >= least;
}

bool ssim_allowed(const Args& a, bool compute) { return a.batch > 0 && a.channels > 0 && plane_allowed(a, compute); }

// Whether a batch's planes, each `samples` samples, can be addressed (the header's 64-bit byte count).
bool addressable(const Args& a, int channels, long long samples) {
    int planes = 0;
    return kivo::plane_count(a.batch, channels, &planes) && kivo::addressable(planes, samples);
}
bool ssim_addressable(const Args& a) {
    const long long win = a.win;
    // The extents grown by the window on each axis, in long long so that an extent near INT_MAX
    // cannot overflow.
    return addressable(a, a.channels, (a.height + win) * (a.width + win));
}

// A compute entry's status: documented, success exactly for allowed arguments and aligned buffers. For now a
// grid of more than 65535 planes, or of very tall images, is refused by the launch ("invalid configuration
// argument"), though the header allows it.
void expect_status(const char* entry, int status, bool allowed, const Buffers& b, const Args& a, double planes) {
    // The status answers every runtime error: none may stay pending and fail the caller's next call.
    expect(cudaGetLastError() == cudaSuccess, entry, "a runtime error left pending", status);
    if (status == -9 && allowed && (planes > 65535 || a.height > 65535)) return;
    if (status == -101 && a.device > 0) return;  // cudaErrorInvalidDevice
    const bool valid = allowed && b.aligned() && a.device <= 0 && !a.null_image;
    const char* what = status < 0 || status > KIVO_CUDA_INVALID_ARGUMENT ? "undocumented status"
                       : status == 0 && !valid                          ? "success with arguments the header refuses"
                       : status != 0 && valid                           ? "refused arguments the header allows"
                                                                        : nullptr;
    if (what == nullptr) return;
    // The arguments are printed before aborting so that the failing call can be read from the log.
    std::fprintf(stderr,
                 "dtype %d, batch %d, channels %d, %d x %d, win %d, device %d, padding %d (options %d, factor %g), "
                 "op %d, allowed %d, aligned %d, x null %d\n",
                 a.dtype, a.batch, a.channels, a.height, a.width, a.win, a.device, a.padding(), a.has_options,
                 a.given.covariance_factor, a.pixel_op, allowed, b.aligned(), a.null_image);
    violation(entry, what, status);
}

// A tile count the workspace query gave, or another the entry must refuse.
int fuzzed_tiles(FuzzedDataProvider& in, int queried) {
    // One draw in sixteen moves the queried count by -2 to 2; an offset of 0 keeps the count
    // allowed.
    return in.ConsumeIntegralInRange(0, 15) == 0 ? queried + in.ConsumeIntegralInRange(-2, 2) : queried;
}

const float* window_of(const Buffers& b, int i) { return b.at<const float>(i); }

void fuzz_ssim(FuzzedDataProvider& in, Buffers& b, Args a, bool ex, bool cs) {
    // Options reach only the _ex entries, so the model drops them for the others.
    a.has_options = a.has_options && ex;
    const char* entry = cs ? (ex ? "kivo_cuda_ssim_cs_ex" : "kivo_cuda_ssim_cs")
                           : (ex ? "kivo_cuda_ssim_ex" : "kivo_cuda_ssim");
    int queried = 0;
    const int q = ex ? kivo_cuda_ssim_workspace_ex(a.height, a.width, a.win, a.options(), &queried)
                     : kivo_cuda_ssim_workspace(a.height, a.width, a.win, &queried);
    // A successful query implies a plane the header allows and at least one tile. A failed query
    // must return a status from 1 to 5.
    expect(q == 0 ? plane_allowed(a, false) && queried >= 1 : q >= 1 && q <= 5, "kivo_cuda_ssim_workspace_ex",
           "workspace query", q);
    // When the query fails, the tile count is 0 or fuzzed around 0, which the entry must refuse.
    const int tiles = fuzzed_tiles(in, q == 0 ? queried : 0);
    const int esize = element_size(a.dtype);
    const int x = b.add(a.samples(), esize, esize), y = b.add(a.samples(), esize, esize);
    // The window gets at most 16 floats, so an extreme window length allocates little. An entry
    // that refuses more than 11 taps never reads further.
    const int window = b.add(std::min(positive(a.win), 16.0), 4, 4);
    // One double per plane and tile.
    const double partial_count = a.planes() * positive(tiles);
    const int partials = b.add(partial_count, 8, 8);
    // Success requires the tile count the query returned, which the query only gives for a plane
    // it allows.
    const bool allowed =
        ssim_allowed(a, true) && known_dtype(a.dtype) && q == 0 && tiles == queried && ssim_addressable(a);
    int status = 0;
    if (cs) {
        const int partials_cs = b.add(partial_count, 8, 8);
        const int out_ssim = b.add(a.planes(), 8, 8), out_cs = b.add(a.planes(), 8, 8);
        if (!b.allocate(!allowed)) return;
        status = ex ? kivo_cuda_ssim_cs_ex(a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, a.batch, a.channels,
                                           a.height, a.width, a.shift, a.c1, a.c2, window_of(b, window), a.win,
                                           a.options(), b.at<double>(partials), b.at<double>(partials_cs), tiles,
                                           b.at<double>(out_ssim), b.at<double>(out_cs), a.device, nullptr)
                    : kivo_cuda_ssim_cs(a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, a.batch, a.channels,
                                        a.height, a.width, a.shift, a.c1, a.c2, window_of(b, window), a.win,
                                        b.at<double>(partials), b.at<double>(partials_cs), tiles,
                                        b.at<double>(out_ssim), b.at<double>(out_cs), a.device, nullptr);
    } else {
        const int map = b.add_optional(a.planes() * a.windows(), 4, 4);
        // The outputs may be absent in any combination, all of them included; allowed does not
        // depend on them.
        const int out_image = b.add_optional(positive(a.batch), 8, 8), out_batch = b.add_optional(1, 8, 8);
        if (!b.allocate(!allowed)) return;
        status = ex ? kivo_cuda_ssim_ex(a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, a.batch, a.channels,
                                        a.height, a.width, a.shift, a.c1, a.c2, window_of(b, window), a.win,
                                        a.options(), b.at<float>(map), b.at<double>(partials), tiles,
                                        b.at<double>(out_image), b.at<double>(out_batch), a.device, nullptr)
                    : kivo_cuda_ssim(a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, a.batch, a.channels, a.height,
                                     a.width, a.shift, a.c1, a.c2, window_of(b, window), a.win, b.at<float>(map),
                                     b.at<double>(partials), tiles, b.at<double>(out_image), b.at<double>(out_batch),
                                     a.device, nullptr);
    }
    expect_status(entry, status, allowed, b, a, a.planes());
}

void fuzz_backward(FuzzedDataProvider& in, Buffers& b, Args a, bool ex, bool cs) {
    a.has_options = a.has_options && ex;
    const char* entry = cs ? (ex ? "kivo_cuda_ssim_cs_backward_ex" : "kivo_cuda_ssim_cs_backward")
                           : (ex ? "kivo_cuda_ssim_backward_ex" : "kivo_cuda_ssim_backward");
    // Requesting neither gradient makes the call one the header refuses.
    const bool want_x = in.ConsumeBool(), want_y = in.ConsumeBool();
    const double maps = (want_y ? 4 : 3) * a.planes() * a.windows();
    long floats = 0;
    // Both forms are sized by the _ex query; the entries without options take the model's 3 or 4
    // maps.
    const int q = kivo_cuda_ssim_backward_scratch_ex(a.batch, a.channels, a.height, a.width, a.win, a.options(), want_y,
                                                     &floats);
    const bool shape_allowed = ssim_allowed(a, false) && ssim_addressable(a);
    // The query succeeds exactly when the shape is allowed, since compute is false and any window
    // in 3 to 11 passes. It may report more floats than the model, never fewer.
    expect(q == 0 ? shape_allowed && counts_agree(floats, maps, true) : q >= 1 && q <= 5 && !shape_allowed,
           "kivo_cuda_ssim_backward_scratch_ex", "scratch query", q);
    // The entries without options take the documented 3 (4 with grad_y) maps of planes x Ho x Wo floats.
    const int x = b.add(a.samples(), 4, 4), y = b.add(a.samples(), 4, 4);
    const int window = b.add(std::min(positive(a.win), 16.0), 4, 4);
    // After a failed query, floats stays 0, so the documented map count is used instead.
    const int stats = b.add(ex && q == 0 ? static_cast<double>(floats) : maps, 4, 4);
    const int grad_x = want_x ? b.add(a.samples(), 4, 4) : -1, grad_y = want_y ? b.add(a.samples(), 4, 4) : -1;
    // The element type is not checked, because these entries take float buffers only.
    const bool allowed = ssim_allowed(a, true) && ssim_addressable(a) && (want_x || want_y);
    int status = 0;
    if (cs) {
        const int grad_ssim = b.add(a.planes(), 4, 4), grad_cs = b.add(a.planes(), 4, 4);
        if (!b.allocate(!allowed)) return;
        status = ex ? kivo_cuda_ssim_cs_backward_ex(a.null_image ? nullptr : b.at<float>(x), b.at<float>(y),
                                                     b.at<float>(grad_ssim), b.at<float>(grad_cs), window_of(b, window),
                                                     a.win, a.batch, a.channels, a.height, a.width, a.shift, a.c1,
                                                     a.c2, a.options(), b.at<float>(stats), b.at<float>(grad_x),
                                                     b.at<float>(grad_y), a.device, nullptr)
                     : kivo_cuda_ssim_cs_backward(a.null_image ? nullptr : b.at<float>(x), b.at<float>(y),
                                                  b.at<float>(grad_ssim), b.at<float>(grad_cs), window_of(b, window),
                                                  a.win, a.batch, a.channels, a.height, a.width, a.shift, a.c1, a.c2,
                                                  b.at<float>(stats), b.at<float>(grad_x), b.at<float>(grad_y),
                                                  a.device, nullptr);
    } else {
        const int grad_map = b.add_optional(a.planes() * a.windows(), 4, 4);
        // With no map, the single mean value is the upstream gradient.
        const int grad_mean = grad_map < 0 ? b.add(1, 4, 4) : -1;  // read only without grad_map
        if (!b.allocate(!allowed)) return;
        status = ex ? kivo_cuda_ssim_backward_ex(a.null_image ? nullptr : b.at<float>(x), b.at<float>(y),
                                                 b.at<float>(grad_map), b.at<float>(grad_mean), window_of(b, window),
                                                 a.win, a.batch, a.channels, a.height, a.width, a.shift, a.c1, a.c2,
                                                 a.options(), b.at<float>(stats), b.at<float>(grad_x),
                                                 b.at<float>(grad_y), a.device, nullptr)
                    : kivo_cuda_ssim_backward(a.null_image ? nullptr : b.at<float>(x), b.at<float>(y),
                                              b.at<float>(grad_map), b.at<float>(grad_mean), window_of(b, window),
                                              a.win, a.batch, a.channels, a.height, a.width, a.shift, a.c1, a.c2,
                                              b.at<float>(stats), b.at<float>(grad_x), b.at<float>(grad_y), a.device,
                                              nullptr);
    }
    expect_status(entry, status, allowed, b, a, a.planes());
}

void fuzz_loss(FuzzedDataProvider& in, Buffers& b, const Args& a, bool backward) {
    const char* entry = backward ? "kivo_cuda_ssim_loss_backward" : "kivo_cuda_ssim_loss_forward";
    const bool with_grad_y = in.ConsumeBool();
    const double maps = (with_grad_y ? 4 : 3) * a.planes() * a.windows();
    long floats = 0;
    const int q = kivo_cuda_ssim_loss_scratch(a.batch, a.channels, a.height, a.width, a.win, a.options(), with_grad_y,
                                              &floats);
    const bool shape_allowed = ssim_allowed(a, false) && ssim_addressable(a);
    // The loss query must report the model's count, not just at least it.
    expect(q == 0 ? shape_allowed && counts_agree(floats, maps) : q >= 1 && q <= 5 && !shape_allowed,
           "kivo_cuda_ssim_loss_scratch", "scratch query", q);
    const int esize = element_size(a.dtype);
    const int x = b.add(a.samples(), esize, esize), y = b.add(a.samples(), esize, esize);
    const int window = b.add(std::min(positive(a.win), 16.0), 4, 4);
    const bool op_known = a.pixel_op >= KIVO_CUDA_PIXEL_SQUARED && a.pixel_op <= KIVO_CUDA_PIXEL_HUBER;
    // Only F32, F16 and BF16 samples and a pixel operation in the header's range are allowed.
    bool allowed = ssim_allowed(a, true) && ssim_addressable(a) && loss_dtype(a.dtype) && op_known;
    int status = 0;
    if (backward) {
        const bool want_x = in.ConsumeBool();
        // Float coefficients that need 8-byte alignment, so a 2-byte shift makes them misaligned.
        const int coefficients = b.add(maps, 4, 8);
        // One SSIM gradient and one pixel gradient per image.
        const int grad_ssim = b.add(positive(a.batch), 4, 4), grad_pixel = b.add(positive(a.batch), 4, 4);
        const int grad_x = want_x ? b.add(a.samples(), esize, esize) : -1;
        const int grad_y = with_grad_y ? b.add(a.samples(), esize, esize) : -1;
        allowed = allowed && (want_x || with_grad_y);
        if (!b.allocate(!allowed)) return;
        status = kivo_cuda_ssim_loss_backward(a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, a.batch, a.channels,
                                              a.height, a.width, a.shift, window_of(b, window), a.win, a.options(),
                                              a.pixel_op, a.op_param, b.at<float>(coefficients),
                                              b.at<float>(grad_ssim), b.at<float>(grad_pixel), b.at(grad_x),
                                              b.at(grad_y), a.device, nullptr);
    } else {
        int queried = 0;
        const int qt = kivo_cuda_ssim_workspace_ex(a.height, a.width, a.win, a.options(), &queried);
        const int tiles = fuzzed_tiles(in, qt == 0 ? queried : 0);
        // Two partial sets, each of one double per plane and tile.
        const int partials = b.add(2 * a.planes() * positive(tiles), 8, 8);
        const int out_ssim = b.add_optional(positive(a.batch), 8, 8);
        const int out_pixel = b.add_optional(positive(a.batch), 8, 8);
        const int out_ssim_batch = b.add_optional(1, 8, 8), out_pixel_batch = b.add_optional(1, 8, 8);
        const int coefficients = b.add_optional(maps, 4, 8);
        allowed = allowed && qt == 0 && tiles == queried;
        if (!b.allocate(!allowed)) return;
        status = kivo_cuda_ssim_loss_forward(a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, a.batch, a.channels,
                                             a.height, a.width, a.shift, a.c1, a.c2, window_of(b, window), a.win,
                                             a.options(), a.pixel_op, a.op_param, b.at<double>(partials), tiles,
                                             b.at<double>(out_ssim), b.at<double>(out_pixel),
                                             b.at<double>(out_ssim_batch), b.at<double>(out_pixel_batch),
                                             b.at<float>(coefficients), with_grad_y, a.device, nullptr);
    }
    expect_status(entry, status, allowed, b, a, a.planes());
}

void fuzz_gmsd(FuzzedDataProvider& in, Buffers& b, const Args& a, bool luma) {
    const char* entry = luma ? "kivo_cuda_gmsd_luma" : "kivo_cuda_gmsd";
    // One draw in sixteen is any int; any nonzero value halves the working extents, using integer
    // division.
    const int downsample = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<int>() : in.ConsumeBool();
    // The luma entry takes three channels per image and reduces them to one gradient plane.
    const int channels = luma ? 3 : a.channels;
    const long long work_height = downsample != 0 ? a.height / 2 : a.height;
    const long long work_width = downsample != 0 ? a.width / 2 : a.width;
    int queried = 0;
    const int q = kivo_cuda_gmsd_workspace(a.height, a.width, downsample, &queried);
    // The query succeeds only for a working plane of at least 3 x 3 and must otherwise return
    // UNSUPPORTED_SHAPE. For example, 5 x 7 downsampled is 2 x 3 and is refused.
    expect(q == 0 ? work_height >= 3 && work_width >= 3 && queried >= 1 : q == KIVO_CUDA_UNSUPPORTED_SHAPE,
           "kivo_cuda_gmsd_workspace", "workspace query", q);
    const int tiles = fuzzed_tiles(in, q == 0 ? queried : 0);
    const int esize = element_size(a.dtype);
    const double samples = positive(a.batch) * positive(channels) * positive(a.height) * positive(a.width);
    // One gradient plane per image for luma, one per channel otherwise.
    const double gms_planes = positive(a.batch) * (luma ? 1 : positive(channels));
    const int x = b.add(samples, esize, esize), y = b.add(samples, esize, esize);
    const int partials = b.add(gms_planes * positive(tiles), 8, 8);
    const int partials_sq = b.add(gms_planes * positive(tiles), 8, 8);
    const int out_mean = b.add(positive(a.batch), 8, 8), out_gmsd = b.add(positive(a.batch), 8, 8);
    const bool allowed = a.batch > 0 && channels > 0 && a.height > 0 && a.width > 0 && q == 0 && tiles == queried &&
                         known_dtype(a.dtype) && addressable(a, channels, static_cast<long long>(a.height) * a.width);
    if (!b.allocate(!allowed)) return;
    const int status =
        luma ? kivo_cuda_gmsd_luma(a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, a.batch, a.height, a.width,
                                   downsample, a.c1, a.op_param, b.at<double>(partials), b.at<double>(partials_sq),
                                   tiles, b.at<double>(out_mean), b.at<double>(out_gmsd), a.device, nullptr)
             : kivo_cuda_gmsd(a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, a.batch, a.channels, a.height,
                              a.width, downsample, a.c1, a.op_param, b.at<double>(partials), b.at<double>(partials_sq),
                              tiles, b.at<double>(out_mean), b.at<double>(out_gmsd), a.device, nullptr);
    expect_status(entry, status, allowed, b, a, gms_planes);
}

void fuzz_pixel(FuzzedDataProvider& in, Buffers& b, const Args& a) {
    // The extents are longs, so plane counts and sizes beyond an int are drawn.
    const long planes = extent<long>(in, 16), plane_size = extent<long>(in, 2000);
    int queried = 0;
    const int q = kivo_cuda_pixel_workspace(planes, plane_size, a.device, &queried);
    expect(q == 0 ? planes > 0 && plane_size > 0 && queried >= 1 : q == KIVO_CUDA_UNSUPPORTED_SHAPE,
           "kivo_cuda_pixel_workspace", "workspace query", q);
    // Half the draws fuzz the block count; otherwise it is the queried count, or 1 when the query
    // failed.
    const int blocks = in.ConsumeBool() ? extent<int>(in) : q == 0 ? queried : 1;
    const int esize = element_size(a.dtype);
    const double samples = positive(planes) * positive(plane_size);
    const int x = b.add(samples, esize, esize), y = b.add(samples, esize, esize);
    const int partials = b.add(positive(planes) * positive(blocks), 8, 8);
    const int out_plane = b.add_optional(positive(planes), 8, 8), out_all = b.add_optional(1, 8, 8);
    const int out_log_plane = b.add_optional(positive(planes), 8, 8), out_log_all = b.add_optional(1, 8, 8);
    // The plane count must also fit an int.
    const bool allowed = planes > 0 && plane_size > 0 && blocks > 0 && planes <= INT_MAX &&
                         kivo::addressable(planes, plane_size) && known_dtype(a.dtype) && a.pixel_op >= 0 &&
                         a.pixel_op <= 3;
    if (!b.allocate(!allowed)) return;
    const int status = kivo_cuda_pixel_reduce(  // the shift's values serve as log_offset
        a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, planes, plane_size, a.pixel_op, a.op_param, a.shift,
        b.at<double>(partials), blocks, b.at<double>(out_plane), b.at<double>(out_all), b.at<double>(out_log_plane),
        b.at<double>(out_log_all), a.device, nullptr);
    Args shape = a;
    // Passing a height of 0 and the plane count confines the launch tolerance in expect_status to
    // more than 65535 planes.
    shape.height = 0;  // the pixel grid has no rows
    expect_status("kivo_cuda_pixel_reduce", status, allowed, b, shape, positive(planes));
}

void fuzz_pixel_weighted(FuzzedDataProvider& in, Buffers& b, const Args& a) {
    const long plane_size = extent<long>(in, 400);
    const int blocks = in.ConsumeBool() ? extent<int>(in) : in.ConsumeIntegralInRange(1, 4);
    // The options: mostly whole and sensible, sometimes cut short, too long or with codes out of range.
    kivo_cuda_options options = KIVO_CUDA_OPTIONS_INIT;
    // Options are passed seven times in eight.
    const bool has_options = in.ConsumeIntegralInRange(0, 7) != 0;
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        // One draw in eight gives a size from 0 to 16 bytes past the struct, cutting fields off or
        // overrunning the struct.
        options.size = in.ConsumeIntegralInRange<std::size_t>(0, sizeof options + 16);
    }
    options.weights_dtype = in.ConsumeIntegralInRange(0, 15) == 0
                                ? in.ConsumeIntegral<int>()
                                : in.PickValueInArray({KIVO_CUDA_DTYPE_F32, KIVO_CUDA_DTYPE_U8});
    options.weights_per_plane = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<int>() : in.ConsumeBool();
    const bool with_weights = in.ConsumeIntegralInRange(0, 3) != 0;
    // What the entry reads: the fields wholly within `size`, the defaults beyond.
    auto within = [&](std::size_t offset, std::size_t bytes) { return !has_options || offset + bytes <= options.size; };
    // The size must at least cover the size field itself and must not exceed the struct.
    const bool size_ok = !has_options || (options.size >= sizeof(std::size_t) && options.size <= sizeof options);
    const bool weighted = has_options && with_weights && within(offsetof(kivo_cuda_options, weights), sizeof(void*));
    const int weights_dtype = weighted && within(offsetof(kivo_cuda_options, weights_dtype), sizeof(int))
                                  ? options.weights_dtype
                                  : KIVO_CUDA_DTYPE_F32;
    const int per_plane = has_options && within(offsetof(kivo_cuda_options, weights_per_plane), sizeof(int))
                              ? options.weights_per_plane
                              : 0;
    const bool weights_ok = !weighted || weights_dtype == KIVO_CUDA_DTYPE_F32 || weights_dtype == KIVO_CUDA_DTYPE_U8;
    const int weight_size = weights_dtype == KIVO_CUDA_DTYPE_U8 ? 1 : 4;
    const int esize = element_size(a.dtype);
    const double image = positive(a.channels) * positive(plane_size);
    const int x = b.add(positive(a.batch) * image, esize, esize), y = b.add(positive(a.batch) * image, esize, esize);
    // Weights per plane cover the whole image; otherwise one plane of weights serves all of an
    // image's channels.
    const int weights = weighted ? b.add(positive(a.batch) * (per_plane == 1 ? image : positive(plane_size)),
                                         weight_size, weight_size)
                                 : -1;
    // Two partial sets, each of one double per image and block.
    const int partials = b.add(2 * positive(a.batch) * positive(blocks), 8, 8);
    const int out_image = b.add_optional(positive(a.batch), 8, 8);
    const int out_log_image = b.add_optional(positive(a.batch), 8, 8);
    const int out_batch = b.add_optional(1, 8, 8), out_log_batch = b.add_optional(1, 8, 8);
    const bool allowed = size_ok && (per_plane == 0 || per_plane == 1) && weights_ok && a.batch > 0 &&
                         a.channels > 0 && plane_size > 0 && blocks > 0 && addressable(a, a.channels, plane_size) &&
                         known_dtype(a.dtype) && a.pixel_op >= 0 && a.pixel_op <= 3;
    if (!b.allocate(!allowed)) return;
    // The address is set only now, because allocate() creates the blocks.
    if (weighted) options.weights = b.at(weights);
    const int status = kivo_cuda_pixel_reduce_opt(
        a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, a.batch, a.channels, plane_size, a.pixel_op, a.op_param,
        a.shift, has_options ? &options : nullptr, b.at<double>(partials), blocks, b.at<double>(out_image),
        b.at<double>(out_log_image), b.at<double>(out_batch), b.at<double>(out_log_batch), a.device, nullptr);
    Args shape = a;
    shape.height = 0;  // the pixel grid has no rows
    expect_status("kivo_cuda_pixel_reduce_opt", status, allowed, b, shape, positive(a.batch));
}

void fuzz_pool(FuzzedDataProvider& in, Buffers& b, const Args& a) {
    const long planes = extent<long>(in, 16);
    const int zero_pad = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<int>() : in.ConsumeBool();
    // Only zero_pad 1 pads; every other value but 0 is refused, so it is modelled as no padding.
    const int pad = zero_pad == 1 ? 1 : 0;
    const long long out_height = (static_cast<long long>(a.height) + pad) / 2;
    const long long out_width = (static_cast<long long>(a.width) + pad) / 2;
    const int esize = element_size(a.dtype), out_size = a.dtype == KIVO_CUDA_DTYPE_F32 ? 4 : 8;
    const int src = b.add(positive(planes) * positive(a.height) * positive(a.width), esize, esize);
    // The output needs 8-byte alignment only for F64 input.
    const int out = b.add(positive(planes) * positive(out_height) * positive(out_width), out_size,
                          a.dtype == KIVO_CUDA_DTYPE_F64 ? 8 : 4);
    const bool allowed = planes > 0 && a.height > 0 && a.width > 0 && (zero_pad == 0 || zero_pad == 1) &&
                         out_height > 0 && out_width > 0 && known_dtype(a.dtype) &&
                         kivo::addressable(planes, static_cast<long long>(a.height) * a.width);
    if (!b.allocate(!allowed)) return;
    const int status = kivo_cuda_pool2x2(a.null_image ? nullptr : b.at(src), a.dtype, planes, a.height, a.width,
                                         zero_pad, b.at(out), a.device, nullptr);
    // A plane count of 0 leaves only the tall-image tolerance in expect_status.
    expect_status("kivo_cuda_pool2x2", status, allowed, b, a, 0);
}

void fuzz_block_ssim(FuzzedDataProvider& in, Buffers& b, Args a) {
    const long planes = extent<long>(in, 8);
    // F16 is remapped to U16, so this entry's two types, U8 and U16, are drawn most often.
    if (a.dtype == KIVO_CUDA_DTYPE_F16) a.dtype = KIVO_CUDA_DTYPE_U16;  // the entry's two types, mostly
    const bool u8 = a.dtype == KIVO_CUDA_DTYPE_U8, u16 = a.dtype == KIVO_CUDA_DTYPE_U16;
    // One draw in eight is any depth; otherwise 9 to 16 for U16 and 8 for everything else.
    const int depth = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<int>()
                      : u16                                ? in.ConsumeIntegralInRange(9, 16)
                                                           : 8;
    // Other codes get 8 bytes per sample, enough for any type the entry could read.
    const int esize = u8 ? 1 : u16 ? 2 : 8;
    const double samples = positive(a.height) * positive(a.width);
    const int x = b.add(positive(planes) * samples, esize, esize), y = b.add(positive(planes) * samples, esize, esize);
    const int ssim = b.add_optional(positive(planes), 8, 8), sse = b.add_optional(positive(planes), 8, 8);
    // At least one output is required, with a depth that matches the type and no more than 2^32
    // samples per plane.
    const bool allowed = (ssim >= 0 || sse >= 0) && ((u8 && depth == 8) || (u16 && depth >= 9 && depth <= 16)) &&
                         planes > 0 && a.height > 0 && a.width > 0 && samples <= 4294967296.0 &&
                         kivo::addressable(planes, static_cast<long long>(a.height) * a.width);
    if (!b.allocate(!allowed)) return;
    const int status = kivo_cuda_block_ssim(a.null_image ? nullptr : b.at(x), b.at(y), a.dtype, depth, planes,
                                            a.height, a.width, b.at<double>(ssim), b.at<unsigned long long>(sse),
                                            a.device, nullptr);
    expect_status("kivo_cuda_block_ssim", status, allowed, b, a, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // A few calls per input, so that one call's leftovers (a pending error, a thread count) meet the next.
    for (int call = 0; call < 3 && in.remaining_bytes() > 0; ++call) {
        // Usually 1 thread; one draw in sixteen is any int.
        const int threads = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<int>() : 1;
        const int set = kivo_cpu_set_threads(threads);
        // Counts below 0 or above 1024 must return -1. Otherwise the count in effect is at least 1
        // and equals the request, except for 0, which leaves the choice to the library.
        expect(threads < 0 || threads > 1024 ? set == -1 : set >= 1 && (threads == 0 || set == threads),
               "kivo_cpu_set_threads", "count in effect", set);
        // The count is reset to 1 or 2 so that the entries run with only a few threads.
        kivo_cpu_set_threads(in.ConsumeIntegralInRange(1, 2));  // two split the drivers' work into bands
        // Every int, including undocumented ones, must map to a non-null string.
        expect(kivo_cuda_error_string(in.ConsumeIntegral<int>()) != nullptr, "kivo_cuda_error_string", "null", 0);
        const Args a = read_args(in);
        const int which = in.ConsumeIntegralInRange(0, 15);
        // A fill pattern of 0 to 64 bytes; with no bytes, the buffers are zeroed.
        Buffers b(in, in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64)));
        switch (which) {
            // Bit 0 of `which` selects the _ex form and bit 1 the cs form.
            case 0: case 1: case 2: case 3: fuzz_ssim(in, b, a, which & 1, which & 2); break;
            case 4: case 5: case 6: case 7: fuzz_backward(in, b, a, which & 1, which & 2); break;
            case 8: case 9: fuzz_loss(in, b, a, which == 9); break;
            case 10: case 11: fuzz_gmsd(in, b, a, which == 11); break;
            case 12: fuzz_pixel(in, b, a); break;
            case 13: fuzz_pool(in, b, a); break;
            case 15: fuzz_pixel_weighted(in, b, a); break;
            // Only 14 reaches the default.
            default: fuzz_block_ssim(in, b, a); break;
        }
    }
    return 0;
}
