/*
 * Delivers archive payloads to an HTTP endpoint, one gzip-compressed POST per archive, and keeps
 * counts of requests, errors and compressed bytes. NewClient wires the counters and an HTTP client
 * with statistics and retry layers; Start and Stop then add and remove the client's entry at the
 * health manager. FlushToHandler updates the counters that Health reads, so recent failures show
 * up as a bad status.
 */
#include "fq/archive/archiver/client.h"

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/codec/compress/sink.h"
#include "fq/codec/compress/stream.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/names.h"
#include "fq/metrics/stat_layer.h"
#include "fq/net/base_client.h"

namespace fq::archive::archiver {

// The named pointers and the list share the same counters: sending code updates them by name,
// while Stop and Health loop over the list. Any of them may be null, so each use checks first.
struct Client::Counters {
  // In the order of the health report: request, error, log size; cumulative, then ten minutes.
  std::vector<std::shared_ptr<metrics::Counter>> all;
  std::shared_ptr<metrics::Counter> requests, errors, log_size;
  std::shared_ptr<metrics::Counter> ten_requests, ten_errors, ten_log_size;
};

namespace {

// Holds the client weakly, so its registration at the health manager doesn't keep the client
// alive. Once the client is gone it reports a default Health.
class ClientHealthHook final : public model::Reporter {
 public:
  explicit ClientHealthHook(std::weak_ptr<Client> c) : c_(std::move(c)) {}
  model::Health Health() override {
    if (auto c = c_.lock()) return c->Health();
    return {};
  }

 private:
  std::weak_ptr<Client> c_;
};

}  // namespace

// Decides for the retry layer whether to send again. 413, 429 and 503 are retried, while 404 and
// 501 are not. The 501 test must stay above the general one for 500 and up, which would otherwise
// retry it. Status 0 is retried only when there is an error with it.
bool RetryIfNoSpaceOnHandler(int status, const std::optional<Error>& err) {
  if (status == 413) return true;
  if (status == 501) return false;
  if (status == 429) return true;
  if (status >= 500) return true;
  return status == 0 && err.has_value();
}

Client::Client(const WriterView& rt, std::string name)
    : rt_(rt), name_(std::move(name)), counters_(std::make_unique<Counters>()) {}

// Stop leaves the HTTP client alone; it is stopped only here.
Client::~Client() {
  if (http_) http_->Stop();
}

std::shared_ptr<Client> NewClient(const WriterView& rt, std::string_view kind,
                                  std::string integration_name, ClientOptions options) {
  // An integration named "edge" gives "edge-archiver-client", the name used for both registering
  // and deregistering health.
  std::shared_ptr<Client> c(new Client(rt, Sprintf("%s-archiver-client", integration_name)));
  c->token_ = std::move(options.token);
  auto& k = *c->counters_;
  k.requests = BuildAgentCounter(rt, {"request", "count"}, metrics::kNoRate);
  k.errors = BuildAgentCounter(rt, {"error", "count"}, metrics::kNoRate);
  k.log_size = BuildAgentCounter(rt, {"log_size", "count"}, metrics::kNoRate);
  k.ten_requests = BuildAgentCounter(rt, {"request", "count"}, metrics::kTenMinutes);
  k.ten_errors = BuildAgentCounter(rt, {"error", "count"}, metrics::kTenMinutes);
  k.ten_log_size = BuildAgentCounter(rt, {"log_size", "count"}, metrics::kTenMinutes);
  k.all = {k.requests, k.errors, k.log_size, k.ten_requests, k.ten_errors, k.ten_log_size};
  // Made before the layers because WithStat receives a reference to it, so it must stay alive
  // while http_ is in use.
  c->stats_ = std::make_unique<metrics::StandaloneStatRuntime>(rt.tag, rt.health_manager,
                                                                rt.logger, rt.clock);
  std::vector<net::Option> layers{
      metrics::WithStat(c->stats_->GetHealthManager(), *c->stats_),
      net::WithRetry(kClientTotalTimeout, kClientRequestTimeout, kClientInitialInterval,
                     RetryIfNoSpaceOnHandler)};
  if (rt.logger && rt.logger->TraceOn()) layers.push_back(net::WithTrace());
  // The default base client sets no timeout of its own, so the time limits are those given to
  // WithRetry above.
  auto base = options.base ? options.base : net::DefaultClientNoTimeout();
  c->http_ = net::Client::NewClient({ascii::ToUpper(kind), integration_name}, std::move(base),
                                    std::move(layers));
  return c;
}

Result<void> Client::Start(const Context&) {
  int32_t stopped = 0;
  // Only the change from 0 to 1 goes on, so repeated or concurrent calls register the hook once.
  if (!is_running_.compare_exchange_strong(stopped, 1)) return {};
  if (rt_.health_manager) {
    // weak_from_this needs the client to be owned by a shared_ptr, as NewClient arranges;
    // otherwise the hook would hold an empty pointer and report defaults.
    rt_.health_manager->Register(name_, std::make_shared<ClientHealthHook>(weak_from_this()));
  }
  return {};
}

Result<void> Client::Stop(const Context&) {
  int32_t running = 1;
  // A call on a client that isn't running returns here and leaves the counters and the
  // registration untouched.
  if (!is_running_.compare_exchange_strong(running, 0)) return {};
  for (auto& c : counters_->all) {
    if (c) c->Stop();
  }
  if (rt_.health_manager) rt_.health_manager->Deregister(name_);
  return {};
}

void Client::CountError() {
  if (counters_->errors) counters_->errors->Add(1);
  if (counters_->ten_errors) counters_->ten_errors->Add(1);
}

fq::Health Client::Health() {
  fq::Health h;
  // A single error makes the status kHealthNOK until it drops out of the ten-minute counter;
  // successful requests don't clear it sooner.
  const double ten_errors = counters_->ten_errors ? counters_->ten_errors->Get() : 0;
  // Not running, or errors in the last ten minutes.
  h.Status = is_running_.load() == 1 && ten_errors == 0 ? kHealthOK : kHealthNOK;
  h.Metrics["component"] = Value("archiver_client");
  for (const auto& c : counters_->all) {
    if (c) h.Metrics[c->Label()] = Value(c->Get());
  }
  return h;
}

// Archives go out in order, and the first failure ends the call. With three archives and a failure
// on the second, the first is already delivered and counted, and the third is never tried.
Result<model::StreamStats> Client::FlushToHandler(const Context& ctx,
                                                  const std::vector<model::ArchiveData>& archives,
                                                  std::string_view /*pusher_name*/,
                                                  std::string_view integration_name,
                                                  std::string_view kind_label,
                                                  std::string_view endpoint) {
  auto& log = *rt_.logger;
  for (const auto& a : archives) {
    std::string body;
    // A starting guess of a fifth of the raw size, 2,000 bytes for a payload of 10,000; the string
    // grows if compression does worse.
    body.reserve(a.RawData.size() / 5);
    {
      // The sink writes straight into body, so the inner scope ends both writer and sink before
      // body is moved into the request.
      codec::StringSink sink(&body);
      auto gz = codec::compress::GzipWriter::New(&sink, codec::compress::GzipHeader{});
      if (!gz) {
        log.Error("Failed to compress payload with GZIP, err: %v", gz.error());
        CountError();
        return std::unexpected(gz.error());
      }
      if (auto w = (*gz)->Write(
              std::string_view(reinterpret_cast<const char*>(a.RawData.data()), a.RawData.size()));
          !w) {
        log.Error("Failed to compress payload with GZIP, err: %v", w.error());
        CountError();
        return std::unexpected(w.error());
      }
      // Close flushes the remaining data and writes the gzip trailer; without it the receiver
      // would get a truncated stream.
      if (auto closed = (*gz)->Close(); !closed) {
        log.Error("Failed to close GZIP writer, err: %v", closed.error());
        CountError();
        return std::unexpected(closed.error());
      }
    }
    // Must be read before body is moved away on the next statement. It is the compressed size, so
    // log_size counts bytes as sent.
    const auto size = static_cast<double>(body.size());
    auto made = net::NewCheckedRequest("POST", Sprintf("%s/%s", endpoint, integration_name),
                                       std::move(body));
    if (!made) {
      log.Error("Failed to create request to archiver handler, err: %v", made.error());
      CountError();
      return std::unexpected(made.error());
    }
    net::Request req = std::move(*made);
    req.ctx = ctx;
    req.header.Set("Content-Type", "application/parquet");
    req.header.Set("Content-Encoding", "gzip");
    req.header.Set("X-FQ-Host", rt_.host);
    // With an empty token the request carries no Authorization header.
    if (!token_.empty()) req.header.Set("Authorization", "Bearer " + token_);
    // Retries happen inside http_, so a send that fails for good counts as one error however many
    // attempts it took.
    if (auto sent = net::SendWithCaringResponseCode(*http_, std::move(req), kind_label); !sent) {
      CountError();
      return std::unexpected(sent.error());
    }
    // Reached only after a successful send, so the request counters hold deliveries, not attempts.
    if (counters_->requests) counters_->requests->Add(1);
    if (counters_->ten_requests) counters_->ten_requests->Add(1);
    if (counters_->log_size) counters_->log_size->Add(size);
    if (counters_->ten_log_size) counters_->ten_log_size->Add(size);
  }
  return model::StreamStats{};
}

}  // namespace fq::archive::archiver
