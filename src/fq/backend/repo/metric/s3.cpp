/*
 * Buffers pushed metric items, merges them about once a minute into one item, and delivers its
 * points to S3 through a compactor hand-off or as an encoded file. Push fills buffer_ch_; a
 * background task running BufferedPush drains it, and FlushBuffer queues the merged item on base_,
 * whose send passes this repository to the item's Write function. WriteMetrics uses the hand-off
 * while compaction is registered and reported up, and otherwise encodes Avro or Parquet and
 * uploads it through a presigned link. Compaction must be set up before the task starts, and Stop
 * must close both channels and join the task before it waits for base_.
 */
#include "fq/backend/repo/metric/s3.h"

#include <cstring>
#include <ctime>

#include "fq/codec/avro/container.h"
#include "fq/codec/compress/stream.h"
#include "fq/codec/parquet/writer.h"
#include "fq/base/format.h"
#include "fq/runtime/start_task.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::backend::repo::metric {

namespace {

// Formats as UTC, date included: 90 seconds after the epoch gives "1970-01-01 00:01:30". The
// result is 19 characters for a four-digit year, well within the buffer.
std::string TimeOfDay(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The schema is parsed on the first call and kept for the life of the process, a failed parse
// included, so the returned pointer stays valid and null is a lasting answer that the caller has
// to check.
const std::shared_ptr<const codec::avro::Schema>* PointSchema() {
  static const auto schema = codec::avro::Schema::Parse(model::DataPointAvroSchema());
  return schema ? &*schema : nullptr;
}

// Column order here is a contract with WriteRow, which writes values by position and not by name.
// A column added, removed or moved in one must change in the other at the same place; two swapped
// text columns would raise no type error and simply land under each other's names.
const codec::parquet::Schema& MetricDocumentSchema() {
  static const codec::parquet::Schema schema = [] {
    namespace pq = codec::parquet;
    pq::Schema tags;
    for (const char* name :
         {"ecs_cluster", "ecs_container", "ecs_task_family", "ecs_task_version", "k8s_namespace",
          "k8s_controller_kind", "k8s_controller_logical_name", "k8s_pod_name",
          "k8s_container_name", "k8s_container_image", "docker_container_name", "docker_image",
          "file_glob_path", "target", "integration_name", "data_type"}) {
      tags.Text(name);
    }
    pq::Schema s;
    s.Int64("timestamp", pq::ConvertedType::kTimestampMillis);
    for (const char* name : {"org_id", "conf_id", "tag", "host", "src_type", "src_name",
                             "parent_src_type", "parent_src_name"}) {
      s.Text(name);
    }
    s.Float("value");
    for (const char* name : {"stat_type", "metric_name", "reason", "build_version", "env_id",
                             "logical_source"}) {
      s.Text(name);
    }
    s.Group("custom_source_tags", tags).StringMap("custom_labels_flattened");
    return s;
  }();
  return schema;
}

// Writes one value per column in the order of MetricDocumentSchema: the timestamp, eight texts,
// the value, six texts, the sixteen tags of the group, then the label map. The row is not finished
// here; the caller ends it with EndRow.
void WriteRow(codec::parquet::FileWriter& w, const stores::elastic::Metric& m) {
  w.Int64(m.Timestamp);
  for (const std::string* v : {&m.OrgID, &m.ConfID, &m.Tag, &m.Host, &m.SourceType,
                               &m.SourceName, &m.ParentSourceType, &m.ParentSourceName}) {
    w.Bytes(*v);
  }
  // The column is 32-bit, so precision is lost beyond about seven digits: 16777217 is stored as
  // 16777216. The Avro encoding keeps the full double.
  w.Float(static_cast<float>(m.Value));
  for (const std::string* v :
       {&m.StatType, &m.MetricName, &m.Reason, &m.BuildVersion, &m.EnvID, &m.LogicalSource}) {
    w.Bytes(*v);
  }
  const auto& t = m.CustomSourceTags;
  for (const std::string* v :
       {&t.ECSCluster, &t.ECSContainerName, &t.ECSTaskFamily, &t.ECSTaskVersion, &t.K8sNamespace,
        &t.K8sControllerKind, &t.K8sControllerLogicalName, &t.K8sPodName, &t.K8sContainerName,
        &t.K8sContainerImage, &t.DockerContainerName, &t.DockerImageName, &t.FileGlobPath,
        &t.Target, &t.IntegrationName, &t.DataType}) {
    w.Bytes(*v);
  }
  // The map is opened and closed even without labels, so that the last column gets its (empty)
  // value in this row too.
  w.BeginMap();
  for (const auto& [k, v] : m.CustomLabels) w.MapEntry(k, v);
  w.EndMap();
}

// Avro's binary form carries no field names or type marks, so the order and types of these writes
// must match the schema from PointSchema exactly. A mismatch would not fail here but would make
// the reader misread what follows.
std::string EncodePoint(const model::DataPoint& p) {
  namespace bin = codec::avro::binary;
  std::string out;
  bin::PutString(out, p.Name);
  bin::PutLong(out, p.Nanosec);
  bin::PutString(out, p.Tag);
  bin::PutString(out, p.Host);
  bin::PutString(out, p.ConfigID);
  bin::PutString(out, p.Source);
  double v = p.Val;
  char raw[8];
  std::memcpy(raw, &v, sizeof raw);  // Avro doubles are little-endian IEEE 754
  out.append(raw, sizeof raw);
  // An Avro map is a run of counted blocks ended by a zero count. Two attributes give 2, key,
  // value, key, value, 0; none give just the 0. Writing the count for an empty map as well would
  // put out two zeros, and the second would be read as the start of the next data.
  if (!p.Attributes.empty()) bin::PutLong(out, static_cast<int64_t>(p.Attributes.size()));
  for (const auto& [k, val] : p.Attributes) {
    bin::PutString(out, k);
    bin::PutString(out, val);
  }
  bin::PutLong(out, 0);
  return out;
}

// Bytes flow from the Avro container writer through zsink into the zstd writer and from there into
// out.Data, so the whole container, header included, is one compressed stream. Points the S3
// report flags refuse are skipped and not counted.
Result<EncodedMetrics> EncodeAvro(const std::vector<model::DataPoint>& points,
                                  const model::MetricReportConfigurationPayload& conf) {
  EncodedMetrics out;
  codec::StringSink sink(&out.Data);
  auto zw = codec::compress::NewZstdWriter(&sink);
  if (!zw) return Errorf("failed to create zstd writer, err: %v", zw.error());
  // Adapts the zstd writer to the sink interface the container writer expects. It borrows the
  // writer, so zw has to outlive every write made through it.
  struct ZstdSink final : codec::ByteSink {
    codec::compress::Writer* w;
    Result<void> Write(std::string_view bytes) override { return w->Write(bytes); }
  } zsink;
  zsink.w = zw->get();
  const auto* schema = PointSchema();
  if (schema == nullptr) return Errorf("failed to create avro encoder, err: the schema is invalid");
  auto aw = codec::avro::ContainerWriter::Open(&zsink, *schema);
  if (!aw) {
    (void)(*zw)->Close();
    return Errorf("failed to create avro encoder, err: %v", aw.error());
  }
  for (const auto& p : points) {
    if (!DataPointSupportedForBackend(p, &conf, "s3")) continue;
    if (auto added = (*aw)->AppendEncoded(EncodePoint(p)); !added) {
      (void)(*aw)->Flush();
      (void)(*zw)->Close();
      return Errorf("failed to create encode data point: %+v, err: %v", p, added.error());
    }
    ++out.Count;
  }
  (void)(*aw)->Flush();
  (void)(*zw)->Close();
  return out;
}

// Unlike the Avro path, which stores the points as they are, this one turns each point into the
// flattened metric document with the organisation id as a column. Compression is Snappy inside the
// Parquet file, not around it.
Result<EncodedMetrics> EncodeParquet(const std::vector<model::DataPoint>& points,
                                     const model::MetricReportConfigurationPayload& conf,
                                     std::string_view org_id, runtime::Logger& logger) {
  EncodedMetrics out;
  codec::StringSink sink(&out.Data);
  auto w = codec::parquet::FileWriter::Open(&sink, MetricDocumentSchema(),
                                            {.codec = codec::parquet::Codec::kSnappy});
  if (!w) return Errorf("failed to initialize writer for parquet, err: %v", w.error());
  for (const auto& p : points) {
    if (!DataPointSupportedForBackend(p, &conf, "s3")) continue;
    auto doc = stores::logrepo::GenerateMetric(org_id, p.Name, p.Nanosec, p.Tag, p.Host,
                                               p.ConfigID, p.Source, p.Val, &p.Attributes);
    WriteRow(**w, doc);
    if (auto row = (*w)->EndRow(); !row) {
      logger.Trace("Failed to encode and compress metric %s, err: %v", p.Name, row.error());
    }
    ++out.Count;
  }
  // Parquet keeps its schema and row group index in a footer, so the data cannot be read as a file
  // until the writer has been closed.
  if (auto closed = (*w)->Close(); !closed) {
    logger.Trace("Failed to stop parquet writer for metrics, err: %v", closed.error());
  }
  return out;
}

}  // namespace

// The format chosen here has to agree with the "encoding=avro" argument that WriteMetricsFile adds
// under the same flag.
Result<EncodedMetrics> EncodeMetricsFile(const std::vector<model::DataPoint>& points,
                                         const model::MetricReportConfigurationPayload& conf,
                                         std::string_view org_id, runtime::Logger& logger) {
  if (conf.UseAvroEncoding) return EncodeAvro(points, conf);
  return EncodeParquet(points, conf, org_id, logger);
}

// Rounds to the nearest multiple of the interval, with halves going up. For a one-minute interval,
// 89 s after the epoch has remainder 29 and gives 60 s, while 90 s has remainder 30 and gives 120
// s. A zero or negative interval returns the time unchanged, which also keeps the modulo from
// dividing by zero.
WallTime RoundToInterval(WallTime now, Duration interval) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
  if (d <= 0) return now;
  auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Multiples are counted from the start of year 1, as the compactor's times are; for an
  // interval that divides a day they fall where multiples from the Unix epoch do.
  constexpr __int128 kYearOneToEpoch = __int128{62'135'596'800} * 1'000'000'000;
  // The offset is about 6.2e19 ns, beyond a 64-bit integer, so the sum needs 128 bits; the
  // remainder is smaller than d and fits again. The origin matters for an interval such as 7
  // minutes: the offset leaves 60 s over, so a multiple falls 360 s after the epoch and not at 420
  // s.
  auto r = static_cast<int64_t>((kYearOneToEpoch + t) % d);
  if (r < 0) r += d;
  int64_t rounded = (2 * r >= d) ? t - r + d : t - r;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(rounded)));
}

// The later initialisers read the member deps_, since the parameter has been moved from, and name_
// reads clock_. Members are initialised in declaration order, so deps_ must stay declared before
// those that use it, and clock_ before name_.
S3Repo::S3Repo(S3Deps deps, std::shared_ptr<BaseRepo> base)
    : deps_(std::move(deps)),
      base_(std::move(base)),
      tm_(deps_.tm),
      logger_(deps_.logger ? *deps_.logger : runtime::GetDefaultLogger()),
      clock_(deps_.clock != nullptr ? *deps_.clock : SystemClock()),
      name_(Sprintf("metric_s3_repo_%d", UnixMillis(clock_.Now()))) {}

// Stop joins the task, which holds a plain pointer to this object, so it must have run before the
// members go away.
S3Repo::~S3Repo() {
  if (running_.load()) (void)Stop();
}

// A missing, zero or negative setting means one minute. The interval governs the compactor
// registration and the rounding of its paths; BufferedPush keeps its own one-minute rhythm
// whatever is set here.
Duration S3Repo::FlushInterval() const {
  if (deps_.conf.FlushIntervalMinutes && *deps_.conf.FlushIntervalMinutes > 0) {
    return std::chrono::minutes(*deps_.conf.FlushIntervalMinutes);
  }
  return std::chrono::minutes(1);
}

std::shared_ptr<S3Repo> NewS3Repo(S3Deps deps, std::shared_ptr<BaseRepo> base,
                                  std::shared_ptr<model::ICompactorClient> compactor) {
  auto repo = std::make_shared<S3Repo>(std::move(deps), std::move(base));
  // Done here and not in the constructor because subscribing needs shared_from_this, which works
  // only once a shared_ptr owns the object. It also comes before the task starts, so metrics_ch_
  // is settled before the task can flush anything.
  if (repo->deps_.conf.EnableCompaction && compactor) repo->SetUpCompaction(compactor);
  repo->running_ = true;
  // The task gets a plain pointer on purpose: a shared_ptr held by the running loop would keep the
  // repository alive, and the destructor that stops the loop could never run.
  repo->task_ = runtime::StartTask(repo->logger_, repo->name_, [r = repo.get()] {
    r->BufferedPush();
  });
  return repo;
}

// Any failure here is logged and leaves metrics_ch_ null, which is what makes WriteMetrics upload
// files instead. A subscription already made stays until Stop removes it.
void S3Repo::SetUpCompaction(const std::shared_ptr<model::ICompactorClient>& compactor) {
  // Without the status events a compactor that went down would never be noticed, and the points
  // would pile up in its client: such a repository uploads files instead.
  if (!deps_.events) {
    logger_.Error(
        "Failed to subscribe to %s. Metrics won't be uploaded when compaction is down, err: %v",
        model::kCompactClientStatusChangedEvent, Error("no event manager"));
    return;
  }
  if (auto r = deps_.events->Subscribe(model::kCompactClientStatusChangedEvent,
                                       model::kWildcardScope, shared_from_this());
      !r) {
    logger_.Error(
        "Failed to subscribe to %s. Metrics won't be uploaded when compaction is down, err: %v",
        model::kCompactClientStatusChangedEvent, r.error());
    return;
  }
  subscribed_ = true;
  // The compactor counts as up until an event says otherwise.
  compactor_status_ = true;
  int64_t limit = kDefaultCompactionByteLimit;
  if (deps_.conf.FlushByteLimitMB && *deps_.conf.FlushByteLimitMB > 0) {
    // Megabytes are decimal here: a setting of 5 gives 5,000,000 bytes.
    limit = *deps_.conf.FlushByteLimitMB * 1'000'000;
  }
  if (auto r = compactor->RegisterFQDestination(kMetricCompactionDestination, "metric",
                                                "DataPoint", FlushInterval(), limit);
      !r) {
    logger_.Error("Failed to register fq metrics for compaction, err: %v", r.error());
    return;
  }
  auto ch = std::make_shared<Channel<model::CompactDataItem>>(kCompactionHandOffSize);
  if (auto r = compactor->RegisterSource(kMetricCompactionDestination,
                                         kMetricCompactionDestination, "DataPoint", true, ch);
      !r) {
    logger_.Error("Failed to register FQ metrics for compaction, err: %v", r.error());
    ch->Close();
    return;
  }
  // Set last, so a non-null channel means that both registrations succeeded.
  metrics_ch_ = std::move(ch);
}

// Success means the item was queued, not written: a later upload failure does not come back
// through this call. The send has no deadline, so a full queue blocks the caller until the task
// makes room or Stop closes the queue.
Result<void> S3Repo::Push(const std::shared_ptr<const RepoItem>& item) {
  if (!running_.load()) return Errorf("unable to push to s3, repo already stopped");
  if (buffer_ch_.closed()) return Errorf("unable to push metrics to s3, repo already stopped");
  // Stop closes the queue, which ends a push waiting for room.
  if (!buffer_ch_.Send(Background(), item)) {
    return Errorf("unable to push metrics to s3, repo already stopped");
  }
  return Ok();
}

// The loop of the background task and the sole user of the local buffer, which therefore needs no
// lock. It wakes on a one-second tick or on a queued item and ends when the closed queue has been
// drained.
void S3Repo::BufferedPush() {
  auto ticker = clock_.NewTicker(std::chrono::seconds(1));
  if (!ticker) {
    logger_.Error("S3 metric repo could not start its ticker, err: %v", ticker.error());
    return;
  }
  std::vector<std::shared_ptr<const RepoItem>> buffer;
  WallTime next_flush{};
  auto flush = [&] {
    if (auto r = FlushBuffer(buffer); !r) {
      logger_.Error("Error flushing buffer to s3, err: %v", r.error());
    }
    // The buffer is emptied after a failed push as well, so a batch is handed to base_ once and
    // not retried from here.
    buffer.clear();
  };
  while (true) {
    std::optional<WallTime> tick;
    std::optional<std::shared_ptr<const RepoItem>> request;
    int fired = Select({RecvCase((*ticker)->C(), tick), RecvCase(buffer_ch_, request)});
    if (fired == 0) {
      // next_flush starts at the epoch and stays in the past after a flush, so ticks with an empty
      // buffer do reach flush; FlushBuffer returns at once for them.
      if (clock_.Now() < next_flush) continue;
      flush();
      continue;
    }
    if (!request) {
      // Stopped: the queue is closed and every request it held is in the buffer.
      logger_.Trace("S3 metric repo is stopping so it will flush remaining %d items in buffer",
                    static_cast<int64_t>(buffer.size()));
      flush();
      break;
    }
    if (!*request) continue;
    buffer.push_back(std::move(*request));
    // The first item of a batch sets the deadline, and later ones join without moving it. An item
    // at 12:00:20 sets 12:00:57; one at 12:00:58 also gets 12:00:57, already past, so its batch
    // goes out on the next tick.
    if (buffer.size() == 1) {
      next_flush = std::chrono::floor<std::chrono::minutes>(clock_.Now()) + std::chrono::seconds(57);
      logger_.Trace("Next flush time is set to %s for s3 metric repo", TimeOfDay(next_flush));
    }
  }
  (*ticker)->Stop();
}

// Joins the points in arrival order into one item. Options, Write and Wrong come from the first
// request, and those of the others are dropped, so batching relies on requests being
// interchangeable in these respects.
Result<void> S3Repo::FlushBuffer(const std::vector<std::shared_ptr<const RepoItem>>& requests) {
  if (requests.empty()) return Ok();
  const auto& first = requests.front();
  auto merged = std::make_shared<RepoItem>(RepoItem{
      .Points = {}, .Options = first->Options, .Write = first->Write, .Wrong = first->Wrong});
  for (const auto& r : requests) {
    merged->Points.insert(merged->Points.end(), r->Points.begin(), r->Points.end());
  }
  // The queued item holds the repository weakly and so does not prolong its life. When the last
  // flush is run from the destructor the weak pointer has already expired, and Write is given a
  // null repository.
  return base_->Push(BoundItem(std::shared_ptr<const RepoItem>(std::move(merged)),
                               std::weak_ptr<S3Repo>(weak_from_this())));
}

WriteOutcome S3Repo::WriteMetrics(const Context& ctx,
                                  const std::vector<model::DataPoint>& points) {
  WriteOutcome out{.Stats = GenerateStats(points, &deps_.conf, "s3"), .Err = std::nullopt};
  WallTime now = clock_.Now();
  if (metrics_ch_ && compactor_status_.load()) {
    // Batches of the same interval share one path. With a one-minute interval, a write at 12:00:57
    // rounds up to 12:01:00. Sprintf fills in the time alone; "{size}" stays in the path
    // literally.
    int64_t at = UnixMillis(RoundToInterval(now, FlushInterval()));
    std::string path = Sprintf("timestamp=%d&size={size}&encoding=avro", at);
    // The points the statistics count: the compactor gets what the S3 flags let through.
    std::vector<model::DataPoint> wanted;
    for (const auto& p : points) {
      if (DataPointSupportedForBackend(p, &deps_.conf, "s3")) wanted.push_back(p);
    }
    size_t sent = 0;
    for (const auto& p : wanted) {
      model::CompactDataItem item{.DestinationPath = path,
                                  .Data = std::make_shared<const model::DataPoint>(p),
                                  .Size = p.ByteSize()};
      // A hand-off closed by Stop refuses the send: the rest goes up as a file below.
      if (!metrics_ch_->Send(ctx, std::move(item))) break;
      ++sent;
    }
    // If 5 points are wanted and the third send is refused, sent is 2 and the last 3 go into a
    // file, so no point is delivered both ways. With no wanted points both sides are 0 and nothing
    // is uploaded.
    if (sent == wanted.size()) return out;
    std::vector<model::DataPoint> rest(wanted.begin() + static_cast<std::ptrdiff_t>(sent),
                                       wanted.end());
    return WriteMetricsFile(ctx, rest, now);
  }
  return WriteMetricsFile(ctx, points, now);
}

// The file is encoded before the link is requested because the request states its compressed size.
// A failure at encoding, link or upload returns the error with empty statistics, so nothing is
// counted as sent.
WriteOutcome S3Repo::WriteMetricsFile(const Context& ctx,
                                      const std::vector<model::DataPoint>& points, WallTime now) {
  WriteOutcome out{.Stats = GenerateStats(points, &deps_.conf, "s3"), .Err = std::nullopt};
  auto file = EncodeMetricsFile(points, deps_.conf, deps_.org_id, logger_);
  if (!file) return {.Stats = {}, .Err = file.error()};
  // The point count decides, not the data size: a Parquet file without rows still has bytes for
  // its header and footer.
  if (file->Count == 0) return {};
  auto size = static_cast<int64_t>(file->Data.size());
  std::string args = Sprintf("timestamp=%d&size=%d", UnixMillis(now), size);
  if (deps_.conf.UseAvroEncoding) args += "&encoding=avro";
  auto link = deps_.admin->GetPreSignedPathAndURL(ctx, "metric", args);
  if (!link) return {.Stats = {}, .Err = link.error()};
  if (!*link || (*link)->URL.empty()) {
    return {.Stats = {}, .Err = Errorf("presigned link answer for metric has no URL")};
  }
  // A view into file->Data without a copy, so the file must stay alive and unchanged until the
  // upload returns.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->Data.data()),
                                 file->Data.size());
  if (auto up = deps_.admin->PresignedUpload(ctx, bytes, "metric", (*link)->URL); !up) {
    return {.Stats = {}, .Err = up.error()};
  }
  logger_.Debug("Uploaded metrics to S3: count: %d, args: %s, s3_key: %s",
                static_cast<int64_t>(file->Count), args, (*link)->Path);
  auto entry = std::make_shared<model::StreamStats>();
  entry->NumBytes = static_cast<int32_t>(size);
  entry->NumUncompressedBytes = out.Stats.NumBytes;
  entry->NumLines = out.Stats.NumLines;
  out.Stats.GranularStats[model::OutgoingDataKey{"", "metric"}] = entry;
  // The raw size must be saved before NumBytes is overwritten. For 1000 raw bytes in a 200-byte
  // file this yields NumUncompressedBytes 1000 and NumBytes 200; in the reverse order both would
  // be 200.
  out.Stats.NumUncompressedBytes = out.Stats.NumBytes;
  out.Stats.NumBytes = static_cast<int32_t>(size);
  return out;
}

// A false payload sends the following writes to file uploads, and a later true brings the hand-off
// back if it was registered. A payload that is not a bool leaves the status as it was.
void S3Repo::ProcessEvent(const model::EventData& event) {
  if (event.Type != model::kCompactClientStatusChangedEvent) return;
  if (const auto* up = event.Payload.As<bool>()) compactor_status_ = *up;
}

Result<void> S3Repo::Stop() {
  bool expected = true;
  // The exchange lets one caller do the shutdown. Any other call returns Ok at once, possibly
  // while the first is still waiting.
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  if (subscribed_ && deps_.events) {
    deps_.events->Unsubscribe(model::kCompactClientStatusChangedEvent, model::kWildcardScope,
                              *this);
  }
  logger_.Debug("S3 metric repo is stopping");
  // Closing the hand-off first frees a write blocked on it and makes the final batch go up as a
  // file.
  if (metrics_ch_) metrics_ch_->Close();
  buffer_ch_.Close();
  // Closing the queue makes BufferedPush flush what is left and return. The join ensures that this
  // last item has been pushed to base_ before the wait on base_ begins; waiting first could miss
  // it.
  if (task_.joinable()) task_.Join();
  base_->WaitForGracefulStop();
  // The backend client is the run's, shared by every component: it is not stopped here.
  logger_.Debug("S3 metric repo is stopped");
  return Ok();
}

}  // namespace fq::backend::repo::metric
