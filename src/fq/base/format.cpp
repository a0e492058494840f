#include "fq/base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "fq/base/duration.h"
#include "fq/base/utf8.h"

namespace fq {
namespace fmt_internal {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Counts runes for width padding.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void AppendPadding(std::string& out, size_t n, char c) { out.append(n, c); }

// Appends `body` with width padding; `zero_ok` allows zero padding after a sign.
void PadNumber(std::string& out, const FormatSpec& spec, std::string_view body) {
  if (spec.width < 0 || static_cast<size_t>(spec.width) <= body.size()) {
    out.append(body);
    return;
  }
  size_t pad = static_cast<size_t>(spec.width) - body.size();
  if (spec.minus) {
    out.append(body);
    AppendPadding(out, pad, ' ');
  } else if (spec.zero) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    AppendPadding(out, pad, '0');
    out.append(body.substr(sign));
  } else {
    AppendPadding(out, pad, ' ');
    out.append(body);
  }
}

void AppendQuotedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r >= 0x20 && r < 0x7F) : utf8::IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    out.push_back(kHexLower[r >> 4]);
    out.push_back(kHexLower[r & 0xF]);
  } else if (r < 0x10000) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(r >> shift) & 0xF]);
  } else {
    out.append("\\U");
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexLower[(r >> shift) & 0xF]);
  }
}

void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    auto [rune, width] = utf8::DecodeRune(s.substr(i));
    if (rune == utf8::kRuneError && width == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kHexLower[b >> 4]);
      out.push_back(kHexLower[b & 0xF]);
    } else {
      AppendQuotedRune(out, rune, quote, ascii_only);
    }
    i += width;
  }
  out.push_back(quote);
}

bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [rune, width] = utf8::DecodeRune(s.substr(i));
    i += width;
    if (width > 1) {
      if (rune == 0xFEFF) return false;
      continue;
    }
    if (rune == utf8::kRuneError) return false;
    if ((rune < ' ' && rune != '\t') || rune == '`' || rune == 0x7F) return false;
  }
  return true;
}

void AppendHexText(std::string& out, const FormatSpec& spec, std::string_view s) {
  const char* digits = spec.verb == 'X' ? kHexUpper : kHexLower;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) out.push_back(' ');
    if (spec.sharp && (spec.space || i == 0)) out.append(spec.verb == 'X' ? "0X" : "0x");
    unsigned char b = static_cast<unsigned char>(s[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
}

// Writes the text form of a string for verbs s, v, q, x, X into `out` without padding.
void TextBody(std::string& out, const FormatSpec& spec, std::string_view text) {
  switch (spec.verb) {
    case 'q':
      if (spec.sharp && CanBackquote(text)) {
        out.push_back('`');
        out.append(text);
        out.push_back('`');
      } else {
        AppendQuoted(out, text, '"', spec.plus);
      }
      break;
    case 'x':
    case 'X':
      AppendHexText(out, spec, text);
      break;
    case 'v':
      if (spec.sharp) {  // %#v: the source form, a quoted string
        AppendQuoted(out, text, '"', false);
        break;
      }
      out.append(text);
      break;
    default:
      out.append(text);
  }
}

std::string_view TruncateRunes(std::string_view s, int precision) {
  if (precision < 0) return s;
  size_t i = 0;
  int n = 0;
  while (i < s.size() && n < precision) {
    i += utf8::DecodeRune(s.substr(i)).second;
    ++n;
  }
  return s.substr(0, i);
}

// Integer body: sign, prefix and digits, with precision as a minimum digit count.
void IntegerBody(std::string& out, const FormatSpec& spec, bool negative, uint64_t magnitude) {
  char digits[72];
  char* end = digits + sizeof(digits);
  char* p = end;
  int base = 10;
  const char* table = kHexLower;
  switch (spec.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; table = kHexUpper; break;
    case 'o':
    case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  if (magnitude == 0 && spec.precision == 0) {
    // %.0d of zero prints nothing.
  } else {
    do {
      *--p = table[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
  }
  int ndigits = static_cast<int>(end - p);
  if (negative) {
    out.push_back('-');
  } else if (spec.plus && spec.verb != 'v') {  // %+v asks for field names, not signs
    out.push_back('+');
  } else if (spec.space) {
    out.push_back(' ');
  }
  if (spec.verb == 'O') out.append("0o");
  if (spec.sharp) {
    if (base == 16) out.append(spec.verb == 'X' ? "0X" : "0x");
    if (base == 8 && spec.verb == 'o' && (ndigits == 0 || *p != '0')) out.push_back('0');
    if (base == 2) out.append("0b");
  }
  for (int i = ndigits; i < spec.precision; ++i) out.push_back('0');
  out.append(p, end);
}

void FormatInteger(std::string& out, const FormatSpec& spec, bool negative, uint64_t magnitude,
                   std::string_view type_name, bool is_signed, int64_t signed_value) {
  switch (spec.verb) {
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b': {
      if (spec.width < 0) {
        IntegerBody(out, spec, negative, magnitude);
        return;
      }
      std::string body;
      IntegerBody(body, spec, negative, magnitude);
      // Go ignores the zero flag when a precision is given.
      FormatSpec s = spec;
      if (s.precision >= 0) s.zero = false;
      PadNumber(out, s, body);
      return;
    }
    case 'c': {
      std::string body;
      utf8::AppendRune(body, negative || magnitude > 0x10FFFF ? utf8::kRuneError
                                                              : static_cast<uint32_t>(magnitude));
      Pad(out, spec, body);
      return;
    }
    case 'q': {
      std::string body;
      uint32_t r = negative || magnitude > 0x10FFFF ? utf8::kRuneError
                                                    : static_cast<uint32_t>(magnitude);
      body.push_back('\'');
      AppendQuotedRune(body, r, '\'', spec.plus);
      body.push_back('\'');
      Pad(out, spec, body);
      return;
    }
    case 'U': {
      std::string body = "U+";
      char hex[17];
      int n = 0;
      uint64_t m = magnitude;
      do {
        hex[n++] = kHexUpper[m & 0xF];
        m >>= 4;
      } while (m != 0);
      for (int i = n; i < 4; ++i) body.push_back('0');
      while (n > 0) body.push_back(hex[--n]);
      Pad(out, spec, body);
      return;
    }
    default: {
      std::string text;
      if (is_signed) {
        text = std::to_string(signed_value);
      } else {
        text = std::to_string(magnitude);
      }
      BadVerb(out, spec, type_name, text);
    }
  }
}

// Splits the shortest round-trip decimal of v into digits and a decimal point position:
// v = 0.d1d2d3... * 10^dp.
struct Decimal {
  char digits[32];
  int nd = 0;
  int dp = 0;
};

void ShortestDecimal(double v, int bits, Decimal& d) {
  char buf[64];
  std::to_chars_result r = bits == 32
      ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific)
      : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  // buf holds d[.ddd]e±XX
  const char* p = buf;
  const char* end = r.ptr;
  d.nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;
    bool neg = *p == '-';
    ++p;
    while (p < end) exp = exp * 10 + (*p++ - '0');
    if (neg) exp = -exp;
  }
  // Drop trailing zeros of the mantissa (0 keeps one digit).
  while (d.nd > 1 && d.digits[d.nd - 1] == '0') --d.nd;
  d.dp = exp + 1;
}

void AppendExponent(std::string& out, int exp, char e) {
  out.push_back(e);
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out.append(std::to_string(exp));
  }
}

// Go's %v / %g with shortest precision: exponent form when exp < -4 || exp >= 6 (or the
// given precision, for %.Ng handled by the caller through printf-style formatting).
void ShortestBody(std::string& out, double v, int bits, char e) {
  Decimal d;
  ShortestDecimal(std::fabs(v), bits, d);
  if (std::signbit(v)) out.push_back('-');
  if (d.nd == 1 && d.digits[0] == '0') {
    out.push_back('0');
    return;
  }
  int exp = d.dp - 1;
  if (exp < -4 || exp >= 6) {  // the shortest form switches to an exponent at 1e+06
    out.push_back(d.digits[0]);
    if (d.nd > 1) {
      out.push_back('.');
      out.append(d.digits + 1, d.nd - 1);
    }
    AppendExponent(out, exp, e);
    return;
  }
  if (d.dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.dp), '0');
    out.append(d.digits, d.nd);
  } else if (d.dp >= d.nd) {
    out.append(d.digits, d.nd);
    out.append(static_cast<size_t>(d.dp - d.nd), '0');
  } else {
    out.append(d.digits, d.dp);
    out.push_back('.');
    out.append(d.digits + d.dp, d.nd - d.dp);
  }
}

// Fixed (%f), exponent (%e) or general (%g) with an explicit precision.
void PrecisionBody(std::string& out, double v, char verb, int precision) {
  char buf[512];
  std::chars_format format = std::chars_format::fixed;
  char lower = static_cast<char>(verb | 0x20);
  if (lower == 'e') format = std::chars_format::scientific;
  if (lower == 'g') format = std::chars_format::general;
  auto r = std::to_chars(buf, buf + sizeof(buf), v, format, precision);
  if (r.ec != std::errc()) {
    // Enormous fixed output: fall back to a heap buffer.
    std::string big(4096, '\0');
    auto r2 = std::to_chars(big.data(), big.data() + big.size(), v, format, precision);
    big.resize(r2.ptr - big.data());
    out.append(big);
    return;
  }
  std::string_view s(buf, r.ptr - buf);
  if (verb == 'E' || verb == 'G') {
    for (char c : s) out.push_back(c == 'e' ? 'E' : c);
  } else {
    out.append(s);
  }
}

}  // namespace

void Pad(std::string& out, const FormatSpec& spec, std::string_view text) {
  if (spec.width < 0) {
    out.append(text);
    return;
  }
  size_t runes = RuneCount(text);
  if (static_cast<size_t>(spec.width) <= runes) {
    out.append(text);
    return;
  }
  size_t pad = static_cast<size_t>(spec.width) - runes;
  if (spec.minus) {
    out.append(text);
    AppendPadding(out, pad, ' ');
  } else {
    AppendPadding(out, pad, spec.zero ? '0' : ' ');
    out.append(text);
  }
}

void BadVerb(std::string& out, const FormatSpec& spec, std::string_view type_name,
             std::string_view value_text) {
  out.append("%!");
  utf8::AppendRune(out, static_cast<unsigned char>(spec.verb));
  out.push_back('(');
  out.append(type_name);
  out.push_back('=');
  out.append(value_text);
  out.push_back(')');
}

void FormatText(std::string& out, const FormatSpec& spec, std::string_view text,
                std::string_view type_name) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X': {
      std::string_view t = spec.verb == 'x' || spec.verb == 'X' ? text
                                                                : TruncateRunes(text, spec.precision);
      if (spec.width < 0) {
        TextBody(out, spec, t);
      } else {
        std::string body;
        TextBody(body, spec, t);
        FormatSpec s = spec;
        s.zero = false;
        Pad(out, s, body);
      }
      return;
    }
    default:
      BadVerb(out, spec, type_name, text);
  }
}

void FormatBytes(std::string& out, const FormatSpec& spec, std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (spec.verb) {
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FormatText(out, spec, text, "[]uint8");
      return;
    default:
      FormatSequence(out, spec, bytes);
  }
}

void FormatSigned(std::string& out, const FormatSpec& spec, int64_t v, std::string_view type_name) {
  bool negative = v < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  FormatInteger(out, spec, negative, magnitude, type_name, true, v);
}

void FormatUnsigned(std::string& out, const FormatSpec& spec, uint64_t v,
                    std::string_view type_name) {
  FormatInteger(out, spec, false, v, type_name, false, 0);
}

void FormatFloat(std::string& out, const FormatSpec& spec, double v, int bits,
                 std::string_view type_name) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? "+Inf" : "-Inf";
  }
  switch (spec.verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      break;
    default: {
      std::string text;
      ShortestBody(text, v, bits, 'e');
      BadVerb(out, spec, type_name, text);
      return;
    }
  }
  if (body.empty()) {
    const bool sign = spec.plus && spec.verb != 'v';  // %+v asks for field names, not signs
    if (sign && !std::signbit(v)) body.push_back('+');
    if (spec.space && !sign && !std::signbit(v)) body.push_back(' ');
    char verb = spec.verb == 'v' ? 'g' : spec.verb;
    if ((verb == 'g' || verb == 'G') && spec.precision < 0) {
      ShortestBody(body, v, bits, verb == 'G' ? 'E' : 'e');
    } else {
      int precision = spec.precision < 0 ? 6 : spec.precision;
      PrecisionBody(body, v, verb, precision);
    }
  } else if (spec.width >= 0 && spec.zero) {
    // Infinities and NaN are padded with spaces.
    FormatSpec s = spec;
    s.zero = false;
    PadNumber(out, s, body);
    return;
  }
  if (spec.width < 0) {
    out.append(body);
  } else {
    PadNumber(out, spec, body);
  }
}

void FormatBool(std::string& out, const FormatSpec& spec, bool v) {
  if (spec.verb == 'v' || spec.verb == 't') {
    Pad(out, spec, v ? "true" : "false");
  } else {
    BadVerb(out, spec, "bool", v ? "true" : "false");
  }
}

void FormatNil(std::string& out, const FormatSpec& spec) {
  if (spec.verb == 'v') {
    Pad(out, spec, "<nil>");
  } else {
    out.append("%!");
    out.push_back(spec.verb);
    out.append("(<nil>)");
  }
}

void FormatDurationValue(std::string& out, const FormatSpec& spec, std::chrono::nanoseconds d) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FormatText(out, spec, FormatDuration(d), "time.Duration");
      return;
    default:
      FormatSigned(out, spec, d.count(), "time.Duration");
  }
}

std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  FormatTo(out, format, args);
  return out;
}

Error ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  const Error* wrapped = nullptr;
  FormatTo(out, format, args, &wrapped);
  if (wrapped != nullptr) return Error(std::move(out), *wrapped);
  return Error(std::move(out));
}

void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args,
              const Error** wrapped) {
  out.reserve(out.size() + format.size() + args.size() * 8);
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t start = i;
    while (i < n && format[i] != '%') ++i;
    if (i > start) out.append(format.data() + start, i - start);
    if (i >= n) break;
    ++i;  // skip '%'
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    FormatSpec spec;
    // flags
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    // width
    if (i < n && format[i] == '*') {
      ++i;
      int w = 0;
      if (argi < args.size() && args[argi].as_int(args[argi].value, w)) {
        spec.width = w;
        if (w < 0) {
          spec.minus = true;
          spec.zero = false;
          spec.width = -w;
        }
      } else {
        out.append("%!(BADWIDTH)");
      }
      ++argi;
    } else {
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
        if (spec.width > 1000000) spec.width = 1000000;
        ++i;
      }
    }
    // precision
    if (i < n && format[i] == '.') {
      ++i;
      spec.precision = 0;
      if (i < n && format[i] == '*') {
        ++i;
        int p = 0;
        if (argi < args.size() && args[argi].as_int(args[argi].value, p) && p >= 0) {
          spec.precision = p;
        } else {
          out.append("%!(BADPREC)");
          spec.precision = -1;
        }
        ++argi;
      } else {
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          spec.precision = spec.precision * 10 + (format[i] - '0');
          if (spec.precision > 1000000) spec.precision = 1000000;
          ++i;
        }
      }
    }
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is one rune.
    auto [verb_rune, verb_width] = utf8::DecodeRune(format.substr(i));
    i += verb_width;
    if (verb_rune == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out.append("%!");
      utf8::AppendRune(out, verb_rune);
      out.append("(MISSING)");
      continue;
    }
    const Arg& arg = args[argi++];
    if (verb_rune == 'T') {
      FormatSpec s = spec;
      s.verb = 's';
      FormatText(out, s, arg.type_name(arg.value));
      continue;
    }
    if (verb_rune == 'w') {
      if (arg.error != nullptr) {
        if (wrapped != nullptr && *wrapped == nullptr) *wrapped = arg.error;
        spec.verb = 'v';
        arg.format(out, spec, arg.value);
      } else {
        out.append("%!w(");
        out.append(arg.type_name(arg.value));
        out.push_back('=');
        FormatSpec s;
        arg.format(out, s, arg.value);
        out.push_back(')');
      }
      continue;
    }
    if (verb_rune > 0x7F) {
      std::string text;
      arg.format(text, FormatSpec{}, arg.value);
      out.append("%!");
      utf8::AppendRune(out, verb_rune);
      out.push_back('(');
      out.append(arg.type_name(arg.value));
      out.push_back('=');
      out.append(text);
      out.push_back(')');
      continue;
    }
    spec.verb = static_cast<char>(verb_rune);
    arg.format(out, spec, arg.value);
  }
  if (argi < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out.append(", ");
      out.append(args[k].type_name(args[k].value));
      out.push_back('=');
      args[k].format(out, FormatSpec{}, args[k].value);
    }
    out.push_back(')');
  }
}

}  // namespace fmt_internal

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  fmt_internal::AppendQuoted(out, text, '"', false);
  return out;
}

std::string FormatFloatShortest(double v, int bits) {
  std::string out;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  fmt_internal::ShortestBody(out, v, bits, 'e');
  return out;
}

}  // namespace fq
