#include "fq/graph/processors/archive_buffer/archive_buffer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "fq/archive/graph/writer.h"
#include "fq/archive/local/upload.h"
#include "fq/archive/payload.h"
#include "fq/archive/s3/pusher.h"
#include "fq/base/atomic_shared.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/base/utils.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/metrics/instruments.h"
#include "fq/model/backend.h"
#include "fq/model/event.h"
#include "fq/model/records.h"
#include "fq/model/run_settings.h"
#include "fq/output/loss_log.h"
#include "fq/output/streamer.h"
#include "fq/runtime/env.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::processors {
namespace {

namespace ag = archive::graph;

constexpr std::string_view kDefaultPair = "default";
constexpr std::string_view kFQArchiveDestination = "fq-archive";

// The archive outputs whose uploads read a completed archive from its file.
bool IsObjectStoreOutput(std::string_view type) {
  return type == "s3_output" || type == "gcs_output" || type == "minio_output" ||
         type == "zenko_output" || type == "ibm_object_storage_output" ||
         type == "digitalocean_spaces_output" || type == "blob_output";
}

// The streamer the output sends through, whose destination labels name the output's losses.
std::string StreamerNameOf(const config::v3::Node& node) {
  if (node.Type == "localstorage_output") return "LocalStorage";
  if (node.Type == "blob_output") return "BLOB";
  if (IsObjectStoreOutput(node.Type)) {
    return std::string(
        archive::s3::StreamerName(config::v3::OutputArchiveAccessCredentials(node).Provider));
  }
  return node.Name;
}

bool IsBackendOutput(std::string_view type) {
  return type == "fq_patterns_output" || type == "fq_archive_output" ||
         type == "fq_metrics_output" || type == "fq_health_output";
}

// The archive records of log items, one at a time in one record kept for its room: the line
// and the item's own fields are set for each, the fields read from the source map ("_fq", or
// "resources" for the Otel schema) only when an item's map is not the one the record's came
// from. The lines of one file share their map's storage; a copy of it is held, and storage that
// is shared is never changed (a change makes the item a map of its own), so the same storage
// means the same fields.
class PayloadMaker {
 public:
  const model::ArchiveLogPayload& Make(item::LogItem& log, std::string_view raw) {
    const item::Schema schema = log.GetSchema();
    const Value* source =
        schema == item::Schema::kFQ ? log.FindFq() : log.Find(item::key::kResources);
    const ValueMap* map = source != nullptr ? source->AsMap() : nullptr;
    if (map == nullptr || map != from_ || schema != schema_) {
      p_.Tag.assign(log.GetTag());
      p_.Host.assign(log.GetHost());
      p_.SourceType.assign(log.GetSourceType());
      p_.Source.assign(log.GetGroupName());
      p_.LogicalSource.assign(log.GetLogicalSource());
      p_.CustomSourceTags = log.GetCustomSourceAttributes();
      p_.FullSourceName.assign(log.GetSourceName());
      held_ = map != nullptr ? *source : Value();
      from_ = held_.AsMap();
      schema_ = schema;
    }
    p_.Timestamp = log.GetTimestamp();
    p_.Raw.assign(raw);
    p_.TagsMetadata.clear();
    if (const auto* meta = log.GetAttributesMetadata()) {
      for (const auto& [k, v] : *meta) p_.TagsMetadata[k] = v;
    }
    p_.OtherTags.clear();
    for (const auto& [k, v] : log.GetUserAttributes()) {
      if (auto text = v.IsText() ? v.AsText() : std::nullopt) p_.OtherTags[k] = std::string(*text);
    }
    p_.LogFields.clear();
    if (const auto* fields = log.GetInternalFieldsMap(); fields != nullptr && !fields->empty()) {
      for (const auto& [k, v] : *fields) p_.LogFields[k] = v;
    }
    return p_;
  }

 private:
  model::ArchiveLogPayload p_;
  Value held_;                      // the map the source fields came from
  const ValueMap* from_ = nullptr;  // its storage
  item::Schema schema_ = item::Schema::kFQ;
};

// What one check takes out of a pair, handed on once the pairs' lock is released.
struct Flushed {
  std::string key;
  std::unique_ptr<item::ArchiveItem> item;
  int64_t size = 0;
  int reason = 0;
};

class ArchiveBuffer final : public BufferProcessor,
                            public model::Subscriber,
                            public std::enable_shared_from_this<ArchiveBuffer> {
 public:
  ArchiveBuffer(const ArchiveBufferView& view, const config::v3::Node& node,
                ArchiveBufferProcessorDef def)
      : name_(Sprintf("%s-archive-buffer", node.Name)),
        owner_name_(node.Name),
        owner_type_(node.Type),
        node_(node),
        def_(std::move(def)),
        rt_(view.archive),
        item_factory_(view.item_factory),
        compactor_(view.compactor),
        self_configuration_(view.self_configuration) {
    if (def_.Buffer.MaxSize.Bytes() <= 0) def_.Buffer.MaxSize = Size(rt_.max_byte_limit);
    if (def_.Buffer.FlushInterval <= Duration::zero()) def_.Buffer.FlushInterval = rt_.flush_interval;
    if (def_.PaddedMaxSize <= 0) def_.PaddedMaxSize = rt_.PaddedMaxByteLimit();
    ValueMap fq;
    fq.Set("tag", Value(rt_.tag));
    fq.Set("host", Value(rt_.host));
    fq.Set("config_id", Value(view.config_id));
    source_map_ = Value(std::move(fq));
    writer_config_.InitSize = def_.PaddedMaxSize;
    writer_config_.Encoding = def_.Encoding;
    writer_config_.Compression = def_.Compression;
    writer_config_.UseNativeCompression = def_.UseNativeCompression;
    writer_config_.Schema = def_.Schema;
    writer_config_.HasMetadata = def_.FlushMetadata;
    writer_config_.SkipInMemoryFields = def_.SkipInMemoryFields;
    writer_config_.BufferResetEnabled = rt_.writer_buffer_reset_enabled;
    writer_config_.clock = rt_.clock;
    // The archives of the outputs that take them from a file are written as they go: a local
    // one beside the archives it becomes (the completed file is renamed into place), one bound
    // for an object store in the run's dump folder. Memory then holds no archive, and the last
    // flush of a stop only closes files.
    if (owner_type_ == "localstorage_output") {
      writer_config_.SpoolFolder = archive::local::SpoolFolderOf(node_.Output.MountedPath);
    } else if (IsObjectStoreOutput(owner_type_)) {
      writer_config_.SpoolFolder = archive::UploadSpoolFolder(rt_.dump_folder);
    }
    writer_opts_.push_back(archive::WithParquetRowGroupSize(def_.Buffer.MaxSize.Bytes() / 5));
    if (def_.PathPrefix) {
      auto funcs = ag::PrepareOrderingFuncs(def_.PathPrefix->Parameters);
      prefix_funcs_ = std::move(funcs.Funcs);
      if (!funcs.Unknown.empty() && rt_.logger) {
        rt_.logger->Warn("%s skips the unknown path prefix parameters %v", name_, funcs.Unknown);
      }
    }
    losses_ = std::make_unique<output::LossLog>(*rt_.clock, output::kLossLogInterval,
                                                Sprintf("%s-%s", StreamerNameOf(node_), node.Name),
                                                node.Name);
    hit_ = archive::BuildAgentCounter(rt_, {name_, "hit_count"}, metrics::kOneHour);
    miss_ = archive::BuildAgentCounter(rt_, {name_, "miss_count"}, metrics::kOneHour);
    archived_bytes_ = archive::BuildAgentCounter(rt_, {name_, "archived_bytes"}, metrics::kNoRate);
    std::tie(own_ctx_, cancel_) = WithCancel(Background());
  }

  ~ArchiveBuffer() override {
    cancel_();
    if (task_.joinable()) task_.Join();
    if (auto q = compact_queue_.load()) q->Close();
  }

  // The "default" pair, the event subscriptions and the first compaction attempt; what an
  // earlier run left unfinished in the spool folder goes.
  Result<void> Init() {
    if (!writer_config_.SpoolFolder.empty()) {
      const auto left = archive::RemoveLeftSpoolFiles(writer_config_.SpoolFolder);
      if (left.files > 0 && rt_.logger) {
        rt_.logger->Warn(
            "%s removed %d unfinished archive files (%d bytes) that an earlier run left in %s: "
            "their lines were lost with that run",
            name_, left.files, left.bytes, writer_config_.SpoolFolder);
      }
    }
    if (!def_.PathPrefix) {
      // The one file of the buffer deflates on threads of its own while the inputs encode the
      // next records (path-prefixed pairs, which may be many, keep to the caller's thread).
      archive::WriterConfig config = writer_config_;
      config.CompressOnOwnThread = true;
      auto w = ag::LogEncodeCompressBinaryWriterV3::New(rt_.logger, item_factory_, config,
                                                        source_map_, writer_opts_);
      if (!w) return Errorf("failed to create encode/compress writer, err: %v", w.error());
      const WallTime now = rt_.clock->Now();
      default_pair_ = &pairs_.emplace(std::string(kDefaultPair), ag::Pair{std::move(*w), now, now})
                           .first->second;
    }
    auto self = shared_from_this();
    if (auto r = rt_.event_manager->Subscribe(model::kAgentSelfConfigurationChangedEvent,
                                              model::kWildcardScope, self);
        !r && rt_.logger) {
      rt_.logger->Error("Archive recorder %s couldn't subscribe to %s events, err: %v", name_,
                        model::kAgentSelfConfigurationChangedEvent, r.error());
    }
    if (auto r = rt_.event_manager->Subscribe(model::kCompactClientStatusChangedEvent,
                                              model::kWildcardScope, self);
        !r && rt_.logger) {
      rt_.logger->Error(
          "Archive recorder %s couldn't subscribe to %s events, Logs won't be uploaded when "
          "compactor is down. err: %v",
          name_, model::kCompactClientStatusChangedEvent, r.error());
    }
    compactor_status_.store(true);
    std::shared_ptr<model::ArchiveConfiguration> conf;
    if (self_configuration_) {
      if (auto sc = self_configuration_->Get()) conf = sc->ArchiveConf;
    }
    TryUseCompaction(conf.get());
    return {};
  }

  std::string Name() const override { return name_; }

  void SetFlusher(Flusher* flusher) override {
    std::lock_guard lock(flusher_mu_);
    flusher_ = flusher;
  }

  ProcessResult Process(const Context&, item::Item& in) override {
    ProcessResult result;
    if (!running_.load()) {
      miss_->Add(1);
      result.Error = Error("archive buffer is not in running state");
      return result;
    }
    const std::vector<item::Item*> items = in.Items();
    PayloadMaker maker;
    if (!def_.PathPrefix && !Compacting()) {
      for (Failure& f : ProcessDefault(items, maker)) result = std::move(f.result);
      return result;
    }
    for (item::Item* member : items) {
      ProcessResult one = ProcessOne(*member, maker);
      if (one.Error || one.StopProcessing) result = std::move(one);
    }
    return result;
  }

  // A batch for the "default" pair in one go; any other batch item by item.
  bool ProcessBatch(const Context&, item::ItemSpan items, std::vector<Error>& failed) override {
    if (!running_.load() || def_.PathPrefix || Compacting()) return false;
    std::vector<item::Item*> members;
    std::vector<size_t> owner;  // the batch item each member came from
    members.reserve(items.size());
    owner.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i] == nullptr) continue;
      for (item::Item* m : items[i]->Items()) {
        members.push_back(m);
        owner.push_back(i);
      }
    }
    PayloadMaker maker;
    std::vector<Failure> failures = ProcessDefault(members, maker);
    // Each batch item answers as Process would: by its last member refused or not written.
    for (size_t k = 0; k < failures.size(); ++k) {
      const bool last_of_item =
          k + 1 == failures.size() || owner[failures[k + 1].at] != owner[failures[k].at];
      const ProcessResult& r = failures[k].result;
      if (last_of_item && r.StopProcessing && r.Error && !r.ErrorLogged) failed.push_back(*r.Error);
    }
    return true;
  }

  Result<void> Start(const Context& ctx) override {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return {};
    start_ctx_ = ctx;
    // Armed before the task runs, so the first check is one interval after Start.
    if (auto t = rt_.clock->NewTicker(kArchiveBufferCheckInterval); t) check_ = std::move(*t);
    if (auto t = rt_.clock->NewTicker(kArchiveBufferCleanupInterval); t) cleanup_ = std::move(*t);
    auto run = [this] { Run(); };
    if (rt_.logger) {
      task_ = runtime::StartTask(*rt_.logger, name_, run);
      rt_.logger->Debug("%s started with flush interval: %v, max size: %v", name_,
                        def_.Buffer.FlushInterval, def_.Buffer.MaxSize.String());
    } else {
      task_ = StartNamedTask(name_, run);
    }
    return {};
  }

  Result<void> Stop(const Context& ctx) override {
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) return {};
    {
      std::lock_guard lock(pairs_mu_);
      stop_ctx_ = ctx;
    }
    cancel_();
    // The loop hands on every file that holds records before it signals.
    if (stopped_.Receive(ctx)) {
      task_.Join();
    } else if (rt_.logger) {
      rt_.logger->WarnC(ctx, "%s did not finish its last flush before the stop deadline", name_);
    }
    // The compaction client's sink takes what is queued and then ends: the client's own stop
    // waits for its sources.
    if (auto q = compact_queue_.exchange(nullptr)) q->Close();
    ReportLosses(true);
    hit_->Stop();
    miss_->Stop();
    archived_bytes_->Stop();
    rt_.event_manager->Unsubscribe(model::kAgentSelfConfigurationChangedEvent,
                                   model::kWildcardScope, *this);
    rt_.event_manager->Unsubscribe(model::kCompactClientStatusChangedEvent,
                                   model::kWildcardScope, *this);
    if (rt_.logger) rt_.logger->Debug("%s stopped", name_);
    return {};
  }

  fq::Health Health() override {
    const bool running = running_.load();
    fq::Health h = LifecycleHealth("archive_buffer", running);
    const double hits = hit_->Get();
    const double misses = miss_->Get();
    auto last = last_err_.Load();
    h.Metrics.Set("last_error", Value(last ? last->message() : std::string("<nil>")));
    h.Metrics.Set("num_logs_processed_count", Value(hits + misses));
    h.Metrics.Set(hit_->Label(), Value(hits));
    h.Metrics.Set(miss_->Label(), Value(misses));
    h.Metrics.Set(archived_bytes_->Label(), Value(archived_bytes_->Get()));
    int64_t dropped = 0;
    for (const auto& [type, n] : losses_->Total()) {
      dropped += n;
      h.Metrics.Set("dropped_lines." + type, Value::Int(n));
    }
    h.Metrics.Set("dropped_lines", Value::Int(dropped));
    return h;
  }

  void ProcessEvent(const model::EventData& event) override {
    if (event.Type == model::kCompactClientStatusChangedEvent) {
      if (const bool* up = event.Payload.As<bool>()) compactor_status_.store(*up);
    } else if (event.Type == model::kAgentSelfConfigurationChangedEvent) {
      const model::ArchiveConfiguration* conf = nullptr;
      if (const auto* sc = event.Payload.As<model::AgentLogIngestResourcePayload>()) {
        conf = sc->ArchiveConf.get();
      }
      TryUseCompaction(conf);
    }
  }

 private:
  bool Compacting() const {
    auto q = compact_queue_.load();
    return q != nullptr && compactor_status_.load();
  }

  // The item's log item and line, or what refuses it.
  struct Line {
    item::LogItem* log = nullptr;
    std::string_view raw;
  };
  std::expected<Line, ProcessResult> LineOf(std::optional<frame::LogRef>& log, item::Item& it) {
    ProcessResult refused;
    refused.StopProcessing = true;
    // The item itself when it is a plain log item, else a view of it.
    log = frame::LogRef::Of(*item_factory_, it);
    if (!log) {
      miss_->Add(1);
      return std::unexpected(std::move(refused));
    }
    auto raw = (*log)->GetRaw();
    if (!raw) {
      miss_->Add(1);
      refused.Error = Error("failed to find raw data");
      return std::unexpected(std::move(refused));
    }
    return Line{&**log, *raw};
  }

  // What a record that was not written answers.
  ProcessResult NotWritten(const Error& err) {
    KeepTrack(std::unexpected(err));
    ProcessResult result;
    result.Error = err;
    result.StopProcessing = true;
    // An archive dropped with its lines (its file could not be written) is counted and
    // reported once per interval, not logged for each line.
    result.ErrorLogged = CountDropped(err);
    return result;
  }

  // What answers for the member at `at` of a batch: it was refused or its record not written.
  struct Failure {
    size_t at = 0;
    ProcessResult result;
  };

  // A batch into the "default" pair: the pairs and the writer locked once, the access time read
  // once, the hits counted once. Failures, in order, are answered once the locks are released.
  std::vector<Failure> ProcessDefault(const std::vector<item::Item*>& items, PayloadMaker& maker) {
    // What refused an item, or why its record was not written.
    std::vector<std::pair<size_t, std::variant<ProcessResult, Error>>> pending;
    int64_t hits = 0;
    {
      std::lock_guard lock(pairs_mu_);
      std::optional<archive::LogEncodeCompressBinaryWriter::Batch> batch;
      if (default_pair_ != nullptr) batch.emplace(default_pair_->Writer->writer().BeginBatch());
      for (size_t i = 0; i < items.size(); ++i) {
        std::optional<frame::LogRef> log;
        auto line = LineOf(log, *items[i]);
        if (!line) {
          pending.emplace_back(i, std::move(line.error()));
          continue;
        }
        if (!batch) {
          pending.emplace_back(i, Errorf("failed to find default pair for %s", name_));
          continue;
        }
        const auto& payload = maker.Make(*line->log, line->raw);
        if (auto w = batch->WritePayload(payload, static_cast<int64_t>(payload.Raw.size())); w) {
          ++hits;
        } else {
          pending.emplace_back(i, w.error());
        }
      }
      if (hits > 0) default_pair_->LastAccess = rt_.clock->Now();
    }
    if (hits > 0) hit_->Add(static_cast<double>(hits));
    std::vector<Failure> failures;
    failures.reserve(pending.size());
    for (auto& [at, f] : pending) {
      if (auto* refused = std::get_if<ProcessResult>(&f)) {
        failures.push_back({at, std::move(*refused)});
      } else {
        failures.push_back({at, NotWritten(std::get<Error>(f))});
      }
    }
    return failures;
  }

  ProcessResult ProcessOne(item::Item& it, PayloadMaker& maker) {
    std::optional<frame::LogRef> log;
    auto line = LineOf(log, it);
    if (!line) return std::move(line.error());
    const model::ArchiveLogPayload& payload = maker.Make(*line->log, line->raw);
    if (auto q = compact_queue_.load(); q && compactor_status_.load()) {
      if (HandToCompaction(*q, payload)) return {};
    }
    Result<void> written;
    if (!def_.PathPrefix) {
      std::lock_guard lock(pairs_mu_);
      if (default_pair_ == nullptr) {
        written = Errorf("failed to find default pair for %s", name_);
      } else {
        written = default_pair_->Writer->writer().WritePayload(
            payload, static_cast<int64_t>(payload.Raw.size()));
        if (written) default_pair_->LastAccess = rt_.clock->Now();
      }
    } else {
      auto r = ag::CreateOrUsePair(rt_.logger, item_factory_, pairs_mu_, pairs_, writer_config_,
                                   def_.PaddedMaxSize, def_.PathPrefix->Format, prefix_funcs_,
                                   payload, source_map_, writer_opts_);
      if (!r) written = std::unexpected(r.error());
    }
    if (!written) return NotWritten(written.error());
    KeepTrack(written);
    return {};
  }

  // Counts the records an archive was dropped with; false when the error drops none.
  bool CountDropped(const Error& err) {
    const auto records = archive::FindDroppedRecords(err);
    if (!records) return false;
    if (*records > 0) losses_->Add({{std::string(item::type::kLog), *records}}, err);
    ReportLosses(false);
    return true;
  }

  void ReportLosses(bool force) {
    auto due = losses_->Take(force);
    if (!due || !rt_.logger) return;
    rt_.logger->Error(
        "%s dropped %d lines since the last report (%s): they could not be written to the "
        "archive, last error: %v",
        name_, due->lines, due->by_type, due->last);
  }

  // False when the record must be archived locally: the queue was closed or stayed full.
  bool HandToCompaction(Channel<model::CompactDataItem>& q,
                        const model::ArchiveLogPayload& payload) {
    model::CompactDataItem ci;
    std::string_view format = def_.PathPrefix ? std::string_view(def_.PathPrefix->Format) : "";
    ci.DestinationPath =
        archive::GetArchiveLogPayloadPath(archive::PayloadView(payload), prefix_funcs_, format);
    ci.Size = static_cast<int64_t>(payload.Raw.size());
    ci.Data = std::make_shared<const model::ArchiveLogPayload>(payload);
    if (q.TrySend(ci)) return true;
    if (!q.closed() && q.SendFor(kArchiveCompactSendWait, std::move(ci), own_ctx_)) return true;
    compact_fallbacks_.fetch_add(1);
    return false;
  }

  void KeepTrack(const Result<void>& r) {
    if (r) {
      hit_->Add(1);
      return;
    }
    if (rt_.logger) rt_.logger->Trace("%v", r.error());
    miss_->Add(1);
    last_err_.Store(r.error());
  }

  void TryUseCompaction(const model::ArchiveConfiguration* conf) {
    if (!compactor_) {
      if (rt_.logger) {
        rt_.logger->Debug("Compaction is disabled for %s because compactor client is not available",
                          name_);
      }
      return;
    }
    if (auto old = compact_queue_.exchange(nullptr)) old->Close();
    std::string destination;
    if (IsBackendOutput(owner_type_)) {
      destination = std::string(kFQArchiveDestination);
    } else {
      if (conf == nullptr || !conf->EnableCompaction) {
        if (rt_.logger) {
          rt_.logger->Debug(
              "Compaction is disabled for %s because it's not enabled in org archive conf: %v",
              name_, conf != nullptr);
        }
        return;
      }
      if (node_.Output.DisableCompaction) {
        if (rt_.logger) rt_.logger->Debug("Compaction is disabled for %s by node config", name_);
        return;
      }
      const config::v3::ArchiveAccessCredentials creds =
          config::v3::OutputArchiveAccessCredentials(node_);
      model::S3DestinationConf s3;
      s3.AWSKeyID = creds.AccessKey;
      s3.AWSSecretKey = creds.SecretKey;
      s3.Region = creds.Region;
      s3.RoleARN = creds.RoleARN;
      s3.ExternalID = creds.ExternalID;
      s3.Bucket = node_.Output.Bucket;
      if (auto r = compactor_->RegisterDestination(
              name_, "ArchiveLogPayload", def_.Buffer.FlushInterval, def_.Buffer.MaxSize.Bytes(),
              s3, node_.Output.S3ForcePathStyle, node_.Output.DisableSSL, creds.Endpoint);
          !r) {
        if (rt_.logger) {
          rt_.logger->Error(
              "Failed to register destination with compactor. Compaction is not available for "
              "%s, err: %v",
              name_, r.error());
        }
        return;
      }
      destination = name_;
    }
    auto q = std::make_shared<Channel<model::CompactDataItem>>(kArchiveCompactQueueSize);
    if (auto r = compactor_->RegisterSource(name_, destination, "ArchiveLogPayload", false, q);
        !r) {
      if (rt_.logger) {
        rt_.logger->Warn("%s failed to register for compaction using destination %s, err: %v",
                         name_, destination, r.error());
      }
      q->Close();
      return;
    }
    compact_queue_.store(std::move(q));
  }

  void Run() {
    if (check_ && cleanup_) {
      RunEvery(own_ctx_, {{*check_, [this] { Check(start_ctx_, false); }},
                          {*cleanup_, [this] { Cleanup(); }}});
    } else {
      (void)Select({DoneCase(own_ctx_)});
    }
    if (rt_.logger) rt_.logger->Debug("Stopping ArchiveBufferProcessor.run() for %s", name_);
    Context last;
    {
      std::lock_guard lock(pairs_mu_);
      last = stop_ctx_;
    }
    Check(last, true);
    ReportLosses(true);
    (void)stopped_.TrySend(true);
    if (check_) check_->Stop();
    if (cleanup_) cleanup_->Stop();
  }

  // Takes the files due (every file holding records when `all`) under the lock, then hands
  // them on and announces them without it, so inputs never wait on a downstream flush.
  void Check(const Context& ctx, bool all) {
    std::vector<Flushed> out;
    {
      std::lock_guard lock(pairs_mu_);
      const WallTime now = rt_.clock->Now();
      for (auto& [key, pair] : pairs_) {
        auto& w = pair.Writer->writer();
        const int64_t size = w.Len();
        const double age =
            std::chrono::duration<double>(now - pair.LastFlush).count();
        if (rt_.logger && rt_.logger->TraceOn()) {
          rt_.logger->Trace(
              "%s[%s] checking archive threshold, current buffer size: %d bytes and %.2f seconds "
              "since last upload time",
              name_, key, size, age);
        }
        // A writer may hold records in its compressor while its buffer is still empty.
        if (size == 0 && w.Count() == 0) {
          if (rt_.logger && rt_.logger->TraceOn()) {
            rt_.logger->Trace("%s[%s] not flushing in this round because currentByteSize is zero",
                              name_, key);
          }
          continue;
        }
        int reason = 0;
        if (now - pair.LastFlush >= def_.Buffer.FlushInterval) {
          reason = 2;
        } else if (size >= def_.Buffer.MaxSize.Bytes()) {
          reason = 1;
        } else if (all) {
          reason = 3;
        }
        if (reason == 0) continue;
        if (all && ctx.IsDone()) {
          // The stop's deadline came first: what this archive holds is given up, and counted.
          const int64_t held = w.Count();
          (void)w.Reset();
          CountDropped(archive::WithDroppedRecords(
              Errorf("%s[%s] stopped before its archive could be handed on", name_, key), held));
          continue;
        }
        auto made = pair.Writer->GetDataAsItemAndReset();
        if (!made) {
          KeepTrack(std::unexpected(made.error()));
          CountDropped(made.error());
          continue;
        }
        pair.LastFlush = now;
        out.push_back({key, std::move(*made), size, reason});
      }
    }
    for (auto& f : out) HandOn(ctx, f);
    ReportLosses(false);
  }

  void HandOn(const Context& ctx, Flushed& f) {
    std::optional<std::string_view> prefix = f.item->GetPathPrefix();
    std::string path = prefix ? std::string(*prefix) : "";
    // The "default" pair has no path prefix: its archives go where the output puts them.
    if (!prefix && def_.PathPrefix && rt_.logger) {
      rt_.logger->Warn("%s[%s] failed to find path prefix from archive item", name_, f.key);
    }
    const int64_t bytes = f.item->ArchiveBytes();
    {
      std::lock_guard lock(flusher_mu_);
      if (flusher_ == nullptr) return;  // nothing to hand it to: dropped
      item::Items items;
      items.push_back(std::move(f.item));
      flusher_->Flush(ctx, std::move(items), true);
    }
    archived_bytes_->Add(static_cast<double>(bytes));
    model::EventData e;
    e.Type = std::string(model::kArchiveFileFlushedEvent);
    e.Scope = owner_name_;
    e.Payload = path;
    rt_.event_manager->Emit(e);
    if (rt_.logger && rt_.logger->TraceOn()) {
      rt_.logger->Trace("%s[%s] flushed %d bytes, pathPrefix: %s, flush reason enum: %d", name_,
                        f.key, f.size, path, f.reason);
    }
  }

  // Path-prefixed pairs idle for longer than a flush interval and a minute go.
  void Cleanup() {
    const Duration idle = def_.Buffer.FlushInterval < Duration(std::chrono::minutes(30))
                              ? Duration(std::chrono::minutes(31))
                              : def_.Buffer.FlushInterval + std::chrono::minutes(1);
    std::lock_guard lock(pairs_mu_);
    const WallTime now = rt_.clock->Now();
    for (auto it = pairs_.begin(); it != pairs_.end();) {
      auto& w = it->second.Writer->writer();
      const bool idle_long = it->second.LastAccess + idle <= now;
      // A pair still holding records is flushed by the check first.
      if (it->first != kDefaultPair && idle_long && w.Len() == 0 && w.Count() == 0) {
        if (rt_.logger) rt_.logger->Debug("%s[%s] removed its idle archive pair", name_, it->first);
        it = pairs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::string name_;
  const std::string owner_name_;
  const std::string owner_type_;
  const config::v3::Node node_;
  ArchiveBufferProcessorDef def_;
  archive::WriterView rt_;
  std::shared_ptr<item::Factory> item_factory_;
  std::shared_ptr<model::ICompactorClient> compactor_;
  std::shared_ptr<model::SelfConfigurationLoader> self_configuration_;
  Value source_map_;
  archive::WriterConfig writer_config_;
  std::vector<archive::WriterOption> writer_opts_;
  std::vector<archive::OrderFn> prefix_funcs_;

  std::unique_ptr<output::LossLog> losses_;
  std::shared_ptr<metrics::Counter> hit_;
  std::shared_ptr<metrics::Counter> miss_;
  std::shared_ptr<metrics::Counter> archived_bytes_;
  utils::AtomicError last_err_;

  std::atomic<bool> running_{false};
  Context own_ctx_;
  CancelFunc cancel_;
  Context start_ctx_;
  Context stop_ctx_;
  Task task_;
  std::unique_ptr<Ticker> check_;
  std::unique_ptr<Ticker> cleanup_;
  Channel<bool> stopped_{1};

  std::mutex pairs_mu_;
  ag::Pairs pairs_;
  // The "default" pair without a path prefix: made once, never removed (map nodes stay put).
  ag::Pair* default_pair_ = nullptr;

  std::mutex flusher_mu_;
  Flusher* flusher_ = nullptr;

  AtomicShared<Channel<model::CompactDataItem>> compact_queue_;
  std::atomic<bool> compactor_status_{true};
  std::atomic<int64_t> compact_fallbacks_{0};
};

}  // namespace

ArchiveBufferProcessorDef ArchiveBufferDefOf(const config::v3::Node& node) {
  const auto& o = node.Output;
  ArchiveBufferProcessorDef def;
  if (o.MaxByteLimit) def.Buffer.MaxSize = *o.MaxByteLimit;
  if (o.FlushInterval) def.Buffer.FlushInterval = *o.FlushInterval;
  if (!o.Encoding.empty()) def.Encoding = o.Encoding;
  if (!o.Compression.empty()) def.Compression = o.Compression;
  def.UseNativeCompression = o.UseNativeCompression.value_or(false);
  def.FlushMetadata = !o.DisableMetadataIngestion.value_or(false);
  if (o.PathPrefix) def.PathPrefix = PathPrefixDef{o.PathPrefix->Format, o.PathPrefix->Order};
  return def;
}

ArchiveBufferView ArchiveBufferView::From(const FlowServices& rt) {
  ArchiveBufferView v;
  model::RunServices run = rt.services.run;
  if (rt.node.logger) run.logger = rt.node.logger;
  if (rt.node.clock != nullptr) run.clock = rt.node.clock;
  v.archive = archive::WriterView::From(run, runtime::env::ProcessVars());
  if (!rt.node.tag.empty()) v.archive.tag = rt.node.tag;
  v.item_factory = rt.node.item_factory ? rt.node.item_factory : rt.services.item_factory;
  if (run.settings) v.config_id = run.settings->ConfigID;
  if (rt.archive) {
    v.compactor = rt.archive->compactor;
    v.self_configuration = rt.archive->self_configuration;
    v.backend_def = rt.archive->backend_def;
  }
  return v;
}

Result<std::shared_ptr<BufferProcessor>> NewArchiveBufferProcessor(const ArchiveBufferView& view,
                                                                   const config::v3::Node& node,
                                                                   ArchiveBufferProcessorDef def) {
  if (!view.item_factory) return Error("the archive buffer needs an item factory");
  auto b = std::make_shared<ArchiveBuffer>(view, node, std::move(def));
  if (auto r = b->Init(); !r) return std::unexpected(r.error());
  return std::shared_ptr<BufferProcessor>(std::move(b));
}

namespace {

struct ArchiveBufferSettings {
  config::v3::Node node;
  ArchiveBufferProcessorDef def;
};

Result<ArchiveBufferSettings> ParseArchiveBuffer(const config::v3::Node& node) {
  return ArchiveBufferSettings{node, ArchiveBufferDefOf(node)};
}

Result<std::shared_ptr<BufferProcessor>> MakeArchiveBuffer(const ArchiveBufferView& view,
                                                           const ArchiveBufferSettings& s) {
  // The backend's archive output takes the run's definition, made from the assigned store.
  if (s.node.Type == "fq_archive_output" && view.backend_def) {
    return NewArchiveBufferProcessor(view, s.node, *view.backend_def);
  }
  return NewArchiveBufferProcessor(view, s.node, s.def);
}

}  // namespace

NodeType ArchiveBufferNodeType() {
  return MakeNodeType("archive_buffered", Kind::kBuffer, ParseArchiveBuffer, MakeArchiveBuffer)
      .Listed({.in = {"log"}, .out = {"archive"}, .release = "beta", .not_visible = true})
      .EngineOnly();
}

}  // namespace fq::graph::processors
