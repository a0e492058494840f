#include "fq/base/ids.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fq {

namespace {

// A random source that fails leaves nothing safe to name things with: end the process.
void FillRandom(uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "failed to read random bytes for an identifier\n");
      std::abort();
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int64_t kKsuidEpoch = 1400000000;

}  // namespace

std::string UUID() {
  std::array<uint8_t, 16> b;
  FillRandom(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string FqacID() {
  constexpr std::string_view kDigits = "1234567890";
  std::string out;
  out.reserve(6);
  while (out.size() < 6) {
    std::array<uint8_t, 6> b;
    FillRandom(b.data(), b.size());
    for (uint8_t byte : b) {
      // 250 is the largest multiple of 10 below 256: rejecting the bytes above it keeps every
      // digit equally likely.
      if (byte >= 250 || out.size() == 6) continue;
      out.push_back(kDigits[byte % 10]);
    }
  }
  return out;
}

std::string KSUID(Clock& clock) {
  std::array<uint8_t, 20> b;
  int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  auto ts = static_cast<uint32_t>(secs - kKsuidEpoch);
  b[0] = static_cast<uint8_t>(ts >> 24);
  b[1] = static_cast<uint8_t>(ts >> 16);
  b[2] = static_cast<uint8_t>(ts >> 8);
  b[3] = static_cast<uint8_t>(ts);
  FillRandom(b.data() + 4, 16);
  // Base62 of the 160-bit big-endian number, by repeated division of 32-bit words.
  std::array<uint32_t, 5> words;
  for (size_t i = 0; i < 5; ++i) {
    words[i] = uint32_t{b[4 * i]} << 24 | uint32_t{b[4 * i + 1]} << 16 |
               uint32_t{b[4 * i + 2]} << 8 | uint32_t{b[4 * i + 3]};
  }
  std::string out(27, '0');
  for (int pos = 26; pos >= 0; --pos) {
    uint64_t rem = 0;
    for (auto& w : words) {
      uint64_t cur = rem << 32 | w;
      w = static_cast<uint32_t>(cur / 62);
      rem = cur % 62;
    }
    out[static_cast<size_t>(pos)] = kBase62[rem];
  }
  return out;
}

}  // namespace fq
