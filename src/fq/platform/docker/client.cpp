/*
 * Talks to the Docker engine over its HTTP API, through a unix socket or TCP, and turns its JSON
 * answers into plain structs. ParseHost picks the transport and base URL, and EngineClient sends
 * the requests. Send first agrees on an API version through Version, then puts it into the path
 * and turns a status other than 200 into an error. Call builds on Send and collects a bounded body
 * for the decoders, whereas ContainerLogs hands the open body to its caller. The agreed version is
 * the one piece of state that changes after construction, and mu_ guards it.
 */
#include "fq/platform/docker/client.h"

#include <time.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>

#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/net/http.h"
#include "fq/runtime/env.h"

namespace fq::platform::docker {
namespace json = boost::json;
namespace {

// Answers larger than this are refused rather than held (a listing of thousands of containers
// stays far below it).
constexpr size_t kMaxAnswerBytes = 64 << 20;

// Engine object IDs and names: letters, digits, "_", ".", "-" (names may also start with "/").
bool ValidID(std::string_view id) {
  // The ID is placed in the request path unescaped, so characters such as "/", "?" and "%" have to
  // be refused before it gets there.
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "1.41" < "1.43": compares the dotted numbers.
bool VersionLess(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<int> out;
    while (!v.empty()) {
      auto dot = v.find('.');
      std::string_view p = v.substr(0, dot);
      int n = 0;
      std::from_chars(p.data(), p.data() + p.size(), n);
      // A part that does not start with a number counts as 0, because from_chars then leaves n
      // untouched.
      out.push_back(n);
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return out;
  };
  // Vectors compare element by element as numbers, so "1.9" is less than "1.43", which a text
  // comparison would get the wrong way round. When one is a prefix of the other, the shorter is
  // less: "1" comes before "1.0".
  return parts(a) < parts(b);
}

// "2024-03-01T10:20:30.123456789Z" -> "1709288430.123456789", the form the engine reads; any
// other text is passed on as written.
std::string SinceParameter(std::string_view since) {
  int y, mo, d, h, mi, s;
  char rest[64] = {};
  // Copied because sscanf needs a terminating null, which a string_view does not promise.
  std::string text(since.substr(0, 63));
  // All six numbers have to match. "10m" or a plain "1709288430" stops at the first "-" and is
  // returned unchanged. The seventh conversion may fail, leaving rest empty, and the "Z" check
  // below then passes the text on.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &y, &mo, &d, &h, &mi, &s, rest) <
      6) {
    return std::string(since);
  }
  std::string_view tail(rest);
  std::string frac;
  if (!tail.empty() && tail.front() == '.') {
    tail.remove_prefix(1);
    while (!tail.empty() && tail.front() >= '0' && tail.front() <= '9') {
      frac.push_back(tail.front());
      tail.remove_prefix(1);
    }
  }
  // Only UTC times are converted. A time with an offset such as "+02:00", or with no zone at all,
  // goes out as written.
  if (tail != "Z") return std::string(since);
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  time_t secs = timegm(&tm);
  // The fraction becomes exactly nine digits of nanoseconds: "5" turns into "500000000", no
  // fraction into nine zeros, and digits after the ninth are cut off.
  frac.resize(9, '0');
  return Sprintf("%d.%s", static_cast<int64_t>(secs), frac);
}

// Reads a counter leniently: a missing key, a value that is not a number and a negative number all
// give 0. The three number cases are needed because Boost.JSON stores a number as int64, uint64 or
// double depending on its size and form; 1.5e3 arrives as a double and gives 1500.
uint64_t U64(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(json::string_view(key.data(), key.size()));
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64()) return v->as_int64() < 0 ? 0 : static_cast<uint64_t>(v->as_int64());
  if (v->is_double()) return v->as_double() < 0 ? 0 : static_cast<uint64_t>(v->as_double());
  return 0;
}

// Null both when the key is missing and when its value is not an object, so callers need a single
// check.
const json::object* Obj(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(json::string_view(key.data(), key.size()));
  return v != nullptr ? v->if_object() : nullptr;
}

class EngineClient final : public Client {
 public:
  explicit EngineClient(Endpoint endpoint) : endpoint_(std::move(endpoint)) {
    net::TransportOptions options;
    options.unix_socket = endpoint_.unix_socket;
    options.connect_timeout = std::chrono::seconds(10);
    http_ =
        std::make_shared<net::HttpClient>(net::NewCurlTransport(std::move(options)), Duration(0));
  }

  // Answered from the agreed version when there is one, so only calls made before that reach the
  // daemon.
  Result<std::string> Ping(const Context& ctx) override { return Version(ctx); }

  Result<std::vector<Container>> ContainerList(const Context& ctx) override {
    auto body = Call(ctx, "/containers/json", "GET /containers/json");
    if (!body) return body.error();
    return DecodeContainerList(*body, "GET /containers/json");
  }

  Result<std::shared_ptr<net::Body>> ContainerLogs(const Context& ctx, std::string_view id,
                                                   const LogsOptions& o) override {
    if (!ValidID(id)) return Errorf("invalid container ID %q", id);
    std::string query;
    auto add = [&query](std::string_view key, std::string_view value) {
      // The first parameter is introduced by "?" and later ones by "&"; with no option set the
      // query stays empty and nothing is appended to the path.
      query += query.empty() ? "?" : "&";
      query += key;
      query += "=";
      query += net::QueryEscape(value);
    };
    if (o.ShowStdout) add("stdout", "1");
    if (o.ShowStderr) add("stderr", "1");
    if (!o.Since.empty()) add("since", SinceParameter(o.Since));
    if (!o.Until.empty()) add("until", SinceParameter(o.Until));
    if (o.Timestamps) add("timestamps", "1");
    if (o.Details) add("details", "1");
    if (o.Follow) add("follow", "1");
    if (!o.Tail.empty()) add("tail", o.Tail);
    std::string what = Sprintf("GET /containers/%s/logs", id);
    auto response = Send(ctx, Sprintf("/containers/%s/logs%s", id, query), what);
    if (!response) return response.error();
    // Handed over unread, since a followed log has no fixed end. The size limit of Call does not
    // apply, and reading and closing the body is left to the caller.
    return response->body;
  }

  Result<StatsSample> ContainerStatsOnce(const Context& ctx, std::string_view id) override {
    if (!ValidID(id)) return Errorf("invalid container ID %q", id);
    std::string what = Sprintf("GET /containers/%s/stats", id);
    // stream=false asks the engine for one sample. Without it the engine keeps sending samples,
    // and Call reads until the body ends.
    auto body = Call(ctx, Sprintf("/containers/%s/stats?stream=false", id), what);
    if (!body) return body.error();
    return DecodeStats(*body, what);
  }

 private:
  // The agreed version: the engine's when lower than ours, agreed once.
  Result<std::string> Version(const Context& ctx) {
    {
      // Held only for the lookup, not during the ping, so several first calls may each ping and
      // store their result. A failed ping stores nothing, and the next call tries again.
      std::lock_guard lock(mu_);
      if (version_) return *version_;
    }
    // The ping path carries no version, as none has been agreed yet.
    auto response = http_->Get(ctx, endpoint_.base_url + "/_ping");
    if (!response) return Errorf("failed to ping the docker daemon, err: %v", response.error());
    (void)net::Discard(*response->body, 1 << 20);
    (void)response->body->Close();
    if (response->status_code != 200) {
      return Errorf("failed to ping the docker daemon, status %d", response->status_code);
    }
    std::string announced = response->header.Get("Api-Version");
    if (announced.empty()) announced = std::string(kFallbackAPIVersion);
    // Takes the lower of the two versions, so the daemon is not asked for a version above the one
    // it announced; when they are equal, kClientAPIVersion is used.
    std::string agreed =
        VersionLess(announced, kClientAPIVersion) ? announced : std::string(kClientAPIVersion);
    std::lock_guard lock(mu_);
    version_ = agreed;
    return agreed;
  }

  // The response of a 200 answer; another status reads the engine's message.
  Result<net::Response> Send(const Context& ctx, const std::string& path, std::string_view what) {
    auto version = Version(ctx);
    if (!version) return version.error();
    auto response = http_->Get(ctx, Sprintf("%s/v%s%s", endpoint_.base_url, *version, path));
    if (!response) return Errorf("%s failed, err: %v", what, response.error());
    if (response->status_code != 200) {
      std::string text;
      std::string body;
      body.resize(64 << 10);
      size_t have = 0;
      // One Read may return only part of the message, so reading goes on until the end, an error
      // or 64 KiB. What was read before an error is still used.
      while (have < body.size()) {
        auto n = response->body->Read(std::span<char>(body.data() + have, body.size() - have));
        if (!n || *n == 0) break;
        have += *n;
      }
      body.resize(have);
      (void)response->body->Close();
      std::error_code ec;
      json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
      if (!ec && v.is_object()) {
        if (auto* m = v.as_object().if_contains("message"); m && m->is_string()) {
          text = std::string(m->as_string());
        }
      }
      // Covers a body that is not JSON, one cut at 64 KiB so that it no longer parses, and an
      // object without a usable "message": the raw text is shown instead.
      if (text.empty()) text = body;
      return Errorf("%s failed, status %d: Error response from daemon: %s", what,
                    response->status_code, text);
    }
    return response;
  }

  Result<std::string> Call(const Context& ctx, const std::string& path, std::string_view what) {
    auto response = Send(ctx, path, what);
    if (!response) return response.error();
    std::string out;
    char buf[16 << 10];
    for (;;) {
      auto n = response->body->Read(std::span<char>(buf, sizeof(buf)));
      if (!n) {
        (void)response->body->Close();
        return Errorf("%s failed, err: %v", what, n.error());
      }
      if (*n == 0) break;
      // Tested before the append, so out stays within the limit; an answer of exactly
      // kMaxAnswerBytes is accepted.
      if (out.size() + *n > kMaxAnswerBytes) {
        (void)response->body->Close();
        return Errorf("%s failed: the answer exceeds %d bytes", what, kMaxAnswerBytes);
      }
      out.append(buf, *n);
    }
    (void)response->body->Close();
    return out;
  }

  Endpoint endpoint_;
  std::shared_ptr<net::HttpClient> http_;
  std::mutex mu_;
  std::optional<std::string> version_;
};

}  // namespace

Result<Endpoint> ParseHost(std::string_view host) {
  if (host.empty()) host = kDefaultDockerHost;
  Endpoint out;
  if (host.starts_with("unix://")) {
    out.unix_socket = std::string(host.substr(7));
    if (out.unix_socket.empty()) return Errorf("unable to parse docker host %q", host);
    // The connection goes to the socket, but an HTTP URL still needs a host, and this one fills
    // the place.
    out.base_url = "http://localhost";
    return out;
  }
  if (host.starts_with("tcp://")) {
    std::string_view rest = host.substr(6);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Trailing slashes were dropped above, so a slash still present means a path after the host,
    // which is refused. The versioned API path is appended straight to base_url.
    if (rest.empty() || rest.find('/') != std::string_view::npos) {
      return Errorf("unable to parse docker host %q", host);
    }
    out.base_url = Sprintf("http://%s", rest);
    return out;
  }
  return Errorf("unable to parse docker host %q", host);
}

Result<std::shared_ptr<Client>> NewClient(std::string_view host) {
  auto endpoint = ParseHost(host);
  if (!endpoint) return endpoint.error();
  return std::shared_ptr<Client>(std::make_shared<EngineClient>(std::move(*endpoint)));
}

Result<std::shared_ptr<Client>> SharedClient() {
  // DOCKER_HOST is read on the first call only, and the outcome is kept for the life of the
  // process, including the error of a host that does not parse. Initialization of a function-local
  // static is thread-safe in C++.
  static const Result<std::shared_ptr<Client>> client = [] {
    auto host = runtime::env::Lookup("DOCKER_HOST");
    return NewClient(host ? *host : std::string());
  }();
  return client;
}

// Strict about the shape and the Id, lenient about the rest: one entry that is not an object or
// lacks a non-empty Id fails the whole list, while other fields that are missing or of the wrong
// type are skipped. An empty array gives an empty list.
Result<std::vector<Container>> DecodeContainerList(std::string_view body, std::string_view what) {
  std::error_code ec;
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return Errorf("%s: malformed answer, err: %s", what, ec.message());
  if (!v.is_array()) return Errorf("%s: malformed answer, expected a list of containers", what);
  std::vector<Container> out;
  for (const auto& entry : v.as_array()) {
    const auto* o = entry.if_object();
    if (o == nullptr) return Errorf("%s: malformed answer, a container is not an object", what);
    Container c;
    const auto* id = o->if_contains("Id");
    if (id == nullptr || !id->is_string() || id->as_string().empty()) {
      return Errorf("%s: malformed answer, a container has no Id", what);
    }
    c.ID = std::string(id->as_string());
    if (auto* names = o->if_contains("Names"); names && names->is_array()) {
      for (const auto& n : names->as_array()) {
        if (n.is_string()) c.Names.emplace_back(n.as_string());
      }
    }
    if (auto* image = o->if_contains("Image"); image && image->is_string()) {
      c.Image = std::string(image->as_string());
    }
    if (auto* state = o->if_contains("State"); state && state->is_string()) {
      c.State = std::string(state->as_string());
    }
    if (auto* labels = o->if_contains("Labels"); labels && labels->is_object()) {
      for (const auto& [k, lv] : labels->as_object()) {
        if (lv.is_string()) c.Labels[std::string(k)] = std::string(lv.as_string());
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Only malformed JSON or a top level that is not an object is an error. Sections and counters the
// engine leaves out do not fail the sample, so a missing counter cannot be told from a real zero.
Result<StatsSample> DecodeStats(std::string_view body, std::string_view what) {
  std::error_code ec;
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return Errorf("%s: malformed answer, err: %s", what, ec.message());
  const auto* o = v.if_object();
  if (o == nullptr) return Errorf("%s: malformed answer, expected an object", what);
  StatsSample s;
  // The answer is kept word for word next to the decoded fields, so values not decoded here can
  // still be read from it.
  s.Raw = std::string(body);
  if (auto* read = o->if_contains("read"); read && read->is_string()) {
    s.Read = std::string(read->as_string());
  }
  if (const auto* cpu = Obj(*o, "cpu_stats")) {
    if (const auto* usage = Obj(*cpu, "cpu_usage")) s.CPUTotalUsage = U64(*usage, "total_usage");
    s.SystemCPUUsage = U64(*cpu, "system_cpu_usage");
    s.OnlineCPUs = static_cast<uint32_t>(U64(*cpu, "online_cpus"));
  }
  // The engine's previous reading, in the same layout as cpu_stats; CPU use over time is worked
  // out from the difference between the two.
  if (const auto* pre = Obj(*o, "precpu_stats")) {
    if (const auto* usage = Obj(*pre, "cpu_usage")) s.PreCPUTotalUsage = U64(*usage, "total_usage");
    s.PreSystemCPUUsage = U64(*pre, "system_cpu_usage");
  }
  if (const auto* mem = Obj(*o, "memory_stats")) {
    s.MemoryUsage = U64(*mem, "usage");
    s.MemoryLimit = U64(*mem, "limit");
  }
  if (const auto* nets = Obj(*o, "networks")) {
    for (const auto& [name, n] : *nets) {
      if (const auto* no = n.if_object()) {
        // Summed over the container's interfaces: 100 bytes received on one and 50 on another give
        // 150. The interface names are not kept.
        s.NetworkRxBytes += U64(*no, "rx_bytes");
        s.NetworkTxBytes += U64(*no, "tx_bytes");
      }
    }
  }
  return s;
}

}  // namespace fq::platform::docker
