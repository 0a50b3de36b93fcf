// The frame against the simulation's controls: device counting, the device guard, element widening.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/device_guard.h"
#include "frame/element.h"
#include "kivo_cuda.h"
#include "kivo_sim.h"

using kivo::sim::Call;
using kivo::sim::call_count;

TEST(DeviceCount, ReportsTheDevices) {
    kivo::sim::set_device_count(3);
    int count = -1;
    EXPECT_EQ(kivo_cuda_device_count(&count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(kivo_cuda_device_count(nullptr), 0);
    EXPECT_EQ(call_count(Call::GetDeviceCount), 2);
}

TEST(DeviceCount, FailureStoresZeroAndReturnsTheNegatedError) {
    // fail_next makes the entry's next device-count query fail; the entry stores 0 over the
    // caller's 5 and returns the runtime error negated.
    kivo::sim::fail_next(Call::GetDeviceCount, cudaErrorInsufficientDriver);
    int count = 5;
    EXPECT_EQ(kivo_cuda_device_count(&count), -cudaErrorInsufficientDriver);
    EXPECT_EQ(count, 0);

    // Zero installed devices is a failure even though the query itself succeeds: the entry returns
    // -cudaErrorNoDevice whether or not it is given a count pointer.
    kivo::sim::set_device_count(0);
    count = 5;
    EXPECT_EQ(kivo_cuda_device_count(&count), -cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kivo_cuda_device_count(nullptr), -cudaErrorNoDevice);
}

TEST(DeviceGuard, NegativeOrCurrentDeviceMakesNoSwitch) {
    kivo::sim::set_device_count(2);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    const long sets = call_count(Call::SetDevice);
    // -1 and -5 keep the current device and 1 is already current, so none of the three guards
    // switches; each still reads the current device once, which gives the three GetDevice calls
    // checked below.
    for (int device : {-1, -5, 1}) {
        kivo::DeviceGuard guard(device);
        EXPECT_EQ(guard.status(), 0);
        EXPECT_EQ(guard.previous, 1);
        EXPECT_FALSE(guard.switched);
    }
    EXPECT_EQ(call_count(Call::SetDevice), sets);
    EXPECT_EQ(call_count(Call::GetDevice), 3);
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 1);
}

TEST(DeviceGuard, SwitchesAndRestoresOnEveryExit) {
    kivo::sim::set_device_count(3);
    auto inside = [](int device, bool leave_early) {
        kivo::DeviceGuard guard(device);
        EXPECT_TRUE(guard.switched);
        int current = -1;
        cudaGetDevice(&current);
        EXPECT_EQ(current, device);
        if (leave_early) return 1;
        return 0;
    };
    // Device 2 leaves through the early return and device 1 through the normal one; device 0 is
    // current afterwards, so each guard made one switch and one restore.
    inside(2, true);
    inside(1, false);
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(call_count(Call::SetDevice), 4);  // two switches, two restores

    // Unwinding restores too.
    try {
        // The guard's destructor runs while the thrown int unwinds, before the catch, so device 0
        // is back when the catch is reached.
        kivo::DeviceGuard guard(2);
        throw 1;
    } catch (int) {
    }
    cudaGetDevice(&current);
    EXPECT_EQ(current, 0);
}

TEST(DeviceGuard, DeviceBeyondTheInstalledOnesFailsWithoutSwitching) {
    kivo::sim::set_device_count(2);
    {
        // Device 7 with two installed: the attempted switch fails, the guard records the negated
        // error, and because it never switched its destructor makes no restore; previous still
        // holds 0 from its query.
        kivo::DeviceGuard guard(7);
        EXPECT_EQ(guard.status(), -cudaErrorInvalidDevice);
        EXPECT_FALSE(guard.switched);
        EXPECT_EQ(guard.previous, 0);
    }
    EXPECT_EQ(call_count(Call::SetDevice), 1);  // the failed switch, no restore
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 0);
    // The status answers the failure: it must not stay pending and fail the caller's next call.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(DeviceGuard, FailingDeviceQueryStopsBeforeAnySwitch) {
    kivo::sim::set_device_count(2);
    // The guard reads the current device before switching; when that read fails it returns the
    // negated error, leaves previous at -1 and never calls SetDevice.
    kivo::sim::fail_next(Call::GetDevice, cudaErrorInitializationError);
    {
        kivo::DeviceGuard guard(1);
        EXPECT_EQ(guard.status(), -cudaErrorInitializationError);
        EXPECT_EQ(guard.previous, -1);
        EXPECT_FALSE(guard.switched);
    }
    EXPECT_EQ(call_count(Call::SetDevice), 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(DeviceGuard, FailedRestoreIsIgnored) {
    kivo::sim::set_device_count(2);
    {
        kivo::DeviceGuard guard(1);
        EXPECT_EQ(guard.status(), 0);
        // Injected after the switch, the failure hits the restore in the destructor; the test only
        // expects both SetDevice calls to have been made and nothing else to happen.
        kivo::sim::fail_next(Call::SetDevice, cudaErrorUnknown);
    }
    EXPECT_EQ(call_count(Call::SetDevice), 2);
}

namespace {

// Copies the float's bits out through memcpy so NaN payloads can be compared exactly; a float
// comparison fails for every NaN.
std::uint32_t bits_of(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

}  // namespace

TEST(Widening, ExactForEveryStoredType) {
    // bf16 0x3F80 is the top half of float 1.0's bits 0x3F800000; half 0x3C00 has exponent 15 and
    // fraction 0, so 2^(15 - 15) = 1.
    EXPECT_EQ(kivo::widen(kivo::bf16_t{0x3F80}), 1.0f);
    EXPECT_EQ(kivo::widen(kivo::half_t{0x3C00}), 1.0f);
    // 0x0001 is the smallest subnormal, 1 × 2^-24; 0x03FF is the largest subnormal, 1023 × 2^-24;
    // 0x7BFF is the largest finite half, (1 + 1023/1024) × 2^15 = 65504.
    EXPECT_EQ(kivo::widen(kivo::half_t{0x0001}), std::ldexp(1.0f, -24));
    EXPECT_EQ(kivo::widen(kivo::half_t{0x8001}), -std::ldexp(1.0f, -24));
    EXPECT_EQ(kivo::widen(kivo::half_t{0x03FF}), 1023 * std::ldexp(1.0f, -24));
    EXPECT_EQ(kivo::widen(kivo::half_t{0x7BFF}), 65504.0f);
    // 0xFC00 has the sign bit, an all-ones exponent and fraction 0, so it is negative infinity;
    // 0x7E00 has a nonzero fraction, so it is a NaN.
    EXPECT_EQ(kivo::widen(kivo::half_t{0xFC00}), -INFINITY);
    EXPECT_TRUE(std::isnan(kivo::widen(kivo::half_t{0x7E00})));
    EXPECT_EQ(kivo::widen(static_cast<unsigned char>(255)), 255.0f);
    EXPECT_EQ(kivo::widen(static_cast<unsigned char>(0)), 0.0f);
    // A double narrows with float rounding: 0.1 becomes its nearest float, and 1e300, beyond
    // float's range, becomes infinity.
    EXPECT_EQ(kivo::widen(0.1), 0.1f);
    EXPECT_EQ(kivo::widen(1e300), INFINITY);
}

TEST(Widening, BFloat16NaNKeepsItsPayload) {
    // The bf16 bits land in the float's top half with zeros below, so a NaN keeps its sign and
    // payload: 0x7FA5 becomes 0x7FA50000.
    EXPECT_EQ(bits_of(kivo::widen(kivo::bf16_t{0x7FA5})), 0x7FA50000u);
    EXPECT_EQ(bits_of(kivo::widen(kivo::bf16_t{0xFF81})), 0xFF810000u);
}

TEST(Widening, EveryHalfValueRoundTrips) {
    // Each finite half value, widened, is representable again as the same half: compare with the value
    // computed from its fields.
    for (unsigned h = 0; h < 0x10000; ++h) {
        // Bit 15 is the sign, bits 10 to 14 the exponent and bits 0 to 9 the fraction; exponent 31
        // (infinities and NaNs) is skipped because a NaN never compares equal.
        const unsigned exponent = (h >> 10) & 0x1F, fraction = h & 0x3FF;
        if (exponent == 0x1F) continue;
        // Exponent 0 is subnormal, fraction × 2^-24; otherwise the value is (1 + fraction/1024) ×
        // 2^(exponent - 15), e.g. 0x3C00 gives 1.0; a double holds each of these exactly.
        const double magnitude = exponent == 0 ? std::ldexp(double(fraction), -24)
                                               : std::ldexp(1.0 + fraction / 1024.0, int(exponent) - 15);
        const double expected = (h & 0x8000) ? -magnitude : magnitude;
        // ASSERT stops at the first mismatch instead of reporting up to 63488 failures, and prints
        // the offending code in hex.
        ASSERT_EQ(kivo::widen(kivo::half_t{static_cast<unsigned short>(h)}), expected) << std::hex << h;
    }
}
