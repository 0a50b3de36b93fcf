/*
 * Converts working double values into what the library's element types keep and into those types'
 * bytes, and prepares planes on the host by luma conversion and border cropping. stored_value
 * rounds the 16-bit float types through round_to_format. encode applies it again before writing
 * bits, so callers may pass unrounded values.
 */
#include "samples.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kivo_cuda.h"

namespace kivo_compare {
namespace {

constexpr std::array<Dtype, 5> kDtypes{{{"u8", KIVO_CUDA_DTYPE_U8, 1},
                                        {"f16", KIVO_CUDA_DTYPE_F16, 2},
                                        {"bf16", KIVO_CUDA_DTYPE_BF16, 2},
                                        {"f32", KIVO_CUDA_DTYPE_F32, 4},
                                        {"f64", KIVO_CUDA_DTYPE_F64, 8}}};

// The bits of a binary16 value (r holds one: its stored_value).
std::uint16_t half_bits(double r) {
    const std::uint16_t sign = std::signbit(r) ? 0x8000 : 0;
    const double a = std::fabs(r);
    if (std::isnan(a)) return 0x7E00;
    if (std::isinf(a)) return sign | 0x7C00;
    // Below 2^-14 the value is subnormal, a multiple of 2^-24, so a * 2^24 is its exact fraction
    // field with exponent field 0.
    if (a < 0x1p-14) return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(a * 0x1p24));
    int e = 0;
    const double m = std::frexp(a, &e);  // a = m 2^e, m in [0.5, 1)
    // Example: 1.0 gives m 0.5 and e 1, so exponent field 15 and fraction 0, which is 0x3C00.
    // 65504 gives field 30 and fraction 1023, which is 0x7BFF.
    const auto exponent = static_cast<std::uint16_t>(e - 1 + 15);
    const auto fraction = static_cast<std::uint16_t>((2.0 * m - 1.0) * 1024.0);
    return static_cast<std::uint16_t>(sign | exponent << 10 | fraction);
}

// The bits of a bfloat16 value (r holds one): the upper half of its float32.
std::uint16_t bf16_bits(double r) {
    // r already has 8 significant bits in float32's range, so the float's low 16 bits are zero and
    // dropping them loses nothing.
    const float f = static_cast<float>(r);  // exact
    std::uint32_t u = 0;
    std::memcpy(&u, &f, sizeof u);
    return static_cast<std::uint16_t>(u >> 16);
}

template <class T>
void store(std::vector<unsigned char>& bytes, std::size_t i, T value) {
    // Writes sample i in host byte order. T must have the dtype's size, which each case of encode
    // keeps.
    std::memcpy(bytes.data() + i * sizeof(T), &value, sizeof(T));
}

}  // namespace

Planes luma(const Planes& rgb, double full) {
    const std::size_t n = rgb.plane_size();
    Planes y{1, rgb.height, rgb.width, std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i)
        y.values[i] = 16.0 * full / 255.0 +
                      (65.481 * rgb.values[i] + 128.553 * rgb.values[n + i] + 24.966 * rgb.values[2 * n + i]) / 255.0;
    return y;
}

Planes cropped(const Planes& planes, int border) {
    Planes out{planes.channels, planes.height - 2 * border, planes.width - 2 * border, {}};
    out.values.reserve(out.channels * out.plane_size());
    for (int c = 0; c < out.channels; ++c)
        for (int r = 0; r < out.height; ++r)
            for (int j = 0; j < out.width; ++j) out.values.push_back(planes.at(c, r + border, j + border));
    return out;
}

const Dtype* dtype_by_name(const std::string& name) {
    for (const Dtype& d : kDtypes)
        if (name == d.name) return &d;
    return nullptr;
}

const Dtype& dtype_by_code(int code) {
    for (const Dtype& d : kDtypes)
        if (d.code == code) return d;
    // An unknown code falls back to f32.
    return kDtypes[3];
}

std::string dtype_names() {
    std::string names;
    for (const Dtype& d : kDtypes) names += (names.empty() ? "" : ", ") + std::string(d.name);
    return names;
}

double round_to_format(double v, int digits, int min_exponent) {
    if (v == 0.0 || !std::isfinite(v)) return v;
    int e = 0;
    std::frexp(v, &e);
    // frexp puts v's leading bit at 2^(e-1), so the last kept bit is 2^(e-digits); below the
    // smallest normal the quantum stays at min_exponent - digits, 2^-24 for f16. The power-of-two
    // scalings are exact, so only nearbyint rounds.
    const int quantum = std::max(e, min_exponent) - digits;
    return std::ldexp(std::nearbyint(std::ldexp(v, -quantum)), quantum);
}

double stored_value(double v, int dtype) {
    switch (dtype) {
        case KIVO_CUDA_DTYPE_U8: return std::clamp(std::nearbyint(v), 0.0, 255.0);
        case KIVO_CUDA_DTYPE_F16: {  // 11 significant bits, smallest normal 2^-14
            const double r = round_to_format(v, 11, -13);
            // Example: 65520 has spacing 32 and lies halfway between steps, so it rounds to the
            // even 65536 and becomes infinity. 65519 rounds to 65504.
            return std::fabs(r) > 65504.0 ? std::copysign(HUGE_VAL, r) : r;
        }
        case KIVO_CUDA_DTYPE_BF16: return static_cast<float>(round_to_format(v, 8, -125));  // float32's exponents
        case KIVO_CUDA_DTYPE_F32: return static_cast<float>(v);
        default: return v;
    }
}

Planes stored(const Planes& planes, int dtype) {
    Planes out = planes;
    for (double& v : out.values) v = stored_value(v, dtype);
    return out;
}

std::vector<unsigned char> encode(const std::vector<double>& values, int dtype) {
    const Dtype& type = dtype_by_code(dtype);
    std::vector<unsigned char> bytes(values.size() * type.size);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = stored_value(values[i], type.code);
        switch (type.code) {
            case KIVO_CUDA_DTYPE_U8: store(bytes, i, static_cast<std::uint8_t>(v)); break;
            case KIVO_CUDA_DTYPE_F16: store(bytes, i, half_bits(v)); break;
            case KIVO_CUDA_DTYPE_BF16: store(bytes, i, bf16_bits(v)); break;
            case KIVO_CUDA_DTYPE_F32: store(bytes, i, static_cast<float>(v)); break;
            default: store(bytes, i, v); break;
        }
    }
    return bytes;
}

}  // namespace kivo_compare
