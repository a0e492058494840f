/*
 * Records log lines in the archive along one of two routes: a channel to the compactor or, failing
 * that, a direct write. Process builds a record from the line and the source's current tags, then
 * picks the route under the shared side of one mutex. Starting, stopping and bus events take its
 * exclusive side to replace the tags or swap the channel, so a line sees one consistent state
 * throughout. The channel exists between a start and a stop, and just when the schema, the
 * compactor client and the configuration allow it.
 */
#include <atomic>
#include <shared_mutex>

#include "fq/archive/paths.h"
#include "fq/archive/payload.h"
#include "fq/base/format.h"
#include "fq/model/backend.h"
#include "fq/model/source_tags.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/forwarders/internal.h"

namespace fq::workflow::forwarders {
namespace {

constexpr std::string_view kSchema = archive::kArchiveLogPayloadSchema;
constexpr size_t kCompactChannelSize = 100;
using CompactChannel = Channel<model::CompactDataItem>;

class ArchiveRecorder final : public frame::Processor {
 public:
  // The base gets a copy of rt because rt_ takes the original by move. By the time the counters
  // are built the parameter is empty, so they ask the base for its pointer.
  ArchiveRecorder(RuntimePtr rt, std::string_view prefix, std::string integration,
                  std::shared_ptr<model::RawObservationsWriter> writer,
                  model::ArchivePayloadSchema schema, model::SourceDef source,
                  std::optional<std::map<std::string, std::string>> tags,
                  std::optional<std::map<std::string, model::TagMetadata>> metadata,
                  std::vector<std::string> path_order, std::string path_template)
      : Processor(rt, Sprintf("archive-recorder-%s-%s", prefix, source.Name()),
                  {.suffix = "", .component = "archive_recorder", .family = frame::Family::kNone,
                   .stop_line = true}),
        rt_(std::move(rt)),
        integration_(std::move(integration)),
        writer_(std::move(writer)),
        schema_(std::move(schema)),
        source_(std::move(source)),
        src_name_(source_.ShortGroupName()),
        full_name_(source_.Name()),
        path_template_(std::move(path_template)),
        err_(Processor::rt(), {"error", "count"}, metrics::kNoRate),
        success_(Processor::rt(), {"success", "count"}, metrics::kNoRate),
        recent_err_(Processor::rt(), {"error", "count"}, metrics::kOneMinute),
        recent_success_(Processor::rt(), {"success", "count"}, metrics::kOneMinute) {
    // Runs without the lock, as nothing else can reach the object yet. Absent tags or metadata are
    // treated as empty maps.
    UpdateTags(tags ? *tags : std::map<std::string, std::string>{},
               metadata ? *metadata : std::map<std::string, model::TagMetadata>{});
    if (!path_template_.empty()) path_funcs_ = archive::PrepareOrderingFuncs(path_order).Funcs;
  }

  ~ArchiveRecorder() override {
    // The relay's callback captures this object's plain pointer, so it is detached before any
    // member goes away.
    if (relay_) relay_->Detach();
    std::unique_lock lock(tag_mu_);
    if (compact_ch_) compact_ch_->Close();
  }

  LogProcessResult Process(model::Log& log) override {
    // Held until the line is sent or written. Lines may share it, but a tag update or channel swap
    // waits for them, which is why OnStop has to cancel a blocked send first.
    std::shared_lock lock(tag_mu_);
    // Nanoseconds to milliseconds: 1'700'000'000'123'456'789 becomes 1'700'000'000'123. An unset
    // timestamp, or one under a millisecond from the epoch, becomes 0 and is replaced by the
    // current time.
    int64_t ts = log.Timestamp / 1'000'000;
    if (ts == 0) {
      ts = std::chrono::duration_cast<std::chrono::milliseconds>(
               clock().Now().time_since_epoch())
               .count();
    }
    const auto size = static_cast<int64_t>(log.RawData.size());
    std::shared_ptr<model::ArchiveLogPayload> record;
    // For another schema the record stays null, which rules out the compactor, and the writer gets
    // an empty Value with the size and the acknowledgement.
    if (schema_ == kSchema) {
      record = std::make_shared<model::ArchiveLogPayload>();
      record->Timestamp = ts;
      record->Raw.assign(log.RawData.begin(), log.RawData.end());
      record->Tag = source_.Tag;
      record->Host = source_.Host;
      record->SourceType = source_.Type;
      record->Source = src_name_;
      record->LogicalSource = logical_src_;
      record->CustomSourceTags = src_tags_;
      record->TagsMetadata = tags_metadata_;
      record->OtherTags = other_tags_;
      if (log.Fields && !log.Fields->empty()) record->LogFields = *log.Fields;
      record->FullSourceName = full_name_;
    }
    // The channel may exist while the compactor is reported down; the status flag then sends lines
    // to the writer without giving up the registration.
    if (record && compact_ch_ && compactor_status_.load()) {
      std::string path = archive::GetArchiveLogPayloadPath(archive::PayloadView(*record),
                                                           path_funcs_, path_template_);
      // The line finishes once the compactor has confirmed its record.
      model::CompactDataItem item{std::move(path), record, size, log.Ack};
      // A stop cancels a send waiting on a full channel; the line then goes to the writer.
      if (compact_ch_->Send(send_ctx_, std::move(item))) return frame::ContinueResult;
    }
    Value v = record ? archive::MakeRecord(*record) : Value();
    // The archive holds the line until it is delivered.
    auto r = writer_->WriteRaw(v, size, log.Ack);
    // Just direct writes are counted, so the health status says nothing about lines handed to the
    // compactor.
    KeepTrack(r);
    if (!r) return frame::ErrorResult(r.error(), false);
    return frame::ContinueResult;
  }

  // The status comes from the one-minute counters: 1 error with 9 successes is 0.1 and still OK, 2
  // with 8 is 0.2 and not OK. With no writes the ratio is 0, which is OK.
  fq::Health Health() override {
    fq::Health h;
    const double errs = recent_err_.Get();
    const double oks = recent_success_.Get();
    const double ratio = errs + oks == 0 ? 0 : errs / (errs + oks);
    h.Status = std::string(ratio > 0.1 ? kHealthNOK : kHealthOK);
    h.Metrics.Set("running", Value(IsRunning()));
    h.Metrics.Set("component", Value("archive_recorder"));
    {
      std::lock_guard lock(err_mu_);
      h.Metrics.Set("last_error", Value(last_err_ ? Sprintf("%v", *last_err_) : "<nil>"));
    }
    for (const auto* c : {&err_, &success_, &recent_err_, &recent_success_}) {
      h.Metrics.Set(c->Label(), Value(c->Get()));
    }
    return h;
  }

 protected:
  Result<void> OnStart(ptypes::LogPipeHead&) override {
    {
      std::unique_lock lock(tag_mu_);
      // OnStop cancels the context and a cancelled one stays cancelled, so each start needs a new
      // one; otherwise sends after a restart would give up at once.
      auto [ctx, cancel] = WithCancel(Background());
      send_ctx_ = ctx;
      cancel_send_ = std::move(cancel);
    }
    relay_ = std::make_shared<internal::Relay>(
        Name(), [this](const model::EventData& e) { OnEvent(e); });
    // The lock is free while subscribing because OnEvent takes it, and an event may arrive as soon
    // as the relay is registered. Failed subscriptions are logged and do not fail the start.
    auto bus = rt_->GetEventManager();
    const std::string group = source_.GroupName();
    if (bus) {
      if (auto r = bus->Subscribe(model::kRegisterCustomTagsEvent, group, relay_); !r) {
        logger().Error("Archive recorder %s couldn't subscribe to %s events of source %s, err: %v",
                       Name(), model::kRegisterCustomTagsEvent, group, r.error());
      }
      if (auto r = bus->Subscribe(model::kAgentSelfConfigurationChangedEvent,
                                  model::kWildcardScope, relay_);
          !r) {
        logger().Error("Archive recorder %s couldn't subscribe to %s events, err: %v", Name(),
                       model::kAgentSelfConfigurationChangedEvent, r.error());
      }
      if (auto r = bus->Subscribe(model::kCompactClientStatusChangedEvent, model::kWildcardScope,
                                  relay_);
          !r) {
        logger().Error(
            "Archive recorder %s couldn't subscribe to %s events, Logs won't be uploaded when "
            "compaction is down. err: %v",
            Name(), model::kCompactClientStatusChangedEvent, r.error());
      }
    }
    std::unique_lock lock(tag_mu_);
    // Reading the configuration after subscribing closes a gap: a change that arrives before the
    // processor counts as running is skipped by OnEvent but picked up here.
    TryUseCompaction();
    return Ok();
  }

  Result<void> OnStop(const Context&) override {
    // A line waiting on a full compaction channel gives up first, so the lock can be taken.
    if (cancel_send_) cancel_send_();
    {
      std::unique_lock lock(tag_mu_);
      // Closed and cleared under one exclusive lock, so a line sees either an open channel or none
      // and goes to the writer.
      if (compact_ch_) {
        compact_ch_->Close();
        compact_ch_.reset();
      }
    }
    if (auto bus = rt_->GetEventManager(); bus && relay_) {
      bus->Unsubscribe(model::kRegisterCustomTagsEvent, source_.GroupName(), *relay_);
      bus->Unsubscribe(model::kAgentSelfConfigurationChangedEvent, model::kWildcardScope,
                       *relay_);
      bus->Unsubscribe(model::kCompactClientStatusChangedEvent, model::kWildcardScope, *relay_);
    }
    // Drops the callback even if an unsubscribe above did not take effect; the next start makes a
    // fresh relay.
    if (relay_) relay_->Detach();
    return Ok();
  }

 private:
  void OnEvent(const model::EventData& e) {
    std::unique_lock lock(tag_mu_);
    if (e.Type == model::kCompactClientStatusChangedEvent) {
      // Flips the flag and leaves the channel alone, so lines return to it as soon as the
      // compactor is reported up.
      if (const bool* up = e.Payload.As<bool>()) {
        compactor_status_.store(*up);
      } else {
        logger().Warn("%s ignored a %s event whose payload is not a bool", Name(), e.Type);
      }
      return;
    }
    if (e.Type == model::kAgentSelfConfigurationChangedEvent) {
      if (IsRunning()) TryUseCompaction();
      return;
    }
    // The event carries the full set, so tags missing from it are gone from later records. A
    // payload of another type changes nothing.
    if (const auto* tags = e.Payload.As<model::TagsData>()) UpdateTags(tags->Tags, tags->Metadata);
  }

  // Callers hold the write side of tag_mu_ (but the constructor).
  void UpdateTags(const std::map<std::string, std::string>& tags,
                  const std::map<std::string, model::TagMetadata>& metadata) {
    src_tags_ = model::MapToSourceTags(source_.Type, &tags);
    other_tags_ = model::AllButKnownSourceTags(source_.Type, &tags);
    tags_metadata_ = metadata;
    // Must follow the assignment of src_tags_, from which the logical source is derived.
    logical_src_ = src_tags_.ToHierarchyString(source_.Type, source_.ShortGroupName());
  }

  // Callers hold the write side of tag_mu_.
  void TryUseCompaction() {
    if (schema_ != kSchema) {
      logger().Debug(
          "Archive recorder %s doesn't support compaction because schema is %s instead of %s",
          Name(), schema_, kSchema);
      return;
    }
    // This return and the one above come before the old channel is touched, so a channel already
    // in use stays in use.
    auto client = rt_->GetCompactorClient();
    if (!client) {
      logger().Debug(
          "Archive recorder %s can't use compaction because compact client is not available",
          Name());
      return;
    }
    // The old channel is retired before the configuration is read. If compaction has been switched
    // off, no new one follows and lines go to the writer.
    if (compact_ch_) {
      auto old = std::move(compact_ch_);
      compact_ch_.reset();
      old->Close();
    }
    auto loader = rt_->GetSelfConfigurationLoader();
    auto conf = loader ? loader->Get() : nullptr;
    if (conf && conf->ArchiveConf && conf->ArchiveConf->EnableCompaction) {
      auto ch = std::make_shared<CompactChannel>(kCompactChannelSize);
      // The channel is published in compact_ch_ after the client has accepted it; on refusal it is
      // closed and lines keep going to the writer.
      if (auto r = client->RegisterSource(Name(), integration_, kSchema, false, ch); !r) {
        logger().Warn("Archive recorder %s can't register for compaction, err: %v", Name(),
                      r.error());
        ch->Close();
        return;
      }
      compact_ch_ = std::move(ch);
      return;
    }
    logger().Debug(
        "Archive recorder %s can't use compaction because compaction is not enabled for the org",
        Name());
  }

  // Each result goes to a lifetime counter and a one-minute counter. The last error stays in the
  // health report after later successes.
  void KeepTrack(const Result<void>& r) {
    if (r) {
      success_.Add(1);
      recent_success_.Add(1);
      return;
    }
    err_.Add(1);
    recent_err_.Add(1);
    std::lock_guard lock(err_mu_);
    last_err_ = r.error();
  }

  const RuntimePtr rt_;
  const std::string integration_;
  const std::shared_ptr<model::RawObservationsWriter> writer_;
  const model::ArchivePayloadSchema schema_;
  const model::SourceDef source_;
  const std::string src_name_;
  const std::string full_name_;
  const std::string path_template_;
  std::vector<archive::OrderFn> path_funcs_;
  internal::OwnCounter err_, success_, recent_err_, recent_success_;

  // Over the tags, the compaction channel and its switch-over: a line is sent on an open
  // channel or written, never sent on a closed one.
  std::shared_mutex tag_mu_;
  model::CustomSourceTags src_tags_;
  std::map<std::string, std::string> other_tags_;
  std::map<std::string, model::TagMetadata> tags_metadata_;
  std::string logical_src_;
  std::shared_ptr<CompactChannel> compact_ch_;
  Context send_ctx_ = Background();
  CancelFunc cancel_send_;

  // Starts as true, so the compactor counts as up until an event says otherwise.
  std::atomic<bool> compactor_status_{true};
  std::shared_ptr<internal::Relay> relay_;
  std::mutex err_mu_;
  std::optional<fq::Error> last_err_;
};

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewArchiveRecorder(
    RuntimePtr rt, std::string_view prefix, std::string integration_name,
    std::shared_ptr<model::RawObservationsWriter> writer, model::ArchivePayloadSchema schema,
    model::SourceDef source, std::optional<std::map<std::string, std::string>> custom_tags,
    std::optional<std::map<std::string, model::TagMetadata>> tags_metadata,
    std::vector<std::string> path_order, std::string path_template) {
  // Process calls the writer without a null check, so a missing one is refused before the recorder
  // is made.
  if (!writer) return Errorf("archive recorder %s has no writer", prefix);
  return frame::Make<ArchiveRecorder>(std::move(rt), prefix, std::move(integration_name),
                                      std::move(writer), std::move(schema), std::move(source),
                                      std::move(custom_tags), std::move(tags_metadata),
                                      std::move(path_order), std::move(path_template));
}

}  // namespace fq::workflow::forwarders
