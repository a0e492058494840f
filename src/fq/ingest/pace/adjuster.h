// How many bytes a file seeker may read in its next cycle: the share grows while the file keeps
// filling it, shrinks when little new data arrives, and the sum of the shares one adjuster has
// granted stays under its total capacity.
//
//   auto adjuster = pace::NewAdjuster(runtime);
//   int64_t share = adjuster->GetSeekShare(last_share, last_read);
//   ...
//   adjuster->Unregister(last_share);  // when the reader stops
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fq/model/health.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::pace {

class Adjuster {
 public:
  virtual ~Adjuster() = default;
  // `last_share` was granted for the previous cycle, `last_read_size` is what it read.
  virtual int64_t GetSeekShare(int64_t last_share, int64_t last_read_size) = 0;
  virtual std::string Name() const = 0;
  // Gives back the last share of a reader that stops.
  virtual void Unregister(int64_t bytes) = 0;
};

// What the factory reads of the run.
class AdjusterView {
 public:
  virtual ~AdjusterView() = default;
  virtual bool GetOnboardingState() const = 0;
  virtual double GetTotalSeekCapacity() const = 0;
  virtual double GetMaxSeekSize() const = 0;
  virtual double GetMinSeekSize() const = 0;
  virtual double GetInitialSeekSize() const = 0;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual runtime::Logger& Logger() const = 0;
};

inline constexpr double kDefaultTotalSeekCapacity = 5'242'880;
inline constexpr double kDefaultMaxSeekSize = 4'194'304;
inline constexpr double kDefaultMinSeekSize = 1024;
inline constexpr double kDefaultInitialSeekSize = 256'000;
inline constexpr int64_t kNoOpSeekShare = 4'194'304;

class PaceAdjuster final : public Adjuster {
 public:
  // Values of 0 or less take their defaults; a maximum below the minimum is raised to it.
  PaceAdjuster(runtime::Logger& logger, double total_capacity, double max_size, double min_size,
               double initial_size);
  int64_t GetSeekShare(int64_t last_share, int64_t last_read_size) override;
  std::string Name() const override { return "pace-adjuster"; }
  void Unregister(int64_t bytes) override;
  int64_t total() const { return total_.load(); }

 private:
  std::atomic<int64_t> total_{0};
  double total_seek_capacity_;
  double max_seek_size_;
  double min_seek_size_;
  double initial_seek_size_;
  runtime::Logger& logger_;
};

// Always grants 4 MiB; one instance serves every caller.
class NoOpAdjuster final : public Adjuster {
 public:
  int64_t GetSeekShare(int64_t, int64_t) override { return kNoOpSeekShare; }
  std::string Name() const override { return "NoOpAdjuster"; }
  void Unregister(int64_t) override {}
};

const std::shared_ptr<NoOpAdjuster>& SharedNoOpAdjuster();

// The logger must outlive the adjuster.
std::shared_ptr<Adjuster> New(runtime::Logger& logger, double total_capacity, double max_size,
                              double min_size, double initial_size);

// The fixed adjuster while the agent is onboarding (for the adjuster's whole life), else a
// PaceAdjuster over the run's seek settings.
std::shared_ptr<Adjuster> NewAdjuster(const AdjusterView& runtime);

}  // namespace fq::ingest::pace
