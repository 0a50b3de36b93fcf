// The simulation's checking mode (built with KIVO_SIM_CHECK): the shared-memory arrays that kernels declare as
// `__shared__ Shared<T> name;` register themselves, with guard bytes on both sides, so that the instrumented
// kernel code's accesses to them are tracked per element; an entry declares the buffers it was given
// (EntryBuffers), so that its kernels' accesses to global memory are checked against them (see
// sim/src/check.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "cuda_runtime_api.h"

namespace kivo::sim::check {

// What a kernel declares of a shared array beyond its type (the second argument of Shared).
enum SharedFlags : int {
    // Elements that no thread has written may be read when the values read are discarded (a staged row read in
    // pairs past its end): such reads are not reported, and return a NaN pattern (all bits set) rather than
    // what an earlier block left, so that a value that is used after all shows in the results.
    kMayReadUnwritten = 1,
};

// Records the array at [base, base + bytes) of elements of `element` bytes, declared at file:line, and the
// guard bytes of `guard` bytes before and after it.
KIVO_SIM_API void register_array(const void* base, std::size_t bytes, std::size_t element, std::size_t guard,
                                 int flags, const char* type, const char* file, int line);

// Checks an access of `size` bytes at `address` by the running kernel thread, made by the code at `pc`: what the
// instrumentation's hooks call (kivo_sim_check_hooks.h).
KIVO_SIM_API void on_access(const void* address, std::size_t size, bool writes, const void* pc);

// The buffers of one call of a library entry, declared for the call's lifetime on the calling thread: while it
// lives, a kernel that the thread launches may write only to its outputs (and its own stack and shared memory),
// and may read a byte of an output only after something of this call wrote it. Declarations nest: the
// innermost holds. A null buffer or an empty one is not declared.
class KIVO_SIM_API EntryBuffers {
public:
    explicit EntryBuffers(const char* entry);
    ~EntryBuffers();
    EntryBuffers(const EntryBuffers&) = delete;
    EntryBuffers& operator=(const EntryBuffers&) = delete;

    // `count` elements of `element` bytes at `base`, named `name` in the findings.
    void input(const char* name, const void* base, long long count, std::size_t element);
    void output(const char* name, const void* base, long long count, std::size_t element);
    template <class T>
    void input(const char* name, const T* base, long long count) {
        input(name, base, count, sizeof(T));
    }
    template <class T>
    void output(const char* name, const T* base, long long count) {
        output(name, base, count, sizeof(T));
    }

    struct State;

private:
    State* state_;
};

template <class T>
std::string type_name_of() {
    const std::string pretty = __PRETTY_FUNCTION__, key = "T = ";
    const std::size_t begin = pretty.find(key) + key.size();
    const std::size_t more = pretty.find("; ", begin);
    return pretty.substr(begin, (more != std::string::npos ? more : pretty.rfind(']')) - begin);
}

template <class T>
const char* type_name() {
    static const std::string name = type_name_of<T>();
    return name.c_str();
}

constexpr std::size_t kGuard = 64;
struct GuardBefore {
    alignas(64) unsigned char before_[kGuard];
};
struct GuardAfter {
    unsigned char after_[kGuard];
};

// An array: indexed, and converted to a pointer to its first element, as the array itself.
template <class T, int Flags>
struct SharedArray : GuardBefore {
    using Element = std::remove_extent_t<T>;
    T value;
    GuardAfter after;

    explicit SharedArray(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        register_array(&value, sizeof(T), sizeof(std::remove_all_extents_t<T>), kGuard, Flags, type_name<T>(), file, line);
    }
    SharedArray(const SharedArray&) = delete;
    SharedArray& operator=(const SharedArray&) = delete;
    template <class I>
    Element& operator[](I i) {
        return value[i];
    }
    operator Element*() { return value; }
};

// A structure: its members and functions are the wrapper's.
template <class T, int Flags>
struct SharedObject : GuardBefore, T, GuardAfter {
    explicit SharedObject(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        register_array(static_cast<T*>(this), sizeof(T), sizeof(T), kGuard, Flags, type_name<T>(), file, line);
    }
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;
};

template <class T, int Flags = 0>
using Shared = std::conditional_t<std::is_array_v<T>, SharedArray<T, Flags>, SharedObject<T, Flags>>;

}  // namespace kivo::sim::check
