// The hooks that the compiler's thread-sanitizer instrumentation (-fsanitize=thread, without that sanitizer's
// runtime) calls in the checking mode, for one module: the simulation library defines them for its kernels, and a
// test executable whose kernels are instrumented includes this header in one of its sources. Plain loads and
// stores go to the checker; the atomics of host code (initialisation guards, flags) are performed, sequentially
// consistent, and not checked.
#pragma once

#include <cstddef>

#include "kivo_sim_check.h"

// Not instrumented themselves, where the including source is.
#define KIVO_CHECK_HOOK_ATTRIBUTES __attribute__((visibility("hidden"), no_sanitize_thread))

#define KIVO_CHECK_HOOK(name, size, writes)                                                        \
    extern "C" KIVO_CHECK_HOOK_ATTRIBUTES void name(void* p) {                          \
        kivo::sim::check::on_access(p, size, writes, __builtin_return_address(0));                 \
    }
#define KIVO_CHECK_HOOKS(size)                                  \
    KIVO_CHECK_HOOK(__tsan_read##size, size, false)             \
    KIVO_CHECK_HOOK(__tsan_write##size, size, true)             \
    KIVO_CHECK_HOOK(__tsan_unaligned_read##size, size, false)   \
    KIVO_CHECK_HOOK(__tsan_unaligned_write##size, size, true)
KIVO_CHECK_HOOKS(1)
KIVO_CHECK_HOOKS(2)
KIVO_CHECK_HOOKS(4)
KIVO_CHECK_HOOKS(8)
KIVO_CHECK_HOOKS(16)
#undef KIVO_CHECK_HOOKS
#undef KIVO_CHECK_HOOK

extern "C" KIVO_CHECK_HOOK_ATTRIBUTES void __tsan_read_range(void* p, unsigned long size) {
    if (size > 0) kivo::sim::check::on_access(p, size, false, __builtin_return_address(0));
}
extern "C" KIVO_CHECK_HOOK_ATTRIBUTES void __tsan_write_range(void* p, unsigned long size) {
    if (size > 0) kivo::sim::check::on_access(p, size, true, __builtin_return_address(0));
}
extern "C" KIVO_CHECK_HOOK_ATTRIBUTES unsigned char __tsan_atomic8_load(const volatile unsigned char* a,
                                                                                  int) {
    return __atomic_load_n(a, __ATOMIC_SEQ_CST);
}
extern "C" KIVO_CHECK_HOOK_ATTRIBUTES int __tsan_atomic32_load(const volatile int* a, int) {
    return __atomic_load_n(a, __ATOMIC_SEQ_CST);
}
extern "C" KIVO_CHECK_HOOK_ATTRIBUTES void __tsan_atomic32_store(volatile int* a, int v, int) {
    __atomic_store_n(a, v, __ATOMIC_SEQ_CST);
}
extern "C" KIVO_CHECK_HOOK_ATTRIBUTES void __tsan_init() {}
