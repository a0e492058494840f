#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>

#include "fakes/queue/eventhub_hub.h"
#include "fq/base/ids.h"
#include "fq/codec/json.h"
#include "fq/ingest/cloud/cloudwatch.h"
#include "fq/ingest/cloud/eventhub.h"
#include "fq/ingest/cloud/pubsub.h"
#include "fq/ingest/cloud/s3sqs.h"
#include "fq/ingest/runtime.h"
#include "fq/model/health.h"
#include "fq/net/base_client.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::cloud {
namespace {

class SampleView final : public PubSubRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  runtime::Logger& Logger() const override { return *logger_; }
  Clock& GetClock() const override { return SystemClock(); }

 private:
  std::shared_ptr<runtime::Logger> logger_{runtime::NewDefaultLogger()};
};

class DroppingIngester final : public model::Ingester {
 public:
  void Ingest(const model::Message&) override {}
  std::string Name() const override { return "sample"; }
  Result<void> Stop(const Context&) override { return Ok(); }
};

// Answers the token request; holds every other request until its context ends.
class HoldingService final : public fq::net::Transport {
 public:
  Result<fq::net::Response> RoundTrip(const fq::net::Request& req) override {
    if (req.url == "http://sample.invalid/token") {
      fq::net::Response resp;
      resp.status_code = 200;
      resp.body = fq::net::StringBody(R"({"access_token":"sample","expires_in":3600})");
      return resp;
    }
    req.ctx.Done().Wait();
    return Errorf("canceled");
  }
};

// A service account's key with a fresh RSA key, made once.
const std::string& SampleKey() {
  static const std::string key = [] {
    std::string pem;
    if (EVP_PKEY* k = EVP_RSA_gen(2048); k != nullptr) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<size_t>(n));
      BIO_free(bio);
      EVP_PKEY_free(k);
    }
    auto json = codec::ToJson(Value(ValueMap{{"client_email", Value("sample@sample.invalid")},
                                             {"private_key", Value(pem)},
                                             {"token_uri", Value("http://sample.invalid/token")}}));
    return json ? *json : std::string();
  }();
  return key;
}

Result<std::unique_ptr<Component>> Sample(bool failing) {
  model::SourceDef source;
  source.Type = "pubsub";
  source.Tag = "sample";
  source.ProjectID = "sample";
  source.SubID = "sample";
  if (!failing) source.Key = SampleKey();
  PubSubSettings settings;
  settings.endpoint = "http://sample.invalid";
  settings.http =
      std::make_shared<fq::net::HttpClient>(std::make_shared<HoldingService>(), Duration::zero());
  auto tailer = NewPubSubTailer(std::make_shared<SampleView>(),
                                std::make_shared<DroppingIngester>(), source, std::move(settings));
  class Owner final : public Component {
   public:
    explicit Owner(std::shared_ptr<PubSubTailer> t) : t_(std::move(t)) {}
    ~Owner() override { (void)t_->Stop(Context()); }
    std::string Name() const override { return t_->Name(); }
    Result<void> Start(const Context& ctx) override { return t_->Start(ctx); }
    Result<void> Stop(const Context& deadline) override { return t_->Stop(deadline); }
    fq::Health Health() override { return t_->Health(); }

   private:
    std::shared_ptr<PubSubTailer> t_;
  };
  return std::unique_ptr<Component>(std::make_unique<Owner>(std::move(tailer)));
}

class CloudWatchSampleView final : public CloudWatchRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "sample"; }
  runtime::Logger& Logger() const override { return *logger_; }
  Clock& GetClock() const override { return SystemClock(); }

 private:
  std::shared_ptr<runtime::Logger> logger_{runtime::NewDefaultLogger()};
};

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
  hooks.new_client =
      [](const std::string&, const model::SourceDef&,
         const CloudWatchLimiters&) -> Result<std::shared_ptr<CloudWatchLogsClient>> {
    return std::shared_ptr<CloudWatchLogsClient>(std::make_shared<EmptyLogs>());
  };
  auto tailer =
      NewCloudWatchTailer(std::make_shared<CloudWatchSampleView>(),
                          std::make_shared<DroppingIngester>(), nullptr, source, std::move(hooks));
  if (!tailer) return tailer.error();
  class Owner final : public Component {
   public:
    explicit Owner(std::shared_ptr<CloudWatchTailer> t) : t_(std::move(t)) {}
    ~Owner() override { (void)t_->Stop(Context()); }
    std::string Name() const override { return t_->Name(); }
    Result<void> Start(const Context& ctx) override { return t_->Start(ctx); }
    Result<void> Stop(const Context& deadline) override { return t_->Stop(deadline); }
    fq::Health Health() override { return t_->Health(); }

   private:
    std::shared_ptr<CloudWatchTailer> t_;
  };
  return std::unique_ptr<Component>(std::make_unique<Owner>(std::move(*tailer)));
}

class S3SqsSampleView final : public S3SqsRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "sample"; }
  runtime::Logger& Logger() const override { return *logger_; }
  Clock& GetClock() const override { return SystemClock(); }

 private:
  std::shared_ptr<runtime::Logger> logger_{runtime::NewDefaultLogger()};
};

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
  settings.new_sqs = [failing](const model::SourceDef&,
                               const S3SqsSettings&) -> Result<std::shared_ptr<SqsQueue>> {
    if (failing) return Errorf("failed to create aws session: no region");
    return std::shared_ptr<SqsQueue>(std::make_shared<EmptyQueue>());
  };
  auto tailer = NewS3SqsTailer(std::make_shared<S3SqsSampleView>(),
                               std::make_shared<DroppingIngester>(), source, std::move(settings));
  class Owner final : public Component {
   public:
    explicit Owner(std::shared_ptr<S3SqsTailer> t) : t_(std::move(t)) {}
    ~Owner() override { (void)t_->Stop(Context()); }
    std::string Name() const override { return t_->Name(); }
    Result<void> Start(const Context& ctx) override { return t_->Start(ctx); }
    Result<void> Stop(const Context& deadline) override { return t_->Stop(deadline); }
    fq::Health Health() override { return t_->Health(); }

   private:
    std::shared_ptr<S3SqsTailer> t_;
  };
  return std::unique_ptr<Component>(std::make_unique<Owner>(std::move(tailer)));
}

}  // namespace

ComponentSamples S3SqsTailerSamples() {
  return {.minimal = [] { return S3SqsSample(false); },
          .failing_start = [] { return S3SqsSample(true); }};
}

ComponentSamples CloudWatchTailerSamples() { return {.minimal = CloudWatchSample}; }

namespace {

class EventHubSampleView final : public EventHubRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  runtime::Logger& Logger() const override { return *logger_; }
  Clock& GetClock() const override { return SystemClock(); }

 private:
  std::shared_ptr<runtime::Logger> logger_{runtime::NewDefaultLogger()};
};

// A receiver of partition "0" of a local hub, its offsets in a folder of its own; failing: the
// hub refuses the partition.
Result<std::unique_ptr<Component>> EventHubSample(bool failing) {
  auto hub =
      std::make_shared<fq::test::eventhub::LocalHub>("sample", std::vector<std::string>{"0"});
  if (auto started = hub->Start(); !started) return started.error();
  if (failing) hub->Refuse("0");
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("fq-eventhub-sample-" + UUID())).string();
  model::SourceDef source;
  source.Type = "eventhub";
  source.Tag = "sample";
  source.ConnectionString = hub->ConnectionString();
  source.PartitionIDs = {"0"};
  source.CheckpointDirectory = dir;
  auto [tailer, err] = NewEventHubTailer(std::make_shared<EventHubSampleView>(),
                                         std::make_shared<DroppingIngester>(), source);
  if (err) return *err;
  class Owner final : public Component {
   public:
    Owner(std::shared_ptr<EventHubTailer> t, std::shared_ptr<fq::test::eventhub::LocalHub> hub,
          std::string dir)
        : t_(std::move(t)), hub_(std::move(hub)), dir_(std::move(dir)) {}
    ~Owner() override {
      (void)t_->Stop(Context());
      t_.reset();
      hub_.reset();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    std::string Name() const override { return t_->Name(); }
    Result<void> Start(const Context& ctx) override { return t_->Start(ctx); }
    Result<void> Stop(const Context& deadline) override { return t_->Stop(deadline); }
    fq::Health Health() override { return t_->Health(); }

   private:
    std::shared_ptr<EventHubTailer> t_;
    std::shared_ptr<fq::test::eventhub::LocalHub> hub_;
    std::string dir_;
  };
  return std::unique_ptr<Component>(std::make_unique<Owner>(tailer, hub, dir));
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
