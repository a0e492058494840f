/*
 * Sends line-protocol writes and Flux queries over HTTP, and settles beforehand which host,
 * organisation and token they use. NewClient applies the options to a bare client, resolves logger
 * and endpoint, takes or builds the HTTP client, and sets is_running_ to 1 last. QueryCSV and
 * WriteLines refuse to run unless that flag is 1; each then builds a POST from endpoint_, passes
 * it to inner_ and turns a status outside 200 to 299 into an error. Write and WriteViews both end
 * in WriteLines. Stop moves the flag from 1 to 0, and the destructor calls it as well.
 */
#include "fq/stores/influx/client.h"

#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "fq/codec/json.h"
#include "fq/metrics/stat_layer.h"
#include "fq/model/core.h"
#include "fq/model/health.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/runtime/logger.h"
#include "fq/stores/internal/io.h"
#include "fq/stores/url.h"

namespace fq::stores::influx {
namespace {

// Prefers the "message" text of a JSON object, so {"message":"bad org"} yields just bad org. Other
// bodies, such as a proxy's HTML page, are cut to 512 bytes to keep the error short; an empty body
// gives an empty text.
std::string ErrorText(std::string_view body) {
  if (auto doc = codec::ParseJson(body); doc && doc->IsMap()) {
    if (const Value* m = doc->Find("message"); m && m->AsText()) return std::string(*m->AsText());
  }
  return std::string(body.substr(0, 512));
}

}  // namespace

void Endpoint::GoFormat(std::string& out, const FormatSpec& spec) const {
  // The mask has a fixed width, so it does not reveal the token's length, while an empty token
  // prints as empty and a missing one can be noticed in a log.
  const std::string token = Token.empty() ? "" : "********";
  out += spec.plus ? Sprintf("{Host:%s OrgID:%s Token:%s}", Host, OrgID, token)
                   : Sprintf("{%s %s %s}", Host, OrgID, token);
}

Option WithEndpoint(Endpoint endpoint) {
  // The lambda's capture is const, so each application copies the endpoint and the same Option can
  // configure several clients.
  return [e = std::move(endpoint)](DefaultClient& c) { c.endpoint_ = e; };
}
Option WithSecretManager(std::shared_ptr<aws::SecretManager> manager) {
  return [m = std::move(manager)](DefaultClient& c) { c.secret_mgr_ = m; };
}
Option WithOnPrem(bool on_prem) {
  return [on_prem](DefaultClient& c) { c.is_on_prem_ = on_prem; };
}
Option WithEndpointTable(std::shared_ptr<const EndpointTable> table) {
  return [t = std::move(table)](DefaultClient& c) { c.table_ = t; };
}
Option WithRequestTimeout(Duration d) {
  return [d](DefaultClient& c) { c.request_timeout_ = d; };
}
Option WithTotalReadTimeout(Duration d) {
  return [d](DefaultClient& c) { c.total_read_timeout_ = d; };
}
Option WithTotalWriteTimeout(Duration d) {
  // Feeds the same maximum as the read total, so a value below the read total changes nothing, and
  // a larger one extends the budget of queries too.
  return [d](DefaultClient& c) { c.total_write_timeout_ = d; };
}
Option WithStatistics(const metrics::histogram::HistogramRuntime& runtime) {
  return [&runtime](DefaultClient& c) { c.stat_runtime_ = &runtime; };
}
Option WithLogger(std::shared_ptr<runtime::Logger> logger) {
  return [l = std::move(logger)](DefaultClient& c) { c.logger_ = l; };
}
Option WithHTTPClient(std::shared_ptr<net::Client> client) {
  // With a given client NewClient returns before it builds any layers, so the timeouts and
  // WithStatistics have no effect on how requests are sent.
  return [cl = std::move(client)](DefaultClient& c) { c.given_http_ = cl; };
}
Option WithGzip(bool gzip) {
  return [gzip](DefaultClient& c) { c.gzip_ = gzip; };
}

Result<Endpoint> GetEndpoint(const EndpointTable& table, std::string_view cloud,
                             std::string_view region, aws::SecretManager* manager, bool on_prem,
                             runtime::Logger& logger) {
  if (on_prem) {
    if (manager == nullptr) return Errorf("no secret manager to read the on-premise influx endpoint");
    auto host = manager->Get(kOnPremHostSecret);
    if (!host) return host.error();
    auto token = manager->Get(kTokenSecret);
    if (!token) return token.error();
    Endpoint e{std::move(*host), "", std::move(*token)};
    // The organisation is optional: a failed lookup is logged and OrgID stays empty, whereas a
    // missing host or token above ends the call with an error.
    if (auto org = manager->Get(kOrgIDSecret); org) {
      e.OrgID = std::move(*org);
    } else {
      logger.Warn("Failed to find influxdb org ID, err: %v", org.error());
    }
    return e;
  }
  auto by_cloud = table.entries.find(std::string(cloud));
  const std::map<std::string, Endpoint>* regions = by_cloud == table.entries.end() ? nullptr : &by_cloud->second;
  auto found = regions ? regions->find(std::string(region)) : std::map<std::string, Endpoint>::const_iterator();
  // The null test must come first: for an unknown cloud, found is a default-constructed iterator
  // that may not be compared with a map's end.
  if (regions == nullptr || found == regions->end()) {
    return Errorf("could not find influx endpoint definition for cloud: %s & region: %s",
                  std::string(cloud), std::string(region));
  }
  // Works on a copy, because the organisation and token filled in below must not reach the shared
  // table.
  Endpoint e = found->second;
  const std::string& mode = model::GetMode();
  if ((mode == model::kModeStaging || mode == model::kModeLocal) && !table.staging_org_id.empty()) {
    e.OrgID = table.staging_org_id;
  }
  // A token in the table entry wins; the secret manager is needed here only when the entry has
  // none.
  if (e.Token.empty()) {
    if (manager == nullptr) return Errorf("no secret manager to read the influx token");
    auto token = manager->Get(kTokenSecret);
    if (!token) return token.error();
    e.Token = std::move(*token);
  }
  return e;
}

Result<std::shared_ptr<DefaultClient>> DefaultClient::NewClient(std::vector<Option> options) {
  // The constructor is private, which rules out std::make_shared.
  auto c = std::shared_ptr<DefaultClient>(new DefaultClient());
  // Options run in the order given, so the later of two that set the same field wins.
  for (auto& opt : options) opt(*c);
  if (!c->logger_) {
    // The default logger is not owned by the client, hence the deleter that does nothing.
    c->logger_ = std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {});
  }
  // A custom endpoint takes precedence: the table, the on-premise flag and the secret manager are
  // then not consulted.
  if (!c->endpoint_) {
    if (!c->secret_mgr_) {
      return Errorf("either custom endpoint or secret manager must be provided to initialize influx client");
    }
    // Stands in when no table was given; a lookup that is not on-premise then ends in the "could
    // not find" error.
    static const EndpointTable kEmpty;
    auto e = GetEndpoint(c->table_ ? *c->table_ : kEmpty, "aws", "us-west-2", c->secret_mgr_.get(),
                         c->is_on_prem_, *c->logger_);
    if (!e) return e.error();
    c->endpoint_ = std::move(*e);
  }
  auto host = stores::ParseURL(c->endpoint_->Host, "https");
  if (!host) return Errorf("invalid influx host, err: %v", host.error());
  if (host->scheme == "http" && !stores::IsLoopbackHost(host->host) &&
      !c->endpoint_->Token.empty()) {
    c->logger_->Warn("influx endpoint %s is plain HTTP: the token travels unencrypted", host->Origin());
  }
  if (c->given_http_) {
    c->inner_ = c->given_http_;
    c->is_running_.store(1);
    return c;
  }
  std::vector<net::Option> layers;
  layers.push_back(net::WithLogger(*c->logger_));
  if (c->stat_runtime_ != nullptr) {
    layers.push_back(metrics::WithStat(model::NoOpHealthManager(), *c->stat_runtime_));
  }
  // Tracing is decided once, here: raising the logger's level later does not add the layer to an
  // existing client.
  if (c->logger_->TraceOn()) layers.push_back(net::WithTrace());
  // With the default timeouts the budget passed is max(90 s, 60 s) = 90 s, for writes as well as
  // queries.
  layers.push_back(net::WithMaxRetry(c->RetryTotalTimeout(), c->request_timeout_,
                                     std::chrono::milliseconds(200), net::kDefaultMaxRetry,
                                     net::RetryOnFailureRespectRateLimit));
  c->inner_ = net::Client::NewClient({"influx-client"}, net::DefaultClient(c->request_timeout_),
                                     std::move(layers));
  c->is_running_.store(1);
  return c;
}

// Harmless after an explicit Stop, since the flag is already 0, and also for a client whose
// construction failed before the flag became 1.
DefaultClient::~DefaultClient() { (void)Stop(); }

// Holds the whole answer in memory and does not parse it: a malformed row, or a query failure
// reported as an error table under a 2xx status, surfaces later from QueryTableResult::Next.
Result<QueryTableResult> DefaultClient::QueryCSV(const Context& ctx, std::string_view query) {
  if (is_running_.load() != 1) return Errorf("unable to query csv, client already stopped");
  std::string body;
  {
    codec::JsonWriter w(body);
    w.BeginObject();
    w.Key("dialect");
    w.BeginObject();
    w.Key("annotations");
    w.BeginArray();
    // The dialect has to match the reader: Next takes column types from "datatype" and fills empty
    // cells from "default", ReadRow splits on commas, and column names come from the header row.
    for (const char* a : {"datatype", "group", "default"}) w.String(a);
    w.EndArray();
    w.Key("delimiter");
    w.String(",");
    w.Key("header");
    w.Bool(true);
    w.EndObject();
    w.Key("query");
    w.String(query);
    w.Key("type");
    w.String("flux");
    w.EndObject();
  }
  std::string host = endpoint_->Host;
  while (host.ends_with("/")) host.pop_back();
  net::Request req = net::NewRequest(
      "POST", host + "/api/v2/query?" + stores::EncodeQuery({{"org", endpoint_->OrgID}}),
      std::move(body));
  req.ctx = ctx;
  req.header.Set("Authorization", "Token " + endpoint_->Token);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/csv");
  // Taken before the request is moved away, as the failure message below still needs it.
  const std::string url = req.RedactedURL();
  auto resp = inner_->Do(std::move(req));
  if (!resp) return Errorf("influx query: request to %s failed, err: %v", url, resp.error());
  // Read before the status is checked, because the body of a failed request holds the error text.
  auto text = internal::ReadCapped(*resp->body, kMaxQueryAnswerBytes, "influx query");
  if (!text) return text.error();
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Errorf("influx query: status %d: %s", resp->status_code, ErrorText(*text));
  }
  return QueryTableResult(std::move(*text));
}

// Fallback for implementations that supply just Write: it copies each view into a Point and goes
// through the virtual Write. DefaultClient overrides it to skip those copies.
Result<int64_t> InfluxClient::WriteViews(const Context& ctx, std::string_view bucket,
                                         const std::vector<PointView>& points) {
  std::vector<Point> owned;
  owned.reserve(points.size());
  for (const auto& v : points) owned.push_back(ToPoint(v));
  return Write(ctx, bucket, owned);
}

Result<int64_t> DefaultClient::Write(const Context& ctx, std::string_view bucket,
                                     const std::vector<Point>& points) {
  return WriteLines(ctx, bucket, points);
}

Result<int64_t> DefaultClient::WriteViews(const Context& ctx, std::string_view bucket,
                                          const std::vector<PointView>& points) {
  return WriteLines(ctx, bucket, points);
}

// One body for both point types; the AppendLine overload is chosen by P. The definition can stay
// in this source file because its callers, Write and WriteViews, are here too.
template <class P>
Result<int64_t> DefaultClient::WriteLines(const Context& ctx, std::string_view bucket,
                                          const std::vector<P>& points) {
  if (is_running_.load() != 1) return Errorf("unable to write metric, client already stopped");
  std::string body;
  int64_t written = 0;
  // AppendLine leaves body untouched when it returns false, so skipped points leave no partial
  // line. Of three points where one has just a NaN field, written is 2, the warning reports 1 of
  // 3, and 2 is returned on success.
  for (const auto& p : points) written += AppendLine(body, p) ? 1 : 0;
  if (written < static_cast<int64_t>(points.size())) {
    // A value without a line-protocol form (NaN, an infinity) cannot be stored; the rest is.
    logger_->Warn("influx write to bucket %s: %d of %d points had no finite value and were left out",
                  std::string(bucket), static_cast<int64_t>(points.size()) - written, points.size());
  }
  // Covers an empty list as well as one where every point was skipped: success with 0, and no
  // request is sent.
  if (written == 0) return 0;
  // Compression must stay tied to the same flag as the Content-Encoding header below, or the
  // server would misread the body.
  if (gzip_) {
    auto zipped = codec::GzipBytes(body);
    if (!zipped) return zipped.error();
    body = std::move(*zipped);
  }
  std::string host = endpoint_->Host;
  while (host.ends_with("/")) host.pop_back();
  net::Request req = net::NewRequest(
      "POST",
      host + "/api/v2/write?" +
          stores::EncodeQuery(
              {{"org", endpoint_->OrgID}, {"bucket", std::string(bucket)}, {"precision", "ns"}}),
      std::move(body));
  req.ctx = ctx;
  req.header.Set("Authorization", "Token " + endpoint_->Token);
  req.header.Set("Content-Type", "text/plain; charset=utf-8");
  if (gzip_) req.header.Set("Content-Encoding", "gzip");
  const std::string url = req.RedactedURL();
  auto resp = inner_->Do(std::move(req));
  if (!resp) return Errorf("influx write: request to %s failed, err: %v", url, resp.error());
  auto text = internal::ReadCapped(*resp->body, internal::kMaxAnswerBytes, "influx write");
  if (!text) return text.error();
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Errorf("influx write: status %d: %s", resp->status_code, ErrorText(*text));
  }
  // Reached only after a 2xx status, so a rejected batch gives an error and no partial count.
  return written;
}

Result<void> DefaultClient::Stop() {
  int32_t expected = 1;
  // The exchange lets one caller through even when several stop at once. A running client has its
  // logger set, so the use below needs no null check.
  if (is_running_.compare_exchange_strong(expected, 0) && inner_) {
    inner_->CloseIdleConnections();
    // A given HTTP client may serve others, so it loses just its idle connections here and keeps
    // running.
    if (!given_http_) inner_->Stop();
    logger_->Debug("Influx client is stopped");
  }
  return Ok();
}

}  // namespace fq::stores::influx
