/*
 * Stores finished archive files in an S3-compatible store, Azure Blob or a local folder through
 * one shared destination class. Convert gathers a batch's archive items into one list, and Send
 * passes such a list to the post function of the spec, the part in which the three kinds differ.
 * Each factory at the end builds that function with copies of what it needs, then moves the spec
 * into the destination. Send, the health hook and the stop hook share the upload counters. When a
 * post fails, Send works out which archives are still to be stored and reports only those.
 */
#include "fq/archive/graph/destination.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "fq/archive/pusher.h"
#include "fq/archive/runtime.h"
#include "fq/archive/staged_file.h"
#include "fq/base/format.h"
#include "fq/item/typed.h"
#include "fq/metrics/instruments.h"
#include "fq/output/convert.h"
#include "fq/output/sender.h"
#include "fq/output/streamer.h"

namespace fq::archive::graph {

// Owned jointly by the destination and its two hooks, so a hook never reaches through the
// destination to find it. Users check each counter for null before using it.
struct ArchiveDestination::Counters {
  std::shared_mutex mu;  // the two change and are read together
  std::shared_ptr<metrics::Counter> uploads;
  std::shared_ptr<metrics::Counter> latency_ms;
};

namespace {

// The result is copied into the post closures, which run long after the factory's view reference
// has gone.
archive::UploadRuntime UploadRuntimeOf(const output::DestinationView& view) {
  return {.agent_mode = view.agent_mode, .clock = view.clock, .logger = view.logger};
}

// The log lines the archives hold: what a unit given up on counts as dropped.
std::map<std::string, int64_t> LinesOf(const ArchiveList& list) {
  // Two archives of 100 and 250 lines give a single entry of 350 under the log type.
  int64_t lines = 0;
  for (const auto& a : list) lines += a.LineCount;
  return {{std::string(item::type::kLog), lines}};
}

// An archive destination's streamer has the archive outputs' workers, whatever its node says.
output::DestinationView WithArchiveWorkers(output::DestinationView view) {
  view.workers = kArchiveOutputWorkers;
  return view;
}

}  // namespace

// The base class is initialized first and reads the names from spec while it is still whole; only
// then does spec_ take it over. The constructor body must therefore use spec_, not spec.
ArchiveDestination::ArchiveDestination(const output::DestinationView& view,
                                       model::Features features, ArchiveDestinationSpec spec)
    : output::SenderDestination<ArchiveList>(WithArchiveWorkers(view), std::move(features),
                                             spec.name, spec.integration_name, spec.streamer_name),
      spec_(std::move(spec)),
      counters_(std::make_shared<Counters>()) {
  const metrics::FixedTagGauges gauges(view.tag);
  Clock& clock = view.clock != nullptr ? *view.clock : SystemClock();
  // Both counters cover the same ten minutes, so dividing the latency sum by the upload count
  // gives the average for that window.
  counters_->uploads =
      archive::BuildAgentCounter(gauges, clock, view.tag, view.HostName(),
                                 {"recent_uploads_10m", "count"}, metrics::kTenMinutes);
  counters_->latency_ms =
      archive::BuildAgentCounter(gauges, clock, view.tag, view.HostName(),
                                 {"recent_upload_latency_ms_10m", "sum"}, metrics::kTenMinutes);
  // The same setting steers Send: with a buffer, the files of failed archives must stay on disk
  // for the retries, and without one Send removes them.
  if (spec_.output_buffer) {
    core().streamer_opts.push_back(
        KeepFailedSends(*spec_.output_buffer, archive::kFailedItemsCheckInterval));
  }
  // Captures copies rather than the destination itself. The counters are stopped first, and the
  // hook's result is that of the client; a kind without a stop_client, such as Azure Blob or the
  // local folder, reports success.
  stop_hook_ = [counters = counters_, stop_client = spec_.stop_client]() -> Result<void> {
    if (counters->uploads) counters->uploads->Stop();
    if (counters->latency_ms) counters->latency_ms->Stop();
    return stop_client ? stop_client() : Result<void>{};
  };
  core().health_hook = [counters = counters_](fq::Health& h) {
    // Send adds to both counters under the exclusive lock, so this read cannot pair a new count
    // with an old sum. Four uploads with a sum of 1000 ms report 250; with no uploads the value is
    // 0, which avoids a division by zero.
    std::shared_lock lock(counters->mu);
    const double n = counters->uploads ? counters->uploads->Get() : 0;
    const double sum = counters->latency_ms ? counters->latency_ms->Get() : 0;
    h.Metrics["recent_upload_latency_avg_ms"] = Value(n > 0 ? sum / n : 0.0);
  };
}

ArchiveDestination::~ArchiveDestination() = default;

Result<std::vector<output::Converted<ArchiveList>>> ArchiveDestination::Convert(
    item::ItemSpan items, const model::PushOptions& /*options*/) {
  std::vector<output::Converted<ArchiveList>> out;
  ArchiveList list;
  for (item::Item* it : items) {
    if (it == nullptr || it->DataType().Name != item::type::kArchive) continue;
    auto archive = item_factory().NewArchiveItem(*it);
    // An item that cannot be read is recorded, logged and passed over, and the rest of the batch
    // goes on. Convert itself therefore returns no error.
    if (!archive) {
      KeepTrack(archive.error());
      logger().Error("Failed to get archive item, err: %v", archive.error());
      continue;
    }
    if (auto data = output::CreateArchiveData(**archive)) list.push_back(std::move(*data));
  }
  // The std::move here is only a cast: LinesOf reads the list before emplace_back builds the
  // element from it, so the count is taken from the full list.
  if (!list.empty()) out.emplace_back(std::move(list), LinesOf(list));
  return out;
}

std::span<const std::string_view> ArchiveDestination::TypeNames() const {
  // Static because the returned span only points at the array. With a single name there is nothing
  // to choose between, so Decode ignores its type index.
  static constexpr std::string_view kNames[] = {"[]types.ArchiveData"};
  return kNames;
}

Result<std::string> ArchiveDestination::Encode(const ArchiveList& list) const {
  return archive::EncodeArchiveList(list);
}

Result<ArchiveList> ArchiveDestination::Decode(size_t /*type_index*/,
                                               std::string_view bytes) const {
  return archive::DecodeArchiveList(bytes);
}

output::SendOutcome ArchiveDestination::Send(const Context& ctx, const ArchiveList& list) {
  if (list.empty()) return output::SendOutcome::Sent();
  Clock& clock = runtime().clock != nullptr ? *runtime().clock : SystemClock();
  // Measured on the monotonic clock, so a change of the system time cannot distort the latency.
  const MonoTime start = clock.MonotonicNow();
  archive::PostedArchives done = spec_.post(ctx, list);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonotonicNow() - start);
  {
    // Taken only after the post has returned, so a slow upload does not block the health report.
    // The result has not been looked at yet: a failed attempt also counts as an upload and its
    // time enters the average.
    std::unique_lock lock(counters_->mu);
    if (counters_->uploads) counters_->uploads->Add(1);
    if (counters_->latency_ms) counters_->latency_ms->Add(static_cast<double>(ms.count()));
  }
  if (!done.result) {
    // Only what was not stored is sent again, kept or dropped.
    ArchiveList left;
    // The indexes refer to positions in list. For three archives, a left of {2} keeps just the
    // third, an empty left means that all were stored, and an absent one means that the whole unit
    // remains. An index past the end is ignored.
    if (done.left) {
      for (size_t i : *done.left) {
        if (i < list.size()) left.push_back(list[i]);
      }
    } else {
      left = list;
    }
    // Without an output buffer the unit is dropped here, and so are the archive files it still
    // holds (a spooled archive's); with one they wait for its retries.
    if (!spec_.output_buffer) {
      for (const auto& a : left) {
        if (!a.RawDataFile.empty()) archive::RemoveStagedFile(logger(), a.RawDataFile);
      }
    }
    if (left.empty()) {
      // Every archive is in place, one without its metadata.
      logger().Error("%s stored its archives, not all of their metadata, err: %v", spec_.name,
                     done.result.error());
      // Reported as sent despite the error, since another attempt would store the same archives a
      // second time under fresh identifiers.
      return output::SendOutcome::Sent(done.stats);
    }
    auto failed = output::SendOutcome::Failure(done.result.error());
    // Nothing was stored, so the plain failure stands for the whole unit. Had one of three
    // archives been left, the code below would return that one with its own line count.
    if (left.size() == list.size()) return failed;
    // Counted while left still holds its archives, because the next statement gives them away.
    auto lines = LinesOf(left);
    return output::SendOutcome::Rest(std::move(failed), std::move(left), std::move(lines),
                                     done.stats);
  }
  return output::SendOutcome::Sent(done.stats);
}

Result<std::shared_ptr<ArchiveDestination>> NewS3Destination(
    const output::DestinationView& view, model::Features features, const std::string& name,
    model::S3DestinationConf conf, stores::aws::Settings settings,
    std::optional<output::outputbuffer::Config> output_buffer,
    const archive::s3::UploadRepoFactory& create_repo) {
  // The defaults must be set before the repository and the suffix are prepared, as both are
  // derived from conf.
  if (conf.Compression.empty()) conf.Compression = "gzip";
  if (conf.Encoding.empty()) conf.Encoding = "json";
  auto repo = archive::s3::PrepareUploadRepo(settings, conf, create_repo);
  if (!repo) return std::unexpected(repo.error());
  ArchiveDestinationSpec spec;
  spec.name = Sprintf("S3-Strategy:%s", name);
  spec.integration_name = name;
  spec.streamer_name = std::string(archive::s3::StreamerName(conf.Cloud));
  spec.file_suffix = archive::s3::PrepareSuffix(conf);
  spec.output_buffer = std::move(output_buffer);
  // Shared because both the post and the stop closure need the client, and a std::function accepts
  // only captures that can be copied.
  std::shared_ptr<archive::s3::UploadRepository> shared = std::move(*repo);
  // Tag, host, bucket and suffix are captured by value: view and conf belong to this call, while
  // the closure runs later on the streamer's workers.
  spec.post = [up = UploadRuntimeOf(view), tag = view.tag, host = view.HostName(),
               bucket = conf.Bucket, suffix = spec.file_suffix,
               shared](const Context& ctx, const ArchiveList& list) {
    return archive::s3::PostArchivesDirectly(ctx, up, list, tag, host, bucket, suffix, *shared);
  };
  spec.stop_client = [shared]() -> Result<void> { return shared->Stop(); };
  if (view.logger) {
    view.logger->Debug("File suffix %q is selected for push strategy for %s and %s bucket",
                       spec.file_suffix, conf.Cloud, conf.Bucket);
  }
  // The spec is moved last, after the closures and the log line above have read its suffix.
  return output::Prepared(
      std::make_shared<ArchiveDestination>(view, std::move(features), std::move(spec)));
}

Result<std::shared_ptr<ArchiveDestination>> NewAzBlobDestination(
    const output::DestinationView& view, model::Features features, const std::string& name,
    archive::azblob::DestinationConf conf,
    std::optional<output::outputbuffer::Config> output_buffer,
    std::vector<stores::azure::blob::Option> client_options) {
  auto client =
      archive::azblob::CreateClient(conf.AccountName, conf.AccountKey, std::move(client_options));
  if (!client) return Errorf("failed to initialize azure blob client, err: %v", client.error());
  ArchiveDestinationSpec spec;
  spec.name = Sprintf("AzBlob-Strategy:%s", name);
  spec.integration_name = name;
  spec.streamer_name = "BLOB";
  spec.file_suffix = archive::azblob::PrepareSuffix(conf);
  spec.output_buffer = std::move(output_buffer);
  // Keeps a copy of the whole conf, since each upload needs it again, and no stop_client is set
  // for this kind.
  spec.post = [up = UploadRuntimeOf(view), tag = view.tag, host = view.HostName(),
               suffix = spec.file_suffix, conf,
               c = *client](const Context& ctx, const ArchiveList& list) {
    return archive::azblob::PostArchivesDirectly(ctx, up, list, tag, host, suffix, conf, *c);
  };
  return output::Prepared(
      std::make_shared<ArchiveDestination>(view, std::move(features), std::move(spec)));
}

Result<std::shared_ptr<ArchiveDestination>> NewLocalDestination(
    const output::DestinationView& view, model::Features features, const std::string& name,
    std::string mounted_path, archive::local::PusherConf conf,
    std::optional<output::outputbuffer::Config> output_buffer) {
  if (mounted_path.empty()) {
    std::error_code ec;
    // Resolved once, at creation, so a later change of the working folder does not move the
    // archives. Started in /srv/app, the destination writes below /srv/app/local-archive-files.
    // The error_code form returns a failure instead of throwing.
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return Error(ec.message());
    mounted_path = (cwd / archive::local::kDefaultFolder).string();
  }
  ArchiveDestinationSpec spec;
  spec.name = Sprintf("Localstorage-Strategy:%s", name);
  spec.integration_name = name;
  spec.streamer_name = "LocalStorage";
  spec.file_suffix = archive::local::PrepareSuffix(conf);
  spec.output_buffer = std::move(output_buffer);
  // Only the suffix derived from conf is kept, so conf itself plays no part once the destination
  // exists.
  spec.post = [up = UploadRuntimeOf(view), tag = view.tag, host = view.HostName(),
               suffix = spec.file_suffix,
               mounted_path](const Context& ctx, const ArchiveList& list) {
    return archive::local::PostArchivesDirectly(ctx, up, list, tag, host, suffix, mounted_path);
  };
  return output::Prepared(
      std::make_shared<ArchiveDestination>(view, std::move(features), std::move(spec)));
}

}  // namespace fq::archive::graph
