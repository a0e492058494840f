/*
 * Registers factories that build archive components around do-nothing services and placeholder
 * destinations. Each component takes its services from SampleRuntime, either directly or through
 * SamplePusherRuntime or SampleLayer, and a small wrapper turns the shared object into the
 * uniquely owned Component the registry expects. The registry is handed the factories, not
 * finished components, so registering builds nothing by itself. A component that cannot be made is
 * reported by the factory's own Result, while one that cannot start is reported later by Start.
 */
#include <memory>
#include <mutex>

#include "fq/archive/archiver/client.h"
#include "fq/archive/archiver/decoder.h"
#include "fq/archive/archiver/handler.h"
#include "fq/archive/archiver/persistence.h"
#include "fq/archive/azblob/pusher.h"
#include "fq/archive/local/pusher.h"
#include "fq/archive/reporter.h"
#include "fq/archive/s3/pusher.h"
#include "fq/archive/s3stream/pusher.h"
#include "fq/archive/split_writer.h"
#include "fq/model/noop.h"
#include "fq/output/streamer.h"
#include "fq/runtime/logger.h"
#include "samples/samples.h"

namespace fq::archive {
namespace {

// The sample's run: a quiet logger, no event or health services, the system clock.
WriterView SampleRuntime() {
  auto logger = runtime::NewDefaultLogger();
  logger->SetLevel(runtime::Level::kError);
  WriterView rt;
  rt.logger = std::move(logger);
  // Do-nothing objects rather than null pointers, so a component can call its services without a
  // check.
  rt.event_manager = std::make_shared<model::NoOpEventMgr>();
  rt.health_manager = std::make_shared<model::NoOpHealthManagerImpl>();
  rt.host = "sample-host";
  return rt;
}

// Keeps the component and what it was made of together.
template <class C>
class Holder final : public Component {
 public:
  // Bridges two kinds of ownership: the makers give a shared_ptr, the registry wants a
  // unique_ptr<Component>. C needs only the four methods forwarded below and does not have to
  // derive from Component. Results pass through unchanged, so a failed Start of the wrapped object
  // is seen as it is.
  explicit Holder(std::shared_ptr<C> c) : c_(std::move(c)) {}
  std::string Name() const override { return c_->Name(); }
  Result<void> Start(const Context& ctx) override { return c_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return c_->Stop(deadline); }
  fq::Health Health() override { return c_->Health(); }

 private:
  std::shared_ptr<C> c_;
};

// An event bus that refuses every subscription.
class RefusingEvents final : public model::EventManager {
 public:
  // Reports the event as accepted although it is dropped, which leaves Subscribe as the one call
  // on this bus that fails.
  bool Emit(const model::EventData&) override { return true; }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return Error("the sample's event bus takes no subscription");
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}
};

// Takes the services from the caller, so the same configuration serves both the layer that starts
// and the one whose event bus refuses it.
std::shared_ptr<archiver::DiskPersistenceLayer> SampleLayer(const WriterView& rt) {
  archiver::PersistenceConfig cfg;
  cfg.integration_name = "sample";
  cfg.dump_folder = "/nonexistent/fq-archiver-sample";
  // The locks and the pair table are shared objects supplied from outside the layer. Each call
  // makes new ones, so two sample layers never wait on each other's locks or see each other's
  // pairs.
  cfg.folder_walk_mu = std::make_shared<std::shared_mutex>();
  cfg.pusher = std::make_shared<model::NoOpFQPusher>();
  cfg.pairs = std::make_shared<ArchivePairs>();
  cfg.pairs_mu = std::make_shared<std::mutex>();
  cfg.decoder = std::make_shared<archiver::NoOpDecoder>();
  return archiver::NewDiskPersistenceLayer(rt, std::move(cfg));
}

Result<std::unique_ptr<Component>> ArchiverClientSample() {
  auto c = archiver::NewClient(SampleRuntime(), "Localstorage", "sample");
  // Naming unique_ptr<Component> does the upcast here, so the Result is built from exactly the
  // type it carries.
  return std::unique_ptr<Component>(new Holder<archiver::Client>(std::move(c)));
}

Result<std::unique_ptr<Component>> ArchiverHandlerSample() {
  const WriterView rt = SampleRuntime();
  // The handler and its layer are given the same view, and so the same logger, event bus and
  // health manager.
  auto h = archiver::NewHandler(rt, "sample", SampleLayer(rt), {.token = "sample-token"});
  return std::unique_ptr<Component>(new Holder<archiver::Handler>(std::move(h)));
}

Result<std::unique_ptr<Component>> PersistenceLayerSample() {
  return std::unique_ptr<Component>(
      new Holder<archiver::DiskPersistenceLayer>(SampleLayer(SampleRuntime())));
}

// Its Start subscribes to the flush announcements: a bus that refuses fails it.
Result<std::unique_ptr<Component>> RefusedPersistenceLayerSample() {
  WriterView rt = SampleRuntime();
  // Must come before SampleLayer, which is given the view as it stands at that moment.
  rt.event_manager = std::make_shared<RefusingEvents>();
  return std::unique_ptr<Component>(new Holder<archiver::DiskPersistenceLayer>(SampleLayer(rt)));
}

// A pusher made without starting: Start starts its streamer.
template <class P>
class PusherHolder final : public Component {
 public:
  // P can be an interface, as with ArchivePusher for the local and blob samples, or a concrete
  // class, as with s3::Pusher. Only the forwarded methods matter.
  explicit PusherHolder(std::shared_ptr<P> p) : p_(std::move(p)) {}
  std::string Name() const override { return p_->Name(); }
  Result<void> Start(const Context& ctx) override { return p_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return p_->Stop(deadline); }
  fq::Health Health() override { return p_->Health(); }

 private:
  std::shared_ptr<P> p_;
};

// Carries the writer view's logger, health manager and host over to the view the pushers take. The
// event manager is not carried over.
output::StreamerView SamplePusherRuntime() {
  const WriterView rt = SampleRuntime();
  output::StreamerView out;
  out.logger = rt.logger;
  out.health_manager = rt.health_manager;
  out.tag = "sample";
  out.host_name = rt.host;
  out.agent_mode = "standalone";
  return out;
}

model::Features SampleArchiveFeatures() {
  auto f = model::NewFeaturesV3("archive");
  // Falls back to default features when the "archive" set cannot be made, so the caller needs no
  // error path.
  return f ? *f : model::Features();
}

// Nothing is written before an archive arrives.
Result<std::unique_ptr<Component>> LocalPusherSample() {
  auto p = local::NewPusher(SamplePusherRuntime(), SampleArchiveFeatures(), "sample", "sample",
                            "/nonexistent/fq-archive-sample", {}, std::nullopt);
  // The Result may be dereferenced only after this check; a making failure becomes the factory's
  // own error.
  if (!p) return p.error();
  return std::unique_ptr<Component>(new PusherHolder<ArchivePusher>(std::move(*p)));
}

// The client is made without contacting the account.
Result<std::unique_ptr<Component>> AzBlobPusherSample() {
  azblob::DestinationConf conf;
  conf.AccountName = "sample";
  conf.AccountKey = "c2FtcGxl";
  conf.Container = "sample";
  auto p = azblob::NewPusher(SamplePusherRuntime(), SampleArchiveFeatures(), "sample",
                             std::move(conf), {}, std::nullopt);
  if (!p) return p.error();
  return std::unique_ptr<Component>(new PusherHolder<ArchivePusher>(std::move(*p)));
}

// The upload client dials only when it uploads.
Result<std::unique_ptr<Component>> S3PusherSample() {
  model::S3DestinationConf conf;
  conf.Cloud = "minio";
  conf.AWSKeyID = "sample";
  conf.AWSSecretKey = "sample";
  conf.Region = "us-east-1";
  conf.Endpoint = "http://127.0.0.1:4555";
  conf.Bucket = "sample";
  s3::PusherOptions options;
  auto p = s3::NewPusher(SamplePusherRuntime(), SampleArchiveFeatures(), "sample", "sample",
                         std::move(conf), {}, std::move(options));
  if (!p) return p.error();
  return std::unique_ptr<Component>(new PusherHolder<s3::Pusher>(std::move(*p)));
}

// The S3 streamer: the sample makes and starts it at Start. Nothing is sent before data
// arrives.
class S3StreamerSample final : public Component {
 public:
  // Spelled out here because Name may be asked before Start, when there is no pusher to ask.
  std::string Name() const override { return "S3-Streamer-Pusher:sample"; }
  Result<void> Start(const Context& ctx) override {
    // The lock is held for the whole of Start, so two concurrent calls cannot both find pusher_
    // empty and make two pushers.
    std::lock_guard lock(mu_);
    // A repeated Start keeps the running pusher. A Start after Stop does nothing and still
    // succeeds, so a stopped sample is never revived.
    if (pusher_ || stopped_) return Ok();
    s3stream::Settings settings;
    settings.conf.Cloud = "minio";
    settings.conf.AWSKeyID = "sample";
    settings.conf.AWSSecretKey = "sample";
    settings.conf.Region = "us-east-1";
    settings.conf.Endpoint = "http://127.0.0.1:4555";
    settings.conf.Bucket = "sample";
    auto p = s3stream::NewPusher(SamplePusherRuntime(), SampleArchiveFeatures(), "sample",
                                 std::move(settings));
    if (!p) return p.error();
    // The pusher is stored only once it has started. If starting fails, the local one is
    // destroyed, pusher_ stays empty, Health does not report it as running, and a later Start can
    // try again.
    if (auto started = (*p)->Start(ctx); !started) return started;
    pusher_ = std::move(*p);
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override {
    std::lock_guard lock(mu_);
    if (stopped_) return Ok();
    // Set before the pusher is stopped, so even if that stop fails, a second Stop returns Ok and
    // Start stays closed.
    stopped_ = true;
    // Stop without a successful Start has nothing to stop and succeeds.
    return pusher_ ? pusher_->Stop(deadline) : Ok();
  }
  fq::Health Health() override {
    std::lock_guard lock(mu_);
    return LifecycleHealth("s3_streamer", pusher_ != nullptr && !stopped_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<s3stream::Pusher> pusher_;
  bool stopped_ = false;
};

Result<std::unique_ptr<Component>> ReporterSample() {
  const WriterView rt = SampleRuntime();
  WriterConfig c;
  c.InitSize = 1024;
  auto writer = NewLogEncodeCompressBinaryWriter(rt.logger, std::move(c));
  // The writer can fail to be made, so it is checked before it is moved into the reporter.
  if (!writer) return writer.error();
  auto r = NewArchiveReporter(rt, "sample", std::make_shared<model::NoOpFQPusher>(),
                              std::shared_ptr<ArchiveWriter>(std::move(*writer)), "json", "gzip");
  return std::unique_ptr<Component>(new Holder<ArchiveReporter>(std::move(r)));
}

Result<std::unique_ptr<Component>> SplitWriterSample() {
  // The format has one placeholder and the list names one key, Tag; keep the two in step.
  auto w = NewPathPrefixSplitWriter(SampleRuntime(), {}, "%s", {"Tag"},
                                    std::make_shared<model::NoOpFQPusher>());
  return std::unique_ptr<Component>(new Holder<PathPrefixSplitWriter>(std::move(w)));
}

}  // namespace

// Stops at the first refused registration and returns its error; entries registered before it stay
// registered, and later ones are not attempted.
Result<void> RegisterSamples(ComponentRegistry& registry) {
  // The reporter, the split writer, the client and the handler cannot fail to start.
  if (auto r = registry.Register("archive_reporter", {.minimal = ReporterSample}); !r) return r;
  if (auto r = registry.Register("path_prefix_split_writer", {.minimal = SplitWriterSample}); !r) {
    return r;
  }
  if (auto r = registry.Register("archive_local_pusher", {.minimal = LocalPusherSample}); !r) {
    return r;
  }
  if (auto r = registry.Register("archive_blob_pusher", {.minimal = AzBlobPusherSample}); !r) {
    return r;
  }
  if (auto r = registry.Register("archive_s3_pusher", {.minimal = S3PusherSample}); !r) return r;
  if (auto r =
          registry.Register("archive_s3_streamer", {.minimal =
                                                        [] {
                                                          // The lambda declares no return type, so the Result
                                                          // is named here to give the signature the other
                                                          // factories have.
                                                          return Result<std::unique_ptr<Component>>(
                                                              std::make_unique<S3StreamerSample>());
                                                        }});
      !r) {
    return r;
  }
  if (auto r = registry.Register("archiver_client", {.minimal = ArchiverClientSample}); !r) {
    return r;
  }
  if (auto r = registry.Register("archiver_handler", {.minimal = ArchiverHandlerSample}); !r) {
    return r;
  }
  // The one entry with a failing_start: both factories build the same layer, and only the event
  // bus differs.
  return registry.Register(
      "archiver_disk_persistence_layer",
      {.minimal = PersistenceLayerSample, .failing_start = RefusedPersistenceLayerSample});
}

}  // namespace fq::archive
