// Status texts, the ABI version and the device count, on either backend; none of these needs a device.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kivo_cuda.h"

// Both the function and the header macro must report 8. A library built against a different header
// would fail the first check and still pass the second.
TEST(Frame, AbiVersionIsTheHeaders) {
    EXPECT_EQ(kivo_cuda_abi_version(), 8);
    EXPECT_EQ(KIVO_CUDA_ABI_VERSION, 8);
}

// Statuses 0 through 7 each have a fixed text. Status 6 and any status past the known ones, here 8
// and INT_MAX, give "internal error".
TEST(Frame, LibraryStatusTexts) {
    EXPECT_STREQ(kivo_cuda_error_string(0), "ok");
    EXPECT_STREQ(kivo_cuda_error_string(1), "unsupported dtype");
    EXPECT_STREQ(kivo_cuda_error_string(2), "unsupported shape");
    EXPECT_STREQ(kivo_cuda_error_string(3), "unsupported window size");
    EXPECT_STREQ(kivo_cuda_error_string(4), "unknown pixel op");
    EXPECT_STREQ(kivo_cuda_error_string(5), "invalid argument");
    EXPECT_STREQ(kivo_cuda_error_string(6), "internal error");
    EXPECT_STREQ(kivo_cuda_error_string(7), "no CUDA device");
    EXPECT_STREQ(kivo_cuda_error_string(8), "internal error");
    EXPECT_STREQ(kivo_cuda_error_string(INT_MAX), "internal error");
}

// A negative status -k carries the runtime's text for error code k. The last check compares
// against cudaGetErrorString itself rather than a fixed string.
TEST(Frame, NegativeStatusesCarryTheRuntimeText) {
    EXPECT_STREQ(kivo_cuda_error_string(-2), "out of memory");
    EXPECT_STREQ(kivo_cuda_error_string(-9), "invalid configuration argument");
    EXPECT_STREQ(kivo_cuda_error_string(-101), "invalid device ordinal");
    EXPECT_STREQ(kivo_cuda_error_string(-cudaErrorNoDevice), cudaGetErrorString(cudaErrorNoDevice));
}

// INT_MIN cannot be negated within an int. Its text must match the runtime's text for the unknown
// code 123456, which is also what -123456 gives.
TEST(Frame, MostNegativeStatusIsAnUnknownRuntimeCode) {
    const std::string unknown = cudaGetErrorString(static_cast<cudaError_t>(123456));
    const char* text = kivo_cuda_error_string(INT_MIN);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(unknown, text);
    EXPECT_STREQ(kivo_cuda_error_string(-123456), text);
}

TEST(Frame, DeviceCountWritesZeroOnFailure) {
    // Starting at -7 catches a call that never writes the count. Success (0) needs at least one
    // device, and any failure must write 0.
    int count = -7;
    const int status = kivo_cuda_device_count(&count);
    EXPECT_LE(status, 0);
    if (status == 0) {
        EXPECT_GE(count, 1);
    } else {
        EXPECT_EQ(count, 0);
    }
    // A null count pointer returns the same status as the real query.
    EXPECT_EQ(kivo_cuda_device_count(nullptr), status);
    // Clears the runtime's last error that a failed query may leave, so later tests start from
    // cudaSuccess.
    cudaGetLastError();
}
