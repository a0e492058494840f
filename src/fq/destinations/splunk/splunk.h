// The event-collector destination. A collector URL with "services/collector/raw" in it sends
// plain lines, one request per (source, source type), the metadata in the query; any other
// sends one JSON event per record, a batch in one request. The event building and the
// answer's translation are shared with the graph's output.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/destinations/frame/encode.h"
#include "fq/model/records.h"
#include "fq/output/templates.h"

namespace fq::destinations::splunk {

inline constexpr std::string_view kDefaultIndex = "main";

struct Settings {
  std::string Endpoint;
  std::string Token;
  std::string Index;
  std::optional<model::TLS> TLS;
  std::map<std::string, std::string> CustomTags;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct Event {
  std::string SourceType;
  std::string Source;
  std::string Host;
  std::string Index;
  std::string Text;
  std::map<std::string, std::string> Fields;
  std::string Time;  // seconds with three decimals; empty for none
};
using Events = std::vector<Event>;

struct RawPayload {
  std::vector<std::string> Messages;
  std::string Source;
  std::string SourceType;
};
using JSONBatch = std::vector<model::JSONObservation>;
// The JSON events of one batch, written into their body when it was converted.
struct EventsBody {
  std::shared_ptr<const std::string> bytes;
  int64_t raw = 0;  // bytes of the events' texts
  int64_t lines = 0;
};

// The event's JSON text followed by a line feed.
void AppendEvent(std::string& out, const Event& e);
// "%.3f" of the nanosecond time in seconds; empty for 0 or less.
std::string EventTime(int64_t unix_nanos);
// The collector's answer as people should read it: an unknown host names the collector URL,
// a {"text": ...} body gives its text.
Error Translate(const Error& err);
// The collector URL with the raw query of one (source, source type).
std::string RawURL(std::string_view endpoint, std::string_view host, std::string_view index,
                   std::string_view source, std::string_view source_type);

// What one send carries: events to write, events written at conversion, alerts as JSON for a
// raw collector, or one (source, source type)'s plain lines.
using Request = std::variant<Events, EventsBody, JSONBatch, RawPayload>;

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  static Result<void> Check(frame::View& view, const Settings& settings);
  bool raw() const { return raw_; }

  // A raw collector: one request per (source, source type); else one body of JSON events. Each
  // request's lines are counted by data type (the group's log type, or "metric").
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  output::SendOutcome Send(const Context& ctx, const Request& request) override;

 private:
  Result<void> Setup() override;
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  Result<std::optional<model::StreamStats>> SubmitEvents(const Context& ctx,
                                                         const Events& events) const;
  Result<std::optional<model::StreamStats>> SubmitJSON(const Context& ctx,
                                                       const JSONBatch& batch) const;
  Result<std::optional<model::StreamStats>> SubmitRaw(const Context& ctx,
                                                      const RawPayload& p) const;
  Result<std::optional<model::StreamStats>> SubmitBody(const Context& ctx,
                                                       const EventsBody& events) const;
  Result<void> Post(const Context& ctx, std::string url, std::string body, bool json) const;
  Result<void> Post(const Context& ctx, net::Request req, bool json) const;

  std::string conf_id_;
  bool raw_ = false;
  output::CustomTemplates templates_;
  frame::SizeHint body_size_;
};

// TLS settings that do not load are logged and the default TLS settings used; custom tags that
// do not parse fail with "failed to craft Splunk pusher custom tag templates, err: %v".
inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::splunk
