#include "fq/graph/inputs/k8smetrics/prometheus.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/base/short_text.h"

namespace fq::graph::inputs::k8smetrics {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

Result<double> ParseFloat(std::string_view text) {
  const auto v = number::ParseFloat(text);
  if (!v)
    return Errorf("failed to parse value: %s to float, err: %v", text, v.Err("ParseFloat", text));
  return *v;
}

Result<int64_t> ParseInt(std::string_view text) {
  const auto v = number::ParseInt(text);
  if (!v) return Errorf("failed to parse value: %s to int, err: %v", text, v.Err("ParseInt", text));
  return *v;
}

// Reads the digits at the start of `text` (at most `max_digits`) into `out`; the count read,
// 0 when there are none or more than `max_digits`.
size_t ReadDigits(std::string_view text, size_t max_digits, uint64_t& out) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(text[i]) - '0';
    if (d > 9) break;
    if (i == max_digits) return 0;
    v = v * 10 + d;
  }
  out = v;
  return i;
}

// The parts " <digits>" or " <digits> <digits>" and nothing else: the value (exact as a double
// up to 15 digits) and the timestamp (up to 18 digits, so no overflow). False for any other
// shape, which the general parsers read.
bool ReadIntegerParts(std::string_view rest, double& value, int64_t& timestamp) {
  if (rest.size() < 2 || rest[0] != ' ') return false;
  rest.remove_prefix(1);
  uint64_t v = 0;
  const size_t nv = ReadDigits(rest, 15, v);
  if (nv == 0) return false;
  rest.remove_prefix(nv);
  if (rest.empty()) {
    value = static_cast<double>(v);
    return true;
  }
  if (rest.size() < 2 || rest[0] != ' ') return false;
  rest.remove_prefix(1);
  uint64_t ts = 0;
  const size_t nt = ReadDigits(rest, 18, ts);
  if (nt == 0 || nt != rest.size()) return false;
  value = static_cast<double>(v);
  timestamp = static_cast<int64_t>(ts);
  return true;
}

// Reads the label block that starts after "{"; `pos` ends just after the closing "}".
Result<void> ReadLabels(std::string_view line, size_t& pos, std::map<std::string, std::string>& out,
                        const std::function<void(std::string_view)>& skipped,
                        std::string_view first_part) {
  std::string key, value;
  enum class State { kKey, kValue, kQuoted, kAfterQuote } state = State::kKey;
  bool saw_eq = false;
  size_t piece_start = pos;
  auto finish = [&](size_t piece_end) {
    if (!saw_eq) {
      std::string_view piece = line.substr(piece_start, piece_end - piece_start);
      if (skipped) skipped(piece);
    } else {
      out[key] = value;
    }
    key.clear();
    value.clear();
    saw_eq = false;
    state = State::kKey;
  };
  for (; pos < line.size(); ++pos) {
    const char c = line[pos];
    switch (state) {
      case State::kKey:
        if (c == '=') {
          saw_eq = true;
          state = State::kValue;
        } else if (c == ',') {
          finish(pos);
          piece_start = pos + 1;
        } else if (c == '}') {
          finish(pos);
          ++pos;
          return {};
        } else if (!IsBlank(c)) {
          key.push_back(c);
        }
        break;
      case State::kValue:
        if (c == '"') {
          state = State::kQuoted;
        } else if (c == ',') {
          finish(pos);
          piece_start = pos + 1;
        } else if (c == '}') {
          finish(pos);
          ++pos;
          return {};
        } else {
          value.push_back(c);  // an unquoted value, kept as written
        }
        break;
      case State::kQuoted:
        if (c == '\\' && pos + 1 < line.size()) {
          const char n = line[++pos];
          value.push_back(n == 'n' ? '\n' : n);
        } else if (c == '"') {
          state = State::kAfterQuote;
        } else {
          value.push_back(c);
        }
        break;
      case State::kAfterQuote:
        if (c == ',') {
          finish(pos);
          piece_start = pos + 1;
        } else if (c == '}') {
          finish(pos);
          ++pos;
          return {};
        }
        break;
    }
  }
  return Errorf("failed to find last delimiter of metric name + attribute part, value is %s",
                first_part);
}

}  // namespace

std::string_view MetricNameOf(std::string_view line) {
  // Every line of a scrape is asked for its name: many bytes at a time, the first '{', blank
  // or tab ends it.
  const char* p = line.data();
  const size_t n = line.size();
  size_t end = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a metric name is mostly two or three such loads.
  const __m128i brace = _mm_set1_epi8('{');
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  for (; end + 16 <= n; end += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(w, brace), _mm_cmpeq_epi8(w, blank)), _mm_cmpeq_epi8(w, tab));
    if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0) {
      return line.substr(0, end + static_cast<size_t>(std::countr_zero(m)));
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    // The lowest set high bit marks the first byte of `w` equal to `c` (higher ones may be
    // false, the lowest never is).
    auto equal = [](uint64_t w, char c) {
      const uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
      return (x - kOnes) & ~x & kHighs;
    };
    for (; end + 8 <= n; end += 8) {
      uint64_t w;
      std::memcpy(&w, p + end, 8);
      if (const uint64_t m = equal(w, '{') | equal(w, ' ') | equal(w, '\t'); m != 0) {
        return line.substr(0, end + static_cast<size_t>(std::countr_zero(m)) / 8);
      }
    }
  }
  while (end < n && p[end] != '{' && !IsBlank(p[end])) ++end;
  return line.substr(0, end);
}

Result<void> ParseSampleParts(std::string_view rest, Split split, double& value,
                              int64_t& timestamp) {
  // Most lines are " <integer>" or " <integer> <integer>": read without the general parsers,
  // which give the same numbers for them.
  if (ReadIntegerParts(rest, value, timestamp)) return {};
  // At most the value and the timestamp are read; a third part is ignored as before.
  std::string_view parts[2];
  size_t count = 0;
  if (split == Split::kRuns) {
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && IsBlank(rest[i])) ++i;
      size_t start = i;
      while (i < rest.size() && !IsBlank(rest[i])) ++i;
      if (i > start) {
        if (count < 2) parts[count] = rest.substr(start, i - start);
        ++count;
      }
    }
  } else {
    if (rest.empty()) {
      return Errorf("unexpected number of parts");
    }
    if (rest[0] != ' ') return Errorf("unexpected number of parts");
    rest.remove_prefix(1);
    while (true) {
      size_t sp = rest.find(' ');
      if (count < 2) parts[count] = rest.substr(0, sp);
      ++count;
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  if (count == 0) return Errorf("unexpected number of parts");
  auto v = ParseFloat(parts[0]);
  if (!v) return v.error();
  value = *v;
  if (count > 1) {
    auto ts = ParseInt(parts[1]);
    if (!ts) return ts.error();
    timestamp = *ts;
  }
  return {};
}

Result<void> SampleReader::Read(std::string_view rest, Split split, double& value,
                                int64_t& timestamp) {
  // " <value digits> <the kept digits>": only the value's digits are read.
  if (size_ != 0 && rest.size() >= size_ + 3 && rest[0] == ' ') {
    const size_t space = rest.size() - size_ - 1;
    uint64_t v = 0;
    if (rest[space] == ' ' && SameBytes(rest.data() + space + 1, digits_, size_) &&
        ReadDigits(rest.substr(1, space - 1), 15, v) == space - 1) {
      value = static_cast<double>(v);
      timestamp = timestamp_;
      return {};
    }
  }
  if (auto read = ParseSampleParts(rest, split, value, timestamp); !read) return read;
  // Keeps the timestamp of a line of the integer shape, which the shortcut reads alike.
  double v = 0;
  int64_t ts = 0;
  const size_t space = rest.rfind(' ');
  if (space != 0 && space != std::string_view::npos && rest.size() - space - 1 <= kMaxDigits &&
      ReadIntegerParts(rest, v, ts)) {
    size_ = rest.size() - space - 1;
    std::memcpy(digits_, rest.data() + space + 1, size_);
    timestamp_ = ts;
  }
  return {};
}

size_t SampleReader::ReadToLineEnd(std::string_view text, double& value, int64_t& timestamp) {
  constexpr size_t kNo = std::string_view::npos;
  const char* p = text.data();
  const size_t n = text.size();
  if (n < 3 || p[0] != ' ') return kNo;
  // The digits from `i`, at most `max` of them; false when there are none, more, or the text
  // ends with them (a line that ends has its line feed after them).
  auto digits = [&](size_t& i, size_t max, uint64_t& out) {
    const size_t from = i;
    uint64_t v = 0;
    for (unsigned d; i < n && (d = static_cast<unsigned char>(p[i]) - '0') <= 9; ++i) {
      v = v * 10 + d;
    }
    out = v;
    return i > from && i - from <= max && i < n;
  };
  size_t i = 1;
  uint64_t v = 0;
  if (!digits(i, 15, v)) return kNo;
  int64_t ts = 0;
  if (p[i] == ' ') {
    ++i;
    if (size_ != 0 && n - i > size_ && SameBytes(p + i, digits_, size_) &&
        static_cast<unsigned>(static_cast<unsigned char>(p[i + size_]) - '0') > 9) {
      // The kept digits, and no more of them.
      ts = timestamp_;
      i += size_;
    } else {
      const size_t from = i;
      uint64_t t = 0;
      if (!digits(i, kMaxDigits, t)) return kNo;
      // Kept as Read keeps a line's of this shape.
      size_ = i - from;
      std::memcpy(digits_, p + from, size_);
      timestamp_ = static_cast<int64_t>(t);
      ts = timestamp_;
    }
  }
  // The line ends here: a line feed, or a carriage return and one.
  if (p[i] == '\r') ++i;
  if (i >= n || p[i] != '\n') return kNo;
  value = static_cast<double>(v);
  timestamp = ts;
  return i;
}

Result<PrometheusMetric> ParsePrometheusLine(std::string_view line, Split split,
                                             const std::function<void(std::string_view)>& skipped,
                                             size_t* label_end) {
  PrometheusMetric m;
  m.Name = std::string(MetricNameOf(line));
  size_t pos = m.Name.size();
  if (pos < line.size() && line[pos] == '{') {
    ++pos;
    // The first part as the error names it: the line up to its first blank outside quotes is
    // not known before the block is read, so the whole rest is named.
    if (auto read = ReadLabels(line, pos, m.Attributes, skipped, line); !read) {
      return read.error();
    }
  }
  if (label_end) *label_end = pos;
  // The parts after the name and its labels.
  std::string_view rest = line.substr(pos);
  if (m.Name.empty()) return Errorf("unexpected number of parts");
  if (auto parts = ParseSampleParts(rest, split, m.Value, m.Timestamp); !parts) {
    return parts.error();
  }
  return m;
}

}  // namespace fq::graph::inputs::k8smetrics
