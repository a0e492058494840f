#include "fq/graph/inputs/hec/events.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "fq/base/format.h"
#include "fq/codec/json.h"

namespace fq::graph::inputs::hec {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON object that starts at `pos` (strings and nesting respected); npos when
// the text ends first.
size_t ObjectEnd(std::string_view s, size_t pos) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}


Result<std::string> OptionalText(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (v == nullptr || v->IsNull()) return std::string();
  auto text = v->AsText();
  if (!text) return Errorf("json: %q is not a string", key);
  return std::string(*text);
}

// Seconds since 1970 in milliseconds. Senders write whole seconds, seconds with a fraction
// ("1700000000.123"), and either as a JSON number or in quotes (the collectors' own logging
// libraries quote every time they send).
Result<int64_t> TimeMillis(const Value& t) {
  if (auto i = t.AsInt64()) {
    return std::clamp(*i, INT64_MIN / 1000, INT64_MAX / 1000) * 1000;
  }
  std::optional<double> seconds = t.AsFloat64();
  if (auto text = t.AsText()) {
    const std::string digits(*text);
    char* end = nullptr;
    const double parsed = std::strtod(digits.c_str(), &end);
    const bool numeric =
        !digits.empty() && end == digits.c_str() + digits.size() &&
        (std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '-');
    if (!numeric) return Errorf("json: \"time\" %q is not a number of seconds", *text);
    seconds = parsed;
  }
  if (!seconds || !std::isfinite(*seconds)) return Errorf("json: \"time\" is not a number");
  const double ms = std::round(*seconds * 1000);
  if (ms >= 9.2e18) return INT64_MAX;
  if (ms <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(ms);
}

Result<Event> DecodeEvent(std::string_view text) {
  auto parsed = codec::ParseJson(text, {.keep_integers = true});
  if (!parsed) return parsed.error();
  const ValueMap* m = parsed->AsMap();
  if (m == nullptr) return Errorf("json: an event is not an object");
  Event e;
  if (const Value* t = m->Find("time"); t != nullptr && !t->IsNull()) {
    auto ms = TimeMillis(*t);
    if (!ms) return ms.error();
    e.time_ms = *ms;
  }
  for (auto [key, out] : {std::pair{"host", &e.host},
                          {"source", &e.source},
                          {"sourcetype", &e.sourcetype},
                          {"index", &e.index}}) {
    auto v = OptionalText(*m, key);
    if (!v) return v.error();
    *out = std::move(*v);
  }
  // An event is text or any JSON value (a logging library sends an object of the message and
  // its severity); a value other than text is kept as its JSON text.
  if (const Value* ev = m->Find("event"); ev != nullptr && !ev->IsNull()) {
    if (auto t = ev->AsText()) {
      e.event = std::string(*t);
    } else {
      auto json = codec::ToJson(*ev);
      if (!json) return json.error();
      e.event = std::move(*json);
    }
  }
  if (const Value* f = m->Find("fields"); f != nullptr && !f->IsNull()) {
    if (f->AsMap() == nullptr) return Errorf("json: \"fields\" is not an object");
    e.fields = *f->AsMap();
  }
  return e;
}

}  // namespace

Result<std::vector<Event>> DecodeEvents(std::string_view body) {
  std::vector<Event> out;
  size_t pos = 0;
  for (;;) {
    while (pos < body.size() && IsBlank(body[pos])) ++pos;
    if (pos == body.size()) return out;
    if (body[pos] != '{')
      return Errorf("json: invalid character %q looking for an event", body.substr(pos, 1));
    size_t end = ObjectEnd(body, pos);
    if (end == std::string_view::npos) return Errorf("unexpected EOF");
    auto e = DecodeEvent(body.substr(pos, end - pos));
    if (!e) return e.error();
    out.push_back(std::move(*e));
    pos = end;
  }
}


}  // namespace fq::graph::inputs::hec
