#include "fq/destinations/cloudmonitoring/cloudmonitoring.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/time_range.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/frame.h"
#include "fq/net/client.h"

namespace fq::destinations::cloudmonitoring {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "CloudMonitoring-Pusher:%s";
  v.core.streamer_name = "CloudMonitoring";
  v.client_name = {"cloudmonitoring"};
  v.total_timeout = std::chrono::seconds(30);
  v.request_timeout = std::chrono::seconds(10);
  v.initial_interval = std::chrono::milliseconds(100);
  v.core.refuses_when_stopped = false;
  v.alert_checks_running = false;
  v.alert_checks_data_set = false;
  v.alert_requires_capture = false;
  return v;
}

std::string Base64URL(std::string_view bytes) {
  std::string s = codec::EncodeBase64(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

Result<std::string> SignRS256(const std::string& pem, std::string_view input) {
  KeyPtr key = ReadKey(pem);
  if (!key) return Errorf("the private key does not read");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) {
    return Errorf("signing the token failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) != 1) {
    return Errorf("signing the token failed");
  }
  sig.resize(len);
  return sig;
}

std::string TextAt(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  return f != nullptr && f->AsText() ? std::string(*f->AsText()) : std::string();
}

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Cut to 63 bytes and lower-cased, then every run of other than [A-Za-z0-9_] as one "_".
std::string Clean(std::string_view s) {
  if (s.size() > kMaxLabelBytes) s = s.substr(0, kMaxLabelBytes);
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (IsWordByte(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

std::string CleanKey(std::string_view key) {
  if (key.size() > kMaxLabelBytes) key = key.substr(0, kMaxLabelBytes);
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t start = 0;
  while (start < lower.size() && !(lower[start] >= 'a' && lower[start] <= 'z')) ++start;
  return Clean(std::string_view(lower).substr(start));
}

// The lines a list of series holds, by data set: a heartbeat group's points under "heartbeat".
frame::LineCounts LinesOf(const Series& series) {
  static const std::string kHeartbeatType = std::string(kCustomMetricPrefix) + "/heartbeat";
  frame::LineCounts lines;
  for (const auto& s : series) ++lines[s.MetricType == kHeartbeatType ? "heartbeat" : "metric"];
  return lines;
}

std::string SeriesKey(const TimeSeries& s) {
  std::string k = s.MetricType;
  for (const auto& [name, value] : s.Labels) {
    k.push_back('\x1f');
    k += name;
    k.push_back('=');
    k += value;
  }
  return k;
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("CloudMonitoringSettings")
                            .Field("project_id", "ProjectID", &Settings::ProjectID)
                            .Field("key", "Key", &Settings::Key, codec::kSecret)
                            .Field("key_path", "KeyPath", &Settings::KeyPath)
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Done();
  return r;
}

std::map<std::string, std::string> SanitizeLabels(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  // Clean keys first, so a cleaned key landing on one of them replaces its value.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [k, v] : in) {
      if (k.empty()) continue;
      std::string key = CleanKey(k);
      if (key.empty()) continue;
      if ((key == k) != (pass == 0)) continue;
      out[std::move(key)] = Clean(v);
    }
  }
  return out;
}

std::vector<Series> SplitRequests(const Series& series, size_t max) {
  if (max == 0) max = 1;
  std::vector<Series> out;
  std::unordered_map<std::string, size_t> next;  // the first request a series' next point may join
  size_t first_open = 0;
  for (const auto& s : series) {
    const std::string key = SeriesKey(s);
    size_t j = std::max(next[key], first_open);
    while (j < out.size() && out[j].size() >= max) ++j;
    if (j == out.size()) out.emplace_back();
    out[j].push_back(s);
    next[key] = j + 1;
    while (first_open < out.size() && out[first_open].size() >= max) ++first_open;
  }
  return out;
}

std::string FormatSeconds(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string EncodeRequest(const Series& series) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  w.Key("timeSeries");
  w.BeginArray();
  for (const auto& s : series) {
    w.BeginObject();
    w.Key("metric");
    w.BeginObject();
    w.Key("type");
    w.String(s.MetricType);
    w.Key("labels");
    w.BeginObject();
    for (const auto& [k, v] : s.Labels) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
    w.EndObject();
    w.Key("resource");
    w.BeginObject();
    w.Key("type");
    w.String("global");
    w.Key("labels");
    w.BeginObject();
    w.Key("project_id");
    w.String(s.ProjectID);
    w.EndObject();
    w.EndObject();
    w.Key("points");
    w.BeginArray();
    w.BeginObject();
    w.Key("interval");
    w.BeginObject();
    const std::string at = FormatSeconds(s.Seconds);
    w.Key("startTime");
    w.String(at);
    w.Key("endTime");
    w.String(at);
    w.EndObject();
    w.Key("value");
    w.BeginObject();
    w.Key("doubleValue");
    w.Float(s.Value);
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.Finish();
  return out;
}

TokenSource::TokenSource(std::string email, std::string pem, std::string token_uri, Clock& clock)
    : email_(std::move(email)),
      pem_(std::move(pem)),
      token_uri_(std::move(token_uri)),
      clock_(clock) {}

Result<std::unique_ptr<TokenSource>> TokenSource::FromKey(std::string_view key_json, Clock& clock) {
  auto key = codec::ParseJson(key_json);
  if (!key || !key->IsMap()) {
    return Errorf("failed to create cloudmonitoring client, err: %v",
                  key ? Error("the credentials are not a JSON object") : key.error());
  }
  std::string email = TextAt(*key, "client_email");
  std::string pem = TextAt(*key, "private_key");
  if (email.empty() || pem.empty()) {
    return Errorf("failed to create cloudmonitoring client, err: %v",
                  Error("the credentials lack client_email or private_key"));
  }
  if (!ReadKey(pem)) {
    return Errorf("failed to create cloudmonitoring client, err: %v",
                  Error("the credentials' private_key is not a PEM private key"));
  }
  std::string token_uri = TextAt(*key, "token_uri");
  if (token_uri.empty()) token_uri = std::string(kDefaultTokenURI);
  return std::unique_ptr<TokenSource>(
      new TokenSource(std::move(email), std::move(pem), std::move(token_uri), clock));
}

Result<std::string> TokenSource::Token(const net::Client& client, const Context& ctx) const {
  std::lock_guard lock(mu_);
  if (!token_.empty() && clock_.Now() < until_) return token_;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  auto header = codec::ToJson(Value(ValueMap{{"alg", Value("RS256")}, {"typ", Value("JWT")}}));
  auto claims = codec::ToJson(Value(ValueMap{{"aud", Value(token_uri_)},
                                             {"exp", Value::Int64(now + 3600)},
                                             {"iat", Value::Int64(now)},
                                             {"iss", Value(email_)},
                                             {"scope", Value(std::string(kScope))}}));
  if (!header || !claims) return Errorf("cloudmonitoring token: the claims do not encode");
  const std::string input = Base64URL(*header) + "." + Base64URL(*claims);
  auto sig = SignRS256(pem_, input);
  if (!sig) return Errorf("cloudmonitoring token: %v", sig.error());
  net::Request req = net::NewRequest(
      "POST", token_uri_,
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + input + "." +
          Base64URL(*sig));
  req.ctx = ctx;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto body = net::SendReadingAnswer(client, std::move(req), "cloudmonitoring token");
  if (!body) return std::unexpected(body.error());
  auto parsed = codec::ParseJson(*body);
  if (!parsed || !parsed->IsMap()) {
    return Errorf("cloudmonitoring token: the answer is not a JSON object");
  }
  std::string token = TextAt(*parsed, "access_token");
  if (token.empty()) return Errorf("cloudmonitoring token: the answer has no access_token");
  // The token server's "expires_in" is held to the range of a time.
  Duration expires = std::chrono::seconds(3600);
  if (const Value* e = parsed->Find("expires_in"); e != nullptr) {
    if (auto f = e->AsFloat64()) expires = ClampedSeconds(*f);
    if (auto i = e->AsInt64()) expires = ClampedDuration<std::chrono::seconds>(*i);
  }
  token_ = std::move(token);
  until_ = ClampedAdd(ClampedAdd(clock_.Now(), expires), -std::chrono::minutes(1));
  return token_;
}

Pusher::Pusher(const Made& made, std::unique_ptr<TokenSource> tokens)
    : Destination(made, Frame()),
      project_name_(Sprintf("projects/%s", settings_.ProjectID)),
      tokens_(std::move(tokens)) {
  std::string base =
      settings_.Endpoint.empty() ? std::string(kDefaultEndpoint) : settings_.Endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  url_ = base + "/v3/" + project_name_ + "/timeSeries";
}

namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings) {
  std::string key_json;
  if (!Blank(settings.Key)) {
    key_json = settings.Key;
  } else if (!Blank(settings.KeyPath)) {
    std::ifstream in(settings.KeyPath, std::ios::binary);
    if (!in) {
      return Errorf("failed to create cloudmonitoring client, err: %v",
                    Errorf("cannot read the key file %q", settings.KeyPath));
    }
    std::ostringstream s;
    s << in.rdbuf();
    key_json = s.str();
  } else {
    return Errorf(
        "no credentials provided for cloudmonitoring stream, key or keyPath must be provided");
  }
  auto tokens = TokenSource::FromKey(key_json, *view.output.clock);
  if (!tokens) return std::unexpected(tokens.error());
  auto p = frame::New<Pusher>(view, features, name, settings, std::move(*tokens));
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  return p;
}

size_t Pusher::CachedMetricTypes() const {
  std::lock_guard lock(types_mu_);
  return metric_types_.size();
}

std::map<std::string, std::string> Pusher::MetricTags(const model::ObservationGroup& g) const {
  std::map<std::string, std::string> labels{{"sourceType", g.Attributes->SourceType},
                                            {"source", g.Attributes->SourceName},
                                            {"tag", tag()},
                                            {"host", rt().HostName()}};
  for (const auto& [k, v] : g.Attributes->CustomTags) labels[k] = v;
  return SanitizeLabels(labels);
}

TimeSeries Pusher::CreateMetric(const model::ObservationGroup& g,
                                const model::Observation& o) const {
  TimeSeries s;
  {
    std::lock_guard lock(types_mu_);
    auto [it, added] = metric_types_.try_emplace(g.Attributes->Name);
    if (added) it->second = std::string(kCustomMetricPrefix) + "/" + g.Attributes->Name;
    s.MetricType = it->second;
  }
  s.Labels = MetricTags(g);
  s.ProjectID = settings_.ProjectID;
  s.Seconds = o.Timestamp / 1'000'000'000;
  s.Value = o.FloatValue.value_or(0);
  return s;
}

Result<std::vector<output::Converted<Series>>> Pusher::Convert(const model::Observations& batch,
                                                               const model::PushOptions&) {
  Series series;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    for (const auto& op : g->Observations) {
      if (!op || !CanSendAsMetric(*op, g->Attributes->Name)) continue;
      if (!std::isfinite(*op->FloatValue)) {
        // JSON has no form for it: this observation alone stays behind.
        non_finite_.fetch_add(1);
        continue;
      }
      series.push_back(CreateMetric(*g, *op));
    }
  }
  std::vector<output::Converted<Series>> out;
  if (series.empty()) return out;
  frame::LineCounts lines = LinesOf(series);
  out.emplace_back(std::move(series), std::move(lines));
  return out;
}

output::SendOutcome Pusher::Send(const Context& ctx, const Series& series) {
  if (series.empty()) return output::SendOutcome::Sent();
  // In order: a series' later point never reaches the service before its earlier one.
  const std::vector<Series> requests = SplitRequests(series);
  model::StreamStats stats;
  for (size_t i = 0; i < requests.size(); ++i) {
    auto token = tokens_->Token(*client(), ctx);
    Result<void> sent = Ok();
    if (!token) {
      sent = std::unexpected(token.error());
    } else {
      net::Request req = net::NewRequest("POST", url_, EncodeRequest(requests[i]));
      req.ctx = ctx;
      req.header.Set("Content-Type", "application/json");
      req.header.Set("Authorization", "Bearer " + *token);
      if (auto answer = net::SendReadingAnswer(*client(), std::move(req), "cloudmonitoring");
          !answer) {
        sent = std::unexpected(answer.error());
      }
    }
    if (!sent) {
      auto failed = output::SendOutcome::Failure(std::move(sent.error()));
      if (i == 0) return failed;
      // The service holds the earlier requests' points: sent again, they would be refused as
      // written out of order. Only this request and those after it are left.
      Series left;
      for (size_t j = i; j < requests.size(); ++j) {
        left.insert(left.end(), requests[j].begin(), requests[j].end());
      }
      frame::LineCounts lines = LinesOf(left);
      return output::SendOutcome::Rest(std::move(failed), std::move(left), std::move(lines),
                                       std::move(stats));
    }
    stats.NumLines += static_cast<int32_t>(requests[i].size());
  }
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::cloudmonitoring
