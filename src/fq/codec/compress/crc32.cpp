#include "fq/codec/compress/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace fq::codec::compress {
namespace {

// zlib's CRC of `n` bytes, taken at most 1 GiB a call (its length is an unsigned int).
uint32_t ZlibCrc(uint32_t crc, const unsigned char* p, size_t n) {
  while (n > 0) {
    const size_t take = std::min<size_t>(n, size_t{1} << 30);
    crc = static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(take)));
    p += take;
    n -= take;
  }
  return crc;
}

#if defined(__x86_64__)

// Folding with carry-less products (the method of Intel's "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ"), in the reflected domain. Four 128-bit lanes take 64 bytes a
// round; they are folded into one, then that lane takes the input's remaining 16-byte blocks.
// What is left is a 16-byte value whose CRC (from a zero register) equals the CRC of everything
// folded, so zlib finishes with it and the tail. The constants are x^k mod P, bit-reflected and
// shifted left by one: k = 4*128+32 and 4*128-32 for the 64-byte stride, 128+32 and 128-32 for
// the 16-byte one.
#define FQ_CLMUL __attribute__((target("pclmul,sse4.1")))

FQ_CLMUL inline __m128i Load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times the two halves of k, added to the next 128 bits.
FQ_CLMUL inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// At least 64 bytes.
FQ_CLMUL uint32_t FoldCrc(uint32_t crc, const unsigned char* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  // The register (inverted, as zlib keeps it) joins the first four bytes.
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = Fold(x0, k1k2, Load(p));
    x1 = Fold(x1, k1k2, Load(p + 16));
    x2 = Fold(x2, k1k2, Load(p + 32));
    x3 = Fold(x3, k1k2, Load(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = Fold(x0, k3k4, x1);
  x = Fold(x, k3k4, x2);
  x = Fold(x, k3k4, x3);
  while (n >= 16) {
    x = Fold(x, k3k4, Load(p));
    p += 16;
    n -= 16;
  }
  unsigned char rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  // From a zero register: zlib's value 0xffffffff (it inverts on the way in and out).
  const uint32_t folded = ~ZlibCrc(0xffffffffu, rest, sizeof(rest));
  return ZlibCrc(~folded, p, n);
}

bool HasCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

#undef FQ_CLMUL
#endif

}  // namespace

uint32_t Crc32(uint32_t crc, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
  // The folding takes 64 bytes at least.
  if (bytes.size() >= 64 && HasCarrylessMultiply()) return FoldCrc(crc, p, bytes.size());
#endif
  return ZlibCrc(crc, p, bytes.size());
}

}  // namespace fq::codec::compress
