// The event collector as a graph output ("splunk_output"): every item becomes one event (its
// time, host, source type, source, index, text attributes as indexed fields and its JSON form
// as the text), a call's events in one request; with a raw collector URL every item becomes
// one plain line, grouped by (source type, source) into requests of their own.
//
// An item received by the event collector input keeps that event's metadata: its time, host,
// source type, source and index win over the item's own. The item itself is never changed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fq/config/v3/config.h"
#include "fq/destinations/splunk/splunk.h"
#include "fq/output/destination_view.h"
#include "fq/output/sender_destination.h"

namespace fq::destinations::splunk {

struct GraphSettings {
  std::string Name;
  std::string Endpoint;
  std::string Token;
  std::string Index;
  std::optional<model::TLS> TLS;
};

// "failed to create splunk push strategy for: %s, err: %v" names a node without an endpoint.
Result<GraphSettings> ParseGraphNode(const config::v3::Node& node);

struct GraphEvent {
  std::string Time;
  std::string Host;
  std::string SourceType;
  std::string Source;
  std::string Index;
  std::map<std::string, std::string> Fields;
  std::string Text;
  int64_t Size = 0;
};
using GraphEvents = std::vector<GraphEvent>;
// One request: a call's events, or the plain lines of one (source type, source).
using GraphRequest = std::variant<GraphEvents, RawPayload>;

class SplunkDestination final : public output::SenderDestination<GraphRequest> {
 public:
  ~SplunkDestination() override;
  Result<std::vector<output::Converted<GraphRequest>>> Convert(
      item::ItemSpan items, const model::PushOptions& options) override;
  output::SendOutcome Send(const Context& ctx, const GraphRequest& request) override;
  std::span<const std::string_view> TypeNames() const override;
  size_t TypeIndex(const GraphRequest& request) const override { return request.index(); }
  // The destination has no output buffer: its requests have no stored form.
  Result<std::string> Encode(const GraphRequest& request) const override;
  Result<GraphRequest> Decode(size_t type_index, std::string_view bytes) const override;
  bool raw() const { return raw_; }
  // Items left out because they could not be viewed or encoded.
  int64_t Skipped() const { return skipped_.load(); }

 private:
  friend Result<std::shared_ptr<SplunkDestination>> NewSplunkDestination(
      const output::DestinationView&, const model::Features&, const GraphSettings&);
  SplunkDestination(const output::DestinationView& view, model::Features features,
                    const GraphSettings& settings);
  Result<std::optional<GraphEvent>> EventOf(item::Item& item) const;
  Result<std::string> RawLineOf(item::Item& item) const;
  Result<std::optional<model::StreamStats>> SubmitEvents(const Context& ctx,
                                                         const GraphEvents& events) const;
  Result<std::optional<model::StreamStats>> SubmitRaw(const Context& ctx,
                                                      const RawPayload& p) const;
  Result<void> Post(const Context& ctx, std::string url, std::string body, bool json) const;
  void Skip(const Error& why);

  GraphSettings settings_;
  bool raw_ = false;
  std::shared_ptr<const metrics::histogram::HistogramRuntime> stats_;
  std::atomic<int64_t> skipped_{0};
};

Result<std::shared_ptr<SplunkDestination>> NewSplunkDestination(const output::DestinationView& view,
                                                                const model::Features& features,
                                                                const GraphSettings& settings);

}  // namespace fq::destinations::splunk
