// The header of a binary PGM (P5) or PPM (P6) file, read as far as the size of its samples: the decoder
// reads the samples, but fills those of a file that ends early with whatever its memory held.
#pragma once

#include <cstdio>

namespace kivo_compare {

struct PnmLayout {
    long long header_bytes = 0;           // the samples start here
    unsigned long long sample_bytes = 0;  // width x height x channels samples of 1 byte (maxval < 256) or 2
};

// Reads the header at the start of `file`: the magic P5 or P6, then width, height and maxval (at most 65535),
// each after whitespace or '#' comments running to the end of their line, then the single whitespace byte
// before the samples. False when the file does not start with such a header, or when its samples would
// exceed 2^64 bytes. The file is left at its start.
bool read_pnm_layout(std::FILE* file, PnmLayout* layout);

}  // namespace kivo_compare
