#include "pnm.h"

#include <climits>

namespace kivo_compare {
namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The header's bytes one at a time; `c` is the current one (EOF at the end).
class HeaderReader {
public:
    explicit HeaderReader(std::FILE* file) : file_(file), c_(std::getc(file)) {}

    bool magic(int* kind) {
        if (c_ != 'P') return false;
        next();
        *kind = c_;
        next();
        return *kind == '5' || *kind == '6';
    }

    // A decimal number of at most `limit`, after at least one whitespace byte or comment.
    bool number(long long limit, long long* value) {
        bool separated = false;
        while (is_space(c_) || c_ == '#') {
            separated = true;
            if (c_ != '#') {
                next();
                continue;
            }
            while (c_ != EOF && c_ != '\n' && c_ != '\r') next();
        }
        if (!separated || !is_digit(c_)) return false;
        long long v = 0;
        for (; is_digit(c_); next()) {
            v = v * 10 + (c_ - '0');
            if (v > limit) return false;
        }
        *value = v;
        return true;
    }

    // The whitespace byte that ends the header; the samples follow it.
    bool at_last_byte() const { return is_space(c_); }

private:
    void next() { c_ = std::getc(file_); }

    std::FILE* file_;
    int c_;
};

}  // namespace

bool read_pnm_layout(std::FILE* file, PnmLayout* layout) {
    std::fseek(file, 0, SEEK_SET);
    HeaderReader header(file);
    int kind = 0;
    long long width = 0, height = 0, maxval = 0;
    const bool read = header.magic(&kind) && header.number(INT_MAX, &width) && header.number(INT_MAX, &height) &&
                      header.number(65535, &maxval) && header.at_last_byte();
    const long long header_bytes = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    if (!read) return false;
    const unsigned long long sample_size = (kind == '6' ? 3u : 1u) * (maxval > 255 ? 2u : 1u);
    unsigned long long bytes = 0;  // width x height < 2^62 fits; the sample size may not
    if (__builtin_mul_overflow(static_cast<unsigned long long>(width * height), sample_size, &bytes)) return false;
    *layout = PnmLayout{header_bytes, bytes};
    return true;
}

}  // namespace kivo_compare
