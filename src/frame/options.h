// kivo_cuda_options as an entry reads it: the fields that lie wholly within the caller's `size`, the others at
// their defaults, so that a caller compiled against an older header (a smaller struct) keeps working.
#pragma once

#include <cstddef>

#include "kivo_cuda.h"

namespace kivo {

// Copies the caller's fields into *out (every default for a null pointer); false for a size that does not hold
// the size field itself, or that is larger than this library's struct (fields it does not know).
inline bool read_options(const kivo_cuda_options* given, kivo_cuda_options* out) {
    *out = KIVO_CUDA_OPTIONS_INIT;
    if (given == nullptr) return true;
    const std::size_t size = given->size;
    if (size < sizeof(given->size) || size > sizeof(kivo_cuda_options)) return false;
#define KIVO_READ_OPTION(field) \
    if (offsetof(kivo_cuda_options, field) + sizeof(out->field) <= size) out->field = given->field
    KIVO_READ_OPTION(padding);
    KIVO_READ_OPTION(covariance_factor);
    KIVO_READ_OPTION(weights);
    KIVO_READ_OPTION(weights_dtype);
    KIVO_READ_OPTION(weights_per_plane);
    KIVO_READ_OPTION(mask_mode);
#undef KIVO_READ_OPTION
    return true;
}

}  // namespace kivo
