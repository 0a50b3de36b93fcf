// Overflow-free shape arithmetic for the entries.
#pragma once

#include <climits>

namespace kivo {

// planes = batch x channels for positive factors; false when the product does not fit an int (the grid's
// plane extent and every plane count are 32-bit).
inline bool plane_count(int batch, int channels, int* planes) {
    const long long product = static_cast<long long>(batch) * channels;
    if (product > INT_MAX) return false;
    *planes = static_cast<int>(product);
    return true;
}

// The most bytes one sample takes in a buffer that an entry reads or sizes: a float64 sample, or the eight floats
// of the SSIM gradients' scratch (four coefficient maps and four padded planes).
constexpr long long kMaxSampleBytes = 32;

// Whether `planes` planes of `samples` samples each can be addressed: their sample count and their size in bytes
// at kMaxSampleBytes a sample fit a signed 64-bit integer, the type of every offset the kernels and the callers'
// buffer sizes use. Refusing beyond it refuses no batch that memory can hold (2^58 bytes).
inline bool addressable(long long planes, long long samples) {
    return planes > 0 && samples > 0 && samples <= LLONG_MAX / kMaxSampleBytes / planes;
}

}  // namespace kivo
