// The buffers an entry was given, declared for the simulation's checking mode (KIVO_SIM_CHECK), which then
// reports a kernel's write outside the entry's outputs and its read of an output before the call wrote it.
// Everywhere else (nvcc, the plain simulation, the CPU library) the declarations compile to nothing.
#pragma once

#include <cstddef>

#include "frame/dispatch.h"

#if defined(KIVO_SIM_CHECK) && !defined(__CUDACC__)
#include "kivo_sim_check.h"
#endif

namespace kivo {

#if defined(KIVO_SIM_CHECK) && !defined(__CUDACC__)

using sim::check::EntryBuffers;

#else

class EntryBuffers {
public:
    explicit EntryBuffers(const char*) {}
    void input(const char*, const void*, long long, std::size_t) {}
    void output(const char*, const void*, long long, std::size_t) {}
    template <class T>
    void input(const char*, const T*, long long) {}
    template <class T>
    void output(const char*, const T*, long long) {}
};

#endif

// The bytes of one sample of `dtype`, an image element type or a video sample type (0 for an unknown code).
inline std::size_t sample_bytes(int dtype) {
    std::size_t bytes = 0;
    auto size = [&](auto tag) {
        bytes = sizeof(typename decltype(tag)::type);
        return 0;
    };
    if (with_element_type(dtype, size) != 0) with_sample_type(dtype, size);
    return bytes;
}

}  // namespace kivo
