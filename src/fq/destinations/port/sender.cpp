#include "fq/destinations/port/sender.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "fq/base/ascii.h"
#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/codec/msgpack.h"
#include "fq/item/default_item.h"
#include "fq/metrics/stat_layer.h"
#include "fq/net/client.h"

namespace fq::destinations::port {
namespace {

constexpr int kDefaultPoolSize = 5;
constexpr Duration kFirstDialBackoff = std::chrono::seconds(1);
constexpr Duration kMaxDialBackoff = std::chrono::seconds(30);

// "host:port" resolved to the first TCP address, in the form the pool dials.
Result<std::string> ResolveTCPAddr(const std::string& host, uint64_t port) {
  const std::string address = Sprintf("%s:%d", host, port);
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = Sprintf("%d", port);
  if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Errorf("lookup %s: %s", address, ::gai_strerror(rc));
  }
  char ip[NI_MAXHOST] = {0};
  const int rc =
      ::getnameinfo(res->ai_addr, res->ai_addrlen, ip, sizeof(ip), nullptr, 0, NI_NUMERICHOST);
  const bool v6 = res->ai_family == AF_INET6;
  ::freeaddrinfo(res);
  if (rc != 0) return Errorf("lookup %s: %s", address, ::gai_strerror(rc));
  return v6 ? Sprintf("[%s]:%d", ip, port) : Sprintf("%s:%d", ip, port);
}

}  // namespace

// The texts come from the schema's `TextPool` and go back to it when the payload is freed after
// its send, so a steady stream of batches writes into texts already paged in instead of asking
// the allocator for a fresh text of a few hundred KiB each batch (which, given back between
// batches, it would return to the system and fault in again).
class TextPool {
 public:
  // A cleared text, with the room of one given back earlier if there is one.
  std::string Take() {
    std::lock_guard lock(mu_);
    if (texts_.empty()) return {};
    std::string s = std::move(texts_.back());
    texts_.pop_back();
    return s;
  }
  // Keeps `s` for a later batch unless the pool is full or `s` holds too much room.
  void Give(std::string&& s) {
    if (s.capacity() == 0 || s.capacity() > kMaxRoom) return;
    s.clear();
    std::lock_guard lock(mu_);
    if (texts_.size() < kMaxTexts) texts_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMaxTexts = 8;               // a few batches queued for their send
  static constexpr size_t kMaxRoom = size_t{8} << 20;  // a text that grew past this is let go
  std::mutex mu_;
  std::vector<std::string> texts_;
};

EncodedItems::~EncodedItems() {
  if (pool != nullptr) pool->Give(std::move(bytes));
}

namespace {

// Items as the output buffer keeps them: length-prefixed encoded items, one after the other.
Result<std::string> EncodeItemList(const ItemList& items) {
  std::string out;
  for (const auto& it : items) {
    auto* base = dynamic_cast<item::BaseItem*>(it.get());
    if (base == nullptr) return Errorf("item of type %s cannot be kept", it->DataType().Name);
    auto bytes = base->GobEncode();
    if (!bytes) return std::unexpected(bytes.error());
    out += Sprintf("%d\n", bytes->size());
    out += *bytes;
  }
  return out;
}

Result<ItemList> DecodeItemList(std::string_view bytes) {
  ItemList out;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) return Errorf("stored items are truncated");
    size_t len = 0;
    for (char c : bytes.substr(0, nl)) {
      if (c < '0' || c > '9') return Errorf("stored items have a bad length");
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    bytes.remove_prefix(nl + 1);
    if (len > bytes.size()) return Errorf("stored items are truncated");
    auto it = std::make_shared<item::DefaultFQItem>(item::ItemParts{
        .type = {}, .size = nullptr, .data = std::make_shared<ValueMap>(), .flags = nullptr});
    if (auto decoded = it->GobDecode(bytes.substr(0, len)); !decoded) {
      return std::unexpected(decoded.error());
    }
    bytes.remove_prefix(len);
    out.push_back(std::move(it));
  }
  return out;
}

class BaseSchema final : public Schema {
 public:
  // `encode_early`: JSON payloads are written at Convert, while the items are at hand, so the
  // send only writes bytes (for a destination without an output buffer).
  BaseSchema(const encoder::Encoder* encoder, bool object_streaming, bool encode_early)
      : object_streaming_(object_streaming),
        encode_early_(encode_early && encoder->DataFormat() == "json") {}

  Result<PortRequest> Convert(item::ItemSpan items, const output::CustomTemplates&) override {
    if (encode_early_) {
      std::vector<const item::Item*> maps;
      maps.reserve(items.size());
      for (item::Item* it : items) {
        if (it != nullptr && it->HasData()) maps.push_back(it);
      }
      EncodedItems encoded;
      encoded.pool = texts_;
      encoded.bytes = texts_->Take();
      encoded.count = maps.size();
      // Room for the batch at the last batch's bytes per item and an eighth more, so the text
      // rarely grows (each growth copies what was written).
      const size_t per_item = std::max<size_t>(64, bytes_per_item_.load(std::memory_order_relaxed));
      encoded.bytes.reserve(maps.size() * (per_item + per_item / 8) + per_item);
      if (!maps.empty()) {
        // What cannot be written now goes as items, and fails at its send as it always did.
        if (AppendItemsJson(encoded.bytes, maps, object_streaming_)) {
          bytes_per_item_.store(encoded.bytes.size() / maps.size() + 1, std::memory_order_relaxed);
          return Result<PortRequest>(std::in_place, std::in_place_type<EncodedItems>,
                                     std::move(encoded));
        }
      } else {
        return Result<PortRequest>(std::in_place, std::in_place_type<EncodedItems>,
                                   std::move(encoded));
      }
    }
    // The send runs later on a streamer worker, so it keeps copies of its own: the data map of
    // an item its lender gave up (which no one changes any more) is shared instead of copied.
    ItemList copies;
    copies.reserve(items.size());
    for (item::Item* it : items) {
      if (it == nullptr || !it->HasData()) continue;
      // Only the data type and the data map travel; the map's values are shared copy-on-write.
      copies.push_back(std::make_shared<item::DefaultFQItem>(item::ItemParts{
          .type = it->DataType(),
          .size = nullptr,
          .data = it->GivenUp() ? it->SharedData() : std::make_shared<ValueMap>(*it->GetData()),
          .flags = nullptr}));
    }
    return Result<PortRequest>(std::in_place, std::in_place_type<ItemList>, std::move(copies));
  }

 private:
  bool object_streaming_;
  bool encode_early_;
  std::atomic<size_t> bytes_per_item_{0};  // of the last batch written at Convert
  std::shared_ptr<TextPool> texts_ = std::make_shared<TextPool>();  // for encoded batches
};

class FlattenedSchema final : public Schema {
 public:
  FlattenedSchema(runtime::Logger* logger, const item::Factory* factory)
      : logger_(logger), factory_(factory) {}

  Result<PortRequest> Convert(item::ItemSpan items,
                              const output::CustomTemplates& templates) override {
    FlattenedEntries out;
    out.reserve(items.size());
    for (item::Item* it : items) {
      if (it == nullptr) continue;
      if (auto o = output::ConvertToFlattenedObservation(*it, templates, *logger_, *factory_)) {
        out.push_back(std::move(*o));
      }
    }
    return Result<PortRequest>(std::in_place, std::in_place_type<FlattenedEntries>, std::move(out));
  }

 private:
  runtime::Logger* logger_;
  const item::Factory* factory_;
};

}  // namespace

namespace {

// The Fluentd groups as the output buffer keeps them: one MessagePack list of forward
// messages, the groups delivered already left out.
Result<std::string> EncodeFluentd(const FluentdEntries& groups) {
  ValueList list;
  for (const auto& g : groups) {
    if (g.sent && g.sent->load()) continue;
    ValueList logs;
    for (const auto& l : g.Logs) {
      logs.push_back(Value::List({Value::Int64(l.Timestamp), Value::Map(l.Data)}));
    }
    list.push_back(Value::List({Value(g.Tag), Value::List(std::move(logs))}));
  }
  return codec::EncodeMsgPack(Value::List(std::move(list)));
}

Result<FluentdEntries> DecodeFluentd(std::string_view bytes) {
  auto v = codec::DecodeMsgPack(bytes);
  if (!v || !v->IsList()) return Errorf("stored fluentd entries do not decode");
  FluentdEntries out;
  for (const auto& g : *v->AsList()) {
    const auto* parts = g.AsList();
    if (!parts || parts->size() != 2 || !(*parts)[0].AsText() || !(*parts)[1].AsList()) {
      return Errorf("stored fluentd group does not decode");
    }
    FluentdLogs logs;
    logs.Tag = std::string(*(*parts)[0].AsText());
    for (const auto& e : *(*parts)[1].AsList()) {
      const auto* pair = e.AsList();
      if (!pair || pair->size() != 2 || !(*pair)[1].AsMap()) {
        return Errorf("stored fluentd record does not decode");
      }
      logs.Logs.push_back({(*pair)[0].AsInt64().value_or(0), *(*pair)[1].AsMap()});
    }
    out.push_back(std::move(logs));
  }
  return out;
}

}  // namespace

Result<std::string> EncodeKept(const PortRequest& request) {
  return std::visit(
      [](const auto& r) -> Result<std::string> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ItemList>) {
          return EncodeItemList(r);
        } else if constexpr (std::is_same_v<R, FlattenedEntries>) {
          return EncodeFlattened(r);
        } else if constexpr (std::is_same_v<R, RawEntries>) {
          return output::EncodeBytesList(r);
        } else if constexpr (std::is_same_v<R, FluentdEntries>) {
          return EncodeFluentd(r);
        } else {
          // Written at conversion only when there is no output buffer to keep it in.
          return Errorf("encoded items are not kept in an output buffer");
        }
      },
      request);
}

Result<PortRequest> DecodeKept(std::string_view name, std::string_view bytes) {
  auto wrap = [](auto decoded) -> Result<PortRequest> {
    if (!decoded) return std::unexpected(decoded.error());
    using R = std::decay_t<decltype(*decoded)>;
    return Result<PortRequest>(std::in_place, std::in_place_type<R>, std::move(*decoded));
  };
  if (name == kKeptItems) return wrap(DecodeItemList(bytes));
  if (name == kKeptFlattened) return wrap(DecodeFlattened(bytes));
  if (name == kKeptLines) return wrap(output::DecodeBytesList(bytes));
  if (name == kKeptFluentd) return wrap(DecodeFluentd(bytes));
  return Errorf("no port request is kept as %q", name);
}

Option WithTCP(std::string host, uint64_t port, int pool_size) {
  return [host = std::move(host), port, pool_size](PortDestination& s) -> Result<void> {
    s.pool_size_ = pool_size <= 0 ? kDefaultPoolSize : pool_size;
    auto addr = ResolveTCPAddr(host, port);
    if (addr) {
      s.tcp_addr_ = std::move(*addr);
    } else {
      // A name that does not resolve now (a passing DNS failure is enough) may resolve later:
      // each dial looks it up again, under the pool's back-off, instead of failing the run.
      s.logger().Warn(
          "Failed to resolve TCP address and it will be resolved again when the "
          "connection is dialled, err: %v",
          addr.error());
      s.tcp_addr_ = Sprintf("%s:%d", host, port);
    }
    s.create_pool_once_.Do([&s] { return s.CreatePool(); });
    if (!s.create_pool_once_.Done()) {
      s.logger().Warn(
          "Failed to created TCP connection pool and will be tried when first message will be "
          "sent, err: %v",
          s.last_dial_err_ ? *s.last_dial_err_ : Errorf("unknown"));
    }
    return Ok();
  };
}

Option WithHTTP(std::string endpoint, std::shared_ptr<model::HealthManager>,
                std::shared_ptr<net::HttpClient> base) {
  return [endpoint = std::move(endpoint), base](PortDestination& s) -> Result<void> {
    s.endpoint_ = endpoint;
    auto http = base ? base : net::DefaultClientNoTimeout();
    auto stats = std::make_shared<metrics::StandaloneStatRuntime>(
        s.runtime().tag, s.runtime().health_manager, s.runtime().logger, s.runtime().clock);
    s.stat_runtime_ = stats;
    // The statistics layer goes first, below the retries: every attempt is counted.
    std::vector<net::Option> layers{
        metrics::WithStat(stats->GetHealthManager(), *stats),
        net::WithRetry(std::chrono::seconds(30), std::chrono::seconds(5), std::chrono::seconds(1),
                       net::DefaultRetryIf),
        net::WithLogger(s.logger())};
    if (s.logger().TraceOn()) layers.push_back(net::WithTrace());
    s.core().client =
        net::Client::NewClient({"fq-port-strategy"}, std::move(http), std::move(layers));
    return Ok();
  };
}

Option WithEncoder(std::string format) {
  return [format = std::move(format)](PortDestination& s) -> Result<void> {
    if (format == "json") {
      s.encoder_ = encoder::JSON();
      s.headers_["Content-Type"] = "application/json";
      return Ok();
    }
    if (format == "msgpack") {
      s.encoder_ = encoder::MessagePack();
      s.headers_.erase("Content-Type");
      return Ok();
    }
    return Errorf("data format %s not supported as encoder by port push strategy", format);
  };
}

Option WithCustomTags(std::map<std::string, std::string> tags) {
  return [tags = std::move(tags)](PortDestination& s) -> Result<void> {
    auto parsed = output::ParseCustomTagTemplateMappings(tags);
    if (!parsed) {
      return Errorf("failed to craft port push strategy custom tag templates, err: %v",
                    parsed.error());
    }
    s.custom_templates_ = std::move(*parsed);
    return Ok();
  };
}

Option WithLegacyFormatting() {
  return [](PortDestination& s) -> Result<void> {
    s.use_legacy_ = true;
    return Ok();
  };
}

Option WithSchema(std::string schema, bool object_streaming) {
  return [schema = std::move(schema), object_streaming](PortDestination& s) -> Result<void> {
    s.schema_name_ = schema;
    s.object_streaming_ = object_streaming;
    return Ok();
  };
}

PortDestination::PortDestination(const output::DestinationView& runtime, model::Features features,
                                 const std::string& node_name)
    : output::SenderDestination<PortRequest>(runtime, std::move(features),
                                             Sprintf("FQ-Port-Strategy:%s", node_name), node_name,
                                             "Port") {}

PortDestination::~PortDestination() {
  (void)Stop(Context());
  std::lock_guard lock(pool_mu_);
  if (pool_) pool_->Close();
}

Result<std::shared_ptr<PortDestination>> NewPortDestination(
    const output::DestinationView& runtime, model::Features features, const std::string& node_name,
    Duration failed_check_items_interval, std::optional<output::outputbuffer::Config> buffer,
    std::vector<Option> options) {
  std::shared_ptr<PortDestination> s(new PortDestination(runtime, std::move(features), node_name));
  s->headers_ = {{"X-FQ-Config-Id", runtime.config_id},
                 {"X-FQ-Host", runtime.HostName()},
                 {"X-FQ-Tag", runtime.tag}};
  s->object_streaming_ = true;
  s->output_buffer_cfg_ = buffer;
  s->failed_check_items_interval_ = failed_check_items_interval;
  for (auto& option : options) {
    if (auto applied = option(*s); !applied) return applied.error();
  }
  if (!s->encoder_) {
    s->encoder_ = encoder::JSON();
    s->headers_["Content-Type"] = "application/json";
  }
  // Without a transport every send would fail; refuse the node instead.
  if (s->tcp_addr_.empty() && s->endpoint_.empty()) {
    return Errorf("port push strategy %s needs a host and port or an endpoint", node_name);
  }
  s->wire_ = std::make_unique<Wire>(s.get(), s.get(), s->is_tcp(), s->encoder_.get(),
                                    s->object_streaming_, runtime.logger.get());
  const std::string schema = ascii::ToLower(s->schema_name_);
  if (schema == "flattenedobservation") {
    s->schema_ =
        std::make_unique<FlattenedSchema>(runtime.logger.get(), runtime.item_factory.get());
  } else if (schema.empty()) {
    s->schema_ = std::make_unique<BaseSchema>(s->encoder_.get(), s->object_streaming_,
                                              /*encode_early=*/!buffer.has_value());
  } else {
    return Errorf("schema %s is unsupported by port push strategy", s->schema_name_);
  }
  // Both request shapes can come back from the buffer, whichever schema wrote them.
  if (buffer)
    s->core().streamer_opts.push_back(s->KeepFailedSends(*buffer, failed_check_items_interval));
  PortDestination* raw = s.get();
  s->stop_hook_ = [raw]() -> Result<void> {
    std::lock_guard lock(raw->pool_mu_);
    if (raw->pool_) raw->pool_->Close();
    return Ok();
  };
  s->core().health_hook = [raw](fq::Health& h) {
    std::lock_guard lock(raw->pool_mu_);
    if (!raw->pool_) return;
    h.Metrics["current_conn_pool_size"] = Value::Int(raw->pool_->Len());
    h.Metrics["total_conn_pool_size"] = Value::Int(raw->pool_size_);
  };
  return output::Prepared(std::move(s));
}

Result<std::vector<output::Converted<PortRequest>>> PortDestination::Convert(
    item::ItemSpan items, const model::PushOptions& /*options*/) {
  // One pass counts the lines by type and finds the cluster pattern and samples items, which
  // alone are split into their parts before they are converted (and counted as those).
  bool clustered = false;
  std::map<std::string, int64_t> lines =
      output::LinesByType(items, item::type::kClusterPatternAndSample, clustered);
  output::SplitBatch split;
  if (clustered) {
    split = output::SplitClusterItems(items, logger(), item_factory(), Features());
    lines = output::LinesByType(split.items);
  }
  auto request =
      schema_->Convert(clustered ? item::ItemSpan(split.items) : items, custom_templates_);
  if (!request) {
    return Errorf("failed to convert items according to schema: %s, err: %v", schema_name_,
                  request.error());
  }
  std::vector<output::Converted<PortRequest>> out;
  out.emplace_back(std::move(*request), std::move(lines));
  return out;
}

output::SendOutcome PortDestination::Send(const Context& ctx, const PortRequest& request) {
  return output::SendOutcome::Of(wire_->Send(ctx, request));
}

output::BatchSendOutcome PortDestination::SendMany(const Context& ctx,
                                                   std::span<const PortRequest* const> requests) {
  output::BatchOutcome sent = wire_->SendMany(ctx, requests);
  output::BatchSendOutcome out;
  out.Sent = std::move(sent.Sent);
  if (sent.Err) out.Failed = output::SendOutcome::Failure(std::move(*sent.Err));
  return out;
}

std::span<const std::string_view> PortDestination::TypeNames() const {
  static constexpr std::string_view kNames[] = {kKeptItems, kKeptFlattened};
  return kNames;
}

size_t PortDestination::TypeIndex(const PortRequest& request) const {
  return std::holds_alternative<FlattenedEntries>(request) ? 1 : 0;
}

Result<std::string> PortDestination::Encode(const PortRequest& request) const {
  if (std::holds_alternative<EncodedItems>(request)) {
    // Written at conversion only when there is no output buffer to keep it in.
    return Errorf("%s keeps no encoded items in an output buffer", Name());
  }
  return EncodeKept(request);
}

Result<PortRequest> PortDestination::Decode(size_t type_index, std::string_view bytes) const {
  return DecodeKept(TypeNames()[type_index < TypeNames().size() ? type_index : 0], bytes);
}

bool PortDestination::pool_made() const {
  std::lock_guard lock(pool_mu_);
  return pool_ != nullptr;
}

Result<void> PortDestination::CreatePool() {
  const MonoTime now = runtime().clock->MonotonicNow();
  const Duration at = now.time_since_epoch();
  if (last_dial_err_ && at < next_dial_) return *last_dial_err_;
  auto made = net::CreateChannelPool(pool_size_, tcp_addr_, {.logger = runtime().logger.get()});
  if (!made) {
    dial_backoff_ = dial_backoff_ <= Duration::zero()
                        ? kFirstDialBackoff
                        : std::min<Duration>(dial_backoff_ * 2, kMaxDialBackoff);
    next_dial_ = at + dial_backoff_;
    last_dial_err_ = made.error();
    return made.error();
  }
  std::lock_guard lock(pool_mu_);
  pool_ = std::move(*made);
  last_dial_err_.reset();
  return Ok();
}

Result<std::unique_ptr<net::PooledConn>> PortDestination::GetConn() {
  if (tcp_addr_.empty()) return Errorf("port push strategy %s has no TCP address", Name());
  std::optional<Error> failed;
  create_pool_once_.Do([&]() -> Result<void> {
    auto r = CreatePool();
    if (!r) failed = r.error();
    return r;
  });
  if (failed) return *failed;
  std::shared_ptr<net::ChannelPool> pool;
  {
    std::lock_guard lock(pool_mu_);
    pool = pool_;
  }
  if (!pool) return Errorf("port push strategy %s has no connection pool", Name());
  return pool->Get();
}

Result<net::Response> PortDestination::Do(net::Request request) {
  if (!client()) return Errorf("port push strategy %s has no HTTP client", Name());
  return client()->Do(std::move(request));
}

}  // namespace fq::destinations::port
