#include "fq/stores/influx/line_protocol.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "fq/base/ascii.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/codec/json.h"

namespace fq::stores::influx {
namespace {

// Bit 1: escaped everywhere; bit 2: escaped in tags and field keys only; bit 4: a backslash.
constexpr std::array<uint8_t, 256> kSpecial = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {',', ' ', '\n', '\r'}) t[c] = 1;
  t['='] = 2;
  t['\\'] = 4;
  return t;
}();
constexpr uint8_t kMeasurementMask = 5;
constexpr uint8_t kKeyMask = 7;

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p has an escape (in keys, `with_equals`: "=" too).
[[gnu::always_inline]] inline unsigned SpecialMask16(const unsigned char* p, bool with_equals) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if (with_equals) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// True when no byte of `text` has an escape under `mask`: checked 16 bytes at a time, short
// texts (most tags) in one block gathered with overlapping loads.
[[gnu::always_inline]] inline bool Plain(std::string_view text, uint8_t mask) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
#if defined(__SSE2__)
  const bool eq = (mask & 2) != 0;
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (SpecialMask16(p + i, eq) != 0) return false;
    }
    return i == n || SpecialMask16(p + n - 16, eq) == 0;
  }
  if (n >= 4) {
    // Repeated bytes do not change whether any has an escape.
    alignas(16) unsigned char block[16];
    if (n >= 8) {
      std::memcpy(block, p, 8);
      std::memcpy(block + 8, p + n - 8, 8);
    } else {
      for (int k = 0; k < 16; k += 8) {
        std::memcpy(block + k, p, 4);
        std::memcpy(block + k + 4, p + n - 4, 4);
      }
    }
    return SpecialMask16(block, eq) == 0;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    if ((kSpecial[p[i]] & mask) != 0) return false;
  }
  return true;
}

// Copies n bytes with at most two loads and stores for texts of up to 16 bytes.
[[gnu::always_inline]] inline char* CopyTo(char* dst, const char* src, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
  return dst + n;
}

// Writes `text` with the protocol's escapes at `p` (room for twice its length) and returns the
// end. A line break would end the line and has no escaped form: it becomes an escaped space. A
// backslash before an escaped character or at the end would escape the separator that follows
// it: it is written doubled, which reads back as one backslash.
[[gnu::noinline]] char* EscapeSlow(char* p, std::string_view text, uint8_t mask) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const uint8_t kind = kSpecial[static_cast<unsigned char>(c)] & mask;
    if (kind == 0) {
      *p++ = c;
    } else if (kind == 4) {
      *p++ = '\\';
      if (i + 1 == n || (kSpecial[static_cast<unsigned char>(text[i + 1])] & mask & 3) != 0) *p++ = '\\';
    } else if (c == '\n' || c == '\r') {
      *p++ = '\\';
      *p++ = ' ';
    } else {
      *p++ = '\\';
      *p++ = c;
    }
  }
  return p;
}

// EscapeSlow, with texts that need no escape (most) copied whole.
[[gnu::always_inline]] inline char* EscapeTo(char* p, std::string_view text, uint8_t mask) {
  if (Plain(text, mask)) return CopyTo(p, text.data(), text.size());
  return EscapeSlow(p, text, mask);
}

template <class Num>
char* NumberTo(char* p, Num v) {
  return std::to_chars(p, p + 32, v).ptr;
}

// The most bytes a field's value takes.
size_t FieldBound(const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return 2 * s->size() + 2;
  return 33;  // a number with its type letter, or a bool
}
size_t FieldBound(double) { return 33; }

// Writes a float, or returns null for one without a line-protocol form (NaN, infinities).
char* FieldTo(char* p, double x) {
  if (!std::isfinite(x)) return nullptr;
  return NumberTo(p, x);  // the shortest text that reads back as the same value
}

// Writes the value, or returns null for a float without a line-protocol form.
char* FieldTo(char* p, const FieldValue& v) {
  return std::visit(
      [p](const auto& x) mutable -> char* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          return FieldTo(p, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          p = NumberTo(p, x);
          *p++ = 'i';
          return p;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          p = NumberTo(p, x);
          *p++ = 'u';
          return p;
        } else if constexpr (std::is_same_v<T, bool>) {
          const std::string_view t = x ? "true" : "false";
          return std::copy(t.begin(), t.end(), p);
        } else {
          *p++ = '"';
          for (char c : x) {
            if (c == '"' || c == '\\') *p++ = '\\';
            *p++ = c;
          }
          *p++ = '"';
          return p;
        }
      },
      v);
}

// The line of a Point or a PointView.
template <class P>
bool AppendLineOf(std::string& out, const P& point) {
  if (point.Measurement.empty()) return false;
  using Tag = typename decltype(P::Tags)::value_type;
  // Tags in key order, the last of equal keys kept; a sorted list (the usual case) as it is.
  bool sorted = true;
  for (size_t i = 1; i < point.Tags.size() && sorted; ++i) {
    sorted = KeyLess(point.Tags[i - 1].first, point.Tags[i].first);
  }
  std::vector<const Tag*> order;
  if (!sorted) {
    for (const auto& tag : point.Tags) order.push_back(&tag);
    std::stable_sort(order.begin(), order.end(),
                     [](const Tag* a, const Tag* b) { return KeyLess(a->first, b->first); });
    std::vector<const Tag*> unique;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + 1 == order.size() || order[i + 1]->first != order[i]->first) {
        unique.push_back(order[i]);
      }
    }
    order.swap(unique);
  }
  size_t bound = 2 * point.Measurement.size() + 2 + 24;
  for (const auto& [k, v] : point.Tags) bound += 2 * (k.size() + v.size()) + 2;
  for (const auto& [k, v] : point.Fields) bound += 2 * k.size() + 2 + FieldBound(v);

  const size_t start = out.size();
  bool written = false;
  out.resize_and_overwrite(start + bound, [&](char* buf, size_t) -> size_t {
    char* p = EscapeTo(buf + start, point.Measurement, kMeasurementMask);
    auto tag = [&p](const Tag& t) {
      // The protocol has no empty tag key or value.
      if (t.first.empty() || t.second.empty()) return;
      *p++ = ',';
      p = EscapeTo(p, t.first, kKeyMask);
      *p++ = '=';
      p = EscapeTo(p, t.second, kKeyMask);
    };
    if (sorted) {
      for (const auto& t : point.Tags) tag(t);
    } else {
      for (const Tag* t : order) tag(*t);
    }
    bool first = true;
    for (const auto& [k, v] : point.Fields) {
      char* mark = p;
      *p++ = first ? ' ' : ',';
      p = EscapeTo(p, k, kKeyMask);
      *p++ = '=';
      char* end = FieldTo(p, v);
      if (end == nullptr) {
        p = mark;  // left out
        continue;
      }
      p = end;
      first = false;
    }
    if (first) return start;  // no field: no line
    *p++ = ' ';
    p = NumberTo(p, point.Time);
    *p++ = '\n';
    written = true;
    return static_cast<size_t>(p - buf);
  });
  return written;
}

bool PairLess(const std::pair<std::string, std::string>& a, std::string_view key) {
  return KeyLess(a.first, key);
}

}  // namespace

const std::string* FindTag(const TagList& tags, std::string_view key) {
  for (const auto& [k, v] : tags) {
    if (k == key) return &v;
  }
  return nullptr;
}

void SetTag(TagList& tags, std::string_view key, std::string_view value) {
  auto it = std::lower_bound(tags.begin(), tags.end(), key, PairLess);
  if (it != tags.end() && it->first == key) {
    it->second.assign(value);
  } else {
    tags.emplace(it, std::string(key), std::string(value));
  }
}

bool AppendLine(std::string& out, const Point& point) { return AppendLineOf(out, point); }

bool AppendLine(std::string& out, const PointView& point) { return AppendLineOf(out, point); }

Point ToPoint(const PointView& view) {
  Point p;
  p.Measurement.assign(view.Measurement);
  p.Tags.reserve(view.Tags.size());
  for (const auto& [k, v] : view.Tags) p.Tags.emplace_back(k, v);
  p.Fields.reserve(view.Fields.size());
  for (const auto& [k, v] : view.Fields) p.Fields.emplace_back(std::string(k), v);
  p.Time = view.Time;
  return p;
}

// ---- annotated CSV ---------------------------------------------------------------------------

Result<std::optional<std::vector<std::string>>> QueryTableResult::ReadRow() {
  if (pos_ >= csv_.size()) return std::optional<std::vector<std::string>>();
  ++line_;
  std::vector<std::string> fields;
  std::string cur;
  bool quoted = false;
  while (pos_ < csv_.size()) {
    const char c = csv_[pos_++];
    if (quoted) {
      if (c == '"') {
        if (pos_ < csv_.size() && csv_[pos_] == '"') {
          cur.push_back('"');
          ++pos_;
        } else {
          quoted = false;
        }
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(cur));
      cur.clear();
    } else if (c == '\r') {
      continue;
    } else if (c == '\n') {
      fields.push_back(std::move(cur));
      return std::optional(std::move(fields));
    } else {
      cur.push_back(c);
    }
  }
  if (quoted) return Errorf("influx query: line %d: unterminated quoted field", line_);
  fields.push_back(std::move(cur));
  return std::optional(std::move(fields));
}

namespace {

Result<Cell> Decode(std::string_view type, std::string_view text) {
  if (type == "string" || type.empty()) return Cell(std::string(text));
  if (text.empty()) return Cell();
  if (type == "long" || type == "duration") {
    if (type == "duration") {
      auto d = ParseDuration(text);
      if (!d) return Errorf("invalid duration %q", std::string(text));
      return Cell(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*d).count()));
    }
    const auto v = number::ParseInt(text);
    if (!v) return Errorf("invalid long %q", std::string(text));
    return Cell(*v);
  }
  if (type == "unsignedLong") {
    const auto v = number::ParseUint(text);
    if (!v) return Errorf("invalid unsignedLong %q", std::string(text));
    return Cell(*v);
  }
  if (type == "double") {
    const auto v = number::ParseFloat(text);
    if (!v) return Errorf("invalid double %q", std::string(text));
    return Cell(*v);
  }
  if (type == "boolean") {
    if (text == "true") return Cell(true);
    if (text == "false") return Cell(false);
    return Errorf("invalid boolean %q", std::string(text));
  }
  if (type.starts_with("dateTime")) {
    auto t = codec::ParseTime(text);
    if (!t) return Errorf("invalid dateTime %q", std::string(text));
    return Cell(std::chrono::time_point_cast<std::chrono::nanoseconds>(*t));
  }
  if (type == "base64Binary") {
    auto b = codec::DecodeStdBase64(text, true);
    if (!b) return Errorf("invalid base64Binary %q", std::string(text));
    return Cell(std::move(*b));
  }
  return Errorf("unknown data type %q", std::string(type));
}

}  // namespace

Result<bool> QueryTableResult::Next() {
  while (true) {
    auto row = ReadRow();
    if (!row) return row.error();
    if (!*row) return false;
    std::vector<std::string>& f = **row;
    if (f.size() == 1 && f[0].empty()) {
      // A blank line: the next table brings its own annotations and header.
      types_.clear();
      defaults_.clear();
      columns_.clear();
      header_seen_ = false;
      continue;
    }
    if (!f[0].empty() && f[0].front() == '#') {
      if (f[0] == "#datatype") {
        types_ = f;
      } else if (f[0] == "#default") {
        defaults_ = f;
      }
      header_seen_ = false;
      continue;
    }
    if (!header_seen_) {
      columns_ = f;
      header_seen_ = true;
      continue;
    }
    if (f.size() != columns_.size()) {
      return Errorf("influx query: line %d has %d fields, the header %d", line_, f.size(), columns_.size());
    }
    // An error table carries the query's failure.
    if (columns_.size() >= 3 && columns_[1] == "error" && columns_[2] == "reference") {
      return Errorf("influx query failed: %s", f[1]);
    }
    if (columns_.size() >= 2 && columns_[0] == "error" && columns_[1] == "reference") {
      return Errorf("influx query failed: %s", f[0]);
    }
    record_ = FluxRecord{};
    for (size_t i = 1; i < f.size(); ++i) {
      const std::string& name = columns_[i];
      std::string text = f[i];
      if (text.empty() && i < defaults_.size()) text = defaults_[i];
      const std::string_view type = i < types_.size() ? std::string_view(types_[i]) : std::string_view("string");
      auto cell = Decode(type, text);
      if (!cell) {
        return Errorf("influx query: line %d, column %q: %v", line_, name, cell.error());
      }
      if (name == "table") {
        if (const auto* t = std::get_if<int64_t>(&*cell)) record_.table = static_cast<int>(*t);
      }
      record_.values[name] = std::move(*cell);
    }
    return true;
  }
}

}  // namespace fq::stores::influx
