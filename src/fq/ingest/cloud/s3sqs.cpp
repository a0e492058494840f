/*
 * Moves log lines from S3 objects to an ingester, led by notifications on an SQS queue. Start
 * builds the two clients and launches two tasks: Poll calls Receive at each tick, and Receive
 * downloads the announced objects and sends their lines into the channel data_, from which Forward
 * hands them to the ingester. A message is deleted once its lines are in the channel, not once
 * they are ingested, so Forward empties the channel before it ends. life_mu_ puts Start and Stop
 * in order, while mu_ guards the last error, which Health reads.
 */
#include "fq/ingest/cloud/s3sqs.h"

#include "fq/base/backoff.h"
#include "fq/codec/json.h"
#include "fq/ingest/file/trigger.h"
#include "fq/ingest/runtime.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/registry.h"
#include "fq/runtime/start_task.h"
#include "fq/stores/aws/builder.h"
#include "fq/stores/aws/s3/client.h"

namespace fq::ingest::cloud {
namespace {

namespace sqs = stores::aws::sqs;

// Both default clients are built from this, so they share credentials, region and role. Path style
// is set only when asked for; otherwise the value that Settings starts with stands.
stores::aws::Settings SessionSettings(const model::SourceDef& def, const S3SqsSettings& s) {
  stores::aws::Settings out;
  model::S3Endpoint ep;
  ep.AccessKeyID = def.AWSAccessKeyID;
  ep.SecretAccessKey = def.AWSAccessSecret;
  ep.Region = def.AWSRegion;
  ep.RoleARN = def.RoleARN;
  ep.ExternalID = def.ExternalID;
  out.Endpoint = ep;
  if (s.force_path_style) out.ForcePathStyle = true;
  if (s.session) out.Base = *s.session;
  return out;
}

// Adapts the store client to the interface Receive works against, so that the settings can supply
// another implementation.
class LibraryS3 final : public S3Downloader {
 public:
  explicit LibraryS3(std::shared_ptr<stores::aws::s3::Client> c) : c_(std::move(c)) {}
  Result<std::string> DownloadObject(const Context& ctx, const std::string& bucket,
                                     const std::string& key) override {
    return c_->DownloadObject(ctx, bucket, key);
  }

 private:
  std::shared_ptr<stores::aws::s3::Client> c_;
};

class LibrarySqs final : public SqsQueue {
 public:
  explicit LibrarySqs(std::shared_ptr<sqs::Client> c) : c_(std::move(c)) {}
  Result<std::vector<sqs::Message>> ReceiveMessage(const Context& ctx, const std::string& url,
                                                   int max) override {
    return c_->ReceiveMessage(ctx, url, max);
  }
  Result<std::vector<sqs::DeleteFailure>> DeleteMessageBatch(
      const Context& ctx, const std::string& url,
      const std::vector<sqs::DeleteEntry>& entries) override {
    return c_->DeleteMessageBatch(ctx, url, entries);
  }

 private:
  std::shared_ptr<sqs::Client> c_;
};

}  // namespace

std::shared_ptr<metrics::R> S3SqsRuntime::Registry() const { return metrics::DefaultRegistry(); }

std::shared_ptr<const S3SqsRuntime> S3SqsRuntimeFrom(std::shared_ptr<const ingest::FactoryView> rt) {
  return std::make_shared<ingest::FactoryViewAs<S3SqsRuntime>>(std::move(rt));
}

// Members are initialised in the order the header declares them: logger_ and clock_ come from
// runtime_, and run_ takes logger_, clock_ and name_, so moving a declaration can make one member
// read another before it is set. No client is created here; that waits for Start.
S3SqsTailer::S3SqsTailer(std::shared_ptr<const S3SqsRuntime> runtime,
                         std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
                         S3SqsSettings settings)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      def_(source),
      settings_(std::move(settings)),
      logger_(runtime_->Logger()),
      clock_(runtime_->GetClock()),
      name_(Sprintf("%s-%s", source.Name(), "tailer")),
      group_name_(source.GroupName()),
      run_(logger_, clock_, name_, runtime_->GetHealthManager(), runtime_->Registry()) {
  const metrics::FixedTagGauges stats(runtime_->GetTag());
  if (auto c = metrics::BuildCounter(stats, {"sqs", "record", "count"}).Build()) records_ = *c;
  auto errors = file::BuildErrorCounters(stats, clock_);
  errors_ = std::move(errors.count);
  errors_ten_minutes_ = std::move(errors.ten_minutes);
  // A factory given by the caller is kept. The defaults take source and settings as arguments and
  // capture nothing, so they do not depend on the lifetime of this object.
  if (!settings_.new_s3) {
    settings_.new_s3 = [](const model::SourceDef& def,
                          const S3SqsSettings& s) -> Result<std::shared_ptr<S3Downloader>> {
      auto c = stores::aws::s3::Client::NewClient(
          {stores::aws::s3::WithSessionSettings(SessionSettings(def, s)),
           stores::aws::s3::WithMaxDownloadBytes(s.max_object_bytes)});
      if (!c) return c.error();
      return std::shared_ptr<S3Downloader>(std::make_shared<LibraryS3>(*c));
    };
  }
  if (!settings_.new_sqs) {
    settings_.new_sqs = [](const model::SourceDef& def,
                           const S3SqsSettings& s) -> Result<std::shared_ptr<SqsQueue>> {
      auto c = sqs::Client::New(SessionSettings(def, s));
      if (!c) return c.error();
      return std::shared_ptr<SqsQueue>(std::make_shared<LibrarySqs>(*c));
    };
  }
}

// Stop returns at once when the tailer is not running, so an explicit Stop beforehand does no
// harm.
S3SqsTailer::~S3SqsTailer() { (void)Stop(Background()); }

void S3SqsTailer::TrackError(const Error& err) {
  logger_.Error("%v", err);
  // Health reads last_err_ under the same lock. The error is logged before the lock is taken, so
  // logging does not hold Health up.
  std::lock_guard lock(mu_);
  last_err_ = err.message();
  errors_->Add(1);
  errors_ten_minutes_->Add(1);
}

void S3SqsTailer::Receive(const Context& ctx) {
  // Asks for one message at most per step: with the default interval of 5 seconds that is up to 12
  // a minute.
  auto messages = sqs_->ReceiveMessage(ctx, def_.SQSURL, 1);
  if (!messages) {
    // A receive cut short by cancellation is not a failure and stays out of the error counters.
    if (ctx.IsDone()) return;
    TrackError(Error(Sprintf("failed to receive message from sqs. will try again in %v, err: %v",
                             settings_.interval, messages.error())));
    return;
  }
  if (messages->empty()) {
    logger_.Trace("No messages received");
    return;
  }
  std::vector<sqs::DeleteEntry> entries;
  for (const auto& m : *messages) {
    // Counts queue messages, including bodies that do not parse, and not the S3 records inside
    // them.
    records_->Add(1);
    const int64_t n = static_cast<int64_t>(records_->Get());
    auto event = codec::ParseJson(m.Body);
    if (!event || !event->IsMap()) {
      // A body that is not an event never becomes one: it is not handed out again.
      TrackError(Error(Sprintf("failed to unmarshal message %s so will skip it: %v", m.MessageId,
                               event ? Error("the body is not a JSON object") : event.error())));
      entries.push_back({m.MessageId, m.ReceiptHandle});
      continue;
    }
    logger_.Trace("Received %dth event from sqs: %+v", n, *event);
    // Decides whether the message may be deleted. It stays true when there are no records or all
    // of them are skipped, so a message with nothing to read leaves the queue.
    bool complete = true;
    for (const S3NotificationRecord& record : S3NotificationRecords(*event)) {
      if (!complete) break;
      if (record.event_source != "aws:s3") {
        logger_.Debug("Skipping non-s3 event. event source: %s", record.event_source);
        continue;
      }
      // A prefix test, since the name also carries the kind of creation: "ObjectCreated:Put" and
      // "ObjectCreated:Copy" pass, "ObjectRemoved:Delete" does not.
      if (!record.event_name.starts_with("ObjectCreated")) {
        logger_.Debug("Skipping event with name %s because it's not %s", record.event_name,
                      "ObjectCreated");
        continue;
      }
      const std::string& bucket = record.bucket;
      const std::string& raw_key = record.raw_key;
      auto key = DecodeS3EventKey(raw_key);
      if (!key) {
        TrackError(Error(Sprintf("failed to download object %s so skipping it, err: %v", raw_key,
                                 key.error())));
        // The message is kept as a whole. Lines of its earlier records may already be in the
        // channel, so a redelivery sends those again.
        complete = false;
        break;
      }
      // Lives outside the retried function, which reports only success or failure; the attempt
      // that succeeds fills it.
      std::string content;
      auto fetched = DoWithExpBackoffC(
          ctx,
          [&]() -> Result<void> {
            auto got = s3_->DownloadObject(ctx, bucket, *key);
            if (!got) return got.error();
            content = std::move(*got);
            return Ok();
          },
          settings_.retry_initial, settings_.retry_max_elapsed);
      if (!fetched) {
        // Leaves before the delete call, so a message interrupted by cancellation is not removed,
        // and no error is recorded.
        if (ctx.IsDone()) return;
        // Left on the queue: it comes again after its visibility timeout.
        TrackError(Error(Sprintf("failed to download object %s so skipping it, err: %v", *key,
                                 fetched.error())));
        complete = false;
        break;
      }
      logger_.Trace("%s got data from s3 object %s with size %d", name_, *key, content.size());
      // A CloudTrail file that inflates but does not parse is also passed over: its error lacks
      // the text tested below, so `complete` stays true and the message can still be deleted.
      auto lines = S3ObjectLines(name_, def_.LogType, content, settings_.max_inflated_bytes);
      if (!lines) {
        TrackError(lines.error());
        // A damaged object, or one past the inflated cap, keeps its message for another try;
        // one that is not compressed at all never reads and is passed over.
        if (lines.error().message().find("failed to read gzip data") != std::string::npos) {
          complete = false;
          break;
        }
        continue;
      }
      // Each object makes one batch. A Send that fails ends the step before the delete, so lines
      // that were not handed over can come again with their message.
      if (!data_.Send(ctx, std::move(*lines))) return;
    }
    if (complete) entries.push_back({m.MessageId, m.ReceiptHandle});
  }
  if (entries.empty()) return;
  auto deleted = sqs_->DeleteMessageBatch(ctx, def_.SQSURL, entries);
  if (!deleted) {
    if (!ctx.IsDone()) TrackError(Error(Sprintf("failed to delete messages: %v", deleted.error())));
    return;
  }
  // A batch delete can succeed in part. A message that could not be deleted is delivered again,
  // and its lines with it; this is logged but not counted as an error.
  for (const auto& f : *deleted) {
    logger_.Warn("%s could not delete sqs message %s: %s %s", name_, f.Id, f.Code, f.Message);
  }
  logger_.Trace("Deleted %d messages", entries.size() - deleted->size());
}

void S3SqsTailer::Poll(const Context& ctx) {
  logger_.Debug("%s polls sqs", name_);
  // Receive runs inside the loop, so the steps of this task do not overlap and a long download
  // delays the next one.
  auto ticker = clock_.NewTicker(settings_.interval);
  if (!ticker) {
    logger_.Error("%s cannot tick: %v", name_, ticker.error());
    return;
  }
  while ((*ticker)->C().Receive(ctx)) Receive(ctx);
  (*ticker)->Stop();
  logger_.Trace("%s received stopPoll signal", name_);
  // The task's end is what Stop waits for.
  logger_.Trace("%s sent signal to pollStopped", name_);
}

void S3SqsTailer::Ingest(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    logger_.Trace("Tailer with src: %s, group: %s, ingesting line: %s", def_.Name(), group_name_,
                  line);
    // Each line becomes a message of its own, and all of them carry the group name as ID.
    model::Message msg;
    msg.ID = group_name_;
    msg.Data.assign(line.begin(), line.end());
    ingester_->Ingest(msg);
  }
}

void S3SqsTailer::Forward(const Context& ctx) {
  logger_.Debug("%s forwards", name_);
  while (auto lines = data_.Receive(ctx)) Ingest(*lines);
  // The loop above has ended, but batches may still be buffered whose messages are already deleted
  // from the queue. Draining them without waiting keeps those lines from being lost.
  logger_.Trace("%s received stopForward signal", name_);
  while (auto lines = data_.TryReceive()) Ingest(*lines);
  logger_.Trace("%s sent signal to forwardStopped", name_);
}

Result<void> S3SqsTailer::Start(const Context&) {
  std::lock_guard lock(life_mu_);
  bool expected = false;
  // A second Start while running succeeds and changes nothing. The failure paths below reset the
  // flag so that Start can be tried again.
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  auto s3 = settings_.new_s3(def_, settings_);
  if (!s3) {
    running_ = false;
    return Errorf("%s failed to create s3 client, err: %v", name_, s3.error());
  }
  auto sqs = settings_.new_sqs(def_, settings_);
  if (!sqs) {
    running_ = false;
    return Errorf("%s failed to create sqs client, err: %v", name_, sqs.error());
  }
  // Both are set before the tasks start, because Receive uses them without a lock.
  s3_ = *s3;
  sqs_ = *sqs;
  run_.Start([this](const Context& ctx) { Poll(ctx); },
             [this](const Context& ctx) { Forward(ctx); }, shared_from_this(), Statistics());
  logger_.Info("%s started with log type %s", name_, def_.LogType);
  return Ok();
}

Result<void> S3SqsTailer::Stop(const Context& deadline) {
  std::lock_guard lock(life_mu_);
  bool expected = true;
  // Only the call that flips the flag does the shutdown; a repeated Stop returns Ok.
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  // Requests in flight end with the cancellation; their messages stay on the queue.
  run_.Stop(*ingester_, deadline);
  // Follows run_.Stop because Receive and TrackError add to these counters from the poll task.
  for (const auto& c : {records_, errors_, errors_ten_minutes_}) c->Stop();
  logger_.Info("%s stopped", name_);
  return Ok();
}

fq::Health S3SqsTailer::Health() {
  // "ok" while running; failures show in "last_error" and the error counters.
  fq::Health h = LifecycleHealth("tailer", running_.load());
  std::lock_guard lock(mu_);
  // Later successes do not clear last_err_, so this shows the latest failure, however old, or
  // "<nil>" while none is recorded.
  h.Metrics.Set("last_error", Value(last_err_.empty() ? std::string("<nil>") : last_err_));
  for (const auto& c : {records_, errors_, errors_ten_minutes_}) {
    h.Metrics.Set(c->Label(), Value(c->Get()));
  }
  return h;
}

std::vector<std::shared_ptr<metrics::Registerable>> S3SqsTailer::Statistics() const {
  return {records_, errors_, errors_ten_minutes_};
}

std::shared_ptr<S3SqsTailer> NewS3SqsTailer(std::shared_ptr<const S3SqsRuntime> runtime,
                                            std::shared_ptr<model::Ingester> ingester,
                                            const model::SourceDef& source,
                                            S3SqsSettings settings) {
  return std::make_shared<S3SqsTailer>(std::move(runtime), std::move(ingester), source,
                                       std::move(settings));
}

}  // namespace fq::ingest::cloud
