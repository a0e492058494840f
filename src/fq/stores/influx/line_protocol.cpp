#include "fq/stores/influx/line_protocol.h"

#include <charconv>
#include <cmath>

#include "fq/base/ascii.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"

namespace fq::stores::influx {
namespace {

bool Escapable(char c, bool measurement) {
  return c == ',' || c == ' ' || c == '\n' || c == '\r' || (!measurement && c == '=');
}

void Escape(std::string& out, std::string_view text, bool measurement) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash before an escaped character or at the end would escape the separator that
    // follows it: it is written doubled, which reads back as one backslash.
    if (c == '\\' && (i + 1 == text.size() || Escapable(text[i + 1], measurement))) {
      out.append("\\\\");
      continue;
    }
    // A line break would end the line and has no escaped form: it becomes an escaped space.
    if (c == '\n' || c == '\r') {
      out.append("\\ ");
      continue;
    }
    if (Escapable(c, measurement)) out.push_back('\\');
    out.push_back(c);
  }
}

bool AppendField(std::string& out, const FieldValue& v) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return false;
          out += FormatFloatShortest(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x) + "i";
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out += std::to_string(x) + "u";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else {
          out.push_back('"');
          for (char c : x) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
          }
          out.push_back('"');
        }
        return true;
      },
      v);
}

}  // namespace

bool AppendLine(std::string& out, const Point& point) {
  if (point.Measurement.empty()) return false;
  const size_t start = out.size();
  Escape(out, point.Measurement, true);
  for (const auto& [k, v] : point.Tags) {
    if (k.empty() || v.empty()) continue;
    out.push_back(',');
    Escape(out, k, false);
    out.push_back('=');
    Escape(out, v, false);
  }
  bool first = true;
  for (const auto& [k, v] : point.Fields) {
    const size_t mark = out.size();
    out.push_back(first ? ' ' : ',');
    Escape(out, k, false);
    out.push_back('=');
    if (!AppendField(out, v)) {
      out.resize(mark);
      continue;
    }
    first = false;
  }
  if (first) {
    out.resize(start);
    return false;
  }
  out.push_back(' ');
  out += std::to_string(point.Time);
  out.push_back('\n');
  return true;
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
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return Errorf("invalid long %q", std::string(text));
    return Cell(v);
  }
  if (type == "unsignedLong") {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return Errorf("invalid unsignedLong %q", std::string(text));
    return Cell(v);
  }
  if (type == "double") {
    if (text == "+Inf") return Cell(HUGE_VAL);
    if (text == "-Inf") return Cell(-HUGE_VAL);
    if (text == "NaN") return Cell(std::nan(""));
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return Errorf("invalid double %q", std::string(text));
    return Cell(v);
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
