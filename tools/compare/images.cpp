/*
 * Decodes image files through stb_image into planar samples and writes maps back out as 8-bit PNG.
 * read_image opens the file once and, for binary PGM/PPM, first checks the header's sample count
 * against the file size. It then asks the decoder for size, component count and bit depth, and
 * loads interleaved samples with the file's own component count. When 16-bit PNM samples come back
 * swapped, it swaps them back, then splits colour and alpha into separate Planes. mask_weights
 * turns a mask's grey or alpha plane into weights, and write_map_png turns a planar map back into
 * interleaved bytes.
 */
#include "images.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "failure.h"
#include "pnm.h"

namespace kivo_compare {
namespace {

// These deleters let unique_ptr close the file and free decoder memory on every exit, including a
// throw.
struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct FreeImage {
    void operator()(void* p) const { stbi_image_free(p); }
};

// Pixels of `stride` samples: the colour channels of `planes`, then the alpha channel when `alpha` has one.
template <class Sample>
void deinterleave(const Sample* samples, int stride, Planes& planes, Planes& alpha) {
    // plane_size is the sample count of one channel, and the output is channel-major: channel c
    // occupies [c*n, (c+1)*n).
    const std::size_t n = planes.plane_size();
    planes.values.resize(n * planes.channels);
    alpha.values.resize(n * alpha.channels);
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < planes.channels; ++c) planes.values[c * n + i] = samples[i * stride + c];
        // alpha.channels is 0 or 1. With 1, the alpha sample follows the colour samples, for
        // example index 3 of an RGBA pixel with stride 4.
        if (alpha.channels == 1) alpha.values[i] = samples[i * stride + planes.channels];
    }
}

// Whether the decoder returns the samples of 16-bit PGM/PPM files, which are big-endian, in the host's byte
// order instead: some of its versions do. A one-sample file tells.
bool decoder_swaps_16_bit_pnm() {
    // The probe runs once per process, on the first call.
    static const bool swaps = [] {
        static const char pgm[] = "P5 1 1 65535 \x01\x02";
        int w = 0, h = 0, n = 0;
        stbi_us* sample = stbi_load_16_from_memory(reinterpret_cast<const stbi_uc*>(pgm), int(sizeof pgm - 1), &w, &h, &n, 1);
        // Read big-endian, the two sample bytes make 0x0102; a decoder that returns 0x0201 has
        // combined them in the other order.
        const bool swapped = sample != nullptr && *sample == 0x0201;
        stbi_image_free(sample);
        return swapped;
    }();
    return swaps;
}

// Whether the file starts like a binary PGM or PPM; the file position is kept.
bool is_pnm(std::FILE* file) {
    char magic[2] = {};
    // The caller's position is saved and restored, while the magic is always read from offset 0.
    const long position = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    // Only P5 and P6, the binary forms, count as PNM here.
    const bool pnm = std::fread(magic, 1, 2, file) == 2 && magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6');
    std::fseek(file, position, SEEK_SET);
    return pnm;
}

// Refuses a PGM/PPM file that holds fewer sample bytes than its header announces.
void check_pnm_samples(std::FILE* file, const std::string& path) {
    PnmLayout layout;
    if (!read_pnm_layout(file, &layout))
        throw Failure("cannot decode '" + path + "': incomplete or malformed PGM/PPM header");
    std::fseek(file, 0, SEEK_END);
    // ftell at the end gives the file size, so the difference is the number of bytes after the
    // header.
    const auto held = static_cast<unsigned long long>(std::ftell(file) - layout.header_bytes);
    // This rewinds so the decoder calls that follow start at the header.
    std::fseek(file, 0, SEEK_SET);
    if (held < layout.sample_bytes) {
        throw Failure("cannot decode '" + path + "': the file ends after " + std::to_string(held) + " of the " +
                      std::to_string(layout.sample_bytes) + " sample bytes its header announces");
    }
}

}  // namespace

Image read_image(const std::string& path) {
    // errno is cleared so strerror reports this fopen only.
    errno = 0;
    const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw Failure("cannot open '" + path + "': " + std::strerror(errno));
    const bool pnm = is_pnm(file.get());
    // The check runs before decoding, so a short PNM is refused with its byte counts rather than a
    // decoder message.
    if (pnm) check_pnm_samples(file.get(), path);
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_file(file.get(), &width, &height, &components))
        throw Failure("cannot decode '" + path + "': " + stbi_failure_reason());

    Image image;
    image.path = path;
    image.bits = stbi_is_16_bit_from_file(file.get()) ? 16 : 8;
    const bool swap_bytes = image.bits == 16 && pnm && decoder_swaps_16_bit_pnm();
    // components is 1 for grey, 2 for grey+alpha, 3 for RGB and 4 for RGBA.
    const int channels = components <= 2 ? 1 : 3;  // grey(+alpha) or RGB(+alpha)
    // Alpha adds one to the colour channels: grey+alpha gives a stride of 2, RGB gives 3 and RGBA
    // gives 4.
    const int stride = components == 2 || components == 4 ? channels + 1 : channels;
    const std::unique_ptr<void, FreeImage> data(
        image.bits == 16 ? static_cast<void*>(stbi_load_from_file_16(file.get(), &width, &height, &components, stride))
                         : static_cast<void*>(stbi_load_from_file(file.get(), &width, &height, &components, stride)));
    if (!data) throw Failure("cannot decode '" + path + "': " + stbi_failure_reason());

    image.planes = Planes{channels, height, width, {}};
    // stride - channels is 1 when the file has alpha and 0 otherwise, so alpha has no channels
    // without it.
    image.alpha = Planes{stride - channels, height, width, {}};
    if (swap_bytes) {
        auto* samples = static_cast<std::uint16_t*>(data.get());
        // This covers every component of every pixel; for example, 0x0201 becomes 0x0102.
        for (std::size_t i = 0; i < std::size_t(width) * height * stride; ++i)
            samples[i] = static_cast<std::uint16_t>(samples[i] << 8 | samples[i] >> 8);
    }
    if (image.bits == 16)
        deinterleave(static_cast<const std::uint16_t*>(data.get()), stride, image.planes, image.alpha);
    else
        deinterleave(static_cast<const std::uint8_t*>(data.get()), stride, image.planes, image.alpha);
    return image;
}

Planes mask_weights(const Image& mask, bool alpha, bool grey) {
    if (alpha && mask.alpha.channels == 0)
        throw Failure("--alpha-mask: the reference '" + mask.path + "' has no alpha channel");
    if (!alpha && mask.planes.channels != 1)
        throw Failure("the mask '" + mask.path + "' is " + colour_name(mask.planes.channels) + "; it must be grey");
    // The chosen plane is copied, so the caller's image is unchanged.
    Planes weights = alpha ? mask.alpha : mask.planes;
    const double full = mask.bits == 16 ? 65535.0 : 255.0;
    // For a binary mask, any nonzero level weighs 1; for a grey mask, level 128 of an 8-bit file
    // weighs 128/255, about 0.502.
    for (double& v : weights.values) v = grey ? v / full : v != 0 ? 1.0 : 0.0;
    return weights;
}

const char* colour_name(int channels) { return channels == 1 ? "grey" : "RGB"; }

void write_map_png(const std::string& path, const Planes& map) {
    const std::size_t n = map.plane_size();
    std::vector<std::uint8_t> pixels(n * map.channels);
    // This converts from planar back to interleaved, the layout stbi_write_png takes.
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < map.channels; ++c)
            pixels[i * map.channels + c] =
                std::isnan(map.values[c * n + i])
                    ? 0
                    : static_cast<std::uint8_t>(std::lround(std::clamp(map.values[c * n + i], 0.0, 1.0) * 255.0));
    errno = 0;
    // Samples are one byte each, so the row stride in bytes is width * channels.
    if (!stbi_write_png(path.c_str(), map.width, map.height, map.channels, pixels.data(),
                        map.width * map.channels)) {
        // A strerror reason is appended only when errno was set during the write.
        const std::string reason = errno != 0 ? std::string(": ") + std::strerror(errno) : std::string();
        throw Failure("cannot write the SSIM map to '" + path + "'" + reason);
    }
}

}  // namespace kivo_compare
