#include "fq/base/duration.h"

#include <cstdint>
#include <limits>

#include "fq/base/format.h"

namespace fq {
namespace {

// Writes the fraction of v / 10^prec into the end of buf, omitting trailing zeros; returns the
// new start index and the integer part.
int FormatFraction(char* buf, int w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      --w;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    --w;
    buf[w] = '.';
  }
  rest = v;
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    --w;
    buf[w] = '0';
    return w;
  }
  while (v > 0) {
    --w;
    buf[w] = static_cast<char>(v % 10 + '0');
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t value = d.count();
  uint64_t u = static_cast<uint64_t>(value);
  bool neg = value < 0;
  if (neg) u = 0 - u;

  if (u < 1'000'000'000ULL) {
    // Less than a second: a smaller unit with a fraction.
    int prec = 0;
    --w;
    buf[w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // U+00B5 'µ' is two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest = 0;
    w = FormatFraction(buf, w, u, prec, rest);
    w = FormatInt(buf, w, rest);
  } else {
    --w;
    buf[w] = 's';
    uint64_t rest = 0;
    w = FormatFraction(buf, w, u, 9, rest);
    u = rest;
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      --w;
      buf[w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        --w;
        buf[w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) {
    --w;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Errorf("time: invalid duration %s", Quote(orig)); };
  uint64_t total = 0;
  bool neg = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = 1ULL << 63;
  while (!s.empty()) {
    // The next character must be [0-9.]
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fraction_overflow = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!fraction_overflow) {
          if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
            fraction_overflow = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // no digits (e.g. ".s")
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Errorf("time: missing unit in duration %s", Quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1'000'000;
    } else if (u == "s") {
      unit = 1'000'000'000;
    } else if (u == "m") {
      unit = 60'000'000'000ULL;
    } else if (u == "h") {
      unit = 3'600'000'000'000ULL;
    } else {
      return Errorf("time: unknown unit %s in duration %s", Quote(u), Quote(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace fq
