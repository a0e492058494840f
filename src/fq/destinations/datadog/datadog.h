// The workflow generation's Datadog destination: metrics as series, text records (logs,
// patterns, samples) as gzip-compressed logs in chunks, alerts as events or logs, unhealthy
// components as logs. Failed sends can be kept on disk and sent again.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/destinations/datadog/payload.h"
#include "fq/destinations/frame/destination.h"
#include "fq/destinations/frame/encode.h"
#include "fq/output/templates.h"

namespace fq::destinations::datadog {

// A log chunk holds at most this many records and this many counted bytes.
inline constexpr size_t kMaxChunkRecords = 1000;
inline constexpr int64_t kMaxChunkBytes = 5'242'880;

struct Settings {
  std::string APIKey;
  std::string LogHost;
  std::string MetricHost;
  std::string EventHost;
  std::map<std::string, std::string> CustomTags;
  bool AlertAsLog = false;
  std::string BufferPath;
  std::string BufferTTL;  // duration text
  std::optional<Size> BufferMaxByteSize;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

// The tag names never copied into tag lists.
bool IsHiddenTag(std::string_view name);

// The message of a pattern record and of a pattern sample record.
Result<std::string> PatternCountMessageOf(std::string_view text,
                                          const std::map<std::string, std::string>& tags);
Result<std::string> PatternSampleMessageOf(std::string_view text,
                                           const std::map<std::string, std::string>& tags);

// Splits records into chunks of at most kMaxChunkRecords records and kMaxChunkBytes counted
// bytes (message, tags, source and host); a larger record is a chunk of its own.
std::vector<Logs> Chunk(Logs logs);

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  Result<void> SaveHealth(const Context& ctx,
                          const std::vector<model::HealthEntry>& entries) override;
  const Endpoints& endpoints() const { return endpoints_; }
  const std::string& DashboardURLTemplate() const { return dashboard_; }
  // Metric observations left out because their value has no JSON form.
  int64_t NonFiniteDropped() const { return non_finite_.load(); }

  // The batch's series in one body, then its logs in chunks.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  output::SendOutcome Send(const Context& ctx, const Request& request) override;
  std::span<const std::string_view> TypeNames() const override { return RequestTypeNames(); }
  size_t TypeIndex(const Request& request) const override { return RequestTypeIndex(request); }
  Result<std::string> Encode(const Request& request) const override {
    return EncodeRequest(request);
  }
  Result<Request> Decode(size_t type_index, std::string_view bytes) const override {
    return DecodeRequest(type_index, bytes);
  }

 private:
  Result<void> Setup() override;
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  std::vector<std::string> MetricTags(const model::ObservationGroup& g,
                                      const model::Observation& o) const;
  // MetricTags as (name, value) views; `rendered` keeps the templates' texts.
  void MetricTagViews(std::vector<std::pair<std::string_view, std::string_view>>& tags,
                      const model::ObservationGroup& g, const model::Observation& o,
                      std::map<std::string, std::string>& rendered) const;

  Endpoints endpoints_;
  std::string conf_id_;
  std::string dashboard_;
  output::CustomTemplates custom_tmpls_;
  mutable std::atomic<int64_t> non_finite_{0};
  frame::SizeHint series_size_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::datadog
