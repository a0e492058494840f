/*
 * Delivers health rows to the store the backend assigns: bulk writes to Elasticsearch, or gzipped
 * objects uploaded through presigned links, with a no-op repository beside them.
 * CreateRepoIfNeeded looks up the assignment and passes it, with the previous repository, to
 * SelectRepo; CreateRepo picks the implementation by the payload's dynamic type. Rows enter
 * through WriteEntries, which reports failure in the outcome's Err. On the object-store path a
 * data object goes up before its index object, since the index holds the path from the data
 * object's link.
 */
#include "fq/backend/repo/health/repo.h"

#include <mutex>
#include <system_error>

#include "fq/backend/repo/log/repo.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/record.h"
#include "fq/runtime/start_task.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::backend::repo::health {

namespace elastic = stores::elastic;

// The logger goes through LoggerOrDefault, so the methods use logger_ without a null check. The
// throttle manager is kept as passed and may be null, which IsThrottled reads as not throttled.
ElasticRepo::ElasticRepo(std::shared_ptr<BaseRepo> base,
                         std::shared_ptr<stores::health::DefaultRepo> store,
                         std::shared_ptr<elastic::DefaultClient> client,
                         std::shared_ptr<model::ThrottleManager> tm,
                         std::shared_ptr<runtime::Logger> logger, Duration write_wait)
    : base_(std::move(base)),
      store_(std::move(store)),
      client_(std::move(client)),
      tm_(std::move(tm)),
      logger_(LoggerOrDefault(std::move(logger))),
      write_wait_(write_wait) {}

Result<void> ElasticRepo::Stop() {
  // exchange returns the old value, so one caller does the work and a later or concurrent call
  // returns Ok at once, possibly before the first has finished.
  if (stopped_.exchange(true)) return Ok();
  // The drain comes before the client stops, because items still in flight may need the client for
  // their writes.
  base_->WaitForGracefulStop();
  return client_->Stop();
}

WriteOutcome ElasticRepo::WriteEntries(const Context& ctx, std::string_view data_set,
                                       const std::vector<model::HealthEntry>& entries) {
  WriteOutcome out;
  // The last confirmation ends the wait (nothing polls for it), so an empty list, having none
  // to wait for, succeeds at once.
  if (data_set == "diagnostic" || entries.empty()) return out;
  // A context that is already done ends the call here, before any row is queued.
  if (auto done = ctx.Err()) {
    out.Err = *done;
    return out;
  }
  // Expects one outcome per row. Its failure and success callbacks feed it, and Await below turns
  // what they recorded into a single result.
  stores::logrepo::internal::SendState state(entries.size());
  const int64_t total = static_cast<int64_t>(entries.size());
  // Shared and captured by value, so a confirmation that arrives after this function has timed out
  // still counts on live memory.
  auto written = std::make_shared<std::atomic<int64_t>>(0);
  elastic::SuccessCallback on_success = [settle = state.OnSuccess(), written, total,
                                         logger = logger_] {
    // fetch_add returns the value before the addition, so adding 1 gives this row's own rank: the
    // third confirmation of 10 reads 2 and logs 3/10. Concurrent callbacks get distinct numbers.
    const int64_t n = written->fetch_add(1) + 1;
    logger->Trace("Successfully wrote %d/%d health entries", n, total);
    // Settling comes after the trace, since the last row to settle can release the waiting call.
    settle();
  };
  // When the batch cannot be queued, the call returns without waiting for confirmations.
  if (auto queued = store_->BulkWriteHealthEntries(ctx, entries, state.OnFailure(), on_success);
      !queued) {
    out.Err = Errorf("failed to send health data, err: %v", queued.error());
    return out;
  }
  using End = stores::logrepo::internal::SendOutcome::End;
  auto waited = state.Await(ctx, write_wait_);
  switch (waited.end) {
    case End::kSettled:
      // Every row has reported by now, yet some may have been refused; the refusals then become
      // the error of the whole call.
      if (!waited.refusals) out.Err = waited.refusals.error();
      break;
    case End::kTimedOut:
      // With 10 rows, 7 confirmed and 1 refused when the wait runs out, the text reads
      // success/total=7/10 and an error count of 1; the other 2 rows have no known outcome.
      out.Err = Errorf(
          "failed to finish flushing of data to Elastic within %v. success/total=%d/%d, async "
          "write error count: %d",
          write_wait_, waited.successes, waited.total, waited.failed);
      break;
    case End::kCallerDone:
      logger_->DebugC(ctx, "context is done so returning from WriteEntries");
      // The fallback text keeps Err set even if the context yields no error of its own, so an
      // abandoned wait is not taken for a success.
      out.Err = ctx.Err().value_or(Error("context canceled"));
      break;
  }
  return out;
}

// The clock is held by reference and must outlive the repository.
S3Repo::S3Repo(std::shared_ptr<BaseRepo> base, std::shared_ptr<model::AdminClient> admin,
               std::shared_ptr<model::ThrottleManager> tm, std::shared_ptr<runtime::Logger> logger,
               Clock& clock)
    : base_(std::move(base)),
      admin_(std::move(admin)),
      tm_(std::move(tm)),
      logger_(LoggerOrDefault(std::move(logger))),
      clock_(clock) {}

Result<void> S3Repo::Stop() {
  if (stopped_.exchange(true)) return Ok();
  base_->WaitForGracefulStop();
  // The backend client is the run's, shared by every component: it is not stopped here.
  return Ok();
}

std::pair<std::vector<model::HealthEntry>, std::vector<model::HealthEntry>> SplitEntriesByStatus(
    const std::vector<model::HealthEntry>& entries) {
  std::pair<std::vector<model::HealthEntry>, std::vector<model::HealthEntry>> out;
  // The conditional picks one of the two vectors by reference and appends a copy of the row to it.
  // The comparison is case-sensitive: statuses "ok", "OK" and "failed" leave one row in first and
  // two in second.
  for (const auto& e : entries) (e.Status == "ok" ? out.first : out.second).push_back(e);
  return out;
}

Result<void> CompressItemAsNewLineDelimited(std::string_view bytes,
                                            codec::compress::Writer& stream) {
  // A failed write returns before the line feed, so the caller sees the error of the row itself.
  if (auto w = stream.Write(bytes); !w) return w;
  return stream.Write("\n");
}

namespace {

// One gzip stream over `out`, fed by `fill`; the close error is returned.
Result<std::string> Gzipped(const std::function<void(codec::compress::Writer&)>& fill) {
  std::string out;
  codec::StringSink sink(&out);
  auto gz = codec::compress::GzipWriter::New(&sink, {});
  if (!gz) return std::unexpected(gz.error());
  // fill has no result, so the callbacks passed in deal with write errors themselves, and the
  // stream is closed in either case.
  fill(**gz);
  // Close must precede the return of out: it flushes the remaining compressed data and writes the
  // gzip trailer, without which the object would be truncated.
  if (auto closed = (*gz)->Close(); !closed) return std::unexpected(closed.error());
  return out;
}

}  // namespace

// Writes one JSON document per line. A row that cannot be encoded is skipped and the rest still go
// out: of 3 rows with a bad second one, the result holds 2 lines.
Result<std::string> S3Repo::CompressAndEncode(const std::vector<model::HealthEntry>& entries) {
  return Gzipped([&](codec::compress::Writer& gz) {
    for (const auto& e : entries) {
      auto json = codec::EncodeJson(e);
      if (!json) {
        if (logger_->TraceOn()) {
          logger_->Trace("Failed to json encode health entry %s, err: %v", e.Name, json.error());
        }
        continue;
      }
      if (auto w = CompressItemAsNewLineDelimited(*json, gz); !w && logger_->TraceOn()) {
        logger_->Trace("Failed to write compressed health entry %s, err: %v", e.Name, w.error());
      }
    }
  });
}

// Requests a link for an object described by query, then sends data to the link's URL. The link is
// returned so that the caller can use its Path, which the index objects record.
Result<model::PresignedPathResponse> S3Repo::Upload(const Context& ctx, std::string_view data_set,
                                                    const std::string& query,
                                                    const std::string& data) {
  auto link = admin_->GetPreSignedPathAndURL(ctx, data_set, query);
  if (!link) return std::unexpected(link.error());
  // The request can succeed and still carry no usable link, so the value inside the result and its
  // URL are checked before being used.
  if (!*link || (*link)->URL.empty()) {
    return Errorf("presigned link answer for %s has no URL", data_set);
  }
  // A view over the caller's string, not a copy; data has to stay unchanged until the upload
  // returns.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (auto up = admin_->PresignedUpload(ctx, bytes, data_set, (*link)->URL); !up) {
    return std::unexpected(up.error());
  }
  return **link;
}

// Uploads one partition's data object, then the index object that points to it. The first failing
// step ends the call, so no index is sent for data whose upload failed.
Result<void> S3Repo::HandleUpload(const Context& ctx,
                                  const std::vector<model::HealthEntry>& entries,
                                  const std::string& data, std::string_view status, int64_t ts) {
  // The size is that of the compressed bytes. For status "nok", ts 5000 and 512 bytes the query is
  // type=health_data&status=nok&timestamp=5000&size=512.
  auto link = Upload(ctx, "health",
                     Sprintf("type=%s&status=%s&timestamp=%d&size=%d", "health_data", status, ts,
                             static_cast<int64_t>(data.size())),
                     data);
  if (!link) return std::unexpected(link.error());
  logger_->Trace("Successfully wrote %d health entries with status: %s",
                 static_cast<int64_t>(entries.size()), status);
  auto line = codec::EncodeJson(model::S3HealthIndex{.Path = link->Path});
  if (!line) return Errorf("failed to marshal health index struct, err: %v", line.error());
  auto index = Gzipped([&](codec::compress::Writer& gz) {
    if (auto w = CompressItemAsNewLineDelimited(*line, gz); !w && logger_->TraceOn()) {
      logger_->Trace("Failed to write compressed health index entry for path %s, err: %v",
                     link->Path, w.error());
    }
  });
  if (!index) return std::unexpected(index.error());
  // Status and timestamp repeat those of the data object, while the size is that of the compressed
  // index.
  auto index_link = Upload(ctx, "health",
                           Sprintf("type=%s&status=%s&timestamp=%d&size=%d", "health_index",
                                   status, ts, static_cast<int64_t>(index->size())),
                           *index);
  if (!index_link) return std::unexpected(index_link.error());
  logger_->Trace("Successfully uploaded health index for file: %s under path: %s", link->Path,
                 index_link->Path);
  return Ok();
}

Result<void> S3Repo::UploadDiagnosticIndex(const Context& ctx, int64_t ts,
                                           const model::PresignedPathResponse& data_link) {
  // MeasuredAt is read from the clock now, after the data upload, so it can be later than ts,
  // which was taken before compression.
  auto line = codec::EncodeJson(
      model::S3DiagnosticIndex{.Path = data_link.Path, .MeasuredAt = clock_.Now()});
  if (!line) return Errorf("failed to marshal diagnostic index struct, err: %v", line.error());
  auto index = Gzipped([&](codec::compress::Writer& gz) {
    if (auto w = CompressItemAsNewLineDelimited(*line, gz); !w && logger_->TraceOn()) {
      logger_->Trace("Failed to write compressed diagnostic index entry for data path %s, err: %v",
                     data_link.Path, w.error());
    }
  });
  if (!index) return std::unexpected(index.error());
  // The type is "health_index" here too; the "diagnostic" data set and the absent status set this
  // request apart from the health one.
  auto link = Upload(ctx, "diagnostic",
                     Sprintf("type=%s&timestamp=%d&size=%d", "health_index", ts,
                             static_cast<int64_t>(index->size())),
                     *index);
  if (!link) return std::unexpected(link.error());
  logger_->Trace("Successfully uploaded diagnostic index for file: %s under path: %s",
                 data_link.Path, link->Path);
  return Ok();
}

// Splits the rows and handles the two partitions at the same time, nok on a task thread and ok on
// the calling thread. A failure in one does not stop the other, and both are collected in errs.
WriteOutcome S3Repo::WriteEntries(const Context& ctx, std::string_view data_set,
                                  const std::vector<model::HealthEntry>& entries) {
  auto [ok, nok] = SplitEntriesByStatus(entries);
  // Read once, so all objects of one call carry the same timestamp. The cast truncates to whole
  // milliseconds: 1999.9 ms becomes 1999.
  const int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                         clock_.Now().time_since_epoch())
                         .count();
  // Guards errs, which both threads may append to.
  std::mutex mu;
  multierr::Error errs;
  auto fail = [&](Error e) {
    std::lock_guard lock(mu);
    errs.Append(std::move(e));
  };
  auto nok_task = [&] {
    if (nok.empty() || data_set == "diagnostic") return;
    auto data = CompressAndEncode(nok);
    if (!data) {
      fail(Errorf("failed to compress and encode nok health entries, err: %v", data.error()));
      return;
    }
    if (auto r = HandleUpload(ctx, nok, *data, "nok", ts); !r) fail(r.error());
  };
  // The task refers to locals of this function, so the thread must be joined before they go out of
  // scope.
  Task nok_thread;
  try {
    nok_thread = runtime::StartTask(*logger_, "health-s3-nok-upload", nok_task);
  } catch (const std::system_error&) {
    nok_task();  // no thread to spare: one partition after the other
  }
  if (!ok.empty()) {
    auto data = CompressAndEncode(ok);
    if (!data) {
      fail(Errorf("failed to compress and encode ok health entries, err: %v", data.error()));
    } else if (data_set == "health") {
      if (auto r = HandleUpload(ctx, ok, *data, "ok", ts); !r) fail(r.error());
    } else if (data_set == "diagnostic") {
      auto link = Upload(ctx, "diagnostic",
                         Sprintf("type=%s&timestamp=%d&size=%d", "health_data", ts,
                                 static_cast<int64_t>(data->size())),
                         *data);
      // The index needs the path in this link, so a failed data upload is recorded and no index is
      // attempted.
      if (!link) {
        fail(link.error());
      } else {
        if (logger_->TraceOn()) {
          logger_->Trace("Successfully wrote %d diagnostic entries", static_cast<int64_t>(ok.size()));
        }
        if (auto r = UploadDiagnosticIndex(ctx, ts, *link); !r) fail(r.error());
      }
    } else {
      fail(Errorf("received health entries with incorrect data type:%s", data_set));
    }
  }
  // The thread is not joinable if it could not be started and the partition ran inline. Joining
  // before errs is read makes the nok failures visible and lets the read go without the lock.
  if (nok_thread.joinable()) nok_thread.Join();
  WriteOutcome out;
  if (auto r = errs.AsResult(); !r) out.Err = r.error();
  return out;
}

Result<void> NoOpRepo::Push(output::Item) {
  // This class stores the logger as passed, without a default, hence the null check.
  if (logger_) logger_->Trace("Received streamer item to no-op health repo");
  return Ok();
}

// Tries the S3 payload type first, then the Elasticsearch one. A null payload fails both casts and
// ends in the unsupported-type error, shown as "<nil>".
Result<std::shared_ptr<Repo>> CreateRepo(const Deps& deps,
                                         const std::shared_ptr<model::BackendPayload>& payload) {
  if (std::dynamic_pointer_cast<model::HealthS3Payload>(payload)) {
    auto streamer = deps.factory->GetOrCreateStreamer(kS3Streamer);
    if (!streamer) {
      return Errorf("failed to get or create streamer from factory, err: %v", streamer.error());
    }
    auto base =
        std::make_shared<BaseRepo>(payload->UniqueCode(), deps.logger, *streamer, deps.GetClock());
    deps.Log().Debug("Successfully changed health backend to s3");
    return std::shared_ptr<Repo>(std::make_shared<S3Repo>(
        std::move(base), deps.discovery->GetAdminClient(), deps.discovery->GetThrottleManager(),
        deps.logger, deps.GetClock()));
  }
  auto es = std::dynamic_pointer_cast<model::ElasticResourcePayload>(payload);
  if (!es) {
    return Errorf("health backend payload type: %s is not supported by this version of agent",
                  payload ? TypeName(typeid(*payload)) : std::string("<nil>"));
  }
  // Obtained before the client is built, so a failure here leaves no client to stop.
  auto streamer = deps.factory->GetOrCreateStreamer(kElasticStreamer);
  if (!streamer) {
    return Errorf("failed to get or create streamer from factory, err: %v", streamer.error());
  }
  // Health rows go to the fixed index kIndex, not to the index named in the payload.
  auto client = log::NewElasticClient(deps, *es, std::string(kIndex),
                                      Sprintf("%s-health-client", kElasticStreamer),
                                      {elastic::WithHealthBulkIndexerEnabled()});
  if (!client) return client.error();
  auto store = stores::health::NewRepo(std::string(stores::logrepo::kStoreName), *client);
  // An address URL can carry a user name and password, so addresses pass through StripUserInfo,
  // and the cloud ID through MaskCloudID, before they are logged.
  if (!es->CloudID.empty()) {
    deps.Log().Debug("Successfully changed health backend to elastic cloudID: %s",
                     elastic::MaskCloudID(es->CloudID));
  } else {
    std::vector<std::string> addresses;
    for (const auto& a : es->Addresses) addresses.push_back(elastic::StripUserInfo(a));
    deps.Log().Debug("Successfully changed health backend to elastic address: %v", addresses);
  }
  auto base = std::make_shared<BaseRepo>(es->UniqueCode(), deps.logger, *streamer, deps.GetClock());
  return std::shared_ptr<Repo>(
      std::make_shared<ElasticRepo>(std::move(base), std::move(store), *client,
                                    deps.discovery->GetThrottleManager(), deps.logger));
}

Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous) {
  auto backends = deps.discovery->GetBackends("health");
  // Only the first backend counts. A failed lookup or an empty list gives no code to look for.
  std::string wanted = backends && !backends->empty() ? (*backends)[0]->UniqueCode() : "";
  // The callbacks capture locals by reference, so s must not outlive this call. create reads the
  // first backend and may run only when the lookup succeeded with a non-empty list.
  Selection<Repo> s{
      .kind = "health",
      .title = "Health",
      .trace_missing = true,
      .no_op = [&] { return std::shared_ptr<Repo>(std::make_shared<NoOpRepo>(deps.logger)); },
      .create = [&] { return CreateRepo(deps, (*backends)[0]); }};
  return SelectRepo<Repo>(deps.Log(), backends, wanted, previous, s);
}

}  // namespace fq::backend::repo::health
