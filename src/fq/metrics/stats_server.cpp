#include "fq/metrics/stats_server.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "fq/base/format.h"
#include "fq/metrics/internal/stats_server_state.h"
#include "fq/runtime/logger.h"

namespace fq::metrics::exp {
namespace {

struct State {
  std::mutex mu;
  bool started = false;
  std::map<std::string, ValueFunc, std::less<>> values;
  std::map<std::string, PromFunc, std::less<>> proms;
  std::map<std::string, ValueFunc, std::less<>> healths;
};

State& S() {
  static State* s = new State();  // never destroyed: published functions may outlive statics
  return *s;
}

std::string SampleName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '.' || c == '/' || c == '-') c = '_';
  }
  return out;
}

void AppendEscapedLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

// JSON has no NaN or infinities; like the encoder the documents' readers expect, refuse them.
Result<boost::json::value> ToJson(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      return boost::json::value(nullptr);
    case ValueKind::kBool:
      return boost::json::value(*v.AsBool());
    case ValueKind::kFloat32:
    case ValueKind::kFloat64: {
      const double d = *v.WidenFloat();
      if (!std::isfinite(d)) {
        return Errorf("json: unsupported value: %s", FormatFloatShortest(d));
      }
      return boost::json::value(d);
    }
    case ValueKind::kList: {
      boost::json::array arr;
      for (const auto& e : *v.AsList()) {
        auto j = ToJson(e);
        if (!j) return j.error();
        arr.push_back(std::move(*j));
      }
      return boost::json::value(std::move(arr));
    }
    case ValueKind::kTextList: {
      boost::json::array arr;
      for (const auto& e : *v.AsTextList()) arr.emplace_back(e);
      return boost::json::value(std::move(arr));
    }
    case ValueKind::kMap: {
      boost::json::object obj;
      for (const auto& [k, e] : *v.AsMap()) {
        auto j = ToJson(e);
        if (!j) return j.error();
        obj[k] = std::move(*j);
      }
      return boost::json::value(std::move(obj));
    }
    case ValueKind::kTextMap: {
      boost::json::object obj;
      for (const auto& [k, e] : *v.AsTextMap()) obj[k] = e;
      return boost::json::value(std::move(obj));
    }
    case ValueKind::kObject:
      return Errorf("json: unsupported type: %T", v);
    default:
      break;
  }
  if (v.IsSignedInteger()) return boost::json::value(*v.WidenSigned());
  if (v.IsUnsignedInteger()) return boost::json::value(*v.WidenUnsigned());
  if (auto t = v.AsText())
    return boost::json::value(boost::json::string_view(t->data(), t->size()));
  // Bytes and tagged texts: their text.
  return boost::json::value(Sprintf("%v", v));
}

std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::json::array args;
  std::string_view rest = raw;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return boost::json::serialize(args);
}

// Memory figures of the process from the kernel, in bytes.
std::string MemStats() {
  std::ifstream in("/proc/self/status");
  boost::json::object out;
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"VmRSS", "VmSize", "VmHWM", "VmData", "RssAnon", "RssFile"}) {
      std::string_view l = line;
      if (l.starts_with(key) && l.size() > std::strlen(key) && l[std::strlen(key)] == ':') {
        std::istringstream fields(line.substr(std::strlen(key) + 1));
        int64_t kb = 0;
        fields >> kb;
        out[key] = kb * 1024;
      }
    }
  }
  return boost::json::serialize(out);
}

// Calls every function under the lock held by the caller.
boost::json::object CollectLocked(const std::map<std::string, ValueFunc, std::less<>>& fns,
                                  std::vector<std::string>* failures) {
  boost::json::object out;
  for (const auto& [name, fn] : fns) {
    auto j = ToJson(fn ? fn() : Value());
    if (!j) {
      if (failures) failures->push_back(j.error().message());
      continue;
    }
    out[name] = std::move(*j);
  }
  return out;
}

// Floats as JSON readers of these documents expect them: plain decimals, exponents only for
// very small or very large magnitudes.
void AppendJsonDouble(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // "1e-07" -> "1e-7"
    if (auto e = text.find('e');
        e != std::string::npos && text.size() == e + 4 && text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
    out.append(text);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void Write(std::string& out, const boost::json::value& v) {
  if (v.is_double()) {
    AppendJsonDouble(out, v.get_double());
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.get_object()) {
      if (!first) out.push_back(',');
      first = false;
      out.append(boost::json::serialize(boost::json::value(k)));
      out.push_back(':');
      Write(out, e);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      Write(out, e);
    }
    out.push_back(']');
  } else {
    out.append(boost::json::serialize(v));
  }
}

std::string Serialize(const boost::json::value& v) {
  std::string out;
  Write(out, v);
  return out;
}

void Indent(std::string& out, const boost::json::value& v, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 4, ' ');
  };
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : obj) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      out.append(boost::json::serialize(boost::json::value(k)));
      out.append(": ");
      Indent(out, e, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : arr) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      Indent(out, e, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    Write(out, v);
  }
}

}  // namespace

std::string PromMetric::String(bool with_timestamp, bool with_line_feed) const {
  std::string out = SampleName(Name);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : Labels) {  // std::map keeps byte order
    if (!first) out.push_back(',');
    first = false;
    out.append(SampleName(k));
    out.append("=\"");
    AppendEscapedLabelValue(out, v);
    out.push_back('"');
  }
  out.push_back('}');
  AppendF(out, " %.6f", Value);
  if (with_timestamp && Timestamp != 0) AppendF(out, " %d", Timestamp);
  if (with_line_feed) out.push_back('\n');
  return out;
}

bool Enabled() {
  std::lock_guard lock(S().mu);
  return S().started;
}

void Publish(std::string_view name, ValueFunc fn) {
  std::lock_guard lock(S().mu);
  if (S().started) S().values[std::string(name)] = std::move(fn);
}

void PublishProm(std::string_view name, PromFunc fn) {
  std::lock_guard lock(S().mu);
  if (S().started) S().proms[std::string(name)] = std::move(fn);
}

void PublishHealth(std::string_view name, ValueFunc fn) {
  std::lock_guard lock(S().mu);
  if (S().started) S().healths[std::string(name)] = std::move(fn);
}

void UnPublish(std::string_view name) {
  std::lock_guard lock(S().mu);
  if (auto it = S().values.find(name); it != S().values.end()) S().values.erase(it);
}

void UnPublishProm(std::string_view name) {
  std::lock_guard lock(S().mu);
  if (auto it = S().proms.find(name); it != S().proms.end()) S().proms.erase(it);
}

void UnPublishHealth(std::string_view name) {
  std::lock_guard lock(S().mu);
  if (auto it = S().healths.find(name); it != S().healths.end()) S().healths.erase(it);
}

std::string DebugVarsDocument() {
  boost::json::object fq;
  boost::json::object health;
  std::vector<std::string> health_failures;
  {
    std::lock_guard lock(S().mu);
    fq = CollectLocked(S().values, nullptr);
    health = CollectLocked(S().healths, &health_failures);
  }
  if (!health_failures.empty()) {
    const std::string err =
        Sprintf("Failed to marshaling health data, err: %v", health_failures.front());
    runtime::log::Error("%s", err);
    health = boost::json::object{{"health_error", health_failures.front()}};
  }
  // Members in name order, as the published-variables document lists them.
  std::string out = "{\n\"cmdline\": ";
  out.append(CommandLine());
  out.append(",\n\"fq\": ");
  out.append(Serialize(fq));
  out.append(",\n\"health\": ");
  out.append(Serialize(health));
  out.append(",\n\"memstats\": ");
  out.append(MemStats());
  out.append("\n}\n");
  return out;
}

std::string MetricsBody() {
  std::string out;
  std::lock_guard lock(S().mu);
  for (const auto& [name, fn] : S().proms) {
    if (!fn) continue;
    for (const auto& m : fn()) out.append(m.String(true, true));
  }
  return out;
}

Result<std::string> IndentJson(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec) return Errorf("%s", ec.message());
  std::string out;
  Indent(out, v, 0);
  return out;
}

namespace internal {
void SetStartedForTesting(bool started) {
  std::lock_guard lock(S().mu);
  S().started = started;
  if (!started) {
    S().values.clear();
    S().proms.clear();
    S().healths.clear();
  }
}
}  // namespace internal

}  // namespace fq::metrics::exp
