// Fuzz target: kivo-compare's PGM/PPM header reader against the decoder. Where the reader accepts a header, the
// decoder must read the same width, height, channels and depth from it; where the reader finds every sample
// present, the decoder must decode the file, to the bytes that follow the header.
#include <stb_image.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pnm.h"

namespace {

void expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "PGM/PPM header: %s\n", what);
    std::abort();
}

struct FreeImage {
    void operator()(void* p) const { stbi_image_free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    kivo_compare::PnmLayout layout;
    const bool read = kivo_compare::read_pnm_layout(file, &layout);
    expect(std::ftell(file) == 0, "the file is not left at its start");
    std::fclose(file);
    if (!read) return 0;

    const int length = static_cast<int>(size);
    int width = 0, height = 0, channels = 0;
    expect(stbi_info_from_memory(data, length, &width, &height, &channels) != 0, "the decoder refuses the header");
    const bool wide = stbi_is_16_bit_from_memory(data, length) != 0;
    expect(channels == (data[1] == '6' ? 3 : 1), "channels differ from the decoder's");
    const unsigned long long bytes = static_cast<unsigned long long>(width) * height * channels * (wide ? 2 : 1);
    expect(layout.sample_bytes == bytes, "sample bytes differ from the decoder's width x height x channels x depth");
    if (size - layout.header_bytes < layout.sample_bytes || bytes == 0) return 0;

    const std::unique_ptr<void, FreeImage> image(
        wide ? static_cast<void*>(stbi_load_16_from_memory(data, length, &width, &height, &channels, 0))
             : static_cast<void*>(stbi_load_from_memory(data, length, &width, &height, &channels, 0)));
    expect(image != nullptr, "the decoder refuses a file whose samples are all present");
    const std::uint8_t* samples = data + layout.header_bytes;
    if (!wide) {
        expect(std::memcmp(image.get(), samples, bytes) == 0, "the decoder's samples are not those after the header");
        return 0;
    }
    // 16-bit samples are big-endian in the file; some decoder versions return them in the host's order.
    bool big = true, little = true;
    const auto* decoded = static_cast<const std::uint16_t*>(image.get());
    for (unsigned long long i = 0; i < bytes / 2; ++i) {
        big = big && decoded[i] == (samples[2 * i] << 8 | samples[2 * i + 1]);
        little = little && decoded[i] == (samples[2 * i + 1] << 8 | samples[2 * i]);
    }
    expect(big || little, "the decoder's samples are not those after the header");
    return 0;
}
