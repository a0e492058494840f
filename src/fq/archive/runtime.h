// What the archive writers, reporters and split writers take of the run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/metrics/instruments.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/runtime_view.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::archive {

inline constexpr int64_t kDefaultMaxByteLimit = 16 * 1024 * 1024;
inline constexpr Duration kDefaultFlushInterval = std::chrono::minutes(30);

struct WriterView {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<model::EventManager> event_manager;
  std::shared_ptr<model::HealthManager> health_manager;
  std::string tag;   // the counters' source attribute
  std::string host;  // the agent's host name
  // The run's archive byte limit and flush interval.
  int64_t max_byte_limit = kDefaultMaxByteLimit;
  Duration flush_interval = kDefaultFlushInterval;
  Clock* clock = &SystemClock();
  // FQ_WRITER_BUFFER_RESET_ENABLED is "1": each flush returns the buffer's memory.
  bool writer_buffer_reset_enabled = false;
  // FQ_ARCHIVER_DUMP_FOLDER: where the Avro writer keeps its files ("" for its default).
  std::string dump_folder;

  // The limit plus the room an archive batch keeps beyond it.
  int64_t PaddedMaxByteLimit() const;
  // The view the counter builders take.
  const metrics::GaugeRuntime& Counters() const;

  // The run's services and settings, the two environment settings read from `vars` now, and
  // the host name (runtime::Hostname() when empty). Limits of 0 or less keep the defaults; an
  // absent event or health manager becomes the do-nothing one.
  static WriterView From(const model::RunServices& run, const runtime::Vars& vars,
                      std::string host = "");

 private:
  mutable std::shared_ptr<const metrics::GaugeRuntime> counters_;
};

// A counter with the agent-statistics attributes ("<tag>|stat|<host>|agent|<host>", source type
// "agent", source name the host), over `rate` unless it is metrics::kNoRate.
std::shared_ptr<metrics::Counter> BuildAgentCounter(const metrics::GaugeRuntime& gauges,
                                                    Clock& clock, std::string_view tag,
                                                    std::string_view host,
                                                    std::vector<std::string> labels,
                                                    metrics::RateType rate);
inline std::shared_ptr<metrics::Counter> BuildAgentCounter(const WriterView& rt,
                                                           std::vector<std::string> labels,
                                                           metrics::RateType rate) {
  return BuildAgentCounter(rt.Counters(), *rt.clock, rt.tag, rt.host, std::move(labels), rate);
}

}  // namespace fq::archive
