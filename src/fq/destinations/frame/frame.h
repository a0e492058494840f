// What every workflow-generation log and event destination shares: the named HTTP client with
// statistics, retries and (when tracing is on at construction) tracing; a private streamer
// fed with the destination's own BatchPush, so the outgoing statistics come back as metrics;
// the message and metric gates; the alert checks; and the stop sequence. The streamer, the
// clients, the refusals and the stop sequence are the destination core's
// (output/destination_core.h), under the traits in the destination's values; the frame adds the
// gates, the alert checks and the client's making. A destination states its values once and
// writes only its conversion and its submit step.
//
//   class Pusher final : public frame::Destination<Request, Settings> {  // destination.h
//     ...  // Convert, Send, Alert
//   };
//   auto p = frame::Make<Pusher>(view, features, name, settings);  // Init done, nothing started
//   (*p)->Start(ctx);                                 // the run starts it: the streamer's workers
//
// Before Start a batch is refused, never queued. A destination is stopped before it is deleted
// (destination.h), so its streamer's workers end before its members go.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/codec/yaml.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/model/alert.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"
#include "fq/model/pusher.h"
#include "fq/model/records.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/output/destination_core.h"
#include "fq/output/destination_registry.h"
#include "fq/output/streamer.h"
#include "fq/output/templates.h"

namespace fq::destinations::frame {

// What a destination takes from the run.
struct View {
  output::StreamerView output;
  // The statistics layer's view of the run; one made from `output` when null.
  std::shared_ptr<const metrics::histogram::HistogramRuntime> stats;
  // The base HTTP client; the shared default one (no overall time-out) when null.
  std::shared_ptr<net::HttpClient> base;
};

// What a workflow destination's core is unless its values say otherwise: its streamer made when
// the destination is, 2 workers over a queue of kQueueSize, its own outgoing statistics fed back
// to its BatchPush, health "pusher", no second start, refused before Start and after Stop.
output::DestinationTraits WorkflowTraits();

// The values by which the destinations of the family differ.
struct Values {
  std::string name_format{};               // "Loggly-Pusher:%s" over the configured name
  std::vector<std::string> client_name{};  // {"Loggly"}; empty: the destination has no HTTP client
  Duration total_timeout{0};
  Duration request_timeout{0};
  Duration initial_interval{0};
  // The checks before an alert is built: the pusher runs, "alert" is enabled, the alert names
  // its capture.
  bool alert_checks_running = true;
  bool alert_checks_data_set = true;
  bool alert_requires_capture = true;
  // The streamer's name, queue (0: kQueueSize) and workers; the refusal of a batch after Stop
  // (before Start every destination refuses); the stop texts.
  output::DestinationTraits core = WorkflowTraits();
};

// The queue every destination's streamer has.
inline constexpr int kQueueSize = 1000;
// Attempts of one request, the first included.
inline constexpr int kMaxAttempts = 3;

// A string observation goes out when its group's kind is enabled.
bool CanSendAsMessage(const model::Features& f, const model::Observation& o,
                      std::string_view data_set);
// A float observation goes out as a metric under "heartbeat" when the group is named so, and
// under "metric" otherwise: a "heartbeat" group never goes out under "metric" alone.
bool CanSendAsMetric(const model::Features& f, const model::Observation& o, std::string_view name);

// A request's lines by data type: what the streamer counts as dropped when it gives the request
// up (output::Converted::Lines).
using LineCounts = std::map<std::string, int64_t>;
// The data type a number observation of the group counts under: "heartbeat" for the heartbeat
// group, "metric" for every other; a text observation counts under its group's log type.
std::string_view MetricDataType(const model::ObservationAttributes& a);

// The two gates of one group's observations, the features asked once for the group.
class GroupGates {
 public:
  GroupGates(const model::Features& f, const model::ObservationAttributes& a)
      : message_(f.Contains(a.LogType)),
        metric_(a.Name == "heartbeat" ? f.Contains("heartbeat") : f.Contains("metric")) {}
  // CanSendAsMessage(f, o, a.LogType).
  bool Message(const model::Observation& o) const { return message_ && o.StringValue.has_value(); }
  // CanSendAsMetric(f, o, a.Name).
  bool Metric(const model::Observation& o) const { return metric_ && o.FloatValue.has_value(); }

 private:
  bool message_;
  bool metric_;
};

// The agent's web application, which links in alerts lead to: the staging one for a backend
// API endpoint that names "staging".
inline constexpr std::string_view kProductionWebApp = "https://app.fernquill.io";
inline constexpr std::string_view kStagingWebApp = "https://app.staging.fernquill.io";
std::string_view WebAppURL(const output::StreamerView& rt);

// "2024-01-02T03:04:05.678Z": UTC with milliseconds.
std::string FormatMillisUTC(int64_t unix_millis);
// The same text written into `buf`, for callers that write it on at once.
using MillisText = std::array<char, 48>;
std::string_view FormatMillisUTC(int64_t unix_millis, MillisText& buf);

// Gives a view without a base client one of `tls`, when set; a configuration that does not
// load is logged at error level ("invalid tls config %v using default conf") and the view keeps
// the default TLS settings. A view with a base client keeps it.
void UseTLS(View& view, const std::optional<model::TLS>& tls);

// The error with every secret text in its message replaced: a URL by its scheme and host, any
// other text by "********". The original stays its cause, for its details (its kind, its
// user-facing text), never for its message.
Error Redact(const Error& err, std::initializer_list<std::string_view> secrets);

// JSON text with the escapes of "<", ">" and "&" written back as the characters, for peers
// that store the text as it is.
std::string UnescapeHTML(std::string_view json);
// The same over the text itself.
void UnescapeHTMLInPlace(std::string& json);

// The statistics layer's view of a run that gives only the output view.
std::shared_ptr<const metrics::histogram::HistogramRuntime> StatRuntimeOf(
    const output::StreamerView& rt);

// A failed answer whose body is a JSON object with a "text" member shows that text to people
// (the error's own text stays); other errors come back as they are.
Error ExplainFromAnswer(const Error& err);

// The custom tag templates of a destination of `kind` ("Splunk"); tags that do not parse fail
// with "failed to craft <kind> pusher custom tag templates, err: %v".
Result<output::CustomTemplates> CustomTagTemplates(
    std::string_view kind, const std::map<std::string, std::string>& custom_tags);

// The source tags as keys of the object being written (not an object of their own), the empty
// ones left out.
void WriteSourceTags(codec::JsonWriter& w, const model::CustomSourceTags& tags);

// `"key":"value"` and `"key":{...}`, each left out when empty.
using codec::WriteTextIfAny;
using codec::WriteTextMapIfAny;

// The custom tags of an alert: every template rendered over the alert's template data (the
// run's tag and host, `config_id`). No templates: an empty map, without building the data. With
// `add_integration`, "integration" = "fernquill" as well.
std::map<std::string, std::string> AlertCustomTags(const output::CustomTemplates& templates,
                                                   const model::AlertRecord& alert,
                                                   const output::StreamerView& rt,
                                                   std::string_view config_id,
                                                   bool add_integration = false);

// The attributes of an alert sent as a log: its source tags, its custom tags over them, then
// "sourceType", "source", "fernquill_datatype" = "alert" and "integration" = "fernquill".
std::map<std::string, std::string> AlertLogAttributes(const output::CustomTemplates& templates,
                                                      const model::AlertRecord& alert,
                                                      const output::StreamerView& rt,
                                                      std::string_view config_id);

// What a group's events share, sent beside them by the destinations that send it once per group.
struct GroupProperties {
  std::string Host;
  std::string SourceType;
  std::string SourceName;
  std::string StatType;
  std::string Name;
  std::string LogicalSource;
  model::CustomSourceTags SourceTags;
  std::string Environment;
  std::string App;
  std::string Region;
};
// A group's properties: the run's `host`, the group's attributes, and its "environment", "app"
// and "region" tags (empty when absent).
GroupProperties GroupPropertiesOf(const model::ObservationAttributes& a, const std::string& host);
// The properties as keys of the object being written, the empty ones left out: "host",
// "src_type", "src_name", "stat_type", "name", "logical_source", the source tags,
// "environment", "app", "region".
void WriteGroupProperties(codec::JsonWriter& w, const GroupProperties& p);

// The attributes of an observation sent as a log or a metric event: its tags ("capture_id" as
// "fqac_id"), the group's custom tags over them, the rendered templates over those, then
// "sourceType", "source", "integration" = "fernquill" and "fernquill_datatype": "metric" for
// `kind` "metric", the group's log type otherwise.
std::map<std::string, std::string> EventAttributes(const output::CustomTemplates& templates,
                                                   const model::ObservationGroup& g,
                                                   const model::Observation& o,
                                                   std::string_view kind,
                                                   const output::StreamerView& rt,
                                                   std::string_view config_id);

// How many attributes an event may have, and how long a name and a value may be.
struct AttributeLimits {
  size_t count = 0;
  size_t name_bytes = 0;
  size_t value_bytes = 0;
};
// More than `limits.count` attributes fail ("max number of attributes for <kind> should be at
// most ..."); longer names and values are cut to their limits, each cut warned about.
Result<void> LimitAttributes(std::map<std::string, std::string>& attrs, std::string_view kind,
                             const AttributeLimits& limits, runtime::Logger& logger);

// The tag read as a number (inf and nan included); nothing when it is absent, empty or not a
// number to its end.
std::optional<double> NumberTag(const std::map<std::string, std::string>& tags,
                                const std::string& key);

// The report name of a group's observations, and its tags, worked out once per group: they
// differ between observations only when one names a capture ("capture_id"), and such an
// observation's are worked out on their own.
//
//   frame::ReportNames names(*group);
//   for (const auto& o : group->Observations) e.Source = names.Name(*o);
class ReportNames {
 public:
  explicit ReportNames(const model::ObservationGroup& group) : group_(group) {}
  const std::string& Name(const model::Observation& o);
  const std::map<std::string, std::string>& Tags(const model::Observation& o);

 private:
  const model::ObservationGroup& group_;
  std::optional<std::string> name_;
  std::optional<std::map<std::string, std::string>> tags_;
  std::string capture_name_;
  std::map<std::string, std::string> capture_tags_;
};

class Pusher : public model::StoppablePusher {
 public:
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;
  ~Pusher() override;

  Result<void> BatchPush(const model::Observations& batch) final;
  model::Features Features() const final { return features_; }
  std::string Name() const final { return name_; }
  Result<void> SaveAlert(const model::AlertRecord& alert,
                         const model::ObservationAttributes& attributes) final;
  Result<void> SaveHealth(const Context& ctx,
                          const std::vector<model::HealthEntry>& entries) override;
  // Starts the streamer once; a stopped pusher does not start again, and a streamer that
  // cannot start leaves the pusher stopped.
  Result<void> Start(const Context& ctx) final;
  Result<void> Stop(const Context& deadline) final;
  int64_t TotalBytes() const final;

  bool running() const { return core_.running(); }
  fq::Health Health() const;
  const std::string& IntegrationName() const { return integration_name_; }
  // The client's taken name; "" without a client.
  std::string ClientName() const;
  const output::Streamer* streamer() const { return core_.streamer(); }

  bool CanSendAsMessage(const model::Observation& o, std::string_view data_set) const {
    return frame::CanSendAsMessage(features_, o, data_set);
  }
  bool CanSendAsMetric(const model::Observation& o, std::string_view name) const {
    return frame::CanSendAsMetric(features_, o, name);
  }
  GroupGates Gates(const model::ObservationAttributes& a) const { return GroupGates(features_, a); }

  // Builds the client and the streamer; Start starts them.
  Result<void> Init();

 protected:
  Pusher(const View& view, model::Features features, std::string_view integration_name,
         Values values);

  // Converts a batch and queues its payloads; nothing to send is no error.
  virtual Result<void> Convert(const model::Observations& batch) = 0;
  // Builds and queues the alert's payload once the frame's checks passed.
  virtual Result<void> Alert(const model::AlertRecord& alert,
                             const model::ObservationAttributes& attributes) = 0;
  // Work of Start once the streamer runs (registering for health, say).
  virtual void StartExtras(const Context& ctx);
  // Work of Stop after the streamer and before the clients stop; its error is Stop's.
  virtual Result<void> StopExtras(const Context& deadline);
  // What the destination sets before Init: more clients to stop at Stop
  // (core().extra_clients; the frame's own is stopped by it) and the options of the streamer
  // (core().streamer_opts: an output buffer).
  output::DestinationCore& core() { return core_; }

  // A client made the frame's way (statistics, retry, trace) under `name`.
  std::shared_ptr<net::Client> MakeClient(std::vector<std::string> name) const;
  // Hands a queued send (output/send_binding.h) to the streamer.
  Result<void> Queue(output::Item item);
  // Sends through `client` and judges the answer: 2xx is success.
  Result<void> SendRequest(const net::Client& client, net::Request request,
                           std::string_view label) const;

  const View& view() const { return view_; }
  const output::StreamerView& rt() const { return view_.output; }
  runtime::Logger& logger() const { return *view_.output.logger; }
  const std::string& tag() const { return view_.output.tag; }
  const std::shared_ptr<net::Client>& client() const { return core_.client; }
  const model::Features& features() const { return features_; }

 private:
  View view_;
  std::shared_ptr<const metrics::histogram::HistogramRuntime> stats_;
  model::Features features_;
  std::string integration_name_;
  Values values_;
  std::string name_;
  bool trace_ = false;
  // Last: its clients go before the statistics view they report to.
  output::DestinationCore core_;
};

// Decodes the settings record of a destination from its configured map: keys the record
// does not declare are ignored, a value of the wrong kind fails naming the key.
template <codec::Described T>
Result<T> DecodeSettings(const Value& settings) {
  T out{};
  if (settings.IsNull()) return out;
  auto node = codec::ValueToNode(settings, /*json=*/true);
  if (!node) return node.error();
  codec::DecodeContext ctx(codec::Format::kJson);
  codec::DescriptorOf<T>().Decode(*node, &out, ctx);
  if (!ctx.ok()) return ctx.ToError();
  return out;
}

// The registry entry of a destination from its constructor,
// `Result<std::shared_ptr<P>>(const View&, const model::Features&, std::string_view, const S&)`.
template <codec::Described S, class Make>
output::DestinationFactory MakeFactory(Make make) {
  return [make = std::move(make)](
             const output::StreamerView& rt, const model::Features& features, std::string_view name,
             const Value& settings) -> Result<std::shared_ptr<model::StoppablePusher>> {
    auto s = DecodeSettings<S>(settings);
    if (!s) return std::unexpected(s.error());
    View view;
    view.output = rt;
    auto p = make(view, features, name, *s);
    if (!p) return std::unexpected(p.error());
    return std::shared_ptr<model::StoppablePusher>(std::move(*p));
  };
}

}  // namespace fq::destinations::frame
