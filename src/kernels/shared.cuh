// Shared<T>: the type of a kernel's shared-memory arrays, `__shared__ Shared<float[64]> s;`. It is T itself for
// nvcc and the simulation; the simulation's checking mode (KIVO_SIM_CHECK) tracks every access to it. The
// optional second argument, kMayReadUnwritten, declares an array whose unwritten elements the kernel reads and
// discards (see kivo_sim_check.h).
#pragma once

#if defined(KIVO_SIM_CHECK) && !defined(__CUDACC__)
#include "kivo_sim_check.h"
#endif

namespace kivo {

#if defined(KIVO_SIM_CHECK) && !defined(__CUDACC__)
using sim::check::kMayReadUnwritten;
template <class T, int Flags = 0>
using Shared = sim::check::Shared<T, Flags>;
#else
constexpr int kMayReadUnwritten = 1;
template <class T, int Flags = 0>
using Shared = T;
#endif

}  // namespace kivo
