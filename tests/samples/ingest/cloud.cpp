#include "fakes/queue/eventhub_hub.h"
#include "fq/ingest/cloud/cloudwatch.h"
#include "fq/ingest/cloud/eventhub.h"
#include "fq/ingest/cloud/pubsub.h"
#include "fq/ingest/cloud/s3sqs.h"
#include "fq/ingest/ingester.h"
#include "fq/ingest/runtime.h"
#include "fq/model/health.h"
#include "fq/net/base_client.h"
#include "samples/ingest/samples.h"
#include "support/temp_dir.h"

namespace fq::ingest::cloud {
namespace {

// Answers the token request; holds every other request until its context ends.
class HoldingService final : public fq::net::Transport {
 public:
  Result<fq::net::Response> RoundTrip(const fq::net::Request& req) override {
    if (req.url == "http://sample.invalid/token") {
      fq::net::Response resp;
      resp.status_code = 200;
      // The reply carries a token with a lifetime of 3600 seconds, so the token request completes
      // and what follows it is held.
      resp.body = fq::net::StringBody(R"({"access_token":"sample","expires_in":3600})");
      return resp;
    }
    // Blocks the calling thread until the request's context ends. Until then a request neither
    // delivers a message nor fails, which keeps the tailer idle without a retry loop.
    req.ctx.Done().Wait();
    return Errorf("canceled");
  }
};

Result<std::unique_ptr<Component>> Sample(bool failing) {
  model::SourceDef source;
  source.Type = "pubsub";
  source.Tag = "sample";
  source.ProjectID = "sample";
  source.SubID = "sample";
  // The failing variant differs by this missing key alone. The address given here must stay
  // identical to the one `HoldingService` compares with, or the token request would be held like
  // the others.
  if (!failing) source.Key = test::ServiceAccountKey("http://sample.invalid/token");
  PubSubSettings settings;
  settings.endpoint = "http://sample.invalid";
  // Requests sent through this client end in `HoldingService` and reach no network.
  settings.http =
      std::make_shared<fq::net::HttpClient>(std::make_shared<HoldingService>(), Duration::zero());
  auto tailer = NewPubSubTailer(PubSubRuntimeFrom(SampleFactoryView()),
                                std::make_shared<NoOpIngester>(), source, std::move(settings));
  return std::unique_ptr<Component>(std::make_unique<Owning<PubSubTailer>>(std::move(tailer)));
}

// Answers each call with success and an empty list, so the tailer sees an account without log
// groups instead of an error.
class EmptyLogs final : public CloudWatchLogsClient {
 public:
  Result<std::vector<cw::LogGroup>> GetAllGroups(
      const Context&, const std::vector<std::shared_ptr<const cw::GroupFilter>>&) override {
    return std::vector<cw::LogGroup>{};
  }
  Result<std::vector<cw::LogStream>> GetAllStreams(
      const Context&, const std::string&,
      const std::vector<std::shared_ptr<const cw::StreamFilter>>&) override {
    return std::vector<cw::LogStream>{};
  }
  Result<std::vector<cw::OutputLogEvent>> GetLogEvents(const Context&,
                                                       cw::GetLogEventsInput&) override {
    return std::vector<cw::OutputLogEvent>{};
  }
};

Result<std::unique_ptr<Component>> CloudWatchSample() {
  model::SourceDef source;
  source.Type = "cloudwatch";
  source.Tag = "sample";
  source.AWSRegion = "us-east-1";
  CloudWatchHooks hooks;
  // Ignores the region, source and limiters it is given, and creates a new empty client on each
  // call.
  hooks.new_client =
      [](const std::string&, const model::SourceDef&,
         const CloudWatchLimiters&) -> Result<std::shared_ptr<CloudWatchLogsClient>> {
    return std::shared_ptr<CloudWatchLogsClient>(std::make_shared<EmptyLogs>());
  };
  auto tailer =
      NewCloudWatchTailer(CloudWatchRuntimeFrom(SampleFactoryView()),
                          std::make_shared<NoOpIngester>(), nullptr, source, std::move(hooks));
  if (!tailer) return tailer.error();
  return std::unique_ptr<Component>(std::make_unique<Owning<CloudWatchTailer>>(std::move(*tailer)));
}

class EmptyQueue final : public SqsQueue {
 public:
  Result<std::vector<stores::aws::sqs::Message>> ReceiveMessage(const Context&, const std::string&,
                                                                int) override {
    return std::vector<stores::aws::sqs::Message>{};
  }
  Result<std::vector<stores::aws::sqs::DeleteFailure>> DeleteMessageBatch(
      const Context&, const std::string&,
      const std::vector<stores::aws::sqs::DeleteEntry>&) override {
    return std::vector<stores::aws::sqs::DeleteFailure>{};
  }
};

class NoObjects final : public S3Downloader {
 public:
  Result<std::string> DownloadObject(const Context&, const std::string&,
                                     const std::string&) override {
    // `EmptyQueue` hands out no message that could name an object, so this error is just the
    // answer to an unexpected download.
    return Errorf("NoSuchKey");
  }
};

Result<std::unique_ptr<Component>> S3SqsSample(bool failing) {
  model::SourceDef source;
  source.Type = "s3_sqs";
  source.Tag = "sample";
  source.SQSURL = "http://sample.invalid/1/queue";
  S3SqsSettings settings;
  settings.new_s3 = [](const model::SourceDef&,
                       const S3SqsSettings&) -> Result<std::shared_ptr<S3Downloader>> {
    return std::shared_ptr<S3Downloader>(std::make_shared<NoObjects>());
  };
  // `failing` is captured by value because the hook is moved into the tailer's settings and may
  // run after this function has returned.
  settings.new_sqs = [failing](const model::SourceDef&,
                               const S3SqsSettings&) -> Result<std::shared_ptr<SqsQueue>> {
    if (failing) return Errorf("failed to create aws session: no region");
    return std::shared_ptr<SqsQueue>(std::make_shared<EmptyQueue>());
  };
  auto tailer = NewS3SqsTailer(S3SqsRuntimeFrom(SampleFactoryView()),
                               std::make_shared<NoOpIngester>(), source, std::move(settings));
  return std::unique_ptr<Component>(std::make_unique<Owning<S3SqsTailer>>(std::move(tailer)));
}

}  // namespace

ComponentSamples S3SqsTailerSamples() {
  return {.minimal = [] { return S3SqsSample(false); },
          .failing_start = [] { return S3SqsSample(true); }};
}

// No `failing_start` is given: `CloudWatchSample` takes no flag and has a single form.
ComponentSamples CloudWatchTailerSamples() { return {.minimal = CloudWatchSample}; }

namespace {

// A receiver of partition "0" of a local hub, its offsets in a folder of its own; failing: the
// hub refuses the partition.
Result<std::unique_ptr<Component>> EventHubSample(bool failing) {
  // The partition name "0" appears here, in `Refuse` and in `source.PartitionIDs`. The three must
  // agree for the receiver to find its partition and for the refusal to hit it.
  auto hub =
      std::make_shared<fq::test::eventhub::LocalHub>("sample", std::vector<std::string>{"0"});
  if (auto started = hub->Start(); !started) return started.error();
  // The hub itself runs in both variants; the failing one merely turns away this partition.
  if (failing) hub->Refuse("0");
  // The tailer is dropped first, then the hub, then the folder of offsets.
  struct Kept {
    // Declared before `hub` so that it is destroyed after it.
    test::TempDir dir{"fq-eventhub-sample"};
    std::shared_ptr<fq::test::eventhub::LocalHub> hub;
  };
  auto kept = std::make_shared<Kept>();
  kept->hub = hub;
  const std::string dir = kept->dir.path().string();
  model::SourceDef source;
  source.Type = "eventhub";
  source.Tag = "sample";
  source.ConnectionString = hub->ConnectionString();
  source.PartitionIDs = {"0"};
  source.CheckpointDirectory = dir;
  auto [tailer, err] = NewEventHubTailer(EventHubRuntimeFrom(SampleFactoryView()),
                                         std::make_shared<NoOpIngester>(), source);
  // The factory returns a tailer and an optional error side by side, so the error is checked
  // before the tailer is wrapped.
  if (err) return *err;
  return std::unique_ptr<Component>(std::make_unique<Owning<EventHubTailer>>(tailer, kept));
}

}  // namespace

ComponentSamples EventHubTailerSamples() {
  return {.minimal = [] { return EventHubSample(false); },
          .failing_start = [] { return EventHubSample(true); }};
}

ComponentSamples PubSubTailerSamples() {
  return {.minimal = [] { return Sample(false); }, .failing_start = [] { return Sample(true); }};
}

}  // namespace fq::ingest::cloud
