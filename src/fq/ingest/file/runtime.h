// The file tailer's view of the run: the framers', the pace adjuster's and the error counters'
// views, and the few settings and services of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "fq/base/clock.h"
#include "fq/ingest/file/hand_over.h"
#include "fq/ingest/file/progress.h"
#include "fq/ingest/framing/runtime.h"
#include "fq/ingest/pace/adjuster.h"
#include "fq/metrics/instruments.h"
#include "fq/model/contracts.h"
#include "fq/model/health.h"
#include "fq/runtime/env.h"

namespace fq::ingest::enrichment {
class Enricher;
}  // namespace fq::ingest::enrichment

namespace fq::ingest::file {

// What the seeker reads: the adjuster's view, the clock of file ages and the environment
// settings table (FQ_FRESH_FILE_AGE_LIMIT).
class SeekerRuntime : public pace::AdjusterView {
 public:
  virtual Clock& GetClock() const = 0;
  virtual const runtime::Vars& GetVars() const = 0;
};

class TailerView : public SeekerRuntime,
                   public framing::SeparatorRuntime,
                   public metrics::GaugeRuntime {
 public:
  // Capacity of the chunk queue, in chunks.
  virtual int64_t GetFileTailerBufferSize() const = 0;
  virtual std::shared_ptr<model::MetricReportIntervalConfigurator> GetReportIntervalConfigurator()
      const = 0;
  // True once the agent as a whole shuts down.
  virtual bool IsAgentStopping() const = 0;
  // The run's record of which files its tailers are reading; absent: none is kept.
  virtual std::shared_ptr<ReadProgress> GetReadProgress() const { return nullptr; }
  // Where the previous run's tailers left their files, shared by the agent's runs; absent: a
  // tailer starts from its cursor or the file's end, and leaves nothing for a next run.
  virtual std::shared_ptr<HandOver> GetHandOver() const { return nullptr; }
  // The run's source enrichment, through which a source with from-logs settings registers the
  // attributes its first lines carry; absent: lines are not enriched from their content.
  virtual std::shared_ptr<enrichment::Enricher> GetLogEnricher() const { return nullptr; }
  // One logger and one clock serve every base view.
  runtime::Logger& Logger() const override = 0;
  Clock& GetClock() const override = 0;
};

}  // namespace fq::ingest::file
