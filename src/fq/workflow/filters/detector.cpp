#include "fq/base/expiring_cache.h"
#include "fq/base/format.h"
#include "fq/metrics/sketch/count_min.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

constexpr double kEpsilon = 1e-5;
constexpr double kDelta = 1e-6;

using DetectedCache = cache::ExpiringCache<std::string, bool>;

// A thousandth of the window, so an expired detection lingers at most that long; a window
// below a microsecond still needs a positive period.
Duration SweepPeriod(Duration window) {
  return std::max<Duration>(window / 1000, std::chrono::nanoseconds(1));
}

class DetectorFilter final : public frame::Processor {
 public:
  DetectorFilter(RuntimePtr rt, std::string_view name, model::DetectorFilterDef def,
                 std::unique_ptr<DetectedCache> detected)
      : Processor(std::move(rt), name,
                  {.suffix = "-dynamic-filter", .component = "detector_filter",
                   .family = frame::Family::kNone, .stop_line = true}),
        def_(std::move(def)),
        detected_(std::move(detected)) {
    in_ = AddCounter({Name(), "inCount"}, metrics::kOneHour);
  }

  LogProcessResult Process(model::Log& log) override {
    if (!log.Fields) return frame::StopResult;
    auto key_it = log.Fields->find(def_.CaptureKeyFieldPath);
    if (key_it == log.Fields->end()) return frame::StopResult;
    const std::string& key = key_it->second;
    if (log.Fields->contains(def_.IsOffendFieldPath)) {
      auto& store = Store();
      if (store) {
        store->Add(key);
        if (store->Count(key) > def_.OffendingThreshold) {
          detected_->PutWithExpire(key, true, def_.DetectionWindow);
          logger().Trace("%s exceeds threshold %d, added to detected store", key,
                         def_.OffendingThreshold);
        }
      }
    } else if (store_ && store_->TestAndRemoveAll(key)) {
      logger().Trace("Removed %s from detected store", key);
    }
    if (in_) in_->Add(1);
    return detected_->Get(key) ? frame::ContinueResult : frame::StopResult;
  }

 protected:
  Result<void> OnStop(const Context&) override {
    detected_->Stop();
    return Ok();
  }
  void AddHealth(ValueMap& m) override {
    m.Set("num_logs_processed_count", Value(in_ ? in_->Get() : 0.0));
  }

 private:
  // The sketch's 30 MB are taken at the first offending line: a security rule whose detection
  // never matches costs nothing.
  std::optional<metrics::sketch::CountMinSketch>& Store() {
    if (!store_ && !store_failed_) {
      auto made = metrics::sketch::CountMinSketch::New(kEpsilon, kDelta);
      if (made) {
        store_.emplace(std::move(*made));
      } else {
        store_failed_ = true;
        logger().Error("%s: %v", Name(), made.error());
      }
    }
    return store_;
  }

  const model::DetectorFilterDef def_;
  std::unique_ptr<DetectedCache> detected_;
  std::optional<metrics::sketch::CountMinSketch> store_;
  bool store_failed_ = false;
  metrics::Counter* in_ = nullptr;
};

}  // namespace

Result<ProcessorPtr> NewDetectorFilter(RuntimePtr rt, std::string_view name,
                                       const model::DetectorFilterDef& def) {
  if (def.DetectionWindow <= Duration::zero()) {
    return Errorf("%s-dynamic-filter: detection window %v is not positive", name,
                  def.DetectionWindow);
  }
  auto detected = DetectedCache::NewCache(def.DetectionWindow, SweepPeriod(def.DetectionWindow),
                                          nullptr, rt->GetClock());
  if (!detected) return Errorf("%s-dynamic-filter: %v", name, detected.error());
  return frame::Make<DetectorFilter>(std::move(rt), name, def, std::move(*detected));
}

}  // namespace fq::workflow::filters
