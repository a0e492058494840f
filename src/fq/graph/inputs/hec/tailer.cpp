/*
 * Receives events over HTTP and hands them to the input node as log items. The request handlers
 * check the token, build the items and put them on a queue; a single task, Process, takes them off
 * and calls the node. Start makes the queue before the server and the task, and Stop goes the
 * other way: server, queue, task. Both hold lifecycle_mu_, so they never overlap, while done_mu_
 * guards the flag by which Process tells Stop that the queue is empty.
 */
#include "fq/graph/inputs/hec/tailer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "fq/base/component.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/graph/inputs/hec/events.h"
#include "fq/item/factory.h"
#include "fq/item/source_map.h"
#include "fq/net/http_server.h"
#include "fq/net/listener.h"
#include "fq/runtime/host.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::inputs::hec {
namespace {

constexpr Duration kStopBudget = std::chrono::seconds(5);

}  // namespace

// The name is read from node_, as the parameter has been moved from, so node_ must be declared
// before name_. Without a node the name is "hec-splunk-hec-tailer".
Tailer::Tailer(const InputsView& runtime, std::shared_ptr<graph::InputNode> node,
               const model::SourceDef& source, const std::map<std::string, std::string>& attributes,
               std::string_view host_ip, Limits limits)
    : logger_(runtime.Logger()),
      clock_(runtime.GetClock()),
      factory_(runtime.item_factory),
      health_(runtime.run.health_manager),
      node_(std::move(node)),
      def_(source),
      limits_(limits),
      name_((node_ ? node_->Name() : std::string("hec")) + "-splunk-hec-tailer"),
      address_(Sprintf("%s:%d", source.Listen, source.Port)),
      token_(source.SharedKey) {
  // Built once and given to every item that Events and Raw make.
  TextMap attrs;
  for (const auto& [k, v] : attributes) attrs.Set(k, v);
  fq_map_ = Value(item::CreateFqMapFromSourceDef(source, host_ip, runtime.GetConfigID(), &attrs));
}

Tailer::~Tailer() = default;

// Tailers have to be made here: Start calls shared_from_this(), which needs a shared_ptr owner,
// and TLS is loaded here so that a bad certificate fails before anything listens.
Result<std::shared_ptr<Tailer>> NewTailer(const InputsView& runtime,
                                          std::shared_ptr<graph::InputNode> node,
                                          const model::SourceDef& source,
                                          const std::map<std::string, std::string>& attributes,
                                          std::string_view host_ip, Limits limits) {
  auto t = std::make_shared<Tailer>(runtime, std::move(node), source, attributes, host_ip, limits);
  if (source.Protocol == "https") {
    if (!source.TLS) return Errorf("%s has protocol:HTTPS but TLS is not setup", t->name_);
    auto tls = fq::net::LoadTLSConfig(*source.TLS);
    if (!tls) return Errorf("%s failed to load TLS config, err: %v", t->name_, tls.error());
    t->tls_ = std::move(*tls);
  }
  return t;
}

// Does nothing when already running. Each failure sets running_ back to false, so Start can be
// tried again and Stop has nothing to undo.
Result<void> Tailer::Start(const Context&) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (running_.exchange(true)) return Ok();
  auto split = fq::net::SplitHostPort(address_);
  if (!split) {
    running_ = false;
    return Errorf("failed to listen on address %q, err: %v", address_, split.error());
  }
  fq::net::ServerOptions options;
  options.name = name_;
  options.address = split->first;
  options.port = split->second;
  options.tls = tls_;
  options.header_timeout = limits_.header_timeout;
  options.read_timeout = def_.ReadTimeout;
  options.write_timeout = limits_.write_timeout;
  options.idle_timeout = limits_.idle_timeout;
  options.max_body_bytes = limits_.max_body_bytes;
  server_ = std::make_unique<fq::net::HttpServer>(std::move(options));
  // The versioned paths are the same endpoints; collectors' logging libraries post to them by
  // default.
  for (const char* path : {"/services/collector/event", "/services/collector/event/1.0"}) {
    server_->Handle("POST", path,
                    [this](const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) {
                      Events(req, resp);
                    });
  }
  for (const char* path : {"/services/collector/raw", "/services/collector/raw/1.0"}) {
    server_->Handle("POST", path,
                    [this](const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) {
                      Raw(req, resp);
                    });
  }
  // Has to exist before the server starts, since a request can arrive at once. It is new for each
  // run because Stop closes the old one.
  queue_ = std::make_shared<Channel<std::unique_ptr<item::LogItem>>>(limits_.queue);
  std::tie(puts_, cancel_puts_) = WithCancel(Background());
  if (auto started = server_->Start(); !started) {
    server_.reset();
    running_ = false;
    return Errorf("failed to listen on address %q, err: %v", address_, started.error());
  }
  port_ = server_->Port();
  fq::net::LogListening(logger_, name_, server_->Local());
  if (token_.empty() && split->first != "127.0.0.1" && split->first != "localhost" &&
      split->first != "::1") {
    logger_.Warn("%s accepts events without a token on %q", name_, address_);
  }
  {
    std::lock_guard lock(done_mu_);
    process_done_ = false;
  }
  // The task holds the tailer and its own queue, so both outlive a Stop that gives up waiting for
  // it.
  auto self = shared_from_this();
  process_task_ =
      runtime::StartTask(logger_, name_, [self, queue = queue_] { self->Process(queue); });
  health_->Register(name_, self);
  logger_.Debug("%s started", name_);
  return Ok();
}

// Without a token everyone is let in. Otherwise the whole header must match: token "abc" needs
// exactly "Splunk abc". Sizes are compared first because CRYPTO_memcmp reads want.size() bytes of
// both; its time does not depend on where they differ.
bool Tailer::Authorized(const fq::net::ServerRequest& req) const {
  if (token_.empty()) return true;
  const std::string header = req.header.Get("Authorization");
  const std::string want = "Splunk " + token_;
  return header.size() == want.size() &&
         CRYPTO_memcmp(header.data(), want.data(), want.size()) == 0;
}

bool Tailer::Put(std::unique_ptr<item::LogItem> item) {
  auto queue = queue_;
  return queue && queue->Send(puts_, std::move(item)).has_value();
}

void Tailer::Events(const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) {
  if (!Authorized(req)) {
    ++refused_;
    resp.status = 401;
    return;
  }
  // The whole body is decoded before anything is queued, so one malformed event refuses all of
  // them.
  auto events = DecodeEvents(req.body);
  if (!events) {
    if (logger_.TraceOn()) logger_.Trace("Unable to unmarshal request, err: %+v", events.error());
    resp.status = 400;
    return;
  }
  for (auto& e : *events) {
    // Events without text and those whose text is "metric" are dropped, yet the answer is still
    // 200.
    if (e.event.empty() || e.event == "metric") continue;
    auto item = factory_->CreateLogItemWithTime(fq_map_, e.event, TextMap{}, clock_.Now(),
                                                {item::WithCalculateSize});
    if (!item) continue;
    for (const auto& [key, value] : e.fields) {
      // Keys of the agent's own ("_raw", "_fq", ...) are not the sender's to replace.
      if (key.starts_with("_")) {
        ++ignored_fields_;
        continue;
      }
      item->Set(key, value);
    }
    ValueMap meta;
    // The item itself bears the time of arrival; the sender's time is only kept here. Zero stands
    // for no time, and 1700000000.123 seconds arrive as 1700000000123.
    if (e.time_ms > 0) meta.Set("time", Value::Int64(e.time_ms));
    if (!e.source.empty()) meta.Set("source", Value::Text(e.source));
    if (!e.sourcetype.empty()) meta.Set("source_type", Value::Text(e.sourcetype));
    if (!e.host.empty()) meta.Set("host", Value::Text(e.host));
    if (!e.index.empty()) meta.Set("index", Value::Text(e.index));
    if (!meta.empty()) item->Set("_splunk_hec_event", Value(std::move(meta)));
    if (!Put(std::move(item))) {
      resp.status = 503;
      return;
    }
  }
  resp.status = 200;
}

void Tailer::Raw(const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) {
  if (!Authorized(req)) {
    ++refused_;
    resp.status = 401;
    return;
  }
  std::string_view body = req.body;
  for (;;) {
    const size_t nl = body.find('\n');
    auto item = factory_->CreateLogItemWithTime(fq_map_, body.substr(0, nl), TextMap{},
                                                clock_.Now(), {item::WithCalculateSize});
    if (item && !Put(std::move(item))) {
      resp.status = 503;
      return;
    }
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last line would repeat forever.
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  resp.status = 200;
}

// Receive gets an empty context, so the loop ends through the closing of the queue, not through a
// deadline.
void Tailer::Process(std::shared_ptr<Channel<std::unique_ptr<item::LogItem>>> queue) {
  for (;;) {
    auto item = queue->Receive(Context());
    if (!item) break;
    node_->Process(Background(), **item);
  }
  std::lock_guard lock(done_mu_);
  process_done_ = true;
  done_cv_.notify_all();
}

Result<void> Tailer::Stop(const Context& deadline) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (!running_.exchange(false)) return Ok();
  logger_.Info("%s stopping", name_);
  const Duration budget = std::min(TimeLeft(deadline, kStopBudget), kStopBudget);
  // Fixed before the server stops, so both waits share one budget: if the server takes 3 of 5
  // seconds, the queue has 2 left.
  const auto end = std::chrono::steady_clock::now() + budget;
  // Requests under way finish and queue their items; the queue is then handed on.
  if (server_) server_->Stop(budget);
  // Closed only after the server has stopped; earlier, requests still finishing could not queue
  // their items and would answer 503.
  queue_->Close();
  {
    std::unique_lock lock(done_mu_);
    // Join has no time limit, so it is called only once Process has reported its end; otherwise
    // the task is let go.
    if (done_cv_.wait_until(lock, end, [&] { return process_done_; })) {
      lock.unlock();
      process_task_.Join();
    } else {
      lock.unlock();
      logger_.Warn("%s did not hand its queued items over within %v", name_, budget);
      process_task_.Detach();
    }
  }
  cancel_puts_();
  server_.reset();
  port_ = 0;
  health_->Deregister(name_);
  logger_.Info("%s stopped", name_);
  return Ok();
}

// Both counters run on across restarts, as Start does not reset them. Ignored fields are counted
// singly: an event with "_raw" and "_fq" adds 2.
fq::Health Tailer::Health() {
  fq::Health h = LifecycleHealth("tailer", running_.load());
  h.Metrics["unauthorized"] = Value::Int64(static_cast<int64_t>(refused_.load()));
  h.Metrics["ignored_fields"] = Value::Int64(static_cast<int64_t>(ignored_fields_.load()));
  return h;
}

// Adapts NewTailer to the factory's request and leaves the limits at their default.
GraphInputMaker InputMaker() {
  return [](const GraphInputRequest& req) -> Result<std::shared_ptr<ingest::Tailer>> {
    auto made = NewTailer(req.runtime, req.node, req.source, req.attributes, runtime::GetHostIP());
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<ingest::Tailer>(std::move(*made));
  };
}

}  // namespace fq::graph::inputs::hec
