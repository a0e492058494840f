/*
 * Talks to an Elasticsearch cluster: it resolves the endpoint and credentials into one retrying
 * HTTP client, then offers direct writes, bulk writes and index administration on top of it.
 * Requests pass through Send, which adds the base URL and authorization, and answers are read
 * through ReadAnswer, which applies the size limit. Bulk writes encode documents and queue them in
 * a BulkIndexer, whose workers call back into Send, so Stop has to close the indexers before the
 * HTTP client. The running flag, set at the end of NewClient, gates the write methods, and the
 * last bulk error is shared between threads under a mutex.
 */
#include "fq/stores/elastic/client.h"

#include <algorithm>

#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/model/core.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/net/http.h"
#include "fq/runtime/logger.h"
#include "fq/stores/aws/credentials.h"
#include "fq/stores/aws/ec2metadata/client.h"
#include "fq/stores/aws/sigv4.h"
#include "fq/stores/aws/sts/client.h"
#include "fq/stores/internal/io.h"
#include "fq/stores/url.h"

namespace fq::stores::elastic {
namespace {

using namespace std::chrono_literals;

// The health manager keeps its reporters shared; the client reports while it lives.
class ClientReporter final : public model::Reporter {
 public:
  explicit ClientReporter(std::weak_ptr<DefaultClient> client) : client_(std::move(client)) {}
  model::Health Health() override {
    // Locking keeps the client alive for the length of the call. Once the client is gone the
    // reporter answers OK with no metrics, so a health manager that still holds it gets a valid
    // report.
    if (auto c = client_.lock()) return c->Health();
    return model::Health{std::string(kHealthOK), {}};
  }

 private:
  std::weak_ptr<DefaultClient> client_;
};

// Renders an answer for logs and errors, for example "[404 Not Found] " followed by the body.
std::string ResponseText(int status, std::string_view body) {
  return Sprintf("[%d %s] %s", status, net::StatusText(status), body);
}

// Index names, ids and pipeline names pass through here before they are joined into a path or
// query, so a character such as "?" in a name cannot change where the request goes.
std::string Escape(std::string_view segment) { return stores::UriEncode(segment, true); }

// Used for log lines and health metrics, hence the removal of user:password@ from each address. An
// empty list gives an empty string.
std::string JoinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ",";
    out += StripUserInfo(addresses[i]);
  }
  return out;
}

template <class T>
std::string JsonOf(const T& doc) {
  auto text = codec::EncodeJson(doc);
  return text ? *text : std::string();
}

}  // namespace

// One static instance is returned on each call, so callers can recognise this error and fall back
// to WriteMetric.
const Error& ErrMetricBulkIndexerDisabled() {
  static const Error e = Error::Sentinel("bulk indexer is disabled, please use single metric write");
  return e;
}
const Error& ErrHealthBulkIndexerDisabled() {
  static const Error e = Error::Sentinel("bulk indexer is disabled, please use single health write");
  return e;
}

// ---- endpoint ----

void Endpoint::GoFormat(std::string& out, const FormatSpec& spec) const {
  // The printable form is made for logs: addresses lose their user info, the cloud id is cut by
  // MaskCloudID, and a token or password that is set shows as the mask. An empty token or password
  // prints as empty, so a reader can still tell that it was not configured.
  std::string addresses = "[";
  for (size_t i = 0; i < Addresses.size(); ++i) {
    if (i > 0) addresses += " ";
    addresses += StripUserInfo(Addresses[i]);
  }
  addresses += "]";
  const std::string token = Token.empty() ? "" : std::string(codec::kMask);
  const std::string password = Password.empty() ? "" : std::string(codec::kMask);
  const std::string cloud = MaskCloudID(CloudID);
  // The plus form names the fields and the other prints bare values. Both list the same nine
  // values in the same order, so a new field has to be added to both.
  if (spec.plus) {
    out += Sprintf(
        "{CloudID:%s Addresses:%s Token:%s Username:%s Password:%s Index:%s Region:%s RoleARN:%s "
        "ExternalID:%s}",
        cloud, addresses, token, Username, password, Index, Region, RoleARN, ExternalID);
  } else {
    out += Sprintf("{%s %s %s %s %s %s %s %s %s}", cloud, addresses, token, Username, password,
                   Index, Region, RoleARN, ExternalID);
  }
}

// Turns "name:base64" into an https URL. The text after the last colon is decoded and split at "$"
// into host and cluster id; later parts are ignored. Decoded "h:9243$abc$k" gives host h, port
// 9243 and id abc, so the URL points at abc.h on port 9243. Errors carry the masked id.
Result<std::string> CloudIDToURL(std::string_view cloud_id) {
  std::string_view encoded = cloud_id;
  if (auto colon = cloud_id.rfind(':'); colon != std::string_view::npos) {
    encoded = cloud_id.substr(colon + 1);
  }
  auto decoded = codec::DecodeStdBase64(encoded, true);
  if (!decoded) {
    return Errorf("cannot decode the cloud id %s, err: %v", MaskCloudID(cloud_id), decoded.error());
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at "$" and keeps empty pieces: "a$$b" yields "a", "" and "b". That is how the check
  // below can notice an empty host or id instead of shifting the next part into its place.
  for (;;) {
    size_t at = decoded->find('$', start);
    parts.push_back(decoded->substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) {
    return Errorf("invalid cloud id %s: expected the host and the cluster id", MaskCloudID(cloud_id));
  }
  std::string host = parts[0];
  std::string port = "443";
  if (auto colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  // A port on the cluster id wins over one on the host, because it is read second: "h:1$abc:2"
  // ends with port 2. With neither present, 443 stays.
  std::string id = parts[1];
  if (auto colon = id.find(':'); colon != std::string::npos) {
    port = id.substr(colon + 1);
    id.resize(colon);
  }
  // An empty port counts as bad, so a decoded host of "h:" is refused rather than given the
  // default.
  const bool numeric = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric || host.empty() || id.empty()) {
    return Errorf("invalid cloud id %s: bad host or port", MaskCloudID(cloud_id));
  }
  return Sprintf("https://%s.%s:%s", id, host, port);
}

// Keeps at most the first 20 characters and drops at least one: a 30-character id keeps 20, "abc"
// becomes "ab" plus the mask, and a single character leaves the mask alone. Empty input stays
// empty, which shows that no cloud id was set.
std::string MaskCloudID(std::string_view cloud_id) {
  if (cloud_id.empty()) return "";
  const size_t keep = cloud_id.size() > 20 ? 20 : cloud_id.size() - 1;
  return std::string(cloud_id.substr(0, keep)) + "***REDACTED***";
}

// Removes user:password@ from a URL and returns other URLs unchanged. The search stays within the
// authority, the part before the first "/", "?" or "#", so an "@" in a path or query is left
// alone. The last "@" is taken as the separator: "u:p@q@h" becomes "h". A URL without a scheme is
// read from its start.
std::string StripUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t host_end = url.find_first_of("/?#", host_start);
  const std::string_view authority =
      url.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos : host_end - host_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

// The table is built on first use and is the same constant object for the rest of the program.
const EndpointTable& DefaultEndpoints() {
  static const EndpointTable table;
  return table;
}

// ---- options ----

Option WithEndpoint(Endpoint endpoint) {
  // The endpoint is copied, not moved, out of the closure, so the same Option can be applied to
  // more than one client.
  return [e = std::move(endpoint)](DefaultClient& c) { c.endpoint_ = e; };
}
Option WithLogger(std::shared_ptr<runtime::Logger> logger) {
  return [l = std::move(logger)](DefaultClient& c) {
    // A null logger is ignored, which keeps the default logger set by NewClient. Other code calls
    // logger_ without a null check and relies on this.
    if (l) c.logger_ = l;
  };
}
Option WithHealthReportingEnabled(std::shared_ptr<model::HealthManager> manager, std::string name) {
  return [m = std::move(manager), n = std::move(name)](DefaultClient& c) {
    c.health_mgr_ = m;
    c.health_comp_name_ = n;
  };
}
Option WithMetricBulkIndexerEnabled() {
  return [](DefaultClient& c) { c.enable_metric_bulk_indexer_ = true; };
}
Option WithHealthBulkIndexerEnabled() {
  return [](DefaultClient& c) { c.enable_health_bulk_indexer_ = true; };
}
Option WithBulkIndexerWorkerCount(int count) {
  return [count](DefaultClient& c) { c.bulk_indexer_worker_cnt_ = count; };
}
Option WithTLS(std::optional<model::TLS> tls) {
  return [tls = std::move(tls)](DefaultClient& c) {
    // The reset comes first, so both an absent TLS setting and a failed load leave the client
    // without a custom TLS configuration. A load failure is logged and does not fail NewClient.
    // Options run in the order given, so WithLogger must come before this one for its logger to
    // receive the message.
    c.tls_config_.reset();
    if (!tls) return;
    auto loaded = net::LoadTLSConfig(*tls);
    if (!loaded) {
      c.logger_->Error("Failed to load tls config for elastic client, err: %v. Will fallback to default configuration",
                       loaded.error());
      return;
    }
    c.tls_config_ = std::move(*loaded);
  };
}
Option WithClock(Clock& clock) {
  // Only the address is stored: the clock must outlive the client and its indexers.
  return [&clock](DefaultClient& c) { c.clock_ = &clock; };
}
Option WithAWSConfig(aws::SessionConfig config) {
  return [config = std::move(config)](DefaultClient& c) { c.aws_config_ = config; };
}
Option WithMaxAnswerBytes(size_t bytes) {
  return [bytes](DefaultClient& c) { c.max_answer_bytes_ = bytes; };
}
Option WithQueueCapacity(size_t items) {
  return [items](DefaultClient& c) { c.queue_capacity_ = items; };
}

// ---- construction ----

namespace {

// Chooses the source of AWS credentials. With a role ARN, STS assumes that role for 15 minutes at
// a time; otherwise the environment is tried and then the instance role. Either source is wrapped
// in a caching provider, so signing a request does not mean fetching credentials again. HTTP
// clients added to kept are stopped later by Stop.
Result<std::shared_ptr<aws::CredentialsProvider>> SigningCredentials(DefaultClient& c,
                                                                     std::vector<std::shared_ptr<net::Client>>& kept) {
  aws::SessionConfig base = c.aws_config_.value_or(aws::SessionConfig{});
  // Settings from WithAWSConfig win; the client's own clock and logger fill in just what was left
  // unset.
  if (!base.clock) base.clock = c.clock_;
  if (!base.logger) base.logger = c.logger_;
  const Endpoint& e = c.endpoint_;
  if (!e.RoleARN.empty()) {
    auto sts = aws::sts::Client::NewClient(e.Region, {aws::sts::WithBaseConfig(base)});
    if (!sts) return Errorf("unable to create aws sts client err: %v", sts.error());
    c.logger_->Debug("AssumeRoleProvider be used for getting aws credentials.");
    return aws::NewCachingProvider(
        aws::NewAssumeRoleProvider(aws::sts::AssumeRoleWith(*sts), e.RoleARN, e.ExternalID, 15min, *c.clock_),
        *c.clock_);
  }
  // Instance metadata through a named client of its own, with its own retry budget.
  auto http_base = net::CustomTLSClientNoTimeout(std::nullopt);
  auto named = net::Client::NewClient(
      {"ec2RoleProvider"}, http_base,
      {net::WithLogger(*c.logger_), net::WithMaxRetry(30s, 10s, 100ms, net::kDefaultMaxRetry, net::DefaultRetryIf)});
  kept.push_back(named);
  aws::ec2metadata::Options imds_options;
  imds_options.http = http_base;
  imds_options.clock = c.clock_;
  imds_options.getenv = base.getenv;
  auto imds = aws::ec2metadata::Client::New(imds_options);
  if (!imds) return Errorf("unable to create aws session err: %v", imds.error());
  c.logger_->Debug("EnvProvider and then EC2RoleProvider will be used for getting aws credentials.");
  std::vector<std::shared_ptr<aws::CredentialsProvider>> chain{
      base.getenv ? aws::NewEnvProvider(base.getenv) : aws::NewEnvProvider(),
      aws::NewInstanceRoleProvider(*imds)};
  // Renewed only once expired.
  return aws::NewCachingProvider(aws::NewChainProvider(std::move(chain)), *c.clock_, Duration::zero());
}

}  // namespace

Result<std::shared_ptr<DefaultClient>> DefaultClient::NewClient(std::vector<Option> options) {
  std::shared_ptr<DefaultClient> c(new DefaultClient());
  // The default logger belongs to the runtime, so the shared pointer gets a deleter that does
  // nothing. It is set before the options run because WithTLS may need to log.
  c->logger_ = std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {});
  for (auto& opt : options) {
    if (opt) opt(*c);
  }
  if (c->clock_ == nullptr) c->clock_ = &SystemClock();
  const Endpoint& e = c->endpoint_;

  // Where requests go, and how they authenticate when they are not signed.
  std::string url;
  // The cloud id takes precedence over the addresses. Of several addresses the first one receives
  // all requests; the others appear in logs and health metrics.
  if (!e.CloudID.empty()) {
    auto decoded = CloudIDToURL(e.CloudID);
    if (!decoded) return decoded.error();
    url = *decoded;
  } else if (!e.Addresses.empty()) {
    url = e.Addresses.front();
  } else {
    url = "http://localhost:9200";
  }
  // User info is stripped before parsing, so neither the base URL nor the error text below carries
  // a password. An address without a scheme is taken as http.
  auto parsed = stores::ParseURL(StripUserInfo(url), "http");
  if (!parsed) return Errorf("invalid elastic address %s, err: %v", StripUserInfo(url), parsed.error());
  // Send puts its own "/" between base and path, so trailing slashes are removed here: a path of
  // "/es/" is kept as "/es", and a bare "/" disappears.
  c->base_url_ = parsed->Origin() + (parsed->path == "/" ? "" : parsed->path);
  while (c->base_url_.ends_with("/")) c->base_url_.pop_back();
  // A token beats a username and password, and those beat user info in the URL. At most one of
  // them ends up in the Authorization header.
  if (!e.Token.empty()) {
    c->auth_header_ = "ApiKey " + e.Token;
  } else if (!e.Username.empty() || !e.Password.empty()) {
    c->auth_header_ = "Basic " + codec::EncodeBase64(e.Username + ":" + e.Password);
  } else if (std::string stripped = StripUserInfo(url); stripped != url) {
    // user:password@ in the node URL.
    const size_t start = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
    const std::string info = url.substr(start, url.find('@', start) - start);
    // User info in a URL is percent-encoded while Basic authentication expects the raw text:
    // "u%40x:p" is decoded to "u@x:p" and then encoded in base64.
    c->auth_header_ = "Basic " + codec::EncodeBase64(net::PercentDecode(info));
  }
  // This is a warning and not an error: the client is still built. Loopback hosts are exempt,
  // since their traffic does not leave the machine.
  if (parsed->scheme == "http" && !stores::IsLoopbackHost(parsed->host) &&
      !c->auth_header_.empty()) {
    c->logger_->Warn("elastic endpoint %s is plain HTTP: the credentials travel unencrypted", parsed->Origin());
  }

  auto base = net::CustomTLSClientNoTimeout(c->tls_config_);
  if (!e.Region.empty()) {
    c->logger_->Debug("AWS credentials will be used with signed transportation since AWS region is provided.");
    auto creds = SigningCredentials(*c, c->clients_for_creds_);
    if (!creds) return creds.error();
    // Retrieving once here makes missing or refused credentials fail construction, instead of
    // surfacing later on the first write.
    if (auto got = (*creds)->Retrieve(Background()); !got) {
      return Errorf("failed to retrieve creds, err: %v", got.error());
    }
    // Below the retry layer, so every attempt is signed afresh.
    base->set_transport(aws::NewSigningTransport(base->transport(), *creds, "es", e.Region, *c->clock_));
  }
  c->http_ = net::Client::NewClient(
      {"elastic"}, base,
      {net::WithLogger(*c->logger_), net::WithMaxRetry(30s, 12s, 1ms, net::kDefaultMaxRetry, net::DefaultRetryIf)});

  // Without an index the client is returned as it stands: no bulk indexers, no probe, no health
  // reporter, and the running flag is not set here. Administration calls that do not test
  // Running(), such as AddIngestPipeline and IndexExist, need nothing beyond http_, which is
  // already in place.
  if (e.Index.empty()) return c;
  c->logger_->Trace("Bulk indexer index set to %s", e.Index);
  auto logs = c->MakeIndexer("", kDefaultFlushInterval);
  if (!logs) {
    return Errorf("elastic client %s failed creating the bulk log indexer, err: %v", c->health_comp_name_, logs.error());
  }
  c->bulk_log_indexer_ = std::move(*logs);
  if (c->enable_metric_bulk_indexer_) {
    auto metrics = c->MakeIndexer(kMetricPipeline, kDefaultFlushInterval);
    if (!metrics) {
      return Errorf("elastic client %s failed creating the bulk metric indexer, err: %v", c->health_comp_name_,
                    metrics.error());
    }
    c->bulk_metric_indexer_ = std::move(*metrics);
  }
  if (c->enable_health_bulk_indexer_) {
    auto health = c->MakeIndexer(kHealthPipeline, kHealthFlushInterval);
    if (!health) {
      return Errorf("elastic client %s failed creating the bulk health indexer, err: %v", c->health_comp_name_,
                    health.error());
    }
    c->bulk_health_indexer_ = std::move(*health);
  }
  // The probe just logs what it finds, so a cluster that is down does not prevent the client from
  // being created.
  c->Probe();
  if (!c->health_comp_name_.empty() && c->health_mgr_) {
    // The reporter holds a weak pointer: registering the client itself would let the health
    // manager keep it alive, and its destructor would not run.
    c->reporter_ = std::make_shared<ClientReporter>(c);
    c->health_mgr_->Register(c->health_comp_name_, c->reporter_);
  }
  // Set last, when the log indexer and the requested optional ones exist. The methods that test
  // Running() depend on this order when they use bulk_log_indexer_ without a null check.
  c->is_running_.store(1);
  return c;
}

// After an explicit Stop this does nothing more. An error from closing the indexers is dropped
// here, so a caller who needs it must call Stop.
DefaultClient::~DefaultClient() { (void)Stop(); }

// Builds the configuration for one bulk indexer. The log, metric and health indexers share worker
// count, flush size and queue capacity, and differ in pipeline and flush interval. An empty
// pipeline leaves the query parameter out, so the path is the escaped index followed by "/_bulk".
Result<std::unique_ptr<BulkIndexer>> DefaultClient::MakeIndexer(std::string_view pipeline, Duration interval) {
  BulkIndexerConfig config;
  config.name = health_comp_name_;
  config.target = pipeline.empty() ? Sprintf("index %s", endpoint_.Index)
                                   : Sprintf("index %s (pipeline %s)", endpoint_.Index, pipeline);
  config.num_workers = bulk_indexer_worker_cnt_;
  config.flush_bytes = kDefaultFlushBytes;
  config.flush_interval = interval;
  config.queue_capacity = queue_capacity_;
  config.clock = clock_;
  config.logger = logger_.get();
  std::string path = Escape(endpoint_.Index) + "/_bulk";
  if (!pipeline.empty()) path += "?pipeline=" + Escape(pipeline);
  // Runs on the indexer's workers and captures the client as a plain pointer, so the workers must
  // end before the client's members go away. An answer with an error status is not turned into an
  // error here: status and body are both handed to the indexer, which needs the body to settle
  // each document.
  config.send = [this, path](const Context& ctx, std::string body) -> Result<BulkAnswer> {
    auto resp = Send(ctx, "POST", path, std::move(body), "application/x-ndjson");
    if (!resp) return resp.error();
    auto text = ReadAnswer(*resp, "bulk answer");
    if (!text) return text.error();
    return BulkAnswer{resp->status_code, std::move(*text)};
  };
  config.on_error = [this](const Error& err) { SetLastBulkError(err); };
  return BulkIndexer::New(std::move(config));
}

// Called from the indexers' workers and from BulkWrite when queueing fails, hence the lock. It
// covers the assignment alone, so slow logging does not hold up Health. Nothing here clears the
// error after a later success: it reads as the latest failure, not as the current state.
void DefaultClient::SetLastBulkError(const Error& err) {
  {
    std::lock_guard lock(err_mu_);
    last_bulk_index_err_ = err;
  }
  logger_->Error("Elastic client %s bulk indexer flushing error, err: %v", health_comp_name_, err);
}

std::string DefaultClient::AddressesText() const { return JoinAddresses(endpoint_.Addresses); }

// Requests the cluster root: the empty path becomes the base URL plus "/". A transport error, an
// unreadable body and a status above 299 all end in the same warning, and the caller is told
// nothing.
void DefaultClient::Probe() {
  auto resp = Send(Background(), "GET", "", "");
  std::optional<Error> failed;
  std::string body;
  if (!resp) {
    failed = resp.error();
  } else {
    auto text = ReadAnswer(*resp, "cluster information");
    if (!text) {
      failed = text.error();
    } else if (resp->status_code > 299) {
      failed = Error(ResponseText(resp->status_code, *text));
    } else {
      body = ResponseText(resp->status_code, *text);
    }
  }
  if (failed) {
    logger_->Warn(
        "Failed to get elastic cluster info. This may indicate the cluster is not accessible. Cluster "
        "endpoint [addresses: %v, cloudid: %s], err: %v",
        AddressesText(), MaskCloudID(endpoint_.CloudID), *failed);
    return;
  }
  logger_->Debug("Elastic cluster [addresses: %v, cloudid: %s] info: %s", AddressesText(),
                 MaskCloudID(endpoint_.CloudID), body);
}

// Shuts down in dependency order: health reporting, indexers, then HTTP clients. Errors from the
// indexers are collected, so one failed close does not keep the others from being flushed.
Result<void> DefaultClient::Stop() {
  int32_t expected = 1;
  // Only the caller that changes 1 to 0 does the work. A concurrent or repeated call returns
  // success at once, possibly before the first has finished. From this point Running() is false
  // and new writes are refused.
  if (!is_running_.compare_exchange_strong(expected, 0)) return Ok();
  if (!health_comp_name_.empty() && health_mgr_) health_mgr_->Deregister(health_comp_name_);
  multierr::Error errs;
  if (bulk_log_indexer_) {
    if (auto r = bulk_log_indexer_->Close(Background()); !r) {
      errs.Append(Errorf("closing the bulk log indexer, err: %w", r.error()));
    }
  }
  if (bulk_metric_indexer_) {
    if (auto r = bulk_metric_indexer_->Close(Background()); !r) {
      errs.Append(Errorf("closing the bulk metric indexer, err: %w", r.error()));
    }
  }
  if (bulk_health_indexer_) {
    // Closing the health indexer is limited by a timeout, after which its requests in flight are
    // cancelled and their documents fail. The log and metric indexers are closed without a
    // deadline, so Stop waits for their last flush.
    auto [ctx, cancel] = WithTimeout(Background(*clock_), kHealthCloseTimeout);
    if (auto r = bulk_health_indexer_->Close(ctx); !r) {
      errs.Append(Errorf("closing the bulk health indexer, err: %w", r.error()));
    }
    cancel();
  }
  // This has to follow the indexers, whose final flush still goes through Send. The credential
  // clients come last because signing those requests may renew credentials.
  if (http_) http_->Stop();
  for (auto& c : clients_for_creds_) c->Stop();
  logger_->Debug("Elastic client is stopped");
  return errs.AsResult();
}

// Reports the client's state for the health manager. The status is OK whatever happened; bulk
// failures show up in last_bulk_index_error and in the counters. Those counters come from the log
// indexer alone, so metric and health documents are not included. Without a log indexer they are
// all zero.
fq::Health DefaultClient::Health() {
  std::optional<Error> last;
  {
    // Copied under the lock, so the logging and formatting below work on a private value while
    // workers may store a newer error.
    std::lock_guard lock(err_mu_);
    last = last_bulk_index_err_;
  }
  BulkIndexerStats stats;
  if (bulk_log_indexer_) stats = bulk_log_indexer_->Stats();
  if (logger_->TraceOn()) {
    logger_->Trace("Elastic client %s bulk indexer stats: %+v, last bulk index err: %v", health_comp_name_, stats,
                   last);
  }
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["component"] = fq::Value("elastic-client");
  h.Metrics["addresses"] = fq::Value(AddressesText());
  h.Metrics["cloudid"] = fq::Value(MaskCloudID(endpoint_.CloudID));
  h.Metrics["index"] = fq::Value(endpoint_.Index);
  h.Metrics["last_bulk_index_error"] = fq::Value(last ? last->message() : std::string("<nil>"));
  fq::ValueMap s;
  s["NumAdded"] = fq::Value::Uint64(stats.NumAdded);
  s["NumFlushed"] = fq::Value::Uint64(stats.NumFlushed);
  s["NumFailed"] = fq::Value::Uint64(stats.NumFailed);
  s["NumIndexed"] = fq::Value::Uint64(stats.NumIndexed);
  s["NumCreated"] = fq::Value::Uint64(stats.NumCreated);
  s["NumUpdated"] = fq::Value::Uint64(stats.NumUpdated);
  s["NumDeleted"] = fq::Value::Uint64(stats.NumDeleted);
  s["NumRequests"] = fq::Value::Uint64(stats.NumRequests);
  h.Metrics["bulk_indexer_stats"] = fq::Value(std::move(s));
  h.Metrics["bulk_indexer_worker_count"] = fq::Value::Int(bulk_indexer_worker_cnt_);
  return h;
}

// ---- sending ----

Result<net::Response> DefaultClient::Send(const Context& ctx, std::string method, const std::string& path,
                                          std::string body, std::string_view content_type) {
  // Paths are passed without a leading slash: "logs/_bulk" is appended to the base after one "/".
  std::string url = base_url_ + "/" + path;
  net::Request req = net::NewRequest(std::move(method), std::move(url), std::move(body));
  req.ctx = ctx;
  if (req.body) req.header.Set("Content-Type", content_type);
  // With a region set, the signing transport supplies the Authorization header for each attempt,
  // so the configured token or password is not sent.
  if (!auth_header_.empty() && endpoint_.Region.empty()) req.header.Set("Authorization", auth_header_);
  // Taken before the request is moved into Do, because the error text below still needs the URL.
  // Send does not judge the status: callers receive the response and must check it themselves.
  const std::string redacted = req.RedactedURL();
  auto resp = http_->Do(std::move(req));
  if (!resp) return Errorf("request to %s failed, err: %v", redacted, resp.error());
  return resp;
}

// The limit from WithMaxAnswerBytes applies here, which bounds the memory one answer can take.
// Reading consumes the body, so call this once per response.
Result<std::string> DefaultClient::ReadAnswer(net::Response& resp, std::string_view what) {
  return internal::ReadCapped(*resp.body, max_answer_bytes_, what);
}

// ---- writes ----

namespace {

// These overloads give the BulkWrite template one name for all document types. An overload that
// returns false must also set err, because BulkWrite dereferences it without checking.
bool Encode(std::string& out, const Log& d, std::optional<Error>* err) { return AppendCreate(out, d, err); }
bool Encode(std::string& out, const Metric& d, std::optional<Error>* err) { return AppendCreate(out, d, err); }
bool Encode(std::string& out, const model::HealthEntry& d, std::optional<Error>* err) {
  return AppendCreate(out, d, err);
}
// Custom entries are references that can be empty. Such an entry is reported as an encoding
// failure for itself alone, and the rest of the batch goes on.
bool Encode(std::string& out, const CustomEntryRef& d, std::optional<Error>* err) {
  if (!d) {
    *err = Error("a custom entry is empty");
    return false;
  }
  return AppendCreate(out, *d, err);
}

// The values are indexes into the table in TextsOf, so the order here and the order of the rows
// there must change together.
enum Kind { kLogs, kCustom, kMetrics, kHealth };

// These are format strings whose placeholders must match the arguments BulkWrite passes. The
// metric failure text takes the error alone where the others take type, reason and error, and the
// health after_loop text takes two counts where the others take one.
struct WriterTexts {
  const char* queue_failed;
  const char* after_loop;
  const char* success;
  const char* failure;
};

// The table is static because BulkWrite's callbacks keep a reference to a row and may run after
// BulkWrite has returned. The kind is not range-checked, so pass a Kind value.
const WriterTexts& TextsOf(int kind) {
  static const WriterTexts texts[] = {
      {"bulk add failed, err: %v", "bulk add %d log entries success", "bulk add operation success %v",
       "bulk add operation failed, error type: %s, reason: %s, err: %v"},
      {"bulk add custom entries failed, err: %s", "bulk add %d custom json entries success",
       "bulk add custom entry operation success %v",
       "bulk add custom entry operation failed, error type: %s, reason: %s, err: %v"},
      {"bulk write unexpected error, err: %v", "bulk write %d metric entries", "bulk operation success %v",
       "bulk add operation error, err: %v"},
      {"bulk add health entries failed, err: %v",
       "bulk add %d health entries success, and %d health entries failure",
       "bulk add health entry operation success %v",
       "bulk add health entry operation failed, error type: %s, reason: %s, err: %v"},
  };
  return texts[kind];
}

}  // namespace

// Queues documents one by one and returns Ok even when some fail, since outcomes arrive through
// the callbacks. With three documents of which one cannot be encoded, on_failure runs once before
// the return and the other two are settled later by the indexer. Callbacks can therefore run on
// the caller's thread as well as from the indexer, and must cope with both. The documents are
// encoded into the items, so docs need not outlive the call.
template <class Doc>
Result<void> DefaultClient::BulkWrite(const Context& ctx, BulkIndexer* indexer, const std::vector<Doc>& docs,
                                      FailureCallback on_failure, SuccessCallback on_success, int kind) {
  const WriterTexts& texts = TextsOf(kind);
  // The callbacks capture this shared copy instead of the client, so the logger stays valid for as
  // long as a callback exists.
  auto logger = logger_;
  // The wrappers log, then hand the outcome to the caller's callbacks.
  FailureCallback failed = [logger, on_failure, kind, &texts](const BulkResponseItem& item,
                                                              const std::optional<Error>& err) {
    BulkResponseItem copy = item;
    if (kind == kMetrics) {
      // An error is present when the failure did not come from the store's answer for the
      // document, as with the encoding and queueing failures below. Otherwise the type and reason
      // in the item explain the refusal.
      if (err) {
        logger->Error(texts.failure, *err);
      } else {
        logger->Error("bulk add operation error, err: %s, %s", copy.Error.Type, copy.Error.Reason);
      }
    } else {
      logger->Error(texts.failure, copy.Error.Type, copy.Error.Reason, err);
    }
    if (on_failure) on_failure(copy, err);
  };
  SuccessCallback succeeded = [logger, on_success, &texts] {
    // Testing the level first avoids formatting a line for each stored document when tracing is
    // off.
    if (logger->TraceOn()) logger->Trace(texts.success, BulkResponseItem{});
    if (on_success) on_success();
  };
  int not_queued = 0;
  for (const auto& doc : docs) {
    BulkIndexer::Item item;
    std::optional<Error> encode_error;
    if (!Encode(item.lines, doc, &encode_error)) {
      ++not_queued;
      if (kind == kMetrics) {
        logger_->Error("cannot encode metric entry, err: %v", *encode_error);
      } else {
        logger_->Error(texts.queue_failed, *encode_error);
      }
      // The document does not reach the indexer, so its single failure callback has to be made
      // here.
      failed(BulkResponseItem{}, Errorf("cannot encode the document, err: %v", *encode_error));
      continue;
    }
    item.on_failure = failed;
    item.on_success = succeeded;
    // Add waits for room in the queue, which slows the caller down when the store lags, until ctx
    // ends. A failed Add runs no callback, so failed is called below to keep the count at exactly
    // one per document.
    if (auto added = indexer->Add(ctx, std::move(item)); !added) {
      ++not_queued;
      logger_->Error(texts.queue_failed, added.error());
      SetLastBulkError(added.error());
      failed(BulkResponseItem{}, added.error());
    }
  }
  if (logger_->TraceOn()) {
    if (kind == kHealth) {
      logger_->Trace(texts.after_loop, docs.size(), not_queued);
    } else {
      logger_->Trace(texts.after_loop, docs.size());
    }
  }
  return Ok();
}

// The log indexer needs no null check: the client counts as running only after it was created. If
// Stop comes in between the check and the write, Add on the closed indexer fails and the documents
// are reported through on_failure.
Result<void> DefaultClient::BulkWriteLogEntries(const Context& ctx, const std::vector<Log>& docs,
                                                FailureCallback on_failure, SuccessCallback on_success) {
  if (!Running()) return Errorf("unable to BulkWriteLogEntries, client already stopped");
  return BulkWrite(ctx, bulk_log_indexer_.get(), docs, std::move(on_failure), std::move(on_success), kLogs);
}

// Custom entries share the log indexer, so they go to the same index, compete for the same queue
// and are counted in BulkLogsStats.
Result<void> DefaultClient::BulkWriteCustomEntries(const Context& ctx, const std::vector<CustomEntryRef>& entries,
                                                   FailureCallback on_failure, SuccessCallback on_success) {
  if (!Running()) return Errorf("unable to BulkWriteCustomEntries, client already stopped");
  return BulkWrite(ctx, bulk_log_indexer_.get(), entries, std::move(on_failure), std::move(on_success), kCustom);
}

// The metric indexer exists only when WithMetricBulkIndexerEnabled was given. Without it the
// sentinel error is returned and no callback runs, so the caller still owns the documents and can
// write them singly.
Result<void> DefaultClient::BulkWriteMetricEntries(const Context& ctx, const std::vector<Metric>& docs,
                                                   FailureCallback on_failure, SuccessCallback on_success) {
  if (!Running()) return Errorf("unable to BulkWriteMetricEntries, client already stopped");
  if (!bulk_metric_indexer_) return ErrMetricBulkIndexerDisabled();
  return BulkWrite(ctx, bulk_metric_indexer_.get(), docs, std::move(on_failure), std::move(on_success), kMetrics);
}

Result<void> DefaultClient::BulkWriteHealthEntries(const Context& ctx, const std::vector<model::HealthEntry>& entries,
                                                   FailureCallback on_failure, SuccessCallback on_success) {
  if (!Running()) return Errorf("unable to BulkWriteHealthEntries, client already stopped");
  if (!bulk_health_indexer_) return ErrHealthBulkIndexerDisabled();
  return BulkWrite(ctx, bulk_health_indexer_.get(), entries, std::move(on_failure), std::move(on_success), kHealth);
}

// These are counters of documents queued through both BulkWriteLogEntries and
// BulkWriteCustomEntries. They cannot be read here after Stop, because the running check refuses
// first.
Result<BulkIndexerStats> DefaultClient::BulkLogsStats() {
  if (!Running()) return Errorf("unable to get BulkLogsStats, client already stopped");
  return bulk_log_indexer_->Stats();
}

Result<BulkIndexerStats> DefaultClient::BulkMetricsStats() {
  if (!Running()) return Errorf("unable to get BulkMetricsStats, client already stopped");
  if (!bulk_metric_indexer_) return ErrMetricBulkIndexerDisabled();
  return bulk_metric_indexer_->Stats();
}

Result<BulkIndexerStats> DefaultClient::BulkHealthStats() {
  if (!Running()) return Errorf("unable to get BulkHealthStats, client already stopped");
  if (!bulk_health_indexer_) return ErrHealthBulkIndexerDisabled();
  return bulk_health_indexer_->Stats();
}

// Turns the status into a result for the single-document writes and PutNamed. On 2xx the body is
// read just for tracing, and a failure to read it does not fail the write. For other statuses the
// body goes into the error, since that is where the store explains the refusal. The caller closes
// the body afterwards.
Result<void> DefaultClient::CheckResponse(const Context& ctx, net::Response& resp, const std::string& entry) {
  if (resp.status_code >= 200 && resp.status_code <= 299) {
    if (logger_->TraceOn()) {
      auto body = ReadAnswer(resp, "write answer");
      const std::string line = body ? Sprintf("write entry response: %s", *body)
                                    : Sprintf("unable to get response body, err: %v", body.error());
      logger_->TraceC(ctx, "%s", line);
    }
    return Ok();
  }
  auto body = ReadAnswer(resp, "write answer");
  if (!body) {
    return Errorf("unable to write entry: %v, status: %d, unable to write response: %v", entry, resp.status_code,
                  body.error());
  }
  return Errorf("unable to write entry: %v, status: %d, resp: %s", entry, resp.status_code, *body);
}

// Sends one document at once through the log pipeline, bypassing the bulk indexer, so the caller
// gets the outcome as the return value. The text is kept in a local because the error messages
// need it after the request.
Result<void> DefaultClient::WriteLog(const Context& ctx, const Log& doc) {
  if (!Running()) return Errorf("unable to WriteLog, client already stopped");
  const std::string text = doc.String();
  auto resp = Send(ctx, "POST", Escape(endpoint_.Index) + "/_doc?pipeline=" + std::string(kLogPipeline), text);
  if (!resp) return Errorf("unable to write log entry: %v, err: %v", text, resp.error());
  // The body is closed after the check, not before, because CheckResponse may still read from it.
  auto checked = CheckResponse(ctx, *resp, text);
  (void)resp->body->Close();
  return checked;
}

Result<void> DefaultClient::WriteMetric(const Context& ctx, const Metric& doc) {
  if (!Running()) return Errorf("unable to WriteMetric, client already stopped");
  const std::string text = JsonOf(doc);
  auto resp = Send(ctx, "POST", Escape(endpoint_.Index) + "/_doc?pipeline=" + std::string(kMetricPipeline), text);
  if (!resp) return Errorf("unable to write metric entry %v, err: %v", text, resp.error());
  auto checked = CheckResponse(ctx, *resp, text);
  (void)resp->body->Close();
  return checked;
}

Result<void> DefaultClient::WriteHealthEntry(const Context& ctx, const model::HealthEntry& entry) {
  if (!Running()) return Errorf("unable to WriteHealthEntry, client already stopped");
  const std::string text = JsonOf(entry);
  auto resp = Send(ctx, "POST", Escape(endpoint_.Index) + "/_doc?pipeline=" + std::string(kHealthPipeline), text);
  if (!resp) return Errorf("unable to write health entry %v, err: %v", text, resp.error());
  auto checked = CheckResponse(ctx, *resp, text);
  (void)resp->body->Close();
  return checked;
}

// The target is the index named in the metadata, not the endpoint's own, so an entry can be
// updated wherever it was stored. Index and id are escaped separately, which keeps the "/_update/"
// between them intact.
Result<void> DefaultClient::UpdateLog(const Context& ctx, const LogMetadata& meta, const LogUpdate& update) {
  if (!Running()) return Errorf("unable to UpdateLog, client already stopped");
  const std::string text = JsonOf(update);
  auto resp = Send(ctx, "POST", Escape(meta.Index) + "/_update/" + Escape(meta.LogID), text);
  if (!resp) return Errorf("unable to update log entry %v with the id %v, err: %v", text, meta, resp.error());
  auto checked = CheckResponse(ctx, *resp, text);
  (void)resp->body->Close();
  return checked;
}

// ---- administration ----

Result<void> DefaultClient::PutNamed(const std::string& path, const std::string& name, const std::string& body,
                                     const char* failure) {
  // The caller's context only reaches the log lines: the store call runs to its own limits.
  auto resp = Send(Background(), "PUT", path + "/" + Escape(name), body);
  // The failure format receives name, body and error in this order, so a format passed to PutNamed
  // must have three placeholders that fit. A status error is reported by CheckResponse with the
  // name alone.
  if (!resp) return Errorf(failure, name, body, resp.error());
  auto checked = CheckResponse(Background(), *resp, name);
  (void)resp->body->Close();
  return checked;
}

// The context is unused, so cancelling it does not stop the request. These three calls also skip
// the running check, which lets them work on a client created without an index.
Result<void> DefaultClient::AddIngestPipeline(const Context&, const std::string& name, const std::string& body) {
  return PutNamed("_ingest/pipeline", name, body, "unable to add ingest pipeline %s with body %s, err: %v");
}
Result<void> DefaultClient::AddILMPolicy(const Context&, const std::string& name, const std::string& body) {
  return PutNamed("_ilm/policy", name, body, "unable to add ILM policy %s with body %s, err: %v");
}
Result<void> DefaultClient::AddIndexTemplate(const Context&, const std::string& name, const std::string& body) {
  return PutNamed("_template", name, body, "unable to add index template %s with body %s, err: %v");
}

// Creates with PUT and the given body, or deletes with DELETE and no body; the body argument is
// ignored when deleting. The whole answer is read before the status is judged, so an unreadable
// answer is an error even after a 2xx status.
Result<void> DefaultClient::CreateOrDelete(const Context& ctx, bool create, const std::string& name,
                                           const std::string& body) {
  const char* verb = create ? "create" : "delete";
  auto resp = Send(ctx, create ? "PUT" : "DELETE", Escape(name), create ? body : std::string());
  if (!resp) return Errorf("unable to %s index, err: %v", verb, resp.error());
  auto text = ReadAnswer(*resp, "index answer");
  if (!text) return Errorf("unable to get response body, err: %v", text.error());
  const int status = resp->status_code;
  if (status > 299) {
    const std::string rendered = ResponseText(status, *text);
    // A status above 299 is an error in all modes, and the mode decides its form. In staging and
    // local mode a 400 returns the rendered answer at once; elsewhere it is logged as a warning
    // and the general error below is returned.
    const std::string& mode = model::GetMode();
    if (mode == model::kModeStaging || mode == model::kModeLocal) {
      return Errorf("%s index elastic error response: %v", verb, rendered);
    }
    logger_->WarnC(ctx, "%s index elastic error response: %v", verb, rendered);
  }
  // This also catches statuses below 200, which the block above lets through.
  if (status < 200 || status > 299) {
    return Errorf("unable to %s index: %s, status: %d, resp: %s", verb, name, status, *text);
  }
  logger_->TraceC(ctx, "%s index response: %s", verb, *text);
  return Ok();
}

Result<void> DefaultClient::CreateIndex(const Context& ctx, const IndexCreationParams& params) {
  if (!Running()) return Errorf("unable to create index, client already stopped");
  return CreateOrDelete(ctx, true, params.Name, params.Body);
}

Result<void> DefaultClient::DeleteIndex(const Context& ctx, const std::string& name) {
  if (!Running()) return Errorf("unable to delete index client already stopped");
  return CreateOrDelete(ctx, false, name, "");
}

// Gives three outcomes: 2xx means true, 404 means false, and the rest is an error, so a caller
// must not take an error as "missing" and create the index. It does not test Running() and uses no
// caller context.
Result<bool> DefaultClient::IndexExist(const std::string& name) {
  auto resp = Send(Background(), "HEAD", Escape(name), "");
  if (!resp) return Errorf("unable to get information for index %q, err: %v", name, resp.error());
  const int status = resp->status_code;
  // A failed read does not decide the result: the status alone does, and the text serves the log
  // and error messages.
  auto text = ReadAnswer(*resp, "index answer");
  (void)resp->body->Close();
  if (status >= 200 && status <= 299) return true;
  if (status == 404) {
    if (text) {
      logger_->Debug("Index %q does not exist, response body: %s", name, *text);
    } else {
      logger_->Error("Unable to get response body, err: %v", text.error());
    }
    return false;
  }
  // Anything else says nothing about the index: a refused login or a failing cluster.
  return Errorf("unable to get information for index %q, err: %v", name,
                ResponseText(status, text ? *text : std::string()));
}

// Reads the store sizes per index. The parsing is lenient: an answer without an "indices" object
// gives an empty result, and a missing or non-scalar number becomes 0. Only a failed request, an
// unreadable body, a status above 299 or invalid JSON is an error.
Result<IndexStatResponse> DefaultClient::GetIndexStats(const Context& ctx, const std::string& index) {
  if (!Running()) return Errorf("unable to get stats client already stopped");
  auto resp = Send(ctx, "GET", Escape(index) + "/_stats/store", "");
  if (!resp) return Errorf("failed to get stats, err: %v", resp.error());
  auto text = ReadAnswer(*resp, Sprintf("statistics of index %s", index));
  if (!text) return Errorf("failed to get stats, err: %v", text.error());
  if (resp->status_code > 299) return Errorf("failed to get stats, err: %v", ResponseText(resp->status_code, *text));
  auto doc = codec::ParseJsonNode(*text);
  if (!doc) return Errorf("failed to decode response, err: %v", doc.error());
  IndexStatResponse out;
  const codec::Node* indices = doc->IsMapping() ? doc->Find("indices") : nullptr;
  if (indices != nullptr && indices->IsMapping()) {
    // Accepts a null node, so the lookups below can pass on a missing "store" without their own
    // check. The text is parsed as decimal: "1024" gives 1024, and text without leading digits
    // gives 0.
    auto num = [](const codec::Node* n, const char* key) -> int64_t {
      const codec::Node* v = n != nullptr && n->IsMapping() ? n->Find(key) : nullptr;
      return v != nullptr && v->IsScalar() ? std::strtoll(v->text.c_str(), nullptr, 10) : 0;
    };
    for (const auto& e : indices->entries) {
      IndexStat stat;
      if (const codec::Node* uuid = e.value.IsMapping() ? e.value.Find("uuid") : nullptr; uuid && uuid->IsScalar()) {
        stat.UUID = uuid->text;
      }
      // In Elasticsearch "total" covers primary and replica shards together, so these sizes grow
      // with the number of replicas.
      const codec::Node* total = e.value.IsMapping() ? e.value.Find("total") : nullptr;
      const codec::Node* store = total != nullptr && total->IsMapping() ? total->Find("store") : nullptr;
      stat.Total.Store.Size = num(store, "size_in_bytes");
      stat.Total.Store.TotalDataSetSize = num(store, "total_data_set_size_in_bytes");
      stat.Total.Store.Reserved = num(store, "reserved_in_bytes");
      out.Indices[e.key] = stat;
    }
  }
  return out;
}

// Creates an API key that can only add documents to the customer's indexes and the agent health
// indexes. The result is base64 of "id:key", the form expected after "ApiKey " in the
// Authorization header and the form DeleteCustomerToken takes apart. Id "ab" with key "cd" gives
// "YWI6Y2Q=".
Result<std::string> DefaultClient::CreateCustomerToken(const Context& ctx, const std::string& org_id,
                                                       const std::string& index_prefix) {
  if (!Running()) return Errorf("unable to create token client already stopped");
  std::string body;
  {
    // The writer refers to body, so it lives in its own block and is gone before body is moved
    // into Send.
    codec::JsonWriter w(body);
    w.BeginObject();
    w.Key("name");
    w.String(org_id);
    w.Key("role_descriptors");
    w.BeginObject();
    w.Key(org_id + "-role");
    w.BeginObject();
    w.Key("index");
    w.BeginArray();
    w.BeginObject();
    w.Key("names");
    w.BeginArray();
    // The prefix is used as given and no separator is added: "acme" also matches "acme2-logs",
    // while "acme-" does not.
    w.String(index_prefix + "*");
    w.String("fq-agent-health*");
    w.EndArray();
    w.Key("privileges");
    w.BeginArray();
    // In Elasticsearch this privilege allows new documents but not updating or deleting existing
    // ones.
    w.String("create_doc");
    w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.EndObject();
    w.EndObject();
  }
  auto resp = Send(ctx, "PUT", "_security/api_key", std::move(body));
  if (!resp) return Errorf("unable to create api key, err: %v", resp.error());
  auto text = ReadAnswer(*resp, "api key answer");
  (void)resp->body->Close();
  if (!text) return Errorf("unable decode api key response, err: %v", text.error());
  // The answer is parsed before the status is checked, so a refusal that is not a JSON object is
  // reported as a decoding error without its status.
  auto doc = codec::ParseJsonNode(*text);
  if (!doc || !doc->IsMapping()) {
    return Errorf("unable decode api key response, err: %v", doc ? Error("the answer is not an object") : doc.error());
  }
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Errorf("unable create customer api key org id: %s, status: %d", org_id, resp->status_code);
  }
  auto text_of = [&](const char* key) {
    const codec::Node* n = doc->Find(key);
    return n != nullptr && n->IsScalar() ? n->text : std::string();
  };
  return codec::EncodeBase64(text_of("id") + ":" + text_of("api_key"));
}

// Invalidates the key behind a token made by CreateCustomerToken. Just the id is taken from the
// token and sent; the key part is not transmitted or compared.
Result<void> DefaultClient::DeleteCustomerToken(const Context& ctx, const std::string& token) {
  if (!Running()) return Errorf("unable to delete token client already stopped");
  auto decoded = codec::DecodeStdBase64(token, true);
  if (!decoded) return decoded.error();
  const size_t colon = decoded->find(':');
  // Exactly one colon is required. "ab:cd" yields id "ab", while "ab" and "a:b:c" are refused
  // before a request is made, since the id could not be told apart reliably.
  if (colon == std::string::npos || decoded->find(':', colon + 1) != std::string::npos) {
    return Errorf("the decoded customer token is invalid: expected an id and a key separated by one colon");
  }
  const std::string id = decoded->substr(0, colon);
  std::string body;
  {
    codec::JsonWriter w(body);
    w.BeginObject();
    w.Key("id");
    w.String(id);
    w.EndObject();
  }
  auto resp = Send(ctx, "DELETE", "_security/api_key", std::move(body));
  if (!resp) return Errorf("unable to call invalidate api key, err: %v", resp.error());
  auto text = ReadAnswer(*resp, "api key answer");
  (void)resp->body->Close();
  if (!text) return Errorf("unable to get response body, err: %v", text.error());
  if (resp->status_code >= 200 && resp->status_code <= 299) return Ok();
  return Errorf("unable invalidate api key id: %s, status: %d, resp: %s", id, resp->status_code, *text);
}

}  // namespace fq::stores::elastic
