#include "fq/archive/runtime.h"

#include "fq/metrics/names.h"
#include "fq/model/run_settings.h"
#include "fq/runtime/host.h"

namespace fq::archive {
int64_t WriterView::PaddedMaxByteLimit() const {
  return max_byte_limit + model::RunSettings::kArchivePadding;
}

const metrics::GaugeRuntime& WriterView::Counters() const {
  if (counters_ == nullptr) counters_ = std::make_shared<metrics::FixedTagGauges>(tag);
  return *counters_;
}

WriterView WriterView::From(const model::RunServices& run, const runtime::Vars& vars, std::string host) {
  WriterView rt;
  rt.logger = run.logger;
  rt.event_manager = run.event_manager;
  rt.health_manager = run.health_manager;
  if (rt.event_manager == nullptr) rt.event_manager = std::make_shared<model::NoOpEventMgr>();
  if (rt.health_manager == nullptr)
    rt.health_manager = std::make_shared<model::NoOpHealthManagerImpl>();
  if (run.settings) {
    rt.tag = run.settings->Tag;
    if (run.settings->ArchiveMaxByteLimit > 0) {
      rt.max_byte_limit = run.settings->ArchiveMaxByteLimit;
    }
    if (run.settings->ArchiveFlushInterval > Duration(0)) {
      rt.flush_interval = run.settings->ArchiveFlushInterval;
    }
  }
  rt.host = host.empty() ? runtime::Hostname() : std::move(host);
  if (run.clock != nullptr) rt.clock = run.clock;
  rt.writer_buffer_reset_enabled = vars.IsEnabled("FQ_WRITER_BUFFER_RESET_ENABLED");
  rt.dump_folder = vars.Get("FQ_ARCHIVER_DUMP_FOLDER");
  return rt;
}

std::shared_ptr<metrics::Counter> BuildAgentCounter(const metrics::GaugeRuntime& gauges,
                                                    Clock& clock, std::string_view tag,
                                                    std::string_view host,
                                                    std::vector<std::string> labels,
                                                    metrics::RateType rate) {
  auto attr = std::make_shared<model::ObservationAttributes>();
  attr->Source = metrics::AgentCounterSource(tag, host);
  attr->SourceType = "agent";
  attr->SourceName = std::string(host);
  auto b = metrics::BuildCounter(gauges, std::move(labels));
  b.WithAttr(std::move(attr)).WithClock(clock);
  if (rate != metrics::kNoRate) b.WithRate(rate);
  auto built = b.Build();
  // Only a rate outside the known windows fails; callers pass known ones.
  return built ? *built : nullptr;
}

}  // namespace fq::archive
