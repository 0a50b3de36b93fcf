// The simulated runtime: per-thread device and pending error, injected failures, counters, guard pages,
// and loading the library the way a foreign-language caller does.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "kivo_cuda.h"
#include "kivo_sim.h"
#include "support/device_buffer.h"

using kivo::sim::Call;
using kivo_test::DeviceBuffer;

TEST(Runtime, PendingErrorIsReturnedOnceAndPerThread) {
    kivo::sim::set_pending_error(cudaErrorLaunchTimeout);
    // Peeking leaves the error in place. Another thread sees none, and the first get on this
    // thread returns the error and clears it.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchTimeout);
    std::thread([] { EXPECT_EQ(cudaGetLastError(), cudaSuccess); }).join();
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchTimeout);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Runtime, FailedCallsLeaveTheirErrorPending) {
    kivo::sim::set_device_count(2);
    // A switch to device 2 of two, and an attribute query of device 5, each fail and leave their
    // error pending.
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    int value = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 5), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST(Runtime, CurrentDeviceIsPerThread) {
    kivo::sim::set_device_count(4);
    ASSERT_EQ(cudaSetDevice(3), cudaSuccess);
    // A new thread starts on device 0, and its switch to device 1 leaves this thread on device 3.
    std::thread([] {
        int device = -1;
        EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
        EXPECT_EQ(device, 0);
        EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
    }).join();
    int device = -1;
    cudaGetDevice(&device);
    EXPECT_EQ(device, 3);
}

TEST(Runtime, InjectedFailureHitsTheNextCallOnly) {
    kivo::sim::fail_next(Call::GetDevice, cudaErrorNotPermitted);
    int device = 42;
    // The injected failure leaves the output at 42 and is used up by that one call; both calls are
    // still counted.
    EXPECT_EQ(cudaGetDevice(&device), cudaErrorNotPermitted);
    EXPECT_EQ(device, 42);
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(kivo::sim::call_count(Call::GetDevice), 2);
    EXPECT_EQ(kivo::sim::call_count(Call::SetDevice), 0);
}

TEST(Runtime, MultiprocessorCountPerDevice) {
    kivo::sim::set_device_count(2);
    kivo::sim::set_multiprocessor_count(1, 132);
    int value = 0;
    // Devices without a set count report 8 multiprocessors.
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_EQ(value, 8);
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 1), cudaSuccess);
    EXPECT_EQ(value, 132);
    EXPECT_EQ(kivo::sim::call_count(Call::DeviceGetAttribute), 2);
}

TEST(Runtime, AllocationsEndAtTheirLastElement) {
    for (std::size_t n : {1u, 3u, 4u, 1000u, 1024u, 4096u}) {
        DeviceBuffer<float> f(n);
        // Each allocation is placed so that its end falls on a 4096-byte boundary, while doubles
        // still start aligned. The writes to elements 0 and n - 1 show that both ends are usable.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f.end()) % 4096, 0u) << n;
        DeviceBuffer<double> d(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d.data()) % alignof(double), 0u) << n;
        f.data()[0] = 1.0f;
        f.data()[n - 1] = 2.0f;
    }
}

TEST(RuntimeDeathTest, AccessPastTheEndFaults) {
    DeviceBuffer<float> buffer(1000);
    volatile float* p = buffer.data();
    // volatile keeps the accesses from being removed. A 4096-byte buffer that ends on a page
    // boundary also starts on one, so b[-1] is on the page before it.
    EXPECT_DEATH(p[1000] = 0.0f, "");
    EXPECT_DEATH((void)p[1000], "");
    DeviceBuffer<unsigned char> bytes(4096);
    volatile unsigned char* b = bytes.data();
    EXPECT_DEATH((void)b[-1], "");
}

TEST(Runtime, CopiesAndMemsetWorkOnHostMemory) {
    DeviceBuffer<int> a(std::vector<int>{1, 2, 3});
    DeviceBuffer<int> b(3);
    ASSERT_EQ(cudaMemcpy(b.data(), a.data(), 3 * sizeof(int), cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(b.download(), (std::vector<int>{1, 2, 3}));
    b.poison(0);
    EXPECT_EQ(b.download(), (std::vector<int>{0, 0, 0}));
    // Freeing a pointer 4 bytes into an allocation rather than at its start is refused; the get
    // that follows clears the pending error so the next test does not see it.
    EXPECT_EQ(cudaFree(reinterpret_cast<char*>(a.data()) + 4), cudaErrorInvalidValue);
    cudaGetLastError();
}

TEST(Runtime, LibraryLoadsThroughDlopen) {
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, and RTLD_NOW resolves
    // them all at once, so a missing symbol fails here rather than at a later call.
    void* handle = dlopen(KIVO_SIM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Version = int (*)();
    auto version = reinterpret_cast<Version>(dlsym(handle, "kivo_cuda_abi_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), KIVO_CUDA_ABI_VERSION);
    // The mangled name is kivo::DeviceGuard's constructor taking an int; the library exports the C
    // entry point above but must not export this.
    EXPECT_EQ(dlsym(handle, "_ZN4kivo11DeviceGuardC1Ei"), nullptr) << "library internals must stay hidden";
    dlclose(handle);
}

// A child forked while other threads are inside the runtime (a training job's DataLoader forking its workers)
// finds every lock free: it computes and exits. A hung child is ended by an alarm and fails the test. One thread
// computes; the other reads the launch log, which holds the machine's lock while it copies 1,024 records.
TEST(Runtime, ForkWhileOtherThreadsLaunchLeavesAWorkingChild) {
    const std::vector<unsigned char> samples(256, 9);
    DeviceBuffer<unsigned char> x(samples), y(samples);
    DeviceBuffer<double> partials(64), mse(1);
    auto call = [&] {
        return kivo_cuda_pixel_reduce(x.data(), y.data(), KIVO_CUDA_DTYPE_U8, 1, 256, KIVO_CUDA_PIXEL_SQUARED, 0.0,
                                      0.0, partials.data(), 1, nullptr, mse.data(), nullptr, nullptr, -1, nullptr);
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
        while (!stop.load()) call();
    });
    callers.emplace_back([&] {
        while (!stop.load()) kivo::sim::launch_log();
    });
    int forks = 0, status = 0;
    // Up to 40 forks, stopping at the first child that hangs or fails. The alarm ends a child
    // stuck on a lock within 5 seconds.
    for (; forks < 40 && status == 0; ++forks) {
        const pid_t child = fork();
        if (child == 0) {
            alarm(5);
            // _exit skips the parent's destructors and atexit handlers in the child. Identical
            // inputs must give 0.
            _exit(call() == 0 && mse.download()[0] == 0.0 ? 0 : 1);
        }
        // A status of 0 means the child exited normally with code 0; a waitpid failure is marked
        // -1 and ends the loop.
        if (waitpid(child, &status, 0) != child) status = -1;
    }
    // Both threads are stopped and joined before the result is checked, so neither is still
    // running when the test ends.
    stop.store(true);
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(status, 0) << "child " << forks << " of 40 hung or failed";
}
