/*
 * Registers an expiring cache sample in two forms that differ only in the sweep interval: 30
 * seconds for the one that starts, zero for the one that must not.
 */
#include <chrono>

#include "fq/base/clock.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/value.h"
#include "samples/samples.h"

namespace fq::base {
namespace {

using namespace std::chrono_literals;
using SampleCache = cache::CacheComponent<std::string, Value>;

// The sample owns the fake clock its cache sweeps on.
class OwnedClockCache final : public Component {
 public:
  // The cache keeps the address of clock_, so this object must not be moved or copied; CacheSample
  // puts it on the heap, where its address stays fixed. With a 30 s interval and a 1 min expiry,
  // two sweep intervals fit in an entry's lifetime.
  explicit OwnedClockCache(Duration gc_interval)
      : cache_({.name = "sample-cache",
                .expire = 1min,
                .gc_interval = gc_interval,
                .clock = &clock_}) {}
  std::string Name() const override { return cache_.Name(); }
  Result<void> Start(const Context& ctx) override { return cache_.Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return cache_.Stop(deadline); }
  fq::Health Health() override { return cache_.Health(); }

 private:
  // Declared before cache_, so it is built first and destroyed last; swapping the two would leave
  // the cache pointing at a destroyed clock.
  FakeClock clock_;
  SampleCache cache_;
};

Result<std::unique_ptr<Component>> CacheSample(Duration gc_interval) {
  return std::unique_ptr<Component>(std::make_unique<OwnedClockCache>(gc_interval));
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  return registry.Register("expiring_cache",
                           {.minimal = [] { return CacheSample(30s); },
                            // The cache refuses a sweep interval that is not positive.
                            .failing_start = [] { return CacheSample(Duration::zero()); }});
}

}  // namespace fq::base
