/*
 * Drains a streamer's counters into a payload and turns that payload into observations of bytes,
 * raw bytes and lines. The constructor prepares one attribute set per metric, and
 * PushOutgoingMetrics copies it for each group it builds. One call feeds one receiver, the backend
 * pusher or the destination's own push function, so reporting to both takes two calls.
 */
#include "fq/output/outgoing_stats.h"

#include <chrono>

#include "fq/base/clock.h"
#include "fq/base/format.h"

namespace fq::output {

model::OutgoingStatsPayload ResetStatsAndGeneratePayload(model::StreamStats& acc) {
  model::OutgoingStatsPayload p;
  p.Bytes = acc.NumBytes;
  p.UncompressedBytes = acc.NumUncompressedBytes;
  p.RawBytes = acc.NumRawBytes;
  p.Lines = acc.NumLines;
  for (const auto& [key, s] : acc.GranularStats) {
    if (!s) continue;
    // A new map entry starts at zero and entries that share a data type add up: 100 and 50 bytes
    // under one type give 150.
    p.BytesPerDataSet[key.DataType] += s->NumBytes;
    p.UncompressedBytesPerDataSet[key.DataType] += s->NumUncompressedBytes;
    p.RawBytesPerDataSet[key.DataType] += s->NumRawBytes;
    p.LinesPerDataSet[key.DataType] += s->NumLines;
  }
  // Totals and per-set figures are cleared together, after the copy, so the next payload counts
  // only what is sent from here on.
  acc = model::StreamStats{};
  return p;
}

OutgoingStatsManager::OutgoingStatsManager(std::shared_ptr<runtime::Logger> logger,
                                           std::string_view tag, std::string_view host,
                                           std::string streamer_full_name,
                                           std::string_view integration_name,
                                           std::string_view streamer_name,
                                           model::BatchPushFn batch_push,
                                           std::shared_ptr<model::Pusher> fq_pusher, Clock& clock)
    : logger_(std::move(logger)),
      streamer_name_(std::move(streamer_full_name)),
      batch_push_(std::move(batch_push)),
      fq_pusher_(std::move(fq_pusher)),
      clock_(clock) {
  // The three metrics share these attributes and differ in name and statistic type alone. The
  // target tag holds the destination kind; the streamer's full name is used just in log lines.
  model::ObservationAttributes base;
  base.SourceName = "fq_streamer";
  base.Source = Sprintf("%s|stat|%s|streamer|-", tag, host);
  base.SourceType = "fq_internal";
  base.CustomTags = {{"target", std::string(streamer_name)},
                     {"integrationName", std::string(integration_name)}};
  bytes_attr_ = base;
  bytes_attr_.Name = "outgoing_bytes.sum";
  bytes_attr_.StatType = "sum";
  raw_bytes_attr_ = base;
  raw_bytes_attr_.Name = "outgoing_raw_bytes.sum";
  raw_bytes_attr_.StatType = "sum";
  lines_attr_ = base;
  lines_attr_.Name = "outgoing_lines.count";
  lines_attr_.StatType = "count";
}

void OutgoingStatsManager::PushOutgoingMetrics(const model::OutgoingStatsPayload& payload,
                                               bool final, bool backend) {
  // Without a push function the destination takes no metrics. A backend call goes on, since it
  // does not use that function.
  if (!batch_push_ && !backend) return;
  // Read once, so that all observations of the batch carry the same timestamp.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  auto batch = std::make_shared<model::Observations>();
  auto add = [&](const model::ObservationAttributes& attr, double total,
                 const std::map<model::DataSetType, double>& per_set, runtime::LogFormat line) {
    auto group_of = [&](std::shared_ptr<model::ObservationAttributes> a, double v) {
      auto g = std::make_shared<model::ObservationGroup>();
      auto o = std::make_shared<model::Observation>();
      o->Timestamp = now;
      o->FloatValue = v;
      g->Observations.push_back(std::move(o));
      // The log line reads *a, so it has to come before the attributes are moved into the group.
      logger_->Trace(line, streamer_name_, v, *a);
      g->Attributes = std::move(a);
      batch->Groups.push_back(std::move(g));
    };
    // Per-set figures stand in for the total, so the same bytes are not reported twice: sets of
    // 100 and 50 give two groups and no third one of 150. A set with a zero figure is still
    // reported, while a zero total is not.
    if (!per_set.empty()) {
      for (const auto& [data_type, v] : per_set) {
        auto a = std::make_shared<model::ObservationAttributes>(attr);
        a->CustomTags["data_type"] = data_type;
        group_of(std::move(a), v);
      }
    } else if (total > 0) {
      group_of(std::make_shared<model::ObservationAttributes>(attr), total);
    }
  };
  add(bytes_attr_, payload.Bytes, payload.BytesPerDataSet,
      "Streamer %s reporting outgoing_bytes.sum: %.2f, outgoing bytes metric attribute: %v");
  add(raw_bytes_attr_, payload.RawBytes, payload.RawBytesPerDataSet,
      "Streamer %s reporting outgoing_raw_bytes.sum: %.2f, outgoing bytes metric attribute: %v");
  add(lines_attr_, payload.Lines, payload.LinesPerDataSet,
      "Streamer %s reporting outgoing_lines.count: %.2f, outgoing bytes metric attribute: %v");
  // An idle interval, with zero totals and no data sets, pushes nothing.
  if (batch->Groups.empty()) return;
  if (backend) {
    // A null backend pusher drops the batch without an error.
    if (!fq_pusher_) return;
    if (auto r = fq_pusher_->BatchPush(*batch); !r) {
      logger_->Error("Failed to send outgoing_bytes metric to FQ pusher, err: %v", r.error());
    }
    return;
  }
  // The push function is set here, as the first check has returned otherwise. A failure is left
  // out of the log on the final push.
  if (auto r = batch_push_(batch); !r && !final) {
    logger_->Error("Failed to send outgoing_bytes metric to original pusher, err: %v", r.error());
  }
}

}  // namespace fq::output
