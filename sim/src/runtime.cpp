// The host-side runtime calls and the test controls of the simulation.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

#include "errors.h"
#include "machine.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Implements the host-side runtime calls over one process-wide Machine and a per-host-thread
// ThreadState, together with the test controls that configure both and read them back. Each
// runtime call first passes through enter, which counts the call and may return a failure a test
// injected through fail_next; fail then leaves any failing result pending on the calling thread.
// Kernel faults reported during a launch raise a flag on the machine, and the next call that waits
// for the device consumes it. Device memory comes from mmap with guard pages and is tracked by
// start address under a mutex that the stream set shares. A pthread_atfork hook takes this file's
// locks and the block lock across fork.
struct CUstream_st {
    int id;
};

namespace kivo::sim {

Machine& machine() {
    // A function-local static is built on first use, and g_fork_guard forces that use at load so
    // that a fork cannot interrupt its construction.
    static Machine m;
    return m;
}

ThreadState& thread_state() {
    // Each host thread starts on device 0 with no pending error, and reset clears only the calling
    // thread's state.
    thread_local ThreadState state;
    return state;
}

// Worked example: fail_next(c, err, 2) sets after=2. The first call's fetch_sub returns 2 and the
// second's returns 1, so both succeed; the third sees 0, clears after and takes err. A negative
// after fails at once. The call is counted even when it fails.
cudaError_t enter(Call call) {
    Machine& m = machine();
    const int i = static_cast<int>(call);
    m.calls[i].fetch_add(1, std::memory_order_relaxed);
    // Checking injected first keeps the after counter from being decremented while nothing is
    // injected.
    if (m.injected[i].load() == 0) return cudaSuccess;
    if (m.injected_after[i].fetch_sub(1) > 0) return cudaSuccess;
    // The fetch_sub above has just taken the counter below zero, so it is reset for the next
    // injection.
    m.injected_after[i].store(0);
    return static_cast<cudaError_t>(m.injected[i].exchange(0));
}

cudaError_t fail(cudaError_t error) {
    // A successful result never overwrites an error that is already pending.
    if (error != cudaSuccess) thread_state().pending = error;
    return error;
}

void report_fault(const std::string& message) {
    Machine& m = machine();
    FaultHandler handler;
    {
        // The handler is copied under the lock and called after it is released, so a handler that
        // calls faults() or another control taking this mutex does not deadlock.
        std::lock_guard<std::mutex> lock(m.mutex);
        append_to_log(m.faults, message);
        handler = m.fault_handler;
    }
    m.device_fault.store(true);
    // Sets the pending error of the thread that is reporting, and the flag set just before lets
    // the next synchronising call report the fault too.
    fail(cudaErrorLaunchFailure);
    if (handler) {
        handler(message.c_str());
    } else {
        std::fprintf(stderr, "simulated kernel fault: %s\n", message.c_str());
    }
}

namespace {

int multiprocessors_of(int device) {
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.multiprocessors.find(device);
    // A device with no count set through set_multiprocessor_count reports kDefaultMultiprocessors.
    return it == m.multiprocessors.end() ? kDefaultMultiprocessors : it->second;
}

int device_count() {
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.device_count;
}

// Pending kernel faults are reported by the calls that wait for the device, as sticky execution errors are.
cudaError_t synchronised_result() {
    // exchange clears the flag, so only the first waiting call after a fault reports it; that call
    // also leaves the failure pending.
    return machine().device_fault.exchange(false) ? fail(cudaErrorLaunchFailure) : cudaSuccess;
}

// ---- Memory: each allocation ends at an inaccessible page, so one element past its end faults; a second
// inaccessible page lies before the mapping. Under AddressSanitizer the slack before the start is poisoned.

struct Mapping {
    // The whole mapping, guard pages included, which is what munmap needs; the key in
    // g_allocations is the user pointer inside it.
    char* base;
    std::size_t length;
};

// Guards both g_allocations and g_streams, as well as the stream id counter in cudaStreamCreate.
std::mutex g_memory_mutex;
std::map<const void*, Mapping> g_allocations;
std::set<CUstream_st*> g_streams;

// A child forked while another thread held the runtime's mutexes (a running block's, the machine's, the
// memory's) would find them locked for good, that thread not existing there: fork() takes them first, in the
// order in which threads nest them, and both processes release them.
std::size_t page_size();

// The prepare handler takes the locks in nesting order and both the parent and the child release
// them; the int result exists only so that the registration runs during static initialisation.
const int g_fork_guard = [] {
    // Constructed now, at load, for the same reason: a static whose construction a fork interrupts never ends.
    machine();
    page_size();
    auto take = [] {
        block_lock().lock();
        machine().mutex.lock();
        g_memory_mutex.lock();
    };
    auto release = [] {
        g_memory_mutex.unlock();
        machine().mutex.unlock();
        block_lock().unlock();
    };
    return pthread_atfork(take, release, release);
}();

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void* map_with_guards(std::size_t size, Mapping* mapping) {
    const std::size_t page = page_size();
    // Worked example with 4096-byte pages and size 100: body is 4096 and length is 12288. start =
    // first + 3996, so the allocation ends exactly where the trailing PROT_NONE page begins.
    const std::size_t body = (size + page - 1) / page * page;
    const std::size_t length = body + 2 * page;
    // The mapping starts inaccessible, and only the body is opened below, which leaves one guard
    // page at each end.
    void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    char* first = static_cast<char*>(base) + page;
    if (mprotect(first, body, PROT_READ | PROT_WRITE) != 0) {
        munmap(base, length);
        return nullptr;
    }
    char* start = first + body - size;
#if defined(__SANITIZE_ADDRESS__)
    // For size 100 the 3996 slack bytes before start are poisoned; a size that is a multiple of
    // the page size leaves no slack.
    ASAN_POISON_MEMORY_REGION(first, static_cast<std::size_t>(start - first));
#endif
    *mapping = Mapping{static_cast<char*>(base), length};
    return start;
}

}  // namespace

bool in_device_allocation(const void* address) {
    const char* a = static_cast<const char*>(address);
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    // upper_bound gives the first start above address, and stepping back gives the last start at
    // or below it. The loop then checks that allocation and the next one.
    auto it = g_allocations.upper_bound(address);
    if (it == g_allocations.begin()) {
        if (it == g_allocations.end()) return false;
    } else {
        --it;
    }
    // Allocations are keyed by their start, which lies in their mapping; the next one may start after `address`
    // while its mapping already holds it.
    for (int i = 0; i < 2 && it != g_allocations.end(); ++i, ++it) {
        const Mapping& m = it->second;
        if (a >= m.base && a < m.base + m.length) return true;
    }
    return false;
}

// ---- Controls -----------------------------------------------------------------------------------------

void reset() {
    // Streams, allocations and the fault handler are left in place, and only the calling thread's
    // ThreadState is cleared.
    Machine& m = machine();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.device_count = 1;
        m.multiprocessors.clear();
        for (auto& c : m.calls) c.store(0);
        for (auto& f : m.injected) f.store(0);
        for (auto& f : m.injected_after) f.store(0);
        m.launches.clear();
        m.faults.clear();
    }
    m.device_fault.store(false);
    thread_state() = ThreadState{};
    set_reverse_schedule(false);
    reset_threads();
}

void set_device_count(int count) {
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.mutex);
    // A negative count is clamped to 0, after which cudaGetDeviceCount fails with
    // cudaErrorNoDevice.
    m.device_count = count < 0 ? 0 : count;
}

void set_multiprocessor_count(int device, int count) {
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.multiprocessors[device] = count;
}

void fail_next(Call call, cudaError_t error, int after) {
    // The count is stored before the error, so an enter that sees the error also sees its count.
    machine().injected_after[static_cast<int>(call)].store(after);
    machine().injected[static_cast<int>(call)].store(static_cast<int>(error));
}

long call_count(Call call) { return machine().calls[static_cast<int>(call)].load(); }

void set_pending_error(cudaError_t error) { thread_state().pending = error; }

std::vector<LaunchRecord> launch_log() {
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.mutex);
    // The copy is taken under the lock, so callers get a stable snapshot of at most kLogRecords
    // records.
    return {m.launches.begin(), m.launches.end()};
}

void clear_launch_log() {
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.launches.clear();
}

void set_fault_handler(FaultHandler handler) {
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.fault_handler = handler;
}

std::vector<std::string> faults() {
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.mutex);
    return {m.faults.begin(), m.faults.end()};
}

void clear_faults() {
    Machine& m = machine();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.faults.clear();
    }
    // Clearing the flag as well keeps a later synchronising call from reporting a fault that has
    // already been cleared.
    m.device_fault.store(false);
}

}  // namespace kivo::sim

// ---- Runtime calls --------------------------------------------------------------------------------------

using kivo::sim::Call;
using kivo::sim::enter;
using kivo::sim::fail;

extern "C" {

cudaError_t cudaGetDevice(int* device) {
    // An injected failure is returned before the arguments are checked, and this order holds in
    // every call below.
    if (cudaError_t e = enter(Call::GetDevice)) return fail(e);
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = kivo::sim::thread_state().device;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (cudaError_t e = enter(Call::SetDevice)) return fail(e);
    if (device < 0 || device >= kivo::sim::device_count()) return fail(cudaErrorInvalidDevice);
    kivo::sim::thread_state().device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (cudaError_t e = enter(Call::GetDeviceCount)) return fail(e);
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    const int n = kivo::sim::device_count();
    *count = n;
    // The count is written even when it is 0, and the call still fails.
    return n == 0 ? fail(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
    if (cudaError_t e = enter(Call::DeviceGetAttribute)) return fail(e);
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    if (device < 0 || device >= kivo::sim::device_count()) return fail(cudaErrorInvalidDevice);
    // Every device reports fixed limits except its multiprocessor count, and any other attribute
    // is rejected.
    switch (attr) {
        case cudaDevAttrMultiProcessorCount: *value = kivo::sim::multiprocessors_of(device); break;
        case cudaDevAttrMaxThreadsPerBlock:
        case cudaDevAttrMaxBlockDimX:
        case cudaDevAttrMaxBlockDimY: *value = 1024; break;
        case cudaDevAttrMaxBlockDimZ: *value = 64; break;
        case cudaDevAttrMaxGridDimX: *value = INT_MAX; break;
        case cudaDevAttrMaxGridDimY:
        case cudaDevAttrMaxGridDimZ: *value = 65535; break;
        case cudaDevAttrWarpSize: *value = 32; break;
        default: return fail(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

cudaError_t cudaGetLastError(void) {
    cudaError_t& pending = kivo::sim::thread_state().pending;
    // An injected failure is returned in place of the pending error, which is cleared anyway and
    // not set again.
    if (cudaError_t e = enter(Call::GetLastError)) {
        pending = cudaSuccess;
        return e;
    }
    const cudaError_t e = pending;
    pending = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError(void) {
    if (cudaError_t e = enter(Call::PeekAtLastError)) return e;
    // Unlike cudaGetLastError, this leaves the pending error in place.
    return kivo::sim::thread_state().pending;
}

const char* cudaGetErrorString(cudaError_t error) {
    // Only counts the call; an injected failure is consumed but has no effect on the result.
    enter(Call::GetErrorString);
    return kivo::sim::error_text(static_cast<int>(error));
}

const char* cudaGetErrorName(cudaError_t error) { return kivo::sim::error_name(static_cast<int>(error)); }

cudaError_t cudaMalloc(void** ptr, std::size_t size) {
    if (cudaError_t e = enter(Call::Malloc)) return fail(e);
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (size == 0) return cudaSuccess;
    kivo::sim::Mapping mapping{};
    void* p = kivo::sim::map_with_guards(size, &mapping);
    if (p == nullptr) return fail(cudaErrorMemoryAllocation);
    std::lock_guard<std::mutex> lock(kivo::sim::g_memory_mutex);
    kivo::sim::g_allocations[p] = mapping;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    if (cudaError_t e = enter(Call::Free)) return fail(e);
    if (ptr == nullptr) return cudaSuccess;
    kivo::sim::Mapping mapping{};
    {
        std::lock_guard<std::mutex> lock(kivo::sim::g_memory_mutex);
        auto it = kivo::sim::g_allocations.find(ptr);
        // An interior pointer, a pointer freed twice or one not from cudaMalloc yields
        // cudaErrorInvalidValue.
        if (it == kivo::sim::g_allocations.end()) return fail(cudaErrorInvalidValue);
        mapping = it->second;
        kivo::sim::g_allocations.erase(it);
    }
#if defined(__SANITIZE_ADDRESS__)
    // The poison is lifted before unmapping, so a later mapping at the same addresses does not
    // inherit it.
    ASAN_UNPOISON_MEMORY_REGION(mapping.base, mapping.length);
#endif
    munmap(mapping.base, mapping.length);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, enum cudaMemcpyKind kind) {
    if (cudaError_t e = enter(Call::Memcpy)) return fail(e);
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidMemcpyDirection);
    // A pending kernel fault is returned before anything is copied; the async variant below skips
    // this step and ignores its stream.
    if (cudaError_t e = kivo::sim::synchronised_result()) return e;
    if (count != 0) std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t) {
    if (cudaError_t e = enter(Call::Memcpy)) return fail(e);
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidMemcpyDirection);
    if (count != 0) std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t count) {
    if (cudaError_t e = enter(Call::Memset)) return fail(e);
    if (count != 0) std::memset(ptr, value, count);
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    if (cudaError_t e = enter(Call::StreamCreate)) return fail(e);
    if (stream == nullptr) return fail(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(kivo::sim::g_memory_mutex);
    static int next_id = 1;
    *stream = new CUstream_st{next_id++};
    kivo::sim::g_streams.insert(*stream);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (cudaError_t e = enter(Call::StreamDestroy)) return fail(e);
    std::lock_guard<std::mutex> lock(kivo::sim::g_memory_mutex);
    // A stream that was never created, the default null stream or one already destroyed yields a
    // handle error without being deleted.
    if (kivo::sim::g_streams.erase(stream) == 0) return fail(cudaErrorInvalidResourceHandle);
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t) {
    // The stream is ignored, so this behaves exactly like cudaDeviceSynchronize.
    if (cudaError_t e = enter(Call::StreamSynchronize)) return fail(e);
    return kivo::sim::synchronised_result();
}

cudaError_t cudaDeviceSynchronize(void) {
    if (cudaError_t e = enter(Call::DeviceSynchronize)) return fail(e);
    return kivo::sim::synchronised_result();
}

}  // extern "C"
