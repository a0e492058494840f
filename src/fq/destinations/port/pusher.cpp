#include "fq/destinations/port/pusher.h"

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/codec/record.h"
#include "fq/destinations/port/fluentd.h"
#include "fq/destinations/port/raw.h"
#include "fq/metrics/stat_layer.h"
#include "fq/net/http.h"
#include "fq/runtime/env.h"

namespace fq::destinations::port {
namespace {

int IntFromEnv(std::string_view name, int def) {
  const auto v = number::ParseInt(runtime::env::Get(name), 10, 32);
  return v ? static_cast<int>(*v) : def;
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

Pusher::Pusher(const frame::View& view, const model::Features& features, const Settings& settings,
               frame::Values values)
    : frame::SenderPusher<PortRequest>(view, features, settings.Name, std::move(values)),
      settings_(settings) {}

Pusher::~Pusher() { (void)Stop(Background()); }

Result<std::unique_ptr<Pusher>> NewPusher(const output::StreamerView& runtime,
                                          const model::Features& features, const Settings& settings,
                                          std::shared_ptr<net::HttpClient> base) {
  if (auto v = Validate(settings); !v) return v.error();
  auto templates = output::ParseCustomTagTemplateMappings(settings.CustomTags);
  if (!templates) {
    return Errorf("failed to craft FQPort pusher custom tag templates, err: %v", templates.error());
  }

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
  const bool is_tcp = settings.Port != 0 && !settings.Host.empty();
  const int pool_size =
      is_tcp ? (settings.PoolSize > 0 ? static_cast<int>(settings.PoolSize) : 5) : 0;
  const int workers = pool_size > 0 ? pool_size : IntFromEnv("FQ_PUSHER_PARALLELIZATION_FACTOR", 5);
  const int queue = IntFromEnv("FQ_PORT_LISTENER_BUFFER_SIZE", 1000);

  frame::View view;
  view.output = runtime;
  // The pusher's own client (below) is the one that sends; the frame makes none.
  frame::Values values;
  values.name_format = "FQ-Port-Pusher:%s";
  values.core.streamer_name = streamer_name;
  values.core.workers = workers;
  values.core.queue_size = queue;
  // A stopped pusher says so itself (Convert, Alert); one not yet started is refused by the frame.
  values.core.refuses_when_stopped = false;
  values.alert_checks_running = false;
  std::unique_ptr<Pusher> p(new Pusher(view, features, settings, std::move(values)));
  p->templates_ = std::move(*templates);
  // Other agents rely on these names.
  p->link_.headers = {{"X-FQ-Config-Id", runtime.config_id},
                      {"X-FQ-Host", runtime.HostName()},
                      {"X-FQ-Tag", runtime.tag}};
  if (settings.Type == "graylog" || settings.Type == "observeinc") {
    p->encoder_ = encoder::JSON();
  } else if (!settings.Encoder.empty()) {
    p->encoder_ = std::move(*encoder::ForDataFormat(settings.Encoder));
  } else if (!schema.empty()) {
    p->encoder_ = encoder::JSON();
  }
  if (p->encoder_ && p->encoder_->DataFormat() == "json") {
    p->link_.headers["Content-Type"] = "application/json";
  }

  runtime::Logger& logger = p->logger();
  p->link_.logger = &logger;
  p->link_.endpoint = settings.Endpoint;
  if (is_tcp) {
    p->link_.pool_size = pool_size;
    p->link_.tcp_addr = Sprintf("%s:%d", settings.Host, settings.Port);
    auto pool = net::CreateChannelPool(p->link_.pool_size, p->link_.tcp_addr, {.logger = &logger});
    if (pool) {
      p->link_.pool = std::move(*pool);
    } else {
      logger.Warn(
          "Failed to created TCP connection pool and will be tried when first message will be "
          "sent, err: %v",
          pool.error());
    }
    if (!IsLoopbackHost(settings.Host)) {
      logger.Warn(
          "%s sends the configuration id over plain TCP to %s; use a loopback or private link",
          p->Name(), p->link_.tcp_addr);
    }
  }
  if (!settings.Endpoint.empty()) {
    if (!base) base = net::DefaultClientNoTimeout();
    auto stats = std::make_shared<metrics::StandaloneStatRuntime>(
        runtime.tag, runtime.health_manager, p->rt().logger, runtime.clock);
    p->stat_runtime_ = stats;
    // The statistics layer goes first, below the retries: every attempt is counted.
    std::vector<net::Option> layers{
        metrics::WithStat(stats->GetHealthManager(), *stats), net::WithLogger(logger),
        net::WithRetry(std::chrono::seconds(30), std::chrono::seconds(5), std::chrono::seconds(1),
                       net::DefaultRetryIf)};
    if (logger.TraceOn()) layers.push_back(net::WithTrace());
    p->link_.client =
        net::Client::NewClient({"fq-port-pusher"}, std::move(base), std::move(layers));
    p->core().extra_clients.push_back(p->link_.client);
    if (settings.Endpoint.starts_with("http://") && !IsLoopbackHost(HostOfURL(settings.Endpoint))) {
      logger.Warn("%s sends the configuration id over plain http to %s; use https", p->Name(),
                  net::RedactURLToHost(settings.Endpoint));
    }
  }
  if (schema == "fluentd") {
    p->strategy_ = schema::NewStrategyFluentdLog(&p->checker_, p.get(), &logger);
  } else if (schema == "flattenedobservation") {
    p->strategy_ = NewStrategyFlattenObservation(&p->checker_, p.get(), &logger);
  } else {
    p->strategy_ = schema::NewStrategyRawMessage(&p->checker_, p.get(), &logger);
  }
  p->wire_ = std::make_unique<Wire>(&p->link_, &p->link_, is_tcp, p->encoder_.get(),
                                    object_streaming, &logger);

  if (!settings.BufferPath.empty()) {
    p->core().streamer_opts.push_back(
        WithOutputBuffer(runtime, settings.BufferPath, settings.BufferTTL,
                         settings.BufferMaxBytesize, kFailedItemsCheckInterval, p->Submitters()));
  }
  logger.Debug(
      "%s initialized with streamer name: %s, strategy type: %s, isTCP: %v, "
      "parallelizationFactor: %d, bufferSize: %d, features: %v, output buffer cfg: %+v",
      p->Name(), streamer_name, p->strategy_->TypeName(), is_tcp, workers, queue,
      p->features().ToList(),
      settings.BufferPath.empty() ? std::string("<nil>")
                                  : Sprintf("&{Path:%s TTL:%v MaxSize:%d}", settings.BufferPath,
                                            settings.BufferTTL, settings.BufferMaxBytesize));
  if (auto r = p->Init(); !r) return r.error();
  p->reporter_ = std::make_shared<Pusher::HealthReporter>(p.get());
  return p;
}

void Pusher::StartExtras(const Context&) {
  if (rt().health_manager) rt().health_manager->Register(Name(), reporter_);
}

Result<void> Pusher::StopExtras(const Context&) {
  if (rt().health_manager) rt().health_manager->Deregister(Name());
  if (reporter_) reporter_->Detach();
  std::lock_guard lock(link_.pool_mu);
  if (link_.pool) link_.pool->Close();
  return Ok();
}

Result<std::unique_ptr<net::PooledConn>> Pusher::Link::GetConn() {
  std::shared_ptr<net::ChannelPool> made_pool;
  {
    std::lock_guard lock(pool_mu);
    if (!pool) {
      // A pusher without a TCP endpoint has a pool of no connections.
      if (tcp_addr.empty()) return Errorf("invalid capacity settings");
      auto made = net::CreateChannelPool(pool_size, tcp_addr, {.logger = logger});
      if (!made) return made.error();
      pool = std::move(*made);
    }
    made_pool = pool;
  }
  return made_pool->Get();
}

Result<net::Response> Pusher::Link::Do(net::Request request) {
  if (!client) return Errorf("no http client defined for this fqport/pusher");
  return client->Do(std::move(request));
}

void Pusher::Stamp(PortRequest& request) const {
  auto* entries = std::get_if<FlattenedEntries>(&request);
  if (entries == nullptr || !wire_->is_tcp()) return;
  const std::string host = HostName(), tag = Tag(), cfg = ConfigID();
  for (auto& e : *entries) {
    e.Host = host;
    e.Tag = tag;
    e.ConfigID = cfg;
  }
}

Result<std::vector<output::Converted<PortRequest>>> Pusher::Convert(
    const model::Observations& batch, const model::PushOptions&) {
  // The frame refuses a batch before Start; one that reaches here unstarted was stopped.
  if (!running()) return Errorf("%s is stopped", Name());
  std::vector<output::Converted<PortRequest>> out;
  // The entries the schema makes, by data type: a line of its group's log type, else a metric;
  // the Fluentd schema makes a record of each side of an observation that is both.
  const bool both = strategy_->KeptAs() == kKeptFluentd;
  std::map<std::string, int64_t> lines;
  int hint = 0;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    int64_t messages = 0, metrics = 0;
    for (const auto& o : g->Observations) {
      if (!o) continue;
      const bool message = checker_.CanSendAsMessage(*o, a.LogType);
      if (message) ++messages;
      if ((!message || both) && checker_.CanSendAsMetric(*o, a.Name)) ++metrics;
      if (message || checker_.CanSendAsMetric(*o, a.Name)) ++hint;
    }
    if (messages > 0) lines[a.LogType] += messages;
    if (metrics > 0) lines["metric"] += metrics;
  }
  auto [request, count] = strategy_->GetEntries(
      batch, hint, tag(), templates_, [this] { return HostName(); }, rt().config_id);
  if (count == 0) return out;
  Stamp(request);
  // A batch in sync mode is sent in the caller's task, and its error comes back to BatchPush.
  out.emplace_back(std::move(request), std::move(lines));
  return out;
}

output::SendOutcome Pusher::Send(const Context& ctx, const PortRequest& request) {
  return output::SendOutcome::Of(wire_->Send(ctx, request));
}

std::span<const std::string_view> Pusher::TypeNames() const {
  static constexpr std::string_view kFlattened[] = {kKeptFlattened};
  static constexpr std::string_view kLines[] = {kKeptLines};
  static constexpr std::string_view kFluentd[] = {kKeptFluentd};
  const std::string_view kept = strategy_->KeptAs();
  if (kept == kKeptFlattened) return kFlattened;
  if (kept == kKeptFluentd) return kFluentd;
  return kLines;
}

Result<std::string> Pusher::Encode(const PortRequest& request) const { return EncodeKept(request); }

Result<PortRequest> Pusher::Decode(size_t, std::string_view bytes) const {
  auto request = DecodeKept(strategy_->KeptAs(), bytes);
  if (request) Stamp(*request);
  return request;
}

Result<void> Pusher::Alert(const model::AlertRecord& alert,
                           const model::ObservationAttributes& attributes) {
  if (!running()) return Errorf("%s is stopped", Name());
  std::optional<std::map<std::string, std::string>> rendered;
  if (!templates_.empty()) {
    rendered = output::ParseTagTemplate(
        templates_, false,
        output::MessageTemplateDataValue(
            output::AlertTemplateData(alert, tag(), rt().config_id, HostName())));
  }
  auto event = strategy_->GetAlertEvent(alert, attributes, rendered ? &*rendered : nullptr);
  if (!event) return Errorf("strategy has not implemented GetAlertEvent yet");
  Stamp(event->first);
  return QueueRequest(output::Converted<PortRequest>(std::move(event->first),
                                                     std::map<std::string, int64_t>{{"alert", 1}}),
                      event->second);
}

Result<void> Pusher::SaveHealth(const Context& ctx,
                                const std::vector<model::HealthEntry>& entries) {
  if (!running() || !features().Contains("health")) {
    return Errorf("%s is not running or is not able to send health data so cannot process "
                  "SaveHealth",
                  Name());
  }
  if (entries.empty()) {
    logger().Trace("%s no health entries to send.", Name());
    return Ok();
  }
  auto got = strategy_->GetHealthEntries(entries);
  if (!got) return Errorf("strategy has not implemented GetHealthEntries yet");
  Stamp(got->first);
  // Sent under the caller's context rather than the worker's.
  auto send = output::TypedSend<PortRequest>(
      [this, ctx](const Context&, const PortRequest& request) { return Send(ctx, request); },
      [this](const std::type_info&) { return Errorf("%s has no health entries to send", Name()); });
  // A record each.
  std::map<std::string, int64_t> lines{{"health", static_cast<int64_t>(entries.size())}};
  return Queue(output::QueueItem(std::move(got->first), std::move(send), got->second, nullptr,
                                 std::move(lines)));
}

fq::Health Pusher::Health() {
  fq::Health h;
  h.Status = running() ? std::string(kHealthOK) : std::string(kHealthNOK);
  h.Metrics["component"] = Value("pusher");
  h.Metrics["running"] = Value(running());
  std::lock_guard lock(link_.pool_mu);
  if (link_.pool) {
    h.Metrics["current_conn_pool_size"] = Value::Int(link_.pool->Len());
    h.Metrics["total_conn_pool_size"] = Value::Int(link_.pool_size);
  }
  return h;
}

}  // namespace fq::destinations::port
