#include "fq/destinations/port/pusher.h"

#include <charconv>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/codec/record.h"
#include "fq/destinations/port/fluentd.h"
#include "fq/destinations/port/raw.h"
#include "fq/metrics/stat_layer.h"
#include "fq/net/http.h"
#include "fq/runtime/env.h"

namespace fq::destinations::port {
namespace {

int IntFromEnv(std::string_view name, int def) {
  const std::string v = runtime::env::Get(name);
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return def;
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]";
}

std::string HostOfURL(std::string_view url) {
  std::string h = net::RedactURLToHost(url);
  if (auto p = h.find("://"); p != std::string::npos) h = h.substr(p + 3);
  if (!h.empty() && h.front() == '[') return h.substr(0, h.find(']') + 1);
  if (auto c = h.rfind(':'); c != std::string::npos) h = h.substr(0, c);
  return h;
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r =
      codec::Record<Settings>("PortDestination")
          .Field("type", "Type", &Settings::Type)
          .Field("name", "Name", &Settings::Name)
          .Field("host", "Host", &Settings::Host)
          .Field("port", "Port", &Settings::Port)
          .Field("pool_size", "PoolSize", &Settings::PoolSize)
          .Field("endpoint", "Endpoint", &Settings::Endpoint)
          .Field("schema", "Schema", &Settings::Schema)
          .Field("encoder", "Encoder", &Settings::Encoder)
          .Field("buffer_path", "BufferPath", &Settings::BufferPath)
          .Field("buffer_ttl", "BufferTTL", &Settings::BufferTTL)
          .Field("buffer_max_bytesize", "BufferMaxBytesize", &Settings::BufferMaxBytesize)
          .Field("tag_prefix", "TagPrefix", &Settings::TagPrefix)
          .Field("features", "Features", &Settings::Features)
          .Field("custom_tags", "CustomTags", &Settings::CustomTags)
          .Done();
  return r;
}

Result<void> Validate(const Settings& s) {
  if (s.Type != "fqport" && s.Type != "fluentd" && s.Type != "graylog" && s.Type != "observeinc") {
    return Errorf("destination type %q is not a port destination", s.Type);
  }
  if (s.Port < 0 || s.Port > 65535) return Errorf("port %d is out of range 1-65535", s.Port);
  if (s.PoolSize < 0) return Errorf("pool_size %d must not be negative", s.PoolSize);
  if (s.BufferMaxBytesize < 0) {
    return Errorf("buffer_max_bytesize %d must not be negative", s.BufferMaxBytesize);
  }
  const bool tcp = s.Port != 0 && !s.Host.empty();
  if (!tcp && s.Endpoint.empty()) {
    return Errorf("destination %q needs host and port or an endpoint", s.Name);
  }
  const std::string schema = ascii::ToLower(s.Schema);
  if (!schema.empty() && schema != "flattenedobservation" && schema != "fluentd") {
    return Errorf("schema %s is unsupported by fqport pusher", s.Schema);
  }
  if (!s.Encoder.empty()) {
    if (auto e = encoder::ForDataFormat(s.Encoder); !e) return e.error();
  }
  return Ok();
}

Result<Settings> DecodeSettings(std::string_view yaml) {
  auto s = codec::DecodeYaml<Settings>(yaml);
  if (!s) return s.error();
  if (auto v = Validate(*s); !v) return v.error();
  return s;
}

class Pusher::HealthReporter final : public model::Reporter {
 public:
  explicit HealthReporter(Pusher* p) : p_(p) {}
  model::Health Health() override {
    std::lock_guard lock(mu_);
    return p_ ? p_->Health() : LifecycleHealth("pusher", false);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    p_ = nullptr;
  }

 private:
  std::mutex mu_;
  Pusher* p_;
};

Result<std::unique_ptr<Pusher>> NewPusher(const output::StreamerView& runtime, const Settings& settings,
                                          std::shared_ptr<net::HttpClient> base) {
  if (auto v = Validate(settings); !v) return v.error();
  auto features = model::NewFeatures(settings.Features);
  if (!features) return features.error();
  std::unique_ptr<Pusher> p(new Pusher());
  p->runtime_ = runtime;
  p->settings_ = settings;
  p->features_ = *features;
  auto templates = ParseCustomTagTemplateMappings(settings.CustomTags);
  if (!templates) {
    return Errorf("failed to craft FQPort pusher custom tag templates, err: %v", templates.error());
  }
  p->templates_ = std::move(*templates);
  p->name_ = Sprintf("FQ-Port-Pusher:%s", settings.Name);
  p->tag_ = runtime.tag;
  p->config_id_ = runtime.config_id;
  // Other agents rely on these names.
  p->headers_ = {{"X-FQ-Config-Id", runtime.config_id},
                 {"X-FQ-Host", runtime.HostName()},
                 {"X-FQ-Tag", runtime.tag}};

  std::string schema = ascii::ToLower(settings.Schema);
  bool object_streaming = !schema.empty() && settings.Encoder == "json";
  std::string streamer_name = "FQ-Port";
  if (settings.Type == "fluentd") {
    streamer_name = "FluentD";
    schema = "fluentd";
    object_streaming = false;
  }
  if (settings.Type == "graylog" || settings.Type == "observeinc") {
    schema = "flattenedobservation";
    object_streaming = false;
    streamer_name = settings.Type == "graylog" ? "Graylog" : "ObserveInc";
  }
  if (settings.Type == "graylog" || settings.Type == "observeinc") {
    p->encoder_ = encoder::JSON();
  } else if (!settings.Encoder.empty()) {
    p->encoder_ = std::move(*encoder::ForDataFormat(settings.Encoder));
  } else if (!schema.empty()) {
    p->encoder_ = encoder::JSON();
  }
  if (p->encoder_ && p->encoder_->DataFormat() == "json") {
    p->headers_["Content-Type"] = "application/json";
  }

  const bool is_tcp = settings.Port != 0 && !settings.Host.empty();
  if (is_tcp) {
    p->pool_size_ = settings.PoolSize > 0 ? static_cast<int>(settings.PoolSize) : 5;
    p->tcp_addr_ = Sprintf("%s:%d", settings.Host, settings.Port);
    auto pool =
        net::CreateChannelPool(p->pool_size_, p->tcp_addr_, {.logger = runtime.logger.get()});
    if (pool) {
      p->pool_ = std::move(*pool);
    } else {
      runtime.logger->Warn(
          "Failed to created TCP connection pool and will be tried when first message will be "
          "sent, err: %v",
          pool.error());
    }
    if (!IsLoopbackHost(settings.Host)) {
      runtime.logger->Warn(
          "%s sends the configuration id over plain TCP to %s; use a loopback or private link",
          p->name_, p->tcp_addr_);
    }
  }
  if (!settings.Endpoint.empty()) {
    if (!base) base = net::DefaultClientNoTimeout();
    auto stats = std::make_shared<metrics::StandaloneStatRuntime>(
        runtime.tag, runtime.health_manager, runtime.logger, runtime.clock);
    p->stat_runtime_ = stats;
    // The statistics layer goes first, below the retries: every attempt is counted.
    std::vector<net::Option> layers{
        metrics::WithStat(stats->GetHealthManager(), *stats), net::WithLogger(*runtime.logger),
        net::WithRetry(std::chrono::seconds(30), std::chrono::seconds(5), std::chrono::seconds(1),
                       net::DefaultRetryIf)};
    if (runtime.logger->TraceOn()) layers.push_back(net::WithTrace());
    p->client_ = net::Client::NewClient({"fq-port-pusher"}, std::move(base), std::move(layers));
    if (settings.Endpoint.starts_with("http://") && !IsLoopbackHost(HostOfURL(settings.Endpoint))) {
      runtime.logger->Warn("%s sends the configuration id over plain http to %s; use https",
                           p->name_, net::RedactURLToHost(settings.Endpoint));
    }
  }
  if (schema == "fluentd") {
    p->strategy_ = schema::NewStrategyFluentdLog(p.get(), p.get(), p.get(), runtime.logger.get());
  } else if (schema == "flattenedobservation") {
    p->strategy_ =
        NewStrategyFlattenObservation(p.get(), p.get(), p.get(), p.get(), object_streaming, is_tcp,
                                      runtime.logger.get());
  } else {
    p->strategy_ = schema::NewStrategyRawMessage(p.get(), p.get(), p.get(), p.get(), is_tcp,
                                                  runtime.logger.get());
  }

  const int workers =
      p->pool_size_ > 0 ? p->pool_size_ : IntFromEnv("FQ_PUSHER_PARALLELIZATION_FACTOR", 5);
  const int queue = IntFromEnv("FQ_PORT_LISTENER_BUFFER_SIZE", 1000);
  std::vector<output::Option> options;
  if (!settings.BufferPath.empty()) {
    options.push_back(WithOutputBuffer(runtime, settings.BufferPath, settings.BufferTTL,
                                       settings.BufferMaxBytesize, kFailedItemsCheckInterval,
                                       {p->strategy_->EntryInstance()}));
  }
  runtime.logger->Debug(
      "%s initialized with streamer name: %s, strategy type: %s, isTCP: %v, "
      "parallelizationFactor: %d, bufferSize: %d, features: %v, output buffer cfg: %+v",
      p->name_, streamer_name, p->strategy_->TypeName(), is_tcp, workers, queue,
      p->features_.ToList(), settings.BufferPath);
  Pusher* raw = p.get();
  auto streamer = NewStreamer(
      runtime, streamer_name, settings.Name, queue, workers,
      [raw](const std::shared_ptr<model::Observations>& b) -> Result<void> {
        return raw->BatchPush(*b);
      },
      std::move(options));
  if (!streamer) return streamer.error();
  p->streamer_ = std::move(*streamer);
  p->reporter_ = std::make_shared<Pusher::HealthReporter>(raw);
  return p;
}

Result<void> Pusher::Start(const Context& ctx) {
  int expected = kMade;
  if (!state_.compare_exchange_strong(expected, kRunning)) {
    if (expected == kRunning) return Ok();
    return Errorf("%s was stopped and does not start again", name_);
  }
  if (auto started = streamer_->Start(ctx); !started) {
    // The pusher never ran: Stop releases what the constructor made, quietly.
    state_.store(kMade);
    (void)Stop(ctx);
    return started.error();
  }
  if (runtime_.health_manager) runtime_.health_manager->Register(name_, reporter_);
  return Ok();
}

Pusher::~Pusher() { (void)Stop(Context()); }

bool Pusher::CanSendAsMessage(const model::Observation& o, std::string_view data_set) const {
  return port::CanSendAsMessage(features_, o, data_set);
}

bool Pusher::CanSendAsMetric(const model::Observation& o, std::string_view name) const {
  return port::CanSendAsMetric(features_, o, name);
}

Result<std::unique_ptr<net::PooledConn>> Pusher::GetConn() {
  std::shared_ptr<net::ChannelPool> pool;
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_) {
      // A pusher without a TCP endpoint has a pool of no connections.
      if (tcp_addr_.empty()) return Errorf("invalid capacity settings");
      auto made = net::CreateChannelPool(pool_size_, tcp_addr_, {.logger = runtime_.logger.get()});
      if (!made) return made.error();
      pool_ = std::move(*made);
    }
    pool = pool_;
  }
  return pool->Get();
}

Result<net::Response> Pusher::Do(net::Request request) {
  if (!client_) return Errorf("no http client defined for this fqport/pusher");
  return client_->Do(std::move(request));
}

Result<void> Pusher::Queue(std::shared_ptr<const Payload> entries, model::PushOptions options,
                           std::optional<Context> submit_ctx) {
  output::Item item;
  item.Data = std::move(entries);
  Strategy* s = strategy_.get();
  if (submit_ctx) {
    item.Do = [s, ctx = std::move(*submit_ctx)](const Context&, const Payload& e) {
      return s->Submit(ctx, e);
    };
  } else {
    item.Do = [s](const Context& ctx, const Payload& e) { return s->Submit(ctx, e); };
  }
  item.PushOptions = options;
  return streamer_->Push(std::move(item));
}

Result<void> Pusher::BatchPush(const model::Observations& batch) {
  if (auto refused = Refuse("BatchPush"); !refused) return refused;
  int hint = 0;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    for (const auto& o : g->Observations) {
      if (o && (CanSendAsMessage(*o, g->Attributes->LogType) ||
                CanSendAsMetric(*o, g->Attributes->Name))) {
        ++hint;
      }
    }
  }
  auto [entries, count] = strategy_->GetEntries(
      batch, hint, tag_, templates_, [this] { return HostName(); }, config_id_);
  if (count == 0) return Ok();
  // A batch in sync mode is sent in the caller's task, and its error comes back here.
  return Queue(std::move(entries), batch.PushOptions);
}

Result<void> Pusher::SaveAlert(const model::AlertRecord& alert,
                               const model::ObservationAttributes& attributes) {
  if (auto refused = Refuse("SaveAlert"); !refused) return refused;
  // A destination that does not take alerts leaves them to the others.
  if (!features_.Contains("alert")) return Ok();
  if (alert.FQAC.empty()) return Errorf("AlertRecord must have FQAC");
  std::optional<std::map<std::string, std::string>> rendered;
  if (!templates_.empty()) {
    rendered = output::ParseTagTemplate(
        templates_, false,
        output::MessageTemplateDataValue(
            output::AlertTemplateData(alert, tag_, config_id_, HostName())));
  }
  auto [entries, options] =
      strategy_->GetAlertEvent(alert, attributes, rendered ? &*rendered : nullptr);
  if (!entries) return Errorf("strategy has not implemented GetAlertEvent yet");
  return Queue(std::move(entries), options);
}

Result<void> Pusher::SaveHealth(const Context& ctx,
                                const std::vector<model::HealthEntry>& entries) {
  if (!running() || !features_.Contains("health")) {
    return Errorf("%s is not running or is not able to send health data so cannot process "
                  "SaveHealth",
                  name_);
  }
  if (entries.empty()) {
    runtime_.logger->Trace("%s no health entries to send.", name_);
    return Ok();
  }
  auto [got, options] = strategy_->GetHealthEntries(entries);
  if (!got) return Errorf("strategy has not implemented GetHealthEntries yet");
  // Sent under the caller's context rather than the worker's.
  return Queue(std::move(got), options, ctx);
}

Result<void> Pusher::Refuse(std::string_view what) const {
  switch (state_.load()) {
    case kRunning:
      return Ok();
    case kMade:
      // Queued before Start, the entries would wait for workers that may never come.
      return Errorf("%s is not running so cannot process %s", name_, what);
    default:
      return Errorf("%s is stopped", name_);
  }
}

Result<void> Pusher::Stop(const Context& deadline) {
  const int was = state_.exchange(kStopped);
  if (was == kStopped) return Ok();
  // A pusher that never started still releases what its constructor made.
  const bool ran = was == kRunning;
  if (ran) runtime_.logger->Debug("%s is stopping", name_);
  if (ran && runtime_.health_manager) runtime_.health_manager->Deregister(name_);
  if (reporter_) reporter_->Detach();
  auto stopped = streamer_ ? streamer_->Stop(deadline) : Result<void>(Ok());
  if (client_) client_->Stop();
  {
    std::lock_guard lock(pool_mu_);
    if (pool_) pool_->Close();
  }
  if (ran) runtime_.logger->Debug("%s stopped", name_);
  return stopped;
}

fq::Health Pusher::Health() {
  fq::Health h;
  h.Status = running() ? std::string(kHealthOK) : std::string(kHealthNOK);
  h.Metrics["component"] = Value("pusher");
  h.Metrics["running"] = Value(running());
  std::lock_guard lock(pool_mu_);
  if (pool_) {
    h.Metrics["current_conn_pool_size"] = Value::Int(pool_->Len());
    h.Metrics["total_conn_pool_size"] = Value::Int(pool_size_);
  }
  return h;
}

}  // namespace fq::destinations::port
