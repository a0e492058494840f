/*
 * Hashes the input in 32-byte rounds over four lanes, then folds in the remainder in ever smaller
 * pieces and finishes with a final mix. Arithmetic wraps modulo 2^64. Constants, rotations and
 * statement order all shape the result, and serialised sketches merge meaningfully only if their
 * values were hashed identically.
 */
#include "fq/metrics/sketch/metrohash.h"

#include <bit>
#include <cstring>

namespace fq::metrics::sketch {
namespace {

constexpr uint64_t k0 = 0xD6D018F5;
constexpr uint64_t k1 = 0xA2AA033B;
constexpr uint64_t k2 = 0x62992FC1;
constexpr uint64_t k3 = 0x30BC5B29;

template <class T>
uint64_t Read(const char* p) {
  T v;
  // Copying avoids unaligned access; the value is then zero-extended to 64 bits.
  std::memcpy(&v, p, sizeof(T));  // the hash reads its input little-endian
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

uint64_t Rotr(uint64_t v, int k) { return std::rotr(v, k); }

}  // namespace

uint64_t MetroHash64(std::string_view data, uint64_t seed) {
  const char* ptr = data.data();
  const char* const end = ptr + data.size();
  uint64_t hash = (seed + k2) * k0;
  if (data.size() >= 32) {
    uint64_t v[4] = {hash, hash, hash, hash};
    do {
      // The order of the lanes matters: lanes 2 and 3 mix in lanes 0 and 1 as already updated in
      // this round.
      v[0] += Read<uint64_t>(ptr) * k0;
      ptr += 8;
      v[0] = Rotr(v[0], 29) + v[2];
      v[1] += Read<uint64_t>(ptr) * k1;
      ptr += 8;
      v[1] = Rotr(v[1], 29) + v[3];
      v[2] += Read<uint64_t>(ptr) * k2;
      ptr += 8;
      v[2] = Rotr(v[2], 29) + v[0];
      v[3] += Read<uint64_t>(ptr) * k3;
      ptr += 8;
      v[3] = Rotr(v[3], 29) + v[1];
    } while (end - ptr >= 32);
    v[2] ^= Rotr(((v[0] + v[3]) * k0) + v[1], 37) * k1;
    v[3] ^= Rotr(((v[1] + v[2]) * k1) + v[0], 37) * k0;
    v[0] ^= Rotr(((v[0] + v[2]) * k0) + v[3], 37) * k1;
    v[1] ^= Rotr(((v[1] + v[3]) * k1) + v[2], 37) * k0;
    hash += v[0] ^ v[1];
  }
  // Fewer than 32 bytes remain, so each size is needed at most once: 23 bytes are taken as 16 + 4
  // + 2 + 1.
  if (end - ptr >= 16) {
    uint64_t v0 = hash + (Read<uint64_t>(ptr) * k2);
    ptr += 8;
    v0 = Rotr(v0, 29) * k3;
    uint64_t v1 = hash + (Read<uint64_t>(ptr) * k2);
    ptr += 8;
    v1 = Rotr(v1, 29) * k3;
    v0 ^= Rotr(v0 * k0, 21) + v1;
    v1 ^= Rotr(v1 * k3, 21) + v0;
    hash += v1;
  }
  if (end - ptr >= 8) {
    hash += Read<uint64_t>(ptr) * k3;
    ptr += 8;
    hash ^= Rotr(hash, 55) * k1;
  }
  if (end - ptr >= 4) {
    hash += Read<uint32_t>(ptr) * k3;
    ptr += 4;
    hash ^= Rotr(hash, 26) * k1;
  }
  if (end - ptr >= 2) {
    hash += Read<uint16_t>(ptr) * k3;
    ptr += 2;
    hash ^= Rotr(hash, 48) * k1;
  }
  if (end - ptr >= 1) {
    hash += Read<uint8_t>(ptr) * k3;
    hash ^= Rotr(hash, 37) * k1;
  }
  // Empty input skips every block above and arrives here with the seed's value alone.
  hash ^= Rotr(hash, 28);
  hash *= k0;
  hash ^= Rotr(hash, 29);
  return hash;
}

}  // namespace fq::metrics::sketch
