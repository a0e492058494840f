// The HTTP event collector input of "splunk_hec_input" nodes: an HTTP server that takes JSON
// events on "/services/collector/event" and plain lines on "/services/collector/raw" (each also
// under its "/1.0" path), answers each request once its items are queued, and hands the items to
// the input node from one task. An event's time is seconds, whole or with a fraction, as a number
// or in quotes; an event that is not text is kept as its JSON text.
//
//   auto made = hec::NewTailer(runtime, node, source, attributes, host_ip);
//   (*made)->Start(ctx);   // binds "<listen>:<port>"; a port in use fails here
//   (*made)->Stop(deadline);  // hands the queued items on within the deadline
//
// With a token, a request must carry "Authorization: Splunk <token>" or gets 401.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/channel.h"
#include "fq/base/duration.h"
#include "fq/base/task.h"
#include "fq/graph/inputs/factory.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/graph/types.h"
#include "fq/ingest/tailer.h"
#include "fq/item/typed.h"
#include "fq/model/health.h"
#include "fq/net/tls.h"

namespace fq::net {
class HttpServer;
struct ServerRequest;
struct ServerResponse;
}  // namespace fq::net

namespace fq::graph::inputs::hec {

struct Limits {
  size_t queue = 1000;
  size_t max_body_bytes = 16 << 20;
  // The server's own time-outs; the source's read time-out is the third.
  Duration header_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(10);
  Duration idle_timeout = std::chrono::seconds(60);
};

class Tailer final : public ingest::Tailer,
                     public model::Reporter,
                     public std::enable_shared_from_this<Tailer> {
 public:
  Tailer(const InputsView& runtime, std::shared_ptr<graph::InputNode> node,
         const model::SourceDef& source, const std::map<std::string, std::string>& attributes,
         std::string_view host_ip, Limits limits);
  ~Tailer() override;

  // "<node name>-splunk-hec-tailer"
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  uint16_t BoundPort() const { return port_.load(); }

 private:
  friend Result<std::shared_ptr<Tailer>> NewTailer(const InputsView&,
                                                   std::shared_ptr<graph::InputNode>,
                                                   const model::SourceDef&,
                                                   const std::map<std::string, std::string>&,
                                                   std::string_view, Limits);
  bool Authorized(const fq::net::ServerRequest& req) const;
  void Events(const fq::net::ServerRequest& req, fq::net::ServerResponse& resp);
  void Raw(const fq::net::ServerRequest& req, fq::net::ServerResponse& resp);
  bool Put(std::unique_ptr<item::LogItem> item);
  void Process(std::shared_ptr<Channel<std::unique_ptr<item::LogItem>>> queue);

  runtime::Logger& logger_;
  Clock& clock_;
  std::shared_ptr<item::Factory> factory_;
  std::shared_ptr<model::HealthManager> health_;
  std::shared_ptr<graph::InputNode> node_;
  model::SourceDef def_;
  Limits limits_;
  std::string name_;
  std::string address_;
  Value fq_map_;
  std::string token_;
  std::optional<fq::net::TlsConfig> tls_;

  std::mutex lifecycle_mu_;
  std::atomic<bool> running_{false};
  std::shared_ptr<Channel<std::unique_ptr<item::LogItem>>> queue_;
  Context puts_;
  CancelFunc cancel_puts_;
  std::unique_ptr<fq::net::HttpServer> server_;
  std::atomic<uint16_t> port_{0};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool process_done_ = true;
  Task process_task_;
  std::atomic<uint64_t> refused_{0}, ignored_fields_{0};
};

// The token, when set, comes from the source's shared secret (SharedKey). "%s has
// protocol:HTTPS but TLS is not setup" for "https" without TLS settings.
Result<std::shared_ptr<Tailer>> NewTailer(const InputsView& runtime,
                                          std::shared_ptr<graph::InputNode> node,
                                          const model::SourceDef& source,
                                          const std::map<std::string, std::string>& attributes,
                                          std::string_view host_ip, Limits limits = {});

// The graph input factory's maker for "SplunkHEC" sources.
GraphInputMaker InputMaker();

}  // namespace fq::graph::inputs::hec
