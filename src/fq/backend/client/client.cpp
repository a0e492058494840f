/*
 * Talks to the backend's HTTP API for the agent: fetches configuration, discovery resources,
 * alerts, findings, settings and upload links, and posts the agent's own logs and profiles. Most
 * calls go through Impl::GetJson, which sends with Impl::Send, reads with the capped ReadBody and
 * decodes with the function it was given. NewClient stacks the network layers and builds the
 * endpoint URLs once; later calls only read them. URLs carry the API key masked, and
 * UnmaskTransport restores it just before the network. Uploads to presigned links take another
 * path, UploadShared, which sends none of the backend's headers. Stop may be called more than
 * once, and the destructor calls it too.
 */
#include "fq/backend/client/client.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <istream>
#include <map>
#include <mutex>

#include "fq/base/backoff.h"
#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/config/v2/apikey.h"
#include "fq/metrics/stat_layer.h"
#include "fq/model/noop.h"
#include "fq/model/source_tags.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/net/http.h"
#include "fq/net/tls.h"
#include "fq/runtime/host.h"
#include "fq/runtime/logger.h"
#include "fq/stores/url.h"

namespace fq::backend::client {

namespace {

// Begins and ends with a slash, so BuildURLs joins it to an endpoint without a trailing slash and
// to a resource without a leading one.
constexpr std::string_view kAPIPrefix = "/v1/orgs/-/";

// "2006-01-02T15:04:05.000Z" of the time (UTC).
std::string QueryTime(model::TimePoint t) {
  // The cast truncates towards zero, so a time before 1970 leaves a negative remainder, which the
  // step below borrows from the seconds. For -1 ms: secs 0 and frac -1 become secs -1 and frac
  // 999, printed as 1969-12-31T23:59:59.999Z. Without the borrow the milliseconds would print with
  // a minus sign.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The reentrant form fills the local tm, so concurrent calls share no static buffer.
  gmtime_r(&tt, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Sorted keys, escaped values: Go's url.Values.Encode.
std::string EncodeSortedQuery(std::map<std::string, std::string> values) {
  // The map gives the order, whatever the order of the caller's list: {b: 2, a: 1} becomes
  // "a=1&b=2". An empty map gives an empty string, and a key with an empty value still appears, as
  // "k=".
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  return out;
}

// A URL the request can be built from: http(s), a host.
Result<void> CheckRequestURL(std::string_view url) {
  // The empty second argument gives no default scheme, unlike the "https" that NewClient passes
  // when it looks at the endpoint.
  auto parsed = stores::ParseURL(url, "");
  if (!parsed) return parsed.error();
  if (parsed->host.empty()) return Errorf("parse %q: no host in request URL", url);
  return Ok();
}

template <class T>
Result<T> DecodeRecord(std::string_view body) {
  return codec::DecodeJson<T>(body);
}

// The list counterpart of DecodeRecord: it parses the text to a node first and then decodes the
// elements through the field traits, which report into the context instead of returning an error.
template <class T>
Result<std::vector<T>> DecodeList(std::string_view body) {
  auto node = codec::ParseJsonNode(body);
  if (!node) return node.error();
  std::vector<T> out;
  codec::DecodeContext ctx(codec::Format::kJson);
  codec::FieldTraits<std::vector<T>>::Decode(*node, out, ctx);
  // Decode has no result of its own, so the context must be asked before the list is used. On an
  // error the elements decoded so far are dropped with it.
  if (!ctx.ok()) return ctx.ToError();
  return out;
}

// Puts the API key back into the URLs that show it masked, just above the network, so that
// every layer above (trace, retry, statistics) logs the masked form. Only requests to the
// configured endpoint are touched: a link never gets the key.
class UnmaskTransport final : public net::Transport {
 public:
  // The two query forms are escaped here because EncodeSortedQuery escapes the value as well; the
  // search in RoundTrip matches only if both sides use the same escaping.
  UnmaskTransport(std::shared_ptr<net::Transport> next, std::string endpoint, std::string masked,
                  std::string key)
      : next_(std::move(next)),
        endpoint_(std::move(endpoint)),
        masked_(std::move(masked)),
        key_(std::move(key)),
        masked_query_("configid=" + net::QueryEscape(masked_)),
        key_query_("configid=" + net::QueryEscape(key_)) {}

  Result<net::Response> RoundTrip(const net::Request& request) override {
    // An empty key is masked as an empty string, so the two are equal and the request passes
    // unchanged. Presigned links do not start with the endpoint and also pass as they are.
    if (masked_ == key_ || !request.url.starts_with(endpoint_)) return next_->RoundTrip(request);
    // The request is const and belongs to the layers above, which go on to log its URL, so the key
    // is put into a copy. With key K and masked form M, "/confs/M?os=windows" becomes
    // "/confs/K?os=windows". The "?" in the pattern relies on BuildURLs putting a query straight
    // after the key.
    net::Request r = request;
    Replace(r.url, "/confs/" + masked_ + "?", "/confs/" + key_ + "?");
    Replace(r.url, masked_query_, key_query_);
    return next_->RoundTrip(r);
  }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

 private:
  // Replaces the first match only, and leaves the string alone when there is none. A request has
  // the key either in the path or in the query, so usually one of the two calls finds nothing.
  static void Replace(std::string& s, const std::string& from, const std::string& to) {
    if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
  }
  std::shared_ptr<net::Transport> next_;
  // The order of declaration matters: masked_query_ and key_query_ are computed from masked_ and
  // key_, which must therefore be initialised before them.
  std::string endpoint_, masked_, key_, masked_query_, key_query_;
};

// A stream's bytes as a replayable body (the stream is read once).
Result<std::shared_ptr<const std::string>> ReadStream(std::istream& in, int64_t size) {
  // Shared and handed out as const, so that a retried upload can open a new body over the same
  // bytes although the stream itself cannot be read again. A size of zero or less leaves the
  // stream untouched and gives an empty body.
  auto data = std::make_shared<std::string>();
  if (size > 0) data->resize(static_cast<size_t>(size));
  if (size > 0) {
    in.read(data->data(), size);
    // A stream that ends early is an error, since the upload would otherwise carry zero bytes at
    // its end: with size 10 and 7 bytes available the text is "short read of upload body: 7 of 10
    // bytes". Bytes beyond size stay in the stream.
    if (in.gcount() != size) {
      return Errorf("short read of upload body: %d of %d bytes", in.gcount(), size);
    }
  }
  return std::shared_ptr<const std::string>(std::move(data));
}

}  // namespace

// NewClient hands this manager to the statistics layer, so a static runtime can be used there
// without a health manager of its own.
std::shared_ptr<model::HealthManager> StaticRuntime::GetHealthManager() const {
  return model::NoOpHealthManager();
}

// The factory NewClient falls back to when the options bring none. Only the branch that turns
// verification off loads settings that can fail; the other takes the default TLS configuration.
Result<std::shared_ptr<net::HttpClient>> DefaultHttpClient(bool disable_tls_verification) {
  net::TransportOptions opts;
  if (disable_tls_verification) {
    model::TLS settings;
    settings.DisableVerify = true;
    auto tls = net::LoadTLSConfig(settings);
    if (!tls) return Errorf("invalid tls config, err: %v", tls.error());
    opts.tls = std::move(*tls);
  } else {
    opts.tls = net::DefaultTLSConfig();
  }
  // No overall time-out: the retry layer bounds each attempt and the whole exchange.
  auto client =
      std::make_shared<net::HttpClient>(net::NewCurlTransport(std::move(opts)), Duration{0});
  // The client is told as well, because the setting in the transport options has already been
  // moved into the transport.
  client->set_tls_verification_off(disable_tls_verification);
  return client;
}

// The state behind a Client. NewClient fills it completely before the Client exists; after that,
// stopped is the only field assigned, which is why the other fields are read without a lock.
struct Client::Impl {
  // Kept for the client's lifetime: its tag and configuration id are asked for on each call that
  // needs them, so a change in the runtime shows in the next request.
  std::shared_ptr<const ClientView> runtime;
  // Not owned. Stop logs through it and the destructor calls Stop, so the logger must outlive the
  // client.
  runtime::Logger* logger = nullptr;
  std::shared_ptr<net::Client> cl;
  std::string host;
  std::string config_id;         // the key
  std::string masked_config_id;  // what URLs show
  // A limit on one response body. ReadBody fails on a longer one and does not cut it, since half a
  // JSON document could not be decoded.
  size_t max_response_bytes = kDefaultMaxResponseBytes;
  // Guards stopped, and is held while the network client stops.
  std::mutex stop_mu;
  bool stopped = false;

  // The endpoint as given, without trailing slashes; the fields after it are full URLs made from
  // it by BuildURLs.
  std::string endpoint;
  std::string getConfigEndpoint;
  std::string logDiscoveryEndpoint;
  std::string metricDiscoveryEndpoint;
  std::string archiveDiscoveryEndpoint;
  std::string agentSelfLogsDiscoveryEndpoint;
  std::string selfLogsEndpoint;
  std::string selfPprofEndpoint;
  std::string alertsEndpoint;
  std::string findingsEndpoint;
  std::string sentimentsEndpoint;
  std::string dataPreferencesEndpoint;
  std::string logSearchSettingsEndpoint;
  std::string metricsEndpoint;
  std::string throttleStatusEndpoint;
  std::string archiveLogsPresignedURLEndpoint;
  std::string selfLogsPresignedURLEndpoint;
  std::string pprofPresignedURLEndpoint;
  std::string fqacPresignedURLEndpoint;
  std::string healthPresignedURLEndpoint;
  std::string diagnosticPresignedURLEndpoint;
  std::string metricPresignedURLEndpoint;
  std::string agentIPEndpoint;
  std::string orgStateEndpoint;
  std::string onDemandEndpoint;

  void BuildURLs(std::string_view e, std::string_view version) {
    auto api = [&](std::string_view resource) {
      return std::string(e) + std::string(kAPIPrefix) + std::string(resource);
    };
    // The backend reads "os" as given; "windows" is what it has always received.
    getConfigEndpoint = api(Sprintf("confs/%s?os=%s&version=%s&resolve_content=true",
                                    masked_config_id, "windows", net::QueryEscape(version)));
    logDiscoveryEndpoint = api("discovery/elasticco");
    metricDiscoveryEndpoint = api("discovery/metricprovider");
    archiveDiscoveryEndpoint = api("discovery/s3");
    agentSelfLogsDiscoveryEndpoint = api("discovery/agent_log_ingest");
    selfLogsEndpoint = api("agents/logs");
    selfPprofEndpoint = api("agents/pprof");
    alertsEndpoint = api("alerts");
    findingsEndpoint = api("findings");
    // Already has its query, so it is used as it stands; adding "?..." as with the alerts endpoint
    // would make a second question mark.
    sentimentsEndpoint = api("knowledge/templates?type=SentimentWords");
    dataPreferencesEndpoint = api("settings/data-preferences");
    logSearchSettingsEndpoint = api("settings/log-search-settings");
    metricsEndpoint = api("metrics");
    throttleStatusEndpoint = api("throttle_status");
    archiveLogsPresignedURLEndpoint = api("agents/s3_archive_upload_link");
    selfLogsPresignedURLEndpoint = api("agents/self_logs_upload_link");
    pprofPresignedURLEndpoint = api("agents/pprof_upload_link");
    fqacPresignedURLEndpoint = api("agents/fqac_upload_link");
    healthPresignedURLEndpoint = api("agents/health_upload_link");
    diagnosticPresignedURLEndpoint = api("agents/diagnostic_upload_link");
    metricPresignedURLEndpoint = api("agents/metric_upload_link");
    agentIPEndpoint = api("agents/self_ip");
    orgStateEndpoint = api("state");
    onDemandEndpoint = api("on_demand");
  }

  // The texts of one operation; each takes the URL and the cause.
  struct Texts {
    // Used when the URL fails the check and nothing was sent; the transport text is for an
    // exchange that brought no response. A status outside 2xx uses neither: its error comes from
    // net::ResponseToError.
    std::string_view create;
    std::string_view transport;
    // Set: a body that fails to close is logged with it (URL, error); the result stands.
    std::string_view close = {};
  };

  // Builds and sends one request with the backend's headers. A status outside 2xx comes back
  // as the toolkit's status error; the response is returned only for 2xx.
  Result<net::Response> Send(const Context& ctx, std::string method, const std::string& url,
                             std::string body, const Texts& texts, std::string_view shown_url) {
    // Checked first so that a malformed URL is reported with the creation text and not as a failed
    // exchange. The messages name shown_url, which lets LinkRequest leave the query out of them.
    if (auto ok = CheckRequestURL(url); !ok) {
      return Errorf(texts.create, shown_url, ok.error());
    }
    net::Request req = net::NewRequest(std::move(method), url, std::move(body));
    req.ctx = ctx;
    req.header.Set("Content-Type", "application/json");
    // The header takes the key itself: UnmaskTransport rewrites URLs only, so a masked value here
    // would reach the backend masked.
    req.header.Set("X-FQ-Config-Id", config_id);
    req.header.Set("X-Host-ID", host);
    // One identifier for every attempt of this request.
    req.header.Set("X-Request-ID", KSUID());
    auto resp = cl->Do(std::move(req));
    if (!resp) return Errorf(texts.transport, shown_url, resp.error());
    // On an error status the body is closed here, so a caller that gets an error has nothing to
    // release.
    if (auto err = net::ResponseToError(shown_url, &*resp)) {
      (void)resp->body->Close();
      return std::unexpected(*err);
    }
    // The body is still open. The caller must close it, through ReadBody or, when the answer does
    // not matter, directly as the Post methods do.
    return resp;
  }

  // Reads the answer up to the cap and closes it.
  // `close_text`, when set, logs a body that fails to close (URL, error); the result stands.
  Result<std::string> ReadBody(net::Response& resp, std::string_view close_text = {},
                               std::string_view url = {}) {
    std::string out;
    char buf[16 * 1024];
    // Failures are kept and the loop is left with break, so that the body is closed below on every
    // path.
    Result<void> failed = Ok();
    while (true) {
      auto n = resp.body->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        failed = std::unexpected(n.error());
        break;
      }
      // Zero bytes mean the end of the body, not a pause.
      if (*n == 0) break;
      // Tested before appending, so the text never grows past the cap. With a cap of 20000, a
      // first chunk of 16384 fits and a second of 4000 makes 20384 and fails; a body of exactly
      // 20000 passes.
      if (out.size() + *n > max_response_bytes) {
        failed = Errorf("response body exceeds %d bytes", max_response_bytes);
        break;
      }
      out.append(buf, *n);
    }
    // A failed close changes nothing in the result, since the bytes have already been read; it is
    // logged only for callers that gave a text.
    if (auto closed = resp.body->Close(); !closed && !close_text.empty()) {
      logger->Warn(close_text, url, closed.error());
    }
    if (!failed) return std::unexpected(failed.error());
    return out;
  }

  // GET, status check, capped read and decode with `decode_text` naming the URL.
  template <class T, class DecodeFn>
  Result<T> GetJson(const Context& ctx, const std::string& url, const Texts& texts,
                    std::string_view decode_text, DecodeFn decode, std::string body = {}) {
    // The body is empty for most callers; GetSimilarAlerts sends its tags in it, with the GET.
    // Errors from Send already carry their context and are passed on as they are.
    auto resp = Send(ctx, "GET", url, std::move(body), texts, url);
    if (!resp) return std::unexpected(resp.error());
    auto text = ReadBody(*resp, texts.close, url);
    // A body that breaks off or exceeds the cap is reported with the decode text too, so that text
    // does not by itself mean malformed JSON.
    if (!text) return Errorf(decode_text, url, text.error());
    auto decoded = decode(*text);
    if (!decoded) return Errorf(decode_text, url, decoded.error());
    return std::move(*decoded);
  }

  // The shared discovery procedure: the first resource, or nothing.
  Result<std::optional<model::OrgResource>> Discover(const Context& ctx, const std::string& url) {
    auto list = GetJson<std::vector<model::OrgResource>>(
        ctx, url,
        {"new request error for url: %s, err: %v", "failed to discover endpoint for url: %s, err: %v"},
        "failed to decode body into json for url: %s, err: %v",
        [](std::string_view b) { return DecodeList<model::OrgResource>(b); });
    if (!list) return std::unexpected(list.error());
    // An empty list is a valid answer, not an error: the caller gets an empty optional. With
    // several resources the first is taken and the rest are dropped.
    if (list->empty()) return std::nullopt;
    return std::move(list->front());
  }

  // Turns the discovered resource into the backend type B, which needs assignable Type and Payload
  // fields. The result has three outcomes to tell apart: an error, an empty optional when the
  // backend lists nothing, and a value.
  template <class B>
  Result<std::optional<B>> DiscoverBackend(const Context& ctx, const std::string& url,
                                           std::string_view trace, std::string_view failure) {
    // The text goes through "%s", so a percent sign in it would not be read as a format.
    logger->TraceC(ctx, "%s", trace);
    auto r = Discover(ctx, url);
    // Wraps an error that already names the URL, so the final message shows both the kind of
    // backend and the request that failed.
    if (!r) return Errorf(failure, r.error());
    if (!*r) return std::optional<B>();
    B b;
    b.Type = (*r)->Type;
    b.Payload = (*r)->Payload;
    return std::optional<B>(std::move(b));
  }

  // The link of a kind for GetPreSignedURL ("" when it has none).
  std::string LinkEndpoint(std::string_view kind) const {
    // The names here and in PathEndpoint do not overlap, because the answers differ: a bare JSON
    // string for these, an object for those. Asking for "health" here gives an empty string, which
    // LinkRequest turns into an error before anything is sent.
    if (kind == "archive") return archiveLogsPresignedURLEndpoint;
    if (kind == "agent_self_log") return selfLogsPresignedURLEndpoint;
    if (kind == "agent_pprof") return pprofPresignedURLEndpoint;
    return "";
  }
  std::string PathEndpoint(std::string_view kind) const {
    if (kind == "fqac") return fqacPresignedURLEndpoint;
    if (kind == "health") return healthPresignedURLEndpoint;
    if (kind == "diagnostic") return diagnosticPresignedURLEndpoint;
    if (kind == "metric") return metricPresignedURLEndpoint;
    return "";
  }

  // The link request shared by both forms; the body read whole (capped).
  Result<std::string> LinkRequest(const Context& ctx, const std::string& endpoint,
                                  std::string_view query) {
    if (endpoint.empty()) {
      // No endpoint for the kind: the request cannot be sent.
      return Errorf("failed to discover endpoint for url: %s, err: %v", endpoint,
                    Error("unsupported protocol scheme \"\""));
    }
    // The query is appended unchanged, so the caller must have escaped it. An empty query leaves a
    // bare "?" at the end.
    std::string url = endpoint + "?" + std::string(query);
    auto resp = Send(ctx, "GET", url, {},
                     {"new request error for url: %s, err: %v",
                      "failed to discover endpoint for url: %s, err: %v"},
                     endpoint);
    if (!resp) return std::unexpected(resp.error());
    // No close text is given, so a body that fails to close goes unlogged here.
    auto body = ReadBody(*resp);
    if (!body) return Errorf("failed to read response body for presigned url endpoint, err: %v",
                             body.error());
    return body;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stop does nothing the second time, so a client that was stopped explicitly can be destroyed as
// usual.
Client::~Client() { Stop(); }

Result<std::shared_ptr<Client>> Client::NewClient(std::shared_ptr<const ClientView> rt,
                                                  runtime::Logger& logger,
                                                  std::string_view endpoint, std::string api_key,
                                                  bool disable_tls_verification, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->runtime = std::move(rt);
  impl->logger = &logger;
  impl->max_response_bytes = options.max_response_bytes;

  // The order of the pushes counts. The unmasking layer has to come before statistics, retry and
  // trace; placed after them it would sit above them, and they would see the URL with the key.
  std::vector<net::Option> layers;
  layers.push_back(net::WithLogger(logger));
  // Innermost: the key goes back into the URLs the layers above show masked.
  std::string trimmed(endpoint);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  impl->config_id = api_key;
  // An empty key is not passed to the masking function; it stays empty, and UnmaskTransport then
  // leaves URLs alone because both forms are equal.
  impl->masked_config_id = api_key.empty() ? "" : config::v2::MaskAPIKey(api_key);
  // Captures copies, because the function is stored in the list and the transport it makes keeps
  // the values for as long as it lives.
  layers.push_back([trimmed, masked = impl->masked_config_id, key = api_key](net::Client& c) {
    c.base().set_transport(
        std::make_shared<UnmaskTransport>(c.base().transport(), trimmed, masked, key));
  });
  // A runtime without statistics returns null, and the layer is then left out altogether.
  if (const auto* stat_rt = impl->runtime->StatRuntime(); stat_rt != nullptr) {
    layers.push_back(metrics::WithStat(impl->runtime->GetHealthManager(), *stat_rt));
  }
  layers.push_back(net::WithRetry(std::chrono::seconds(30), std::chrono::seconds(10),
                                  std::chrono::milliseconds(20), net::DefaultRetryIf));
  // Decided once: switching trace on later does not add the layer.
  if (logger.TraceOn()) layers.push_back(net::WithTrace());

  // The options can replace the HTTP client's factory, and the host source further down, for
  // example to run the client without a real network.
  auto factory = options.http_client_factory ? options.http_client_factory : DefaultHttpClient;
  auto http = factory(disable_tls_verification);
  if (!http) {
    return Errorf("failed to create http client with disableTLSVerification: %v, err: %v",
                  disable_tls_verification, http.error());
  }
  logger.Debug("Returning admin client for endpoint %q, disableTLSVerification: %v", trimmed,
               disable_tls_verification);
  // Plain HTTP is only warned about, and a loopback host not even that. An endpoint that does not
  // parse is not refused here either; CheckRequestURL looks at the URL of each request later.
  if (auto parsed = stores::ParseURL(trimmed, "https");
      parsed && parsed->scheme == "http" && !stores::IsLoopbackHost(parsed->host)) {
    logger.Warn("backend endpoint %s is plain HTTP: the API key travels unencrypted",
                parsed->Origin());
  }
  impl->cl = net::Client::NewClient({"fernquill-api-client", "v1"}, *http, std::move(layers));
  // Read once: a host renamed while the client lives keeps its old name in X-Host-ID.
  impl->host = options.host_source ? options.host_source() : runtime::Hostname();
  impl->endpoint = trimmed;
  // Must follow the masking of the key above, since the configuration URL is built from
  // masked_config_id.
  impl->BuildURLs(trimmed, options.version);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

std::string Client::Name() const { return impl_->cl->Name(); }

void Client::Stop() {
  // Held to the end, so a second caller that arrives during a stop returns only once the first has
  // finished, and then finds stopped set.
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped || !impl_->cl) return;
  impl_->stopped = true;
  impl_->cl->Stop();
  impl_->logger->Debug("Admin client v1 stopped");
}

Result<model::Conf> Client::FetchConfig(const Context& ctx) {
  impl_->logger->TraceC(ctx, "Fetching config from backend");
  return impl_->GetJson<model::Conf>(
      ctx, impl_->getConfigEndpoint,
      {"get config request creation failed for url: %s, err: %v",
       "failed to get config for url: %s, err: %v"},
      "failed to decode body into json for url: %s, err: %v",
      [](std::string_view b) { return DecodeRecord<model::Conf>(b); });
}

AgentIP Client::FetchAgentIP(const Context& ctx) {
  impl_->logger->TraceC(ctx, "Fetching agent ip from backend");
  const std::string& url = impl_->agentIPEndpoint;
  AgentIP out;
  // This request is built by hand instead of by Send, which discards the response on an error
  // status, while the address header is wanted then as well. The headers repeat those of Send, so
  // a change there belongs here too.
  if (auto ok = CheckRequestURL(url); !ok) {
    out.error = Errorf("get agent ip failed for url: %s, err: %v", url, ok.error());
    return out;
  }
  net::Request req = net::NewRequest("GET", url);
  req.ctx = ctx;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-FQ-Config-Id", impl_->config_id);
  req.header.Set("X-Host-ID", impl_->host);
  req.header.Set("X-Request-ID", KSUID());
  auto resp = impl_->cl->Do(std::move(req));
  if (!resp) {
    out.error = Errorf("failed to get agent ip for url: %s, err: %v", url, resp.error());
    return out;
  }
  // The header counts whatever the status; the body is not read.
  out.ip = resp->header.Get("X-FQ-AGENT-IP");
  // Address and error can both be set: a 403 that carries the header gives the address and the
  // status error, so callers should look at both fields.
  out.error = net::ResponseToError(url, &*resp);
  (void)resp->body->Close();
  return out;
}

// This and the three getters after it differ just in endpoint, type and texts; DiscoverBackend
// does the work, and an empty optional means that the backend listed no such resource.
Result<std::optional<model::AgentSelfLogsBackend>> Client::GetAgentLogConfiguration(
    const Context& ctx) {
  return impl_->DiscoverBackend<model::AgentSelfLogsBackend>(
      ctx, impl_->agentSelfLogsDiscoveryEndpoint, "Getting agent self log upload config",
      "getting agent self-logs config from discovery endpoint failed, err: %v");
}

Result<std::optional<model::ArchiveStoreBackend>> Client::GetArchiveBackend(const Context& ctx) {
  return impl_->DiscoverBackend<model::ArchiveStoreBackend>(
      ctx, impl_->archiveDiscoveryEndpoint, "Getting archive backend details",
      "getting archive endpoint from discovery endpoint failed, err: %v");
}

Result<std::optional<model::LogBackend>> Client::GetLogBackend(const Context& ctx) {
  return impl_->DiscoverBackend<model::LogBackend>(
      ctx, impl_->logDiscoveryEndpoint, "Getting log backend details",
      "getting log endpoint from discovery endpoint failed, err: %v");
}

Result<std::optional<model::MetricBackend>> Client::GetMetricBackend(const Context& ctx) {
  return impl_->DiscoverBackend<model::MetricBackend>(
      ctx, impl_->metricDiscoveryEndpoint, "Getting metrics backend details",
      "getting metric endpoint from discovery endpoint failed, err: %v");
}

Result<std::vector<model::AlertRecord>> Client::GetSimilarAlerts(
    const Context& ctx, Duration lookback, std::string_view name, std::string_view source,
    std::string_view source_type, const std::map<std::string, std::string>& tags) {
  impl_->logger->TraceC(ctx, "Getting similar alerts from backend");
  // The tags travel as the JSON body of a GET, not in the query. If they cannot be encoded,
  // nothing is sent.
  auto body = codec::EncodeJson(model::MapToSourceTags(source_type, &tags));
  if (!body) return std::unexpected(body.error());
  // The key shows masked; the innermost layer puts it back.
  std::string config_id = impl_->runtime->GetConfigID();
  // Only the key this client was built with may be masked, because it is the one UnmaskTransport
  // can restore. A different id from the runtime, if masked here, would reach the backend in that
  // form.
  if (config_id == impl_->config_id) config_id = impl_->masked_config_id;
  // Serves both as the request's URL and as the one in messages. Sorting puts configid first, so
  // the first match UnmaskTransport looks for is this parameter.
  std::string shown = impl_->alertsEndpoint + "?" +
                      EncodeSortedQuery({{"configid", config_id},
                                         {"include_similars", "true"},
                                         {"lookback", FormatDuration(lookback)},
                                         {"name", std::string(name)},
                                         {"source", std::string(source)},
                                         {"sourcetype", std::string(source_type)},
                                         {"tag", impl_->runtime->GetTag()}});
  auto list = impl_->GetJson<std::vector<model::AlertRecord>>(
      ctx, shown,
      {"new request error for url: %s, err: %v", "failed to get alerts for url: %s, err: %v"},
      "failed to decode body into json. url: %s, err: %v",
      [](std::string_view b) { return DecodeList<model::AlertRecord>(b); }, std::move(*body));
  if (!list) return list;
  if (impl_->logger->TraceOn()) {
    impl_->logger->Trace("Got %d similar alerts: %v for url: %s", list->size(), *list, shown);
    impl_->logger->Trace("Similar alerts: %v", *list);
  }
  return list;
}

Result<std::vector<model::AlertRecord>> Client::GetAlertsByTag(const Context& ctx,
                                                               model::TimePoint from,
                                                               model::TimePoint to) {
  impl_->logger->TraceC(ctx, "Getting alerts by tag from backend");
  // The bounds go out in UTC with millisecond precision; anything finer is cut off by QueryTime.
  std::string url = impl_->alertsEndpoint + "?" +
                    EncodeSortedQuery({{"from", QueryTime(from)},
                                       {"tag", impl_->runtime->GetTag()},
                                       {"to", QueryTime(to)}});
  return impl_->GetJson<std::vector<model::AlertRecord>>(
      ctx, url,
      {"new request error for url: %s, err: %v", "failed to get alerts for url: %s, err: %v"},
      "failed to decode body into json for url: %s, err: %v",
      [](std::string_view b) { return DecodeList<model::AlertRecord>(b); });
}

Result<std::vector<model::FindingRecord>> Client::GetMetricFindingsByTag(const Context& ctx,
                                                                         model::TimePoint from,
                                                                         model::TimePoint to) {
  impl_->logger->TraceC(ctx, "Getting findings by tag from backend");
  // The sub_type is fixed, which limits the answer to metric findings; the tag is read from the
  // runtime at the time of the call.
  std::string url = impl_->findingsEndpoint + "?" +
                    EncodeSortedQuery({{"from", QueryTime(from)},
                                       {"sub_type", "metric_alert_finding"},
                                       {"tag", impl_->runtime->GetTag()},
                                       {"to", QueryTime(to)}});
  return impl_->GetJson<std::vector<model::FindingRecord>>(
      ctx, url,
      {"new request error for url: %s, err: %v", "failed to get findings for url: %s, err: %v"},
      "failed to decode body into json for url: %s, err: %v",
      [](std::string_view b) { return DecodeList<model::FindingRecord>(b); });
}

Result<model::SentimentWords> Client::FetchSentimentWords(const Context& ctx) {
  impl_->logger->TraceC(ctx, "Getting sentiment words from backend");
  const std::string& url = impl_->sentimentsEndpoint;
  auto templates = impl_->GetJson<std::vector<model::Template>>(
      ctx, url,
      {"new request error for url: %s, err: %v",
       "failed to get sentiment words for url: %s, err: %v"},
      "failed to decode body into template json for url: %s, err: %v",
      [](std::string_view b) { return DecodeList<model::Template>(b); });
  if (!templates) return std::unexpected(templates.error());
  // Unlike in Discover, an empty list is an error here, because GetSentimentWords needs one to
  // know that it must fall back.
  if (templates->empty()) {
    return Errorf("did not find any sentiment word template for url: %s, err: %v", url,
                  std::optional<Error>());
  }
  const std::string& value = templates->front().Value;
  // A second decoding: the template's Value is itself JSON held in a string. Only the first
  // template is looked at, and a failure quotes the value in its message.
  auto words = DecodeRecord<model::SentimentWords>(value);
  if (!words) {
    return Errorf(
        "failed to unmarshal template.Value into SentimentWords for url: %s and template.Value: "
        "%s, err: %v",
        url, value, words.error());
  }
  return words;
}

// Always gives usable words. On failure they are the built-in ones and the error comes with them,
// so a caller can log the cause and carry on.
model::SentimentWordsResult Client::GetSentimentWords(const Context& ctx) {
  auto words = FetchSentimentWords(ctx);
  if (words) return {*words, std::nullopt};
  return {model::BuiltinSentimentWords(), words.error()};
}

Result<model::DataPreferences> Client::GetDataPreferences(const Context& ctx) {
  impl_->logger->TraceC(ctx, "Getting data preferences from backend");
  const std::string& url = impl_->dataPreferencesEndpoint;
  auto setting = impl_->GetJson<model::OrgSetting>(
      ctx, url,
      {"new request error for url: %s, err: %v",
       "failed to get data preferences for url: %s, err: %v"},
      "failed to decode body into OrgSetting json for url: %s, err: %v",
      [](std::string_view b) { return DecodeRecord<model::OrgSetting>(b); });
  if (!setting) return std::unexpected(setting.error());
  // The answer is decoded in two steps: the outer record is an OrgSetting, whose Payload is a
  // string that holds the preferences as JSON. The two steps have separate texts, so a log shows
  // which of them failed.
  auto prefs = DecodeRecord<model::DataPreferences>(setting->Payload);
  if (!prefs) {
    return Errorf(
        "failed to unmarshal OrgSetting.Payload into DataPreferences for url: %s and payload: "
        "%s, err: %v",
        url, setting->Payload, prefs.error());
  }
  return prefs;
}

Result<model::LogSearchSetting> Client::GetLogSearchSettings(const Context& ctx) {
  impl_->logger->TraceC(ctx, "Getting log search settings from backend");
  const std::string& url = impl_->logSearchSettingsEndpoint;
  auto setting = impl_->GetJson<model::OrgSetting>(
      ctx, url,
      {"new request error for url: %s, err: %v",
       "failed to get log search setting for url: %s, err: %v"},
      "failed to decode body into OrgSetting json for url: %s, err: %v",
      [](std::string_view b) { return DecodeRecord<model::OrgSetting>(b); });
  if (!setting) return std::unexpected(setting.error());
  // As in GetDataPreferences, the Payload string holds the JSON of the settings and is decoded
  // separately.
  auto s = DecodeRecord<model::LogSearchSetting>(setting->Payload);
  if (!s) {
    return Errorf(
        "failed to unmarshal OrgSetting.Payload into LogSearchSetting for url: %s and payload: "
        "%s, err: %v",
        url, setting->Payload, s.error());
  }
  return s;
}

Result<std::vector<model::DataPoint>> Client::GetMetrics(const Context& ctx, std::string_view tag,
                                                         std::string_view logical_source,
                                                         std::string_view metric_name,
                                                         Duration lookback, Duration window) {
  // The parameters keep the order written here, as no sorted map is involved, and each value from
  // outside is escaped. The aggregate is fixed to the mean, and create_empty to false.
  std::string url = Sprintf(
      "%s?tag=%s&logical_source=%s&metric_name=%s&lookback=%s&window=%s&aggregate=mean&create_"
      "empty=false",
      impl_->metricsEndpoint, net::QueryEscape(tag), net::QueryEscape(logical_source),
      net::QueryEscape(metric_name), net::QueryEscape(FormatDuration(lookback)),
      net::QueryEscape(FormatDuration(window)));
  impl_->logger->TraceC(ctx, "Getting metrics from backend from %q", url);
  return impl_->GetJson<std::vector<model::DataPoint>>(
      ctx, url,
      {"new request error for url: %s, err: %v", "failed to get metrics for url: %s, err: %v"},
      "failed to decode body into []core.DataPoint json for url: %s, err: %v",
      [](std::string_view b) { return DecodeList<model::DataPoint>(b); });
}

Result<std::optional<model::OrgThrottleStatus>> Client::GetThrottleStatus(const Context& ctx) {
  auto status = impl_->GetJson<model::OrgThrottleStatus>(
      ctx, impl_->throttleStatusEndpoint,
      {"new request error for url: %s, err: %v",
       "failed to get throttle status for url: %s, err: %v"},
      "failed to decode body into core.OrgThrottleStatus json for url: %s, err: %v",
      [](std::string_view b) { return DecodeRecord<model::OrgThrottleStatus>(b); });
  if (!status) return std::unexpected(status.error());
  // On success the optional is always filled; unlike in the discovery getters, an empty one does
  // not occur. GetOrgState does the same.
  return std::optional<model::OrgThrottleStatus>(std::move(*status));
}

Result<std::optional<model::OrgState>> Client::GetOrgState(const Context& ctx) {
  impl_->logger->TraceC(ctx, "Getting org state from backend");
  auto state = impl_->GetJson<model::OrgState>(
      ctx, impl_->orgStateEndpoint,
      {"new request error for url: %s, err: %v", "failed to get org state for url: %s, err: %v"},
      "failed to decode body into OrgState json for url: %s, err: %v",
      [](std::string_view b) { return DecodeRecord<model::OrgState>(b); });
  if (!state) return std::unexpected(state.error());
  return std::optional<model::OrgState>(std::move(*state));
}

Result<std::vector<model::OnDemandRequest>> Client::GetOnDemandForwards(const Context& ctx,
                                                                        std::string_view name,
                                                                        std::string_view from) {
  // Escaped, so that a value can never add a parameter; plain names go unchanged.
  std::string url = Sprintf("%s?name=%s&from=%s", impl_->onDemandEndpoint, net::QueryEscape(name),
                            net::QueryEscape(from));
  // The one call that gives a close text, so a response body that fails to close is logged as a
  // warning while the decoded list is still returned.
  return impl_->GetJson<std::vector<model::OnDemandRequest>>(
      ctx, url,
      {"new request error url: %s, err: %v",
       "failed to get on demand log forwards for url: %s, err: %v",
       "Failed to close response body for url: %s, err: %v"},
      "failed to decode body into core.OnDemandRequest json for url: %s, err: %v",
      [](std::string_view b) { return DecodeList<model::OnDemandRequest>(b); });
}

Result<void> Client::PostSelfLogs(const Context& ctx, std::string_view format,
                                  const model::LogIngestRequest& request) {
  impl_->logger->TraceC(ctx, "Posting agent self logs");
  auto body = codec::EncodeJson(request);
  if (!body) return std::unexpected(body.error());
  std::string url = Sprintf("%s?format=%s", impl_->selfLogsEndpoint, format);
  auto resp = impl_->Send(
      ctx, "POST", url, std::move(*body),
      {"new request error for url: %s, err: %v", "failed to post self logs for url: %s, err: %v"},
      url);
  // Send has already closed the body if it returns an error. For 2xx the status is all that
  // counts, so the body is closed below without being read.
  if (!resp) return std::unexpected(resp.error());
  (void)resp->body->Close();
  return Ok();
}

Result<void> Client::PostSelfPprof(const Context& ctx, const model::PprofIngestRequest& request) {
  impl_->logger->TraceC(ctx, "Posting agent self pprof");
  auto body = codec::EncodeJson(request);
  if (!body) return std::unexpected(body.error());
  const std::string& url = impl_->selfPprofEndpoint;
  auto resp = impl_->Send(
      ctx, "POST", url, std::move(*body),
      {"new request error for url: %s, err: %v", "failed to post self pprof for url: %s, err: %v"},
      url);
  // As in PostSelfLogs, success means a 2xx status; the content of the answer is ignored.
  if (!resp) return std::unexpected(resp.error());
  (void)resp->body->Close();
  return Ok();
}

Result<std::string> Client::GetPreSignedURL(const Context& ctx, std::string_view kind,
                                            std::string_view query) {
  // An unknown kind leaves the endpoint empty, and LinkRequest reports that as an error. The
  // messages below name the endpoint without the query.
  std::string endpoint = impl_->LinkEndpoint(kind);
  auto body = impl_->LinkRequest(ctx, endpoint, query);
  if (!body) return std::unexpected(body.error());
  auto node = codec::ParseJsonNode(*body);
  if (!node) {
    return Errorf("failed to unmarshal presigned url for endpoint: %s, err: %v", endpoint,
                  node.error());
  }
  // The parser also accepts plain scalars, so the quotes have to be checked: the body "abc" with
  // its quotes gives abc, while 12 or an object is refused instead of being returned as a link.
  if (!node->IsScalar() || node->style != codec::Node::Style::kQuoted) {
    return Errorf("failed to unmarshal presigned url for endpoint: %s, err: %v", endpoint,
                  Error("json: cannot unmarshal non-string value into Go value of type string"));
  }
  return node->text;
}

Result<std::optional<model::PresignedPathResponse>> Client::GetPreSignedPathAndURL(
    const Context& ctx, std::string_view kind, std::string_view query) {
  std::string endpoint = impl_->PathEndpoint(kind);
  auto body = impl_->LinkRequest(ctx, endpoint, query);
  if (!body) return std::unexpected(body.error());
  // These kinds answer with an object and not a bare string, hence the record decoding. On success
  // the optional is always filled.
  auto r = DecodeRecord<model::PresignedPathResponse>(*body);
  if (!r) {
    return Errorf("failed to unmarshal presigned url response for url: %s, err: %v", endpoint,
                  r.error());
  }
  return std::optional<model::PresignedPathResponse>(std::move(*r));
}

namespace {

// The span line of an upload, through the client's logger.
void TrackUpload(Client::Impl& impl, const Context& ctx, std::string_view op, MonoTime start,
                 const std::optional<Error>& err) {
  // Leaves before any of the values are computed when trace is off. The start must come from the
  // same context's monotonic clock, or the difference means nothing; it is cut to whole
  // milliseconds, so 1.9 ms shows as 1.
  if (!impl.logger->TraceOn()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().MonotonicNow() -
                                                                  start)
                .count();
  impl.logger->TraceC(ctx, "Operation:%s latency:%dms success:%v %s, err: %v", op, ms,
                      !err.has_value(), "", err);
}

Result<void> UploadShared(Client::Impl& impl, const Context& ctx,
                          std::shared_ptr<const std::string> data, std::string_view kind,
                          std::string_view link) {
  auto start = ctx.clock().MonotonicNow();
  std::optional<Error> err;
  // The redacted form is for messages only; the request below uses the full link.
  std::string shown = net::RedactURL(link);
  // Every return goes through this function, so each outcome, a rejected link included, is traced
  // once with its latency.
  auto done = [&](std::optional<Error> e) -> Result<void> {
    err = std::move(e);
    TrackUpload(impl, ctx, "adminClient.PresignedUploadFromReader", start, err);
    if (err) return std::unexpected(*err);
    return Ok();
  };
  if (auto ok = CheckRequestURL(link); !ok) {
    return done(Errorf("error creating %s presigned upload request for url: %s, err: %v", kind,
                       shown, ok.error()));
  }
  // A bare PUT: no content type, no key, no host or request identifier.
  net::Request req;
  req.method = "PUT";
  req.url = std::string(link);
  req.ctx = ctx;
  // The length is known beforehand, since the data is held whole.
  req.content_length = static_cast<int64_t>(data->size());
  req.body = net::StringBody(data);
  // Gives each further attempt a new body from the start of the same bytes; the first body may
  // already be partly consumed. The capture by value keeps the bytes alive as long as the request
  // can be repeated.
  req.get_body = [data]() -> Result<std::shared_ptr<net::Body>> { return net::StringBody(data); };
  auto resp = impl.cl->Do(std::move(req));
  // A failed exchange is returned unmarked, so callers may try it again, in contrast to most error
  // statuses below.
  if (!resp) return done(Errorf("presigned upload failed for %s, err: %v", kind, resp.error()));
  auto status_err = net::ResponseToError(shown, &*resp);
  // Taken before the body is closed and used below to sort the errors: 503 stays retryable, while
  // 403, 429 and 502 are all marked as final.
  int status = resp->status_code;
  (void)resp->body->Close();
  if (status_err) {
    Error e = Errorf("presigned upload failed with response for %s, err: %v", kind, *status_err);
    // 500 and 503 may pass; any other refusal will not, so the callers' retries give up.
    if (status != 500 && status != 503) e = MarkNonRetryable(std::move(e));
    return done(std::move(e));
  }
  if (impl.logger->TraceOn()) impl.logger->TraceC(ctx, "%s upload is successful", kind);
  return done(std::nullopt);
}

}  // namespace

Result<void> Client::PresignedUploadFromReader(const Context& ctx, std::istream& reader,
                                               int64_t size, std::string_view kind,
                                               std::string_view link) {
  // The whole stream is read into memory before anything is sent. A short read therefore ends
  // here, with no request made and no span line written.
  auto data = ReadStream(reader, size);
  if (!data) {
    return Errorf("error creating %s presigned upload request for url: %s, err: %v", kind,
                  net::RedactURL(link), data.error());
  }
  return UploadShared(*impl_, ctx, std::move(*data), kind, link);
}

Result<void> Client::PresignedUpload(const Context& ctx, std::span<const uint8_t> data,
                                     std::string_view kind, std::string_view link) {
  auto start = ctx.clock().MonotonicNow();
  // Copies the caller's bytes, because the request's body and its replays share ownership of the
  // data, which a span cannot give. The clock was started before this, so the latency below
  // includes the copy.
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data.data()),
                                                   data.size());
  auto r = UploadShared(*impl_, ctx, std::move(bytes), kind, link);
  std::optional<Error> err;
  if (!r) err = r.error();
  // Comes in addition to the line UploadShared writes, so with trace on, one upload from memory
  // shows two span lines under different operation names.
  TrackUpload(*impl_, ctx, "adminClient.PresignedUpload", start, err);
  return r;
}

}  // namespace fq::backend::client
