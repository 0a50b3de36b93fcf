// Bit-exact records of what every kernel instantiation writes: each entry runs over a set of awkward shapes
// (one-window planes, partial tiles in both directions, several tiles, batches) for every element type,
// window size, mode and flag, and a 64-bit digest of every byte it wrote (results, maps, workspaces and
// coefficient scratch) must equal the recorded one. A kernel reorganised for speed must keep every sum in
// its order and every rounding, so the records hold on both backends and across any such change.
//
// KIVO_PRINT_DIGESTS=1 prints the digests a build computes, in the form of the table below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kivo_cuda.h"
#include "support/device.h"
#include "support/device_buffer.h"
#include "support/samples.h"

using namespace kivo_test;

namespace {

// ---- Recorded digests ----------------------------------------------------------------------------------

const std::map<std::string, std::uint64_t> kRecorded = {
    {"block_ssim depth 10", 0xc76d6e59fe3ae4b9ull},
    {"block_ssim depth 16", 0x60bf12b6da755e9eull},
    {"block_ssim depth 8", 0x5134fb3ee67bfc18ull},
    {"gmsd bf16 downsampled", 0xcd74953f85929ff6ull},
    {"gmsd bf16 full", 0xb0ac6360d8bceec3ull},
    {"gmsd f16 downsampled", 0x4e4c9b82fd4511c1ull},
    {"gmsd f16 full", 0x154b149034c56571ull},
    {"gmsd f32 downsampled", 0x399757434aaf268bull},
    {"gmsd f32 full", 0xf7773e56a8bf347eull},
    {"gmsd f32 many tiles", 0x446e0ef537bc6539ull},
    {"gmsd f64 downsampled", 0x399757434aaf268bull},
    {"gmsd f64 full", 0xf7773e56a8bf347eull},
    {"gmsd u8 downsampled", 0xf5efb1ceae59cc4aull},
    {"gmsd u8 full", 0xdbdafc3e12eeb1acull},
    {"pixel bf16 op0", 0xb2727e6291231109ull},
    {"pixel bf16 op1", 0x477c9fab235596bbull},
    {"pixel bf16 op2", 0xea7e905543bdfeb8ull},
    {"pixel bf16 op3", 0x9627f388003da528ull},
    {"pixel f16 op0", 0xe8a6d5d5d0df5abeull},
    {"pixel f16 op1", 0x0297271603260bb6ull},
    {"pixel f16 op2", 0xc52b8bc9c82d0595ull},
    {"pixel f16 op3", 0xc301ac2abf609c4full},
    {"pixel f32 op0", 0x3f88180a7160d728ull},
    {"pixel f32 op1", 0x835df955cd2d2148ull},
    {"pixel f32 op2", 0xe0bd5f44115d34e6ull},
    {"pixel f32 op3", 0xb6733846b7b99777ull},
    {"pixel f64 op0", 0x41af15cce2e3d1a3ull},
    {"pixel f64 op1", 0xf74d8cca7b48aa57ull},
    {"pixel f64 op2", 0x6c9a73f5382d703dull},
    {"pixel f64 op3", 0x339289637b95ffb7ull},
    {"pixel u8 op0", 0xffec6efbcbfc846dull},
    {"pixel u8 op1", 0x82fcde8ee0d4ab03ull},
    {"pixel u8 op2", 0xea88ce798b1bb470ull},
    {"pixel u8 op3", 0xa50a06b98dfb6536ull},
    {"pixel weighted bf16 op0", 0x063d15715cca070full},
    {"pixel weighted bf16 op1", 0x7d306892a2d9959eull},
    {"pixel weighted bf16 op2", 0xde5b12f372f93b42ull},
    {"pixel weighted bf16 op3", 0x65847d2b68b086b4ull},
    {"pixel weighted f16 op0", 0x4ca2a5bcc73618fcull},
    {"pixel weighted f16 op1", 0x190917dafc1d6150ull},
    {"pixel weighted f16 op2", 0xdf6cb3ca5288be88ull},
    {"pixel weighted f16 op3", 0xe13f563f2bf5d195ull},
    {"pixel weighted f32 op0", 0x2b1e6750713a456full},
    {"pixel weighted f32 op1", 0xd18f5acb35832d8eull},
    {"pixel weighted f32 op2", 0x72c8e0091935d33aull},
    {"pixel weighted f32 op3", 0xa0b267b858e22a40ull},
    {"pixel weighted f64 op0", 0x70eb20c3ba0d7c41ull},
    {"pixel weighted f64 op1", 0xad31aa4d1366a308ull},
    {"pixel weighted f64 op2", 0x9172ef204295868aull},
    {"pixel weighted f64 op3", 0xad319de0f7ebc349ull},
    {"pixel weighted u8 op0", 0xc45e801300c0d94full},
    {"pixel weighted u8 op1", 0x2d3bc2ae74a021a8ull},
    {"pixel weighted u8 op2", 0x7ef0218be3286652ull},
    {"pixel weighted u8 op3", 0xc7af26ad0ec182dfull},
    {"ssim bf16 w11", 0x973146418ea6b4a9ull},
    {"ssim bf16 w3", 0xdfc6eba88c0643dcull},
    {"ssim bf16 w5", 0x95e7a12d74cfd162ull},
    {"ssim bf16 w7", 0x73ea569fdb34d889ull},
    {"ssim bf16 w9", 0xe65f123568de64dbull},
    {"ssim f16 w11", 0x06d8680b810555f2ull},
    {"ssim f16 w3", 0x3ace314949cab39dull},
    {"ssim f16 w5", 0x2fdfb8ed7aeecda9ull},
    {"ssim f16 w7", 0xfd54b62ba253e9a2ull},
    {"ssim f16 w9", 0xccc766b4982f1744ull},
    {"ssim f32 w11", 0x9369cdc6c4374a20ull},
    {"ssim f32 w3", 0xd84b84550a0be51eull},
    {"ssim f32 w5", 0x8f45b7109daa5178ull},
    {"ssim f32 w7", 0xc6252150098bfce1ull},
    {"ssim f32 w9", 0x7eb3d7726bd42f8full},
    {"ssim f64 w11", 0x9369cdc6c4374a20ull},
    {"ssim f64 w3", 0xd84b84550a0be51eull},
    {"ssim f64 w5", 0x8f45b7109daa5178ull},
    {"ssim f64 w7", 0xc6252150098bfce1ull},
    {"ssim f64 w9", 0x7eb3d7726bd42f8full},
    {"ssim u8 w11", 0x80ae26e62a9deae9ull},
    {"ssim u8 w3", 0x24281fa234e7ecb0ull},
    {"ssim u8 w5", 0x8ddba63e4ccf95c1ull},
    {"ssim u8 w7", 0x5dacc6fd27b6a9b7ull},
    {"ssim u8 w9", 0x9ddf027e13e997e2ull},
    {"ssim weighted backward w11", 0xdc7686e308e4f2aaull},
    {"ssim weighted backward w3", 0x6fcd73e99bb530deull},
    {"ssim weighted backward w5", 0x26c643411879f61cull},
    {"ssim weighted backward w7", 0x638e018baf8466b7ull},
    {"ssim weighted backward w9", 0x145b94a53feb8f48ull},
    {"ssim weighted bf16 w11", 0x4ccd98a22de58c14ull},
    {"ssim weighted bf16 w3", 0x68af25b6024be1d7ull},
    {"ssim weighted bf16 w5", 0xa3b7ace9cabf704aull},
    {"ssim weighted bf16 w7", 0x7a70c794331c84ceull},
    {"ssim weighted bf16 w9", 0x93882b88dfd0e771ull},
    {"ssim weighted f16 w11", 0x880b83b045212a5full},
    {"ssim weighted f16 w3", 0x4e3bdfba46b2b5bcull},
    {"ssim weighted f16 w5", 0x7824c6f4ff906c20ull},
    {"ssim weighted f16 w7", 0xc374842b38193e63ull},
    {"ssim weighted f16 w9", 0x3d449ac1c2aa11a4ull},
    {"ssim weighted f32 w11", 0x26af239046c2ff38ull},
    {"ssim weighted f32 w3", 0x48a9cf595224dfa1ull},
    {"ssim weighted f32 w5", 0xf13b487e521a690eull},
    {"ssim weighted f32 w7", 0xbf88c051f18c2083ull},
    {"ssim weighted f32 w9", 0x1401aca6d5c16b15ull},
    {"ssim weighted f64 w11", 0x26af239046c2ff38ull},
    {"ssim weighted f64 w3", 0x48a9cf595224dfa1ull},
    {"ssim weighted f64 w5", 0xf13b487e521a690eull},
    {"ssim weighted f64 w7", 0xbf88c051f18c2083ull},
    {"ssim weighted f64 w9", 0x1401aca6d5c16b15ull},
    {"ssim weighted u8 w11", 0x64b598cc014d8615ull},
    {"ssim weighted u8 w3", 0x905fd8ae7d09b65dull},
    {"ssim weighted u8 w5", 0xf6aac24e60ff6606ull},
    {"ssim weighted u8 w7", 0xc6aa6516d129bbfaull},
    {"ssim weighted u8 w9", 0xa7aa047d925bfd17ull},
    {"ssim_cs weighted backward w11", 0xa1a846443d7c4d48ull},
    {"ssim_cs weighted backward w3", 0xc1af1190dbd3db3bull},
    {"ssim_cs weighted backward w5", 0xf6ca89cda22be1aeull},
    {"ssim_cs weighted backward w7", 0xa0944efe9d0b076aull},
    {"ssim_cs weighted backward w9", 0x7d7f479465200d81ull},
    {"ssim_cs weighted bf16 w11", 0x91880df0b334b843ull},
    {"ssim_cs weighted bf16 w3", 0xb2f0bb157cc17bdcull},
    {"ssim_cs weighted bf16 w5", 0x3c340deba88fe7c4ull},
    {"ssim_cs weighted bf16 w7", 0x353801de10fae5abull},
    {"ssim_cs weighted bf16 w9", 0xfab605f08c24d883ull},
    {"ssim_cs weighted f16 w11", 0xa324221cd5848093ull},
    {"ssim_cs weighted f16 w3", 0x25742a4bbe58dedaull},
    {"ssim_cs weighted f16 w5", 0x5077ac07fd7c67cfull},
    {"ssim_cs weighted f16 w7", 0x49058df0a0006c17ull},
    {"ssim_cs weighted f16 w9", 0xb825b7007fcb4ffdull},
    {"ssim_cs weighted f32 w11", 0x400ec927c9daa7daull},
    {"ssim_cs weighted f32 w3", 0x6b4f1f6be36e4da3ull},
    {"ssim_cs weighted f32 w5", 0x09920b36f3352ffaull},
    {"ssim_cs weighted f32 w7", 0x85846d34b71d13a5ull},
    {"ssim_cs weighted f32 w9", 0xf8200925e26e46f2ull},
    {"ssim_cs weighted f64 w11", 0x400ec927c9daa7daull},
    {"ssim_cs weighted f64 w3", 0x6b4f1f6be36e4da3ull},
    {"ssim_cs weighted f64 w5", 0x09920b36f3352ffaull},
    {"ssim_cs weighted f64 w7", 0x85846d34b71d13a5ull},
    {"ssim_cs weighted f64 w9", 0xf8200925e26e46f2ull},
    {"ssim_cs weighted u8 w11", 0x6ddbde4b02a0a316ull},
    {"ssim_cs weighted u8 w3", 0x58f9094bbc5037e5ull},
    {"ssim_cs weighted u8 w5", 0x04d39f082083cabaull},
    {"ssim_cs weighted u8 w7", 0x092e885db5b9ba2aull},
    {"ssim_cs weighted u8 w9", 0x40953aa73f76489cull},
    {"ssim+map bf16 w11", 0x8fa0ef69a91b770cull},
    {"ssim+map bf16 w3", 0x19530fca83988066ull},
    {"ssim+map bf16 w5", 0x827495e526b25ed1ull},
    {"ssim+map bf16 w7", 0x73b194df0b162309ull},
    {"ssim+map bf16 w9", 0x3103b08377988acbull},
    {"ssim+map f16 w11", 0x06f95c68fb0e3809ull},
    {"ssim+map f16 w3", 0xc7e68c8fbf6cae99ull},
    {"ssim+map f16 w5", 0x7c253913fd505171ull},
    {"ssim+map f16 w7", 0xe0613377dccec59cull},
    {"ssim+map f16 w9", 0xda9c3f199ca9b50aull},
    {"ssim+map f32 w11", 0x917c5fbc6ea0808full},
    {"ssim+map f32 w3", 0x3e5bb63852638405ull},
    {"ssim+map f32 w5", 0xd5fc4a0dc21caf21ull},
    {"ssim+map f32 w7", 0xbddd416c189d4002ull},
    {"ssim+map f32 w9", 0x91f1c7b287da38a8ull},
    {"ssim+map f64 w11", 0x917c5fbc6ea0808full},
    {"ssim+map f64 w3", 0x3e5bb63852638405ull},
    {"ssim+map f64 w5", 0xd5fc4a0dc21caf21ull},
    {"ssim+map f64 w7", 0xbddd416c189d4002ull},
    {"ssim+map f64 w9", 0x91f1c7b287da38a8ull},
    {"ssim+map u8 w11", 0xff00a160042311c3ull},
    {"ssim+map u8 w3", 0xf83fd5acb32c23c5ull},
    {"ssim+map u8 w5", 0x382f96cab0dfc950ull},
    {"ssim+map u8 w7", 0x7fc27ddb63bc9a68ull},
    {"ssim+map u8 w9", 0x3dd5772ff89cdc0cull},
    {"ssim_backward map xy w11", 0x2af682e2146ac7fbull},
    {"ssim_backward map xy w3", 0xf5b11afa61fc42f9ull},
    {"ssim_backward map xy w5", 0xe4ae43a097bac010ull},
    {"ssim_backward map xy w7", 0xf38b2c746f307b81ull},
    {"ssim_backward map xy w9", 0xe3920db63e41ba6full},
    {"ssim_backward map y w11", 0xeb292bd5adae0c50ull},
    {"ssim_backward map y w3", 0x0cae1c5339f074cbull},
    {"ssim_backward map y w5", 0x0d70d7ef1ec1a3b8ull},
    {"ssim_backward map y w7", 0x418a82d018a0b4a6ull},
    {"ssim_backward map y w9", 0x707c5880f1e735e4ull},
    {"ssim_backward mean x w11", 0xd2284b645818cfa3ull},
    {"ssim_backward mean x w3", 0xa6bcb31250b676cfull},
    {"ssim_backward mean x w5", 0xcc74fa4f2d08f534ull},
    {"ssim_backward mean x w7", 0xe6c3091725d2749eull},
    {"ssim_backward mean x w9", 0x48b8028fbf8ff2c9ull},
    {"ssim_backward mean xy w11", 0x44b1e8ba59094575ull},
    {"ssim_backward mean xy w3", 0x8ff9e474e8074052ull},
    {"ssim_backward mean xy w5", 0xf48194141d49936aull},
    {"ssim_backward mean xy w7", 0x92f433ae34393683ull},
    {"ssim_backward mean xy w9", 0x0795ef1f1b928837ull},
    {"ssim_backward padded w11", 0xdf9f3c6a9ce8fd79ull},
    {"ssim_backward padded w3", 0xa032430c1b81650aull},
    {"ssim_backward padded w5", 0x2c4c815bd152b556ull},
    {"ssim_backward padded w7", 0x85280ff3171ac219ull},
    {"ssim_backward padded w9", 0x30750514d483646full},
    {"ssim_cs bf16 w11", 0x7a9946bd6ad2919aull},
    {"ssim_cs bf16 w3", 0xb46aabf4fde5be12ull},
    {"ssim_cs bf16 w5", 0x2cbbd6b759651a97ull},
    {"ssim_cs bf16 w7", 0x56b4199bf26c69a7ull},
    {"ssim_cs bf16 w9", 0x926d26dd1923edb2ull},
    {"ssim_cs f16 w11", 0x506abd71960e9fdaull},
    {"ssim_cs f16 w3", 0x7f02abc3412fce79ull},
    {"ssim_cs f16 w5", 0x1acbba3499c71752ull},
    {"ssim_cs f16 w7", 0x71f70e42be132409ull},
    {"ssim_cs f16 w9", 0x18b3bce305426de7ull},
    {"ssim_cs f32 w11", 0x16c0a142195f2df2ull},
    {"ssim_cs f32 w3", 0xc7f4429e2798943eull},
    {"ssim_cs f32 w5", 0x4a777936ad5cc4bdull},
    {"ssim_cs f32 w7", 0x004eac90c4bedc19ull},
    {"ssim_cs f32 w9", 0x21164f4370926e16ull},
    {"ssim_cs f64 w11", 0x16c0a142195f2df2ull},
    {"ssim_cs f64 w3", 0xc7f4429e2798943eull},
    {"ssim_cs f64 w5", 0x4a777936ad5cc4bdull},
    {"ssim_cs f64 w7", 0x004eac90c4bedc19ull},
    {"ssim_cs f64 w9", 0x21164f4370926e16ull},
    {"ssim_cs u8 w11", 0xa31dad4cc07d0d5cull},
    {"ssim_cs u8 w3", 0xd054906aa3c20ec1ull},
    {"ssim_cs u8 w5", 0x70ffa736fabce600ull},
    {"ssim_cs u8 w7", 0x3685b9bfff6db41cull},
    {"ssim_cs u8 w9", 0xe7b1e8d9c9c144ffull},
    {"ssim_cs_backward x w11", 0x71c7d23cfc2cba1eull},
    {"ssim_cs_backward x w3", 0x08e34e24da188f2dull},
    {"ssim_cs_backward x w5", 0xfc47a229b6ca7853ull},
    {"ssim_cs_backward x w7", 0xc1f65fdb71b9e421ull},
    {"ssim_cs_backward x w9", 0x69972d933e7a9585ull},
    {"ssim_cs_backward xy w11", 0x9f4923510bc8111bull},
    {"ssim_cs_backward xy w3", 0x4c1b1a0dd5d6f22bull},
    {"ssim_cs_backward xy w5", 0x6bf9c8af94254e05ull},
    {"ssim_cs_backward xy w7", 0xac526954ef6ccac2ull},
    {"ssim_cs_backward xy w9", 0x7f62608bb6eb6d36ull},
    {"ssim_loss bf16 w11", 0xec3935753fd639ddull},
    {"ssim_loss bf16 w3", 0x719b21581f90b9e6ull},
    {"ssim_loss bf16 w5", 0x5a0a6a17a4fc0a31ull},
    {"ssim_loss bf16 w7", 0x56e1147d6f8d0544ull},
    {"ssim_loss bf16 w9", 0x694c42466b128c3dull},
    {"ssim_loss f16 w11", 0xe307c359958071ceull},
    {"ssim_loss f16 w3", 0xf448de9a0bce975full},
    {"ssim_loss f16 w5", 0x8c9c090b9b4c01d3ull},
    {"ssim_loss f16 w7", 0xd94ad8fecd68cd26ull},
    {"ssim_loss f16 w9", 0x80005023dee855faull},
    {"ssim_loss f32 w11", 0x97a5c51b1c4ed32full},
    {"ssim_loss f32 w3", 0xa95b42926f8dc3f4ull},
    {"ssim_loss f32 w5", 0x5597a20cf81e3ef9ull},
    {"ssim_loss f32 w7", 0xe05388057bbc0012ull},
    {"ssim_loss f32 w9", 0xfbc898d3294101e6ull},
};

// ---- Digest and inputs -----------------------------------------------------------------------------------

// FNV-1a over the bytes of every buffer added, in order, each preceded by its length.
class Digest {
public:
    // The byte count is hashed before the bytes. Two buffers split differently therefore give
    // different digests even with the same bytes in the same order, e.g. two samples then none
    // against one and one.
    template <class T>
    void add(const std::vector<T>& v) {
        const std::uint64_t n = v.size() * sizeof(T);
        bytes(&n, sizeof n);
        bytes(v.data(), n);
    }
    // Hashes a host copy downloaded at this point, so it must follow the call that writes the
    // buffer.
    template <class T>
    void add(const DeviceBuffer<T>& b) {
        add(b.download());
    }
    // Every call must succeed; the status is part of the record too.
    void add_status(int status) {
        // A failing call both fails the test here and, through its status bytes, changes the
        // digest, so the recorded value also fails to match.
        EXPECT_EQ(status, 0) << kivo_cuda_error_string(status);
        bytes(&status, sizeof status);
    }
    std::uint64_t value() const { return h_; }

private:
    // Each byte is xored into the state, which is then multiplied by the 64-bit FNV prime modulo 2
    // to the 64.
    void bytes(const void* p, std::size_t n) {
        const auto* c = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ c[i]) * 0x100000001b3ull;
    }
    // This is the 64-bit FNV-1a offset basis; a Digest with nothing added returns it unchanged.
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

// A generator whose sequence depends on nothing but the seed (the standard distributions may differ
// between library versions).
class Random {
public:
    // The state starts as the seed itself, so equal seeds give equal sequences on every platform
    // and library.
    explicit Random(std::uint64_t seed) : s_(seed) {}
    // Each draw adds a fixed odd constant to the state and mixes the sum with xor-shifts and
    // multiplies. Unsigned wraparound is defined, so the output depends only on the seed and the
    // number of draws so far.
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // The top 53 bits are scaled by 2 to the -53. The largest value is therefore 1 - 2^-53, and
    // every value is exact in a double.
    double uniform() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1) with 53 random bits

private:
    std::uint64_t s_;
};

// Samples in [1/16, 1) for the floating types (full mantissas; the 16-bit types keep the leading bits)
// and 0..255 for 8-bit images; y is x plus noise, so that SSIM values spread widely.
template <class S>
S sample(double v) {
    // Image values lie in [0.0625, 0.999], so v x 256 truncates to 16..255; e.g. 0.999 x 256 =
    // 255.74 gives 255.
    if constexpr (std::is_same_v<S, unsigned char>) {
        return static_cast<unsigned char>(v * 256.0);
    } else if constexpr (std::is_same_v<S, HalfBits>) {
        // The value is first rounded to float, and exact_half_bits then yields the half's bit
        // pattern from it.
        return HalfBits{exact_half_bits(static_cast<float>(v))};
    } else if constexpr (std::is_same_v<S, BF16Bits>) {
        // The bfloat16 pattern is the float's top 16 bits, so the low 16 mantissa bits are dropped
        // rather than rounded.
        return BF16Bits{static_cast<std::uint16_t>(float_bits(static_cast<float>(v)) >> 16)};
    } else {
        // float and double take the value by a plain cast: float rounds it to a 24-bit mantissa,
        // and double keeps it as drawn.
        return static_cast<S>(v);
    }
}

// The two device images of one case, uploaded together by image_pair.
template <class S>
struct ImagePair {
    DeviceBuffer<S> x, y;
};

template <class S>
ImagePair<S> image_pair(std::size_t n, std::uint64_t seed) {
    // Each pixel draws twice in a fixed order, first x's value and then y's noise, so both images
    // depend only on n and the seed.
    Random rng(seed);
    std::vector<S> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        // a is uniform in [0.0625, 1). b is a plus noise in [-0.2, 0.2), clamped to [0.0625,
        // 0.999]; e.g. a = 0.95 with noise 0.15 gives 1.1, stored as 0.999.
        const double a = 0.0625 + 0.9375 * rng.uniform();
        const double b = std::min(std::max(a + 0.4 * (rng.uniform() - 0.5), 0.0625), 0.999);
        x[i] = sample<S>(a);
        y[i] = sample<S>(b);
    }
    return ImagePair<S>{DeviceBuffer<S>(x), DeviceBuffer<S>(y)};
}

// An asymmetric window of positive weights summing to about 1, so that mirrored taps would show.
std::vector<float> asymmetric_window(int win) {
    // Seeding with 1000 + win gives each window size its own fixed taps, the same in every test.
    Random rng(1000 + win);
    std::vector<double> w(win);
    double total = 0.0;
    // Raw weights lie in [0.2, 1.2), so none is zero and the largest is under six times the
    // smallest. They are divided by their total in double and each is rounded to float, so the
    // float sum is only about 1.
    for (double& v : w) total += (v = 0.2 + rng.uniform());
    std::vector<float> f(win);
    for (int i = 0; i < win; ++i) f[i] = float(w[i] / total);
    return f;
}

// planes multiplies batch by channels, and samples counts the elements of one image buffer in
// size_t, so large shapes cannot overflow int.
struct Shape {
    int batch, channels, height, width;
    int planes() const { return batch * channels; }
    std::size_t samples() const { return std::size_t(planes()) * height * width; }
};

// For a window of `win` taps: a single window, partial tiles both ways over a batch, three tiles each way,
// and a thin strip with a partial first tile.
std::vector<Shape> ssim_shapes(int win) {
    // For win = 11 the shapes are 11 x 11, 81 x 47 (batch 2 of 3 channels), 141 x 75 and 13 x 111
    // (batch 3). Their valid maps are 1 x 1, 71 x 37, 131 x 65 and 3 x 101.
    return {{1, 1, win, win}, {2, 3, win + 70, win + 36}, {1, 1, win + 130, win + 64}, {3, 1, win + 2, win + 100}};
}

// The window sizes each SSIM test runs, all odd. Each gives its own key suffix, " w3" to " w11".
constexpr int kWindows[] = {3, 5, 7, 9, 11};

// The names are indexed by the dtype code and form the type part of every key, so they must spell
// exactly what the kRecorded keys hold.
const char* dtype_name(int dtype) {
    static const char* names[] = {"u8", "f16", "bf16", "f32", "f64"};
    return names[dtype];
}

// Compares the digests computed by a test with the recorded ones; prints the table rows on request.
class DigestTable {
public:
    // A key recorded twice keeps only its last value.
    void record(const std::string& key, std::uint64_t value) { computed_[key] = value; }
    void check() const {
        // Printing is on whenever the variable is set, whatever its value.
        const bool print = std::getenv("KIVO_PRINT_DIGESTS") != nullptr;
        for (const auto& [key, value] : computed_) {
            // Each printed line has the same form as a kRecorded row and comes in key order, so a
            // build's output can replace the table's rows.
            if (print) std::printf("    {\"%s\", 0x%016llxull},\n", key.c_str(), static_cast<unsigned long long>(value));
            const auto it = kRecorded.find(key);
            // A computed key without a recorded row is a failure, so a new case needs its row
            // added to kRecorded.
            if (it == kRecorded.end()) {
                ADD_FAILURE() << "no recorded digest for " << key;
            } else {
                EXPECT_EQ(value, it->second) << key << ": its outputs changed";
            }
        }
    }

private:
    std::map<std::string, std::uint64_t> computed_;
};

// SSIM constants of each type's sample range.
struct SsimConstants {
    // The SSIM shift and the two stabilising constants, passed to the entries as they stand.
    double shift, c1, c2;
};

template <class S>
SsimConstants constants_for() {
    // 8-bit images use range 255 and shift 128, giving c1 = 6.5025 and c2 = 58.5225. Every other
    // type uses range 1 and shift 0.5, giving 0.0001 and 0.0009 up to double rounding.
    const double range = std::is_same_v<S, unsigned char> ? 255.0 : 1.0;
    return {std::is_same_v<S, unsigned char> ? 128.0 : 0.5, (0.01 * range) * (0.01 * range),
            (0.03 * range) * (0.03 * range)};
}

// Runs each typed test once per type in StorageTypes; each run records keys carrying that type's
// name.
template <class S>
class DigestOnDevice : public DeviceTest {};
TYPED_TEST_SUITE(DigestOnDevice, StorageTypes);

// The fixture for tests that run on float32 images only.
class DigestF32OnDevice : public DeviceTest {};

// ---- The entries ------------------------------------------------------------------------------------------

// kivo_cuda_ssim with and without a map (modes 1 and 0) and kivo_cuda_ssim_cs (mode 3).
TYPED_TEST(DigestOnDevice, SsimForward) {
    using S = TypeParam;
    const int dtype = dtype_of<S>();
    const SsimConstants k = constants_for<S>();
    DigestTable table;
    // The three digests of one window size accumulate over all four shapes in order, so one key
    // covers every shape's outputs.
    for (int win : kWindows) {
        Digest sums, with_map, cs;
        DeviceBuffer<float> window(asymmetric_window(win));
        // Seeds start at 10 x win and step once per shape, so the shapes of one window size get
        // different images.
        std::uint64_t seed = 10 * win;
        for (const Shape& s : ssim_shapes(win)) {
            const ImagePair<S> images = image_pair<S>(s.samples(), ++seed);
            int tiles = 0;
            // The workspace query gives the number of tiles per plane, and every partial buffer
            // then holds planes x tiles doubles.
            ASSERT_EQ(kivo_cuda_ssim_workspace(s.height, s.width, win, &tiles), 0);
            const std::size_t slots = std::size_t(s.planes()) * tiles;
            DeviceBuffer<double> partials(slots), partials_cs(slots), image(s.batch), batch(1);
            DeviceBuffer<double> plane_ssim(s.planes()), plane_cs(s.planes());
            // One float per valid window position of each plane: (height - win + 1) x (width - win
            // + 1).
            DeviceBuffer<float> map(std::size_t(s.planes()) * (s.height - win + 1) * (s.width - win + 1));
            // Both calls share the same buffers. The mapped digest therefore covers partials,
            // image and batch as the second call leaves them, plus the map.
            for (bool mapped : {false, true}) {
                Digest& d = mapped ? with_map : sums;
                d.add_status(kivo_cuda_ssim(images.x.data(), images.y.data(), dtype, s.batch, s.channels, s.height,
                                            s.width, k.shift, k.c1, k.c2, window.data(), win,
                                            mapped ? map.data() : nullptr, partials.data(), tiles, image.data(),
                                            batch.data(), -1, nullptr));
                d.add(partials);
                d.add(image);
                d.add(batch);
                if (mapped) d.add(map);
            }
            // The cs entry gets partials as its first partial buffer, overwriting what the SSIM
            // calls left there, and writes per-plane SSIM and contrast-structure values.
            cs.add_status(kivo_cuda_ssim_cs(images.x.data(), images.y.data(), dtype, s.batch, s.channels, s.height,
                                            s.width, k.shift, k.c1, k.c2, window.data(), win, partials.data(),
                                            partials_cs.data(), tiles, plane_ssim.data(), plane_cs.data(), -1,
                                            nullptr));
            cs.add(partials);
            cs.add(partials_cs);
            cs.add(plane_ssim);
            cs.add(plane_cs);
        }
        // e.g. " f32 w7", which makes keys such as "ssim+map f32 w7".
        const std::string suffix = std::string(" ") + dtype_name(dtype) + " w" + std::to_string(win);
        table.record("ssim" + suffix, sums.value());
        table.record("ssim+map" + suffix, with_map.value());
        table.record("ssim_cs" + suffix, cs.value());
    }
    table.check();
}

// Both gradient entries (modes 2 and 4 and the scatter kernel), with a per-window and a scalar incoming
// gradient, and each of the gradients alone and together.
TEST_F(DigestF32OnDevice, SsimGradients) {
    const SsimConstants k = constants_for<float>();
    DigestTable table;
    for (int win : kWindows) {
        DeviceBuffer<float> window(asymmetric_window(win));
        // name, cs entry, per-window gradient, grad_x, grad_y
        struct Variant {
            const char* name;
            bool cs, per_window, want_x, want_y;
        };
        // The map variants pass a per-window gradient, and the mean variants pass the scalar
        // grad_mean. The cs variants pass two per-plane gradients taken from incoming.
        const Variant variants[] = {{"ssim_backward mean x", false, false, true, false},
                                    {"ssim_backward mean xy", false, false, true, true},
                                    {"ssim_backward map y", false, true, false, true},
                                    {"ssim_backward map xy", false, true, true, true},
                                    {"ssim_cs_backward x", true, false, true, false},
                                    {"ssim_cs_backward xy", true, false, true, true}};
        for (const Variant& v : variants) {
            Digest d;
            // The seed restarts at 100 x win for each variant. All six variants therefore see the
            // same images and incoming values for a given shape, so their digests differ only by
            // what each variant asks for.
            std::uint64_t seed = 100 * win;
            for (const Shape& s : ssim_shapes(win)) {
                const ImagePair<float> images = image_pair<float>(s.samples(), ++seed);
                // Valid windows across all planes; e.g. 2 x 3 planes of 71 x 37 windows for win 11
                // give 15762.
                const std::size_t windows = std::size_t(s.planes()) * (s.height - win + 1) * (s.width - win + 1);
                Random rng(seed);
                // A per-window gradient needs one value per window; otherwise 2 x planes values
                // suffice, the first planes serving as the cs entry's grad_ssim and the rest as
                // its grad_cs. Each value is uniform in [-0.3, 0.7).
                std::vector<float> g(v.per_window ? windows : std::size_t(2 * s.planes()));
                for (float& e : g) e = float(rng.uniform() - 0.3);
                // The single scalar -0.75 that the mean variants pass in place of a per-window
                // gradient.
                DeviceBuffer<float> incoming(g), grad_mean(std::vector<float>{-0.75f});
                // stats has room for four maps of `windows` floats each, and each gradient buffer
                // holds one float per sample.
                DeviceBuffer<float> stats(4 * windows), grad_x(s.samples()), grad_y(s.samples());
                stats.poison();
                // A null pointer tells the entry that this gradient is not wanted; its buffer is
                // then neither passed nor digested.
                float* gx = v.want_x ? grad_x.data() : nullptr;
                float* gy = v.want_y ? grad_y.data() : nullptr;
                int status;
                if (v.cs) {
                    status = kivo_cuda_ssim_cs_backward(images.x.data(), images.y.data(), incoming.data(),
                                                        incoming.data() + s.planes(), window.data(), win, s.batch,
                                                        s.channels, s.height, s.width, k.shift, k.c1, k.c2,
                                                        stats.data(), gx, gy, -1, nullptr);
                } else {
                    status = kivo_cuda_ssim_backward(images.x.data(), images.y.data(),
                                                     v.per_window ? incoming.data() : nullptr, grad_mean.data(),
                                                     window.data(), win, s.batch, s.channels, s.height, s.width,
                                                     k.shift, k.c1, k.c2, stats.data(), gx, gy, -1, nullptr);
                }
                d.add_status(status);
                // The coefficient maps written (bias_y only with grad_y), then the gradients.
                std::vector<float> maps = stats.download();
                // For the single-window shape this keeps 3 floats, or 4 when grad_y is wanted.
                maps.resize((v.want_y ? 4 : 3) * windows);
                d.add(maps);
                if (v.want_x) d.add(grad_x);
                if (v.want_y) d.add(grad_y);
            }
            // e.g. "ssim_backward map xy w5".
            table.record(std::string(v.name) + " w" + std::to_string(win), d.value());
        }
    }
    table.check();
}

// The same-size gradients: every padding mode on a plane smaller than a window (where a pixel has several
// copies along each axis) and on planes with partial tiles; grad_x alone for zeros and replicate padding, both
// gradients for the others. The whole scratch is digested: maps, padded planes and padded gradients.
TEST_F(DigestF32OnDevice, SsimGradientsOfPaddedWindows) {
    const SsimConstants k = constants_for<float>();
    DigestTable table;
    for (int win : kWindows) {
        DeviceBuffer<float> window(asymmetric_window(win)), grad_mean(std::vector<float>{0.5f});
        Digest d;
        std::uint64_t seed = 700 + win;
        // Iterates the padding codes from KIVO_CUDA_PAD_ZEROS to KIVO_CUDA_PAD_SYMMETRIC as
        // consecutive integers, all into one digest per window size.
        for (int padding = KIVO_CUDA_PAD_ZEROS; padding <= KIVO_CUDA_PAD_SYMMETRIC; ++padding) {
            const kivo_cuda_ssim_options options{padding, 1.0};
            // Even padding codes ask for both gradients, odd ones for grad_x alone.
            const bool with_y = padding % 2 == 0;
            // The first shape is win/2 + 1 by win/2 + 2, e.g. 6 x 7 for win 11, so it is smaller
            // than the window in both directions.
            for (const Shape& s : {Shape{1, 1, win / 2 + 1, win / 2 + 2}, Shape{2, 3, 70, 45}, Shape{1, 1, 67, 130}}) {
                const ImagePair<float> images = image_pair<float>(s.samples(), ++seed);
                long floats = 0;
                // The scratch size depends on the shape, window, options and with_y, so it is
                // queried for each case and the buffer is sized exactly to it.
                ASSERT_EQ(kivo_cuda_ssim_backward_scratch_ex(s.batch, s.channels, s.height, s.width, win, &options,
                                                             with_y, &floats),
                          0);
                DeviceBuffer<float> stats(static_cast<std::size_t>(floats)), grad_x(s.samples()), grad_y(s.samples());
                stats.poison();
                // The per-window gradient is null, so grad_mean's 0.5 drives the pass for every
                // shape and padding.
                d.add_status(kivo_cuda_ssim_backward_ex(images.x.data(), images.y.data(), nullptr, grad_mean.data(),
                                                        window.data(), win, s.batch, s.channels, s.height, s.width,
                                                        k.shift, k.c1, k.c2, &options, stats.data(), grad_x.data(),
                                                        with_y ? grad_y.data() : nullptr, -1, nullptr));
                d.add(stats);
                d.add(grad_x);
                if (with_y) d.add(grad_y);
            }
        }
        table.record("ssim_backward padded w" + std::to_string(win), d.value());
    }
    table.check();
}

// kivo_cuda_gmsd with and without downsampling, on shapes with odd and even extents and partial tiles.
TYPED_TEST(DigestOnDevice, Gmsd) {
    using S = TypeParam;
    const int dtype = dtype_of<S>();
    const bool eight_bit = std::is_same_v<S, unsigned char>;
    // c is 170 for 8-bit samples and 170 / 255^2 (about 0.0026) for the other types, whose samples
    // lie below 1.
    const double c = eight_bit ? 170.0 : 170.0 / (255.0 * 255.0);
    DigestTable table;
    for (int downsample : {0, 1}) {
        // The smallest working image (3 x 3) first, then odd and even extents and partial tiles.
        const Shape smallest = downsample ? Shape{1, 1, 7, 6} : Shape{1, 1, 3, 3};
        const Shape shapes[] = {smallest, {1, 1, 9, 8}, {2, 3, 70, 45}, {1, 1, 129, 97}, {3, 1, 6, 200}};
        Digest d;
        std::uint64_t seed = 500 + downsample;
        for (const Shape& s : shapes) {
            const ImagePair<S> images = image_pair<S>(s.samples(), ++seed);
            int tiles = 0;
            // Here the workspace query's status goes into the digest as well, whereas the SSIM
            // tests assert it.
            d.add_status(kivo_cuda_gmsd_workspace(s.height, s.width, downsample, &tiles));
            // Each partial buffer holds planes x tiles doubles, matching the tile count the query
            // just gave.
            DeviceBuffer<double> partials(std::size_t(s.planes()) * tiles), partials_sq(std::size_t(s.planes()) * tiles);
            DeviceBuffer<double> mean(s.batch), gmsd(s.batch);
            d.add_status(kivo_cuda_gmsd(images.x.data(), images.y.data(), dtype, s.batch, s.channels, s.height, s.width,
                                        downsample, c, 0.0, partials.data(), partials_sq.data(), tiles, mean.data(),
                                        gmsd.data(), -1, nullptr));
            d.add(partials);
            d.add(partials_sq);
            d.add(mean);
            d.add(gmsd);
        }
        // e.g. "gmsd u8 downsampled".
        table.record(std::string("gmsd ") + dtype_name(dtype) + (downsample ? " downsampled" : " full"), d.value());
    }
    table.check();
}

// kivo_cuda_gmsd of images with more tile sums than the final reduction has threads (323 of 256), so that
// which thread adds which tile sum shows in the results.
TEST_F(DigestF32OnDevice, GmsdOfManyTiles) {
    // Two 600 x 520 planes without downsampling.
    const Shape s{2, 1, 600, 520};
    const ImagePair<float> images = image_pair<float>(s.samples(), 600);
    int tiles = 0;
    ASSERT_EQ(kivo_cuda_gmsd_workspace(s.height, s.width, 0, &tiles), 0);
    // Guards the case's purpose: with 256 tiles or fewer, the tile sums would no longer outnumber
    // the final reduction's threads.
    ASSERT_GT(tiles, 256);
    DeviceBuffer<double> partials(std::size_t(s.planes()) * tiles), partials_sq(std::size_t(s.planes()) * tiles);
    DeviceBuffer<double> mean(s.batch), gmsd(s.batch);
    Digest d;
    d.add_status(kivo_cuda_gmsd(images.x.data(), images.y.data(), KIVO_CUDA_DTYPE_F32, s.batch, s.channels, s.height,
                                s.width, 0, 170.0 / (255.0 * 255.0), 0.0, partials.data(), partials_sq.data(), tiles,
                                mean.data(), gmsd.data(), -1, nullptr));
    // Only the results enter this digest; the partial buffers do not.
    d.add(mean);
    d.add(gmsd);
    DigestTable table;
    table.record("gmsd f32 many tiles", d.value());
    table.check();
}

// kivo_cuda_pixel_reduce for every operation, with fixed block counts (the workspace query depends on the
// device) and, for 8-bit images, plane sizes that take and that miss the four-sample path.
TYPED_TEST(DigestOnDevice, Pixel) {
    using S = TypeParam;
    const int dtype = dtype_of<S>();
    const bool eight_bit = std::is_same_v<S, unsigned char>;
    struct Case {
        int planes;
        long plane_size;
        int blocks;
    };
    // Plane sizes run from a single sample in one block to 70001 samples over 7 blocks. 1000 and
    // 4096 are multiples of four, while 1, 777 and 70001 are not.
    const Case cases[] = {{1, 1, 1}, {3, 1000, 2}, {2, 4096, 3}, {5, 777, 1}, {1, 70001, 7}};
    // params[op] is the operation's parameter. Ops 0 and 1 take 0, and ops 2 and 3 take one value
    // for 8-bit images and another for the other types.
    const double params[] = {0.0, 0.0, eight_bit ? 1.0 : 1e-6, eight_bit ? 20.0 : 0.1};
    DigestTable table;
    for (int op = 0; op < 4; ++op) {
        Digest d;
        std::uint64_t seed = 700 + op;
        for (const Case& c : cases) {
            const ImagePair<S> images = image_pair<S>(std::size_t(c.planes) * c.plane_size, ++seed);
            // partials hold planes x blocks doubles. The per-plane and overall results come both
            // plain and as log_plane and log_all.
            DeviceBuffer<double> partials(std::size_t(c.planes) * c.blocks), plane(c.planes), all(1);
            DeviceBuffer<double> log_plane(c.planes), log_all(1);
            d.add_status(kivo_cuda_pixel_reduce(images.x.data(), images.y.data(), dtype, c.planes, c.plane_size, op,
                                                params[op], eight_bit ? 48.1308036086791 : 0.0, partials.data(),
                                                c.blocks, plane.data(), all.data(), log_plane.data(), log_all.data(),
                                                -1, nullptr));
            d.add(partials);
            d.add(plane);
            d.add(all);
            d.add(log_plane);
            d.add(log_all);
        }
        // e.g. "pixel f16 op2".
        table.record(std::string("pixel ") + dtype_name(dtype) + " op" + std::to_string(op), d.value());
    }
    table.check();
}

// Weights for the weighted SSIM entries: shape k's are float32 per image for even k, 8-bit per plane for odd
// k, with zeros in runs (whole windows without weight) and image 1 of a batch without any.
struct WeightPlanes {
    DeviceBuffer<float> f32;
    DeviceBuffer<unsigned char> u8;
    // Even k gives float32 weights with one plane per image; odd k gives 8-bit weights with one
    // plane per image plane. padding and mask_mode are passed through.
    kivo_cuda_options options(int k, int padding, int mask_mode) const {
        kivo_cuda_options o = KIVO_CUDA_OPTIONS_INIT;
        o.padding = padding;
        o.weights = k % 2 == 0 ? static_cast<const void*>(f32.data()) : u8.data();
        o.weights_dtype = k % 2 == 0 ? KIVO_CUDA_DTYPE_F32 : KIVO_CUDA_DTYPE_U8;
        o.weights_per_plane = k % 2;
        o.mask_mode = mask_mode;
        return o;
    }
};

WeightPlanes weight_planes(const Shape& s, int k, std::uint64_t seed) {
    const std::size_t plane = std::size_t(s.height) * s.width;
    // count covers batch weight planes for even k and batch x channels planes for odd k; per_image
    // is then the number of weight samples of one image.
    const std::size_t count = (k % 2 == 0 ? s.batch : s.planes()) * plane;
    const std::size_t per_image = count / s.batch;
    Random rng(seed);
    std::vector<float> f32(count);
    std::vector<unsigned char> u8(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A weight is zero in image 1 or in the first width/3 columns of each row, e.g. columns
        // 0..36 of a 111-wide plane. With batch 1, i / per_image never reaches 1.
        const bool zero = i / per_image == 1 || (i % plane) % s.width < std::size_t(s.width) / 3;
        // The draw happens only for nonzero entries, so the zero pattern shifts every later value.
        f32[i] = zero ? 0.0f : float(rng.uniform());
        // Nonzero 8-bit weights draw from 0..255, so some can still be zero; float ones lie in [0,
        // 1).
        u8[i] = zero ? 0 : static_cast<unsigned char>(rng.uniform() * 256);
    }
    return {DeviceBuffer<float>(f32), DeviceBuffer<unsigned char>(u8)};
}

// kivo_cuda_ssim_opt with weights (mode 7), both definitions, valid and reflect-padded windows, with the map;
// kivo_cuda_ssim_cs_opt (mode 9) on valid windows.
TYPED_TEST(DigestOnDevice, SsimWeighted) {
    using S = TypeParam;
    const int dtype = dtype_of<S>();
    const SsimConstants k = constants_for<S>();
    DigestTable table;
    for (int win : kWindows) {
        Digest d, cs;
        DeviceBuffer<float> window(asymmetric_window(win));
        std::uint64_t seed = 40 * win;
        const std::vector<Shape> shapes = ssim_shapes(win);
        // The shape index also picks the weight layout: shapes 0 and 2 get float32 per-image
        // weights, shapes 1 and 3 get 8-bit per-plane ones.
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const Shape& s = shapes[i];
            const ImagePair<S> images = image_pair<S>(s.samples(), ++seed);
            // The weights are seeded with the same seed as the images.
            const WeightPlanes weights = weight_planes(s, int(i), seed);
            for (int padding : {KIVO_CUDA_PAD_VALID, KIVO_CUDA_PAD_REFLECT}) {
                const kivo_cuda_ssim_options ex{padding, 1.0};
                int tiles = 0;
                ASSERT_EQ(kivo_cuda_ssim_workspace_ex(s.height, s.width, win, &ex, &tiles), 0);
                // Valid windows lose win - 1 rows and columns, while reflect padding keeps the
                // plane's size; the map is sized to match each case.
                const int shrink = padding == KIVO_CUDA_PAD_VALID ? win - 1 : 0;
                // partials hold two doubles per plane and tile; image and totals hold one double
                // per image.
                DeviceBuffer<double> partials(2 * std::size_t(s.planes()) * tiles), image(s.batch), batch(1),
                    totals(s.batch);
                DeviceBuffer<float> map(std::size_t(s.planes()) * (s.height - shrink) * (s.width - shrink));
                // Both mask modes reuse the same buffers, so each call's results are digested
                // before the next call overwrites them.
                for (int mode : {KIVO_CUDA_MASK_STATISTICS, KIVO_CUDA_MASK_MAP}) {
                    const kivo_cuda_options o = weights.options(int(i), padding, mode);
                    d.add_status(kivo_cuda_ssim_opt(images.x.data(), images.y.data(), dtype, s.batch, s.channels,
                                                    s.height, s.width, k.shift, k.c1, k.c2, window.data(), win, &o,
                                                    map.data(), partials.data(), tiles, image.data(), batch.data(),
                                                    totals.data(), -1, nullptr));
                    for (const std::vector<double>& v : {partials.download(), image.download(), batch.download(),
                                                         totals.download()}) {
                        d.add(v);
                    }
                    d.add(map);
                    // The cs entry runs only on valid windows and takes partials as its first
                    // partial buffer, overwriting what the weighted SSIM call left there.
                    if (padding != KIVO_CUDA_PAD_VALID) continue;
                    DeviceBuffer<double> partials_cs(std::size_t(s.planes()) * tiles), plane_ssim(s.planes()),
                        plane_cs(s.planes()), plane_totals(s.planes());
                    cs.add_status(kivo_cuda_ssim_cs_opt(images.x.data(), images.y.data(), dtype, s.batch, s.channels,
                                                        s.height, s.width, k.shift, k.c1, k.c2, window.data(), win,
                                                        &o, partials.data(), partials_cs.data(), tiles,
                                                        plane_ssim.data(), plane_cs.data(), plane_totals.data(), -1,
                                                        nullptr));
                    for (const DeviceBuffer<double>* b : {&partials, &partials_cs, &plane_ssim, &plane_cs,
                                                          &plane_totals}) {
                        cs.add(*b);
                    }
                }
            }
        }
        const std::string suffix = std::string(" ") + dtype_name(dtype) + " w" + std::to_string(win);
        table.record("ssim weighted" + suffix, d.value());
        table.record("ssim_cs weighted" + suffix, cs.value());
    }
    table.check();
}

// kivo_cuda_ssim_backward_opt (mode 8, the padded weights and the product with the weights): both definitions,
// per-image and per-window incoming gradients, valid, zeros and symmetric windows; the whole scratch.
TEST_F(DigestF32OnDevice, SsimWeightedGradients) {
    const SsimConstants k = constants_for<float>();
    DigestTable table;
    for (int win : kWindows) {
        Digest d, cs;
        DeviceBuffer<float> window(asymmetric_window(win));
        std::uint64_t seed = 80 * win;
        const std::vector<Shape> shapes = ssim_shapes(win);
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const Shape& s = shapes[i];
            const ImagePair<float> images = image_pair<float>(s.samples(), ++seed);
            const WeightPlanes weights = weight_planes(s, int(i), seed);
            Random rng(seed);
            // incoming holds one value per sample, enough for a per-window gradient on both valid
            // and same-size maps. The same buffer is also passed as the per-image gradient
            // argument, and its first values serve there.
            std::vector<float> g(std::size_t(s.planes()) * s.height * s.width);
            for (float& e : g) e = float(rng.uniform() - 0.3);
            DeviceBuffer<float> incoming(g), grad_x(s.samples()), grad_y(s.samples());
            for (int padding : {KIVO_CUDA_PAD_VALID, KIVO_CUDA_PAD_ZEROS, KIVO_CUDA_PAD_SYMMETRIC}) {
                for (int mode : {KIVO_CUDA_MASK_STATISTICS, KIVO_CUDA_MASK_MAP}) {
                    const kivo_cuda_options o = weights.options(int(i), padding, mode);
                    // per_window alternates with the padding code plus the mask mode, so each
                    // padding sees a per-window and a per-image gradient across the two modes.
                    // with_y is off only for zeros padding.
                    const bool per_window = (padding + mode) % 2 == 1, with_y = padding != KIVO_CUDA_PAD_ZEROS;
                    long floats = 0;
                    ASSERT_EQ(kivo_cuda_ssim_backward_scratch_opt(s.batch, s.channels, s.height, s.width, win, &o,
                                                                  with_y, &floats),
                              0);
                    DeviceBuffer<float> stats(static_cast<std::size_t>(floats));
                    stats.poison();
                    d.add_status(kivo_cuda_ssim_backward_opt(
                        images.x.data(), images.y.data(), per_window ? incoming.data() : nullptr, incoming.data(),
                        window.data(), win, s.batch, s.channels, s.height, s.width, k.shift, k.c1, k.c2, &o,
                        stats.data(), grad_x.data(), with_y ? grad_y.data() : nullptr, -1, nullptr));
                    d.add(stats);
                    d.add(grad_x);
                    if (with_y) d.add(grad_y);
                    // The contrast-structure gradient: the first planes' incoming values as grad_ssim, the next
                    // planes' as grad_cs.
                    stats.poison();
                    // The cs entry reuses stats, grad_x and grad_y, overwriting the results just
                    // digested into d.
                    cs.add_status(kivo_cuda_ssim_cs_backward_opt(
                        images.x.data(), images.y.data(), incoming.data(), incoming.data() + s.planes(),
                        window.data(), win, s.batch, s.channels, s.height, s.width, k.shift, k.c1, k.c2, &o,
                        stats.data(), grad_x.data(), with_y ? grad_y.data() : nullptr, -1, nullptr));
                    cs.add(stats);
                    cs.add(grad_x);
                    if (with_y) cs.add(grad_y);
                }
            }
        }
        table.record("ssim weighted backward w" + std::to_string(win), d.value());
        table.record("ssim_cs weighted backward w" + std::to_string(win), cs.value());
    }
    table.check();
}

// kivo_cuda_pixel_reduce_opt for every operation: float32 weights per image and 8-bit ones per plane (image 1
// without weight), and none; 8-bit shapes that take the four-sample kernel with wrapping 7-sample weight planes
// and that miss it for 3-sample ones.
TYPED_TEST(DigestOnDevice, PixelWeighted) {
    using S = TypeParam;
    const bool eight_bit = std::is_same_v<S, unsigned char>;
    struct Case {
        int batch, channels, plane_size, blocks, weights_dtype, per_plane;  // weights_dtype -1: no weights
    };
    // Cases: 7-sample planes with float32 per-image weights, 333-sample planes with 8-bit
    // per-plane weights, 3-sample planes with 8-bit per-image weights, 520-sample planes with
    // float32 weights, and one case without weights.
    const Case cases[] = {{1, 2, 7, 1, KIVO_CUDA_DTYPE_F32, 0}, {3, 3, 333, 2, KIVO_CUDA_DTYPE_U8, 1},
                          {2, 4, 3, 1, KIVO_CUDA_DTYPE_U8, 0},  {4, 2, 520, 3, KIVO_CUDA_DTYPE_F32, 0},
                          {2, 3, 100, 2, -1, 0}};
    const double params[] = {0.0, 0.0, eight_bit ? 1.0 : 1e-6, eight_bit ? 20.0 : 0.1};
    DigestTable table;
    for (int op = 0; op < 4; ++op) {
        Digest d;
        std::uint64_t seed = 900 + op;
        for (const Case& c : cases) {
            const std::size_t image = std::size_t(c.channels) * c.plane_size;
            // Per-plane weights take batch x channels x plane_size samples; per-image ones take
            // batch x plane_size.
            const std::size_t count = c.batch * (c.per_plane ? image : c.plane_size);
            const ImagePair<S> images = image_pair<S>(c.batch * image, ++seed);
            Random rng(seed);
            std::vector<float> f32(count);
            std::vector<unsigned char> u8(count);
            for (std::size_t i = 0; i < count; ++i) {
                // Weights are zero throughout image 1 and elsewhere with chance 0.2. In image 1 no
                // draw happens, and the value draws follow only for nonzero weights.
                const bool zero = i / (count / c.batch) == 1 || rng.uniform() < 0.2;
                // Float32 weights are multiples of 1/8 from 0 to 1.875, all exact in float.
                f32[i] = zero ? 0.0f : float(std::floor(rng.uniform() * 16) / 8);
                u8[i] = zero ? 0 : static_cast<unsigned char>(rng.uniform() * 256);
            }
            DeviceBuffer<float> f32_weights(f32);
            DeviceBuffer<unsigned char> u8_weights(u8);
            kivo_cuda_options o = KIVO_CUDA_OPTIONS_INIT;
            // With weights_dtype -1 the pointer is null and the dtype is set to float32; otherwise
            // the buffer matching weights_dtype is passed.
            o.weights = c.weights_dtype < 0                   ? nullptr
                        : c.weights_dtype == KIVO_CUDA_DTYPE_U8 ? static_cast<const void*>(u8_weights.data())
                                                                : f32_weights.data();
            o.weights_dtype = c.weights_dtype < 0 ? KIVO_CUDA_DTYPE_F32 : c.weights_dtype;
            o.weights_per_plane = c.per_plane;
            // partials hold two doubles per image and block, and all's two doubles take the two
            // overall results.
            DeviceBuffer<double> partials(2 * std::size_t(c.batch) * c.blocks), value(c.batch), log(c.batch), all(2);
            d.add_status(kivo_cuda_pixel_reduce_opt(images.x.data(), images.y.data(), dtype_of<S>(), c.batch,
                                                    c.channels, c.plane_size, op, params[op],
                                                    eight_bit ? 48.1308036086791 : 0.0, &o, partials.data(), c.blocks,
                                                    value.data(), log.data(), all.data(), all.data() + 1, -1, nullptr));
            std::vector<double> written = partials.download();
            // Without weights, only the first batch x blocks partials enter the digest; with
            // weights, twice that many do.
            written.resize((c.weights_dtype < 0 ? 1 : 2) * std::size_t(c.batch) * c.blocks);
            for (const std::vector<double>& v : {written, value.download(), log.download(), all.download()}) d.add(v);
        }
        table.record(std::string("pixel weighted ") + dtype_name(dtype_of<S>()) + " op" + std::to_string(op),
                     d.value());
    }
    table.check();
}

// kivo_cuda_block_ssim on 8-bit samples and on 16-bit samples of 10 and 16 bits: one window, several rows of
// windows with partial blocks left over (more windows than the block has threads), a batch of chroma-sized
// planes, a plane without windows, a plane wider than one pass of the kernel.
TEST_F(DigestF32OnDevice, BlockSsim) {
    struct Case {
        int planes, height, width;
    };
    // Cases: one 8 x 8 window, a 90 x 75 plane, six 23 x 38 planes, a 6 x 40 plane with fewer than
    // two block rows, and a 12 x 1100 plane.
    const Case cases[] = {{1, 8, 8}, {1, 90, 75}, {6, 23, 38}, {2, 6, 40}, {1, 12, 1100}};
    DigestTable table;
    for (int depth : {8, 10, 16}) {
        Digest d;
        std::uint64_t seed = 900 + depth;
        for (const Case& c : cases) {
            Random rng(++seed);
            const std::size_t n = std::size_t(c.planes) * c.height * c.width;
            std::vector<unsigned short> x(n), y(n);
            for (std::size_t i = 0; i < n; ++i) {
                // The draw's top depth bits give a sample in 0 .. 2^depth - 1, e.g. 0..1023 for
                // depth 10.
                x[i] = static_cast<unsigned short>(rng.next() >> (64 - depth));
                // Two of every three y samples equal x exactly, and the third is drawn
                // independently. The extra draw happens only when i % 3 == 0.
                y[i] = (i % 3 == 0) ? static_cast<unsigned short>(rng.next() >> (64 - depth)) : x[i];
            }
            DeviceBuffer<double> ssim(c.planes);
            DeviceBuffer<unsigned long long> sse(c.planes);
            if (depth == 8) {
                // For depth 8 the same values are narrowed into 8-bit buffers, which they fit.
                DeviceBuffer<unsigned char> dx(std::vector<unsigned char>(x.begin(), x.end()));
                DeviceBuffer<unsigned char> dy(std::vector<unsigned char>(y.begin(), y.end()));
                d.add_status(kivo_cuda_block_ssim(dx.data(), dy.data(), KIVO_CUDA_DTYPE_U8, 8, c.planes, c.height,
                                                  c.width, ssim.data(), sse.data(), -1, nullptr));
            } else {
                DeviceBuffer<unsigned short> dx(x), dy(y);
                d.add_status(kivo_cuda_block_ssim(dx.data(), dy.data(), KIVO_CUDA_DTYPE_U16, depth, c.planes,
                                                  c.height, c.width, ssim.data(), sse.data(), -1, nullptr));
            }
            d.add(ssim);
            d.add(sse);
        }
        table.record("block_ssim depth " + std::to_string(depth), d.value());
    }
    table.check();
}

// The fused loss (modes 5 and 6 and the loss forms of the scatter kernel) on the images it takes: every
// padding, each with another pixel operation, the forward pass without and with coefficients, then the
// backward pass for grad_x alone (even paddings) or both gradients (odd ones).
template <class S>
class LossDigestOnDevice : public DeviceTest {};
using LossTypes = ::testing::Types<HalfBits, BF16Bits, float>;
// Only half, bfloat16 and float32 images run the fused loss.
TYPED_TEST_SUITE(LossDigestOnDevice, LossTypes);

TYPED_TEST(LossDigestOnDevice, SsimLoss) {
    using S = TypeParam;
    const int dtype = dtype_of<S>();
    const SsimConstants k = constants_for<S>();
    DigestTable table;
    for (int win : kWindows) {
        Digest d;
        DeviceBuffer<float> window(asymmetric_window(win));
        std::uint64_t seed = 1000 * win;
        // Iterates the padding codes from KIVO_CUDA_PAD_VALID to KIVO_CUDA_PAD_SYMMETRIC as
        // consecutive integers.
        for (int padding = KIVO_CUDA_PAD_VALID; padding <= KIVO_CUDA_PAD_SYMMETRIC; ++padding) {
            const kivo_cuda_ssim_options options{padding, 1.0};
            // The pixel operation cycles with the padding code, and with_y is set for odd codes.
            const int op = padding % 4;
            const bool with_y = padding % 2 == 1;
            for (const Shape& s : ssim_shapes(win)) {
                const ImagePair<S> images = image_pair<S>(s.samples(), ++seed);
                int tiles = 0;
                long floats = 0;
                ASSERT_EQ(kivo_cuda_ssim_workspace_ex(s.height, s.width, win, &options, &tiles), 0);
                ASSERT_EQ(kivo_cuda_ssim_loss_scratch(s.batch, s.channels, s.height, s.width, win, &options, with_y,
                                                      &floats),
                          0);
                // partials hold 2 x planes x tiles doubles; ssim and pixel hold one double per
                // image.
                DeviceBuffer<double> partials(2 * std::size_t(s.planes()) * tiles), ssim(s.batch), pixel(s.batch);
                DeviceBuffer<double> ssim_all(1), pixel_all(1);
                // e.g. floats = 7 allocates 8.
                DeviceBuffer<float> coefficients(floats + floats % 2);  // pairs of floats: 8-byte aligned
                DeviceBuffer<S> grad_x(s.samples()), grad_y(s.samples());
                coefficients.poison();
                // The forward pass runs first without a coefficient buffer and then with one. Both
                // runs' outputs enter the digest, so any difference between them shows.
                for (float* coefs : {static_cast<float*>(nullptr), coefficients.data()}) {
                    d.add_status(kivo_cuda_ssim_loss_forward(
                        images.x.data(), images.y.data(), dtype, s.batch, s.channels, s.height, s.width, k.shift, k.c1,
                        k.c2, window.data(), win, &options, op, 0.01, partials.data(), tiles, ssim.data(),
                        pixel.data(), ssim_all.data(), pixel_all.data(), coefs, with_y, -1, nullptr));
                    d.add(partials);
                    d.add(ssim);
                    d.add(pixel);
                    d.add(ssim_all);
                    d.add(pixel_all);
                }
                // The coefficient buffer is digested as the second forward call left it.
                d.add(coefficients);
                Random rng(seed);
                // incoming holds 2 x batch values: the first batch go as the per-image grad_ssim,
                // the rest as grad_pixel.
                std::vector<float> g(2 * std::size_t(s.batch));
                for (float& e : g) e = float(rng.uniform() - 0.3);
                DeviceBuffer<float> incoming(g);
                // The backward pass is given the coefficient buffer the second forward call
                // received, so it follows that call. It takes shift but no c1 or c2.
                d.add_status(kivo_cuda_ssim_loss_backward(
                    images.x.data(), images.y.data(), dtype, s.batch, s.channels, s.height, s.width, k.shift,
                    window.data(), win, &options, op, 0.01, coefficients.data(), incoming.data(),
                    incoming.data() + s.batch, grad_x.data(), with_y ? grad_y.data() : nullptr, -1, nullptr));
                d.add(grad_x);
                if (with_y) d.add(grad_y);
            }
        }
        // e.g. "ssim_loss bf16 w9".
        table.record(std::string("ssim_loss ") + dtype_name(dtype) + " w" + std::to_string(win), d.value());
    }
    table.check();
}

}  // namespace
