/*
 * Wraps a dynamic source detector as a component that can be started again after a stop, with a
 * pipeline controller that refuses to build anything. Start makes and starts the detector, Stop
 * stops and drops it, and Health reports whether one is held, all under one mutex.
 */
#include <mutex>

#include "fq/ingest/detection/detector.h"
#include "fq/runtime/logger.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::detection {

namespace {

// A controller that builds nothing, for the sample.
class NoPipelines final : public model::PipelineController {
 public:
  Result<std::shared_ptr<model::MessageChannel>> Add(const model::PipelineDef&) override {
    return Errorf("no pipelines in this sample");
  }
  Result<std::shared_ptr<model::Ingester>> CreateIngester(
      const model::PipelineDef&, std::shared_ptr<model::MessageChannel>) override {
    return Errorf("no pipelines in this sample");
  }
  void Remove(const model::PipelineDef&) override {}
};

class DetectorComponent final : public Component {
 public:
  DetectorComponent() : logger_(runtime::NewDefaultLogger()) {}
  std::string Name() const override { return std::string(kDetectorName); }
  Result<void> Start(const Context&) override {
    std::lock_guard lock(mu_);
    // A repeated Start keeps the detector already held.
    if (detector_) return Ok();
    DetectorRuntime rt;
    // A raw pointer: `logger_` must outlive the detector, which its earlier declaration ensures on
    // destruction.
    rt.logger = logger_.get();
    rt.clock = &SystemClock();
    auto made = NewDynamicSourceDetector(std::move(rt));
    // On failure `detector_` stays null, so Start can be tried again.
    if (!made) return std::unexpected(made.error());
    detector_ = *made;
    detector_->Start(std::make_shared<NoPipelines>());
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override {
    std::lock_guard lock(mu_);
    if (!detector_) return Ok();
    auto stopped = detector_->Stop(deadline);
    // Dropped whatever `Stop` returned, so the next Start begins with a new detector.
    detector_.reset();
    return stopped;
  }
  fq::Health Health() override {
    std::lock_guard lock(mu_);
    return LifecycleHealth("source_detector", detector_ != nullptr);
  }

 private:
  std::unique_ptr<runtime::Logger> logger_;
  std::mutex mu_;
  std::shared_ptr<DynamicSourceDetector> detector_;
};

}  // namespace

Result<std::unique_ptr<Component>> DetectorSample() {
  return std::unique_ptr<Component>(std::make_unique<DetectorComponent>());
}

}  // namespace fq::ingest::detection
