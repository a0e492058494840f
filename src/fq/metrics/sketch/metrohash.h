// MetroHash64: a fast non-cryptographic 64-bit hash of a byte string under a 64-bit seed.
#pragma once

#include <cstdint>
#include <string_view>

namespace fq::metrics::sketch {

uint64_t MetroHash64(std::string_view data, uint64_t seed);

}  // namespace fq::metrics::sketch
