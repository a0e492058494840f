// The gauge map shared by the collectors, and the agent and system collectors.
#include <chrono>
#include <utility>

#include "fq/base/format.h"
#include "fq/runtime/host.h"
#include "fq/stats/collectors.h"

namespace fq::stats {
namespace {

// With a 60 s interval a reading is kept for 300 s, so a few failed collections in a row still
// leave a base for the next difference.
constexpr int kCacheLives = 5;  // a reading lives five collection intervals

// Gives null when the cache cannot be made. The collectors go on without it, because Previous and
// Remember both accept a null cache.
std::unique_ptr<ReadingCache> NewReadingCache(runtime::Logger& logger, Clock& clock,
                                              Duration interval) {
  auto made = ReadingCache::NewCache(interval * kCacheLives, interval, nullptr, clock);
  if (!made) {
    // Not reached: the interval is positive by then.
    logger.Error("failed to create the readings cache, err: %v", made.error());
    return nullptr;
  }
  return std::move(*made);
}

// A null cache answers like a first collection: there is no earlier reading. Callers must call
// this before Remember on the same key, or they would compare the new reading with itself.
std::optional<Reading> Previous(ReadingCache* cache, const std::string& key) {
  return cache ? cache->Get(key) : std::nullopt;
}

void Remember(ReadingCache* cache, const std::string& key, Reading r) {
  if (cache) cache->Put(key, std::move(r));
}

// This helper and the two after it each fill one field of a Reading and leave the others at their
// defaults. Code that reads a key back must use the field its writer filled: "cpu" holds processor
// times, "last_cpu_time" a time.
Reading CPUReading(const platform::host::CPUTimes& cpu) {
  Reading r;
  r.cpu = cpu;
  return r;
}
Reading TimeReading(WallTime t) {
  Reading r;
  r.time = t;
  return r;
}
Reading CountReading(uint64_t n) {
  Reading r;
  r.count = n;
  return r;
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// For tag "prod", host "web1" and kind "agent" the source becomes "prod|systat|web1|agent|-". The
// last part is a fixed dash here, where the Kubernetes collector writes its container.
model::ObservationAttributes HostAttr(const std::string& label, const std::string& tag,
                                      std::string_view kind, std::string_view source_type) {
  model::ObservationAttributes a;
  const std::string& host = runtime::Hostname();
  a.Source = Sprintf("%s|systat|%s|%s|-", tag, host, kind);
  a.SourceType = std::string(source_type);
  a.SourceName = host;
  a.Name = label;
  a.CustomTags["metricCategory"] = "systat";
  return a;
}

// Sets the agent's or the host's gauge of `label`, made on first use with the attributes of
// `kind` ("agent" or "system").
void SetHostGauge(const CollectorEnv& env, GaugeMap& gauges, const Registries& registries,
                  const std::string& tag, std::string_view kind, const std::string& label,
                  double value) {
  auto& log = *env.logger;
  // The label is both the map key and the only label part, so a map holds one gauge per label,
  // whichever collection asks for it.
  auto gauge = gauges.Get(registries, label, {label}, tag, [&] {
    auto a = HostAttr(label, tag, kind, kind);
    if (log.TraceOn()) {
      log.Trace("Generated custom tags for metric: %s, result object: %v", label, AttrText(a));
    }
    return a;
  });
  gauge->Set(value);
  // The check keeps gauge->String() from being built on each update when tracing is off.
  if (log.TraceOn()) {
    log.Trace("Metric name: %s | Value: %.2f | Metric gauge: %v", label, value, gauge->String());
  }
}

}  // namespace

// Zero counts as not positive too. Both constructors pass their interval through here before
// making the cache, whose lifetime is a multiple of it.
Duration CollectionIntervalOr60s(runtime::Logger& logger, std::string_view who, Duration interval) {
  if (interval > Duration::zero()) return interval;
  logger.Warn("%s: collection interval %v is not positive, using %v", who, interval,
              kDefaultCollectionInterval);
  return kDefaultCollectionInterval;
}

std::string AttrText(const model::ObservationAttributes& a) {
  return Sprintf("{Name:%s Source:%s SourceType:%s SourceName:%s CustomTags:%v}", a.Name, a.Source,
                 a.SourceType, a.SourceName, a.CustomTags);
}

// The caller shares ownership, so the gauge it gets stays valid even if the map is cleared
// meanwhile.
std::shared_ptr<metrics::Gauge> GaugeMap::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = gauges_.find(key);
  return it == gauges_.end() ? nullptr : it->second;
}

// If the key exists, its gauge is returned and the other arguments go unused: the attributes stay
// as first given and no further registry learns of the gauge. Lookup and insertion happen under
// one lock, so two callers adding the same key end up with the same gauge.
std::shared_ptr<metrics::Gauge> GaugeMap::Add(const Registries& registries, const std::string& key,
                                              const std::vector<std::string>& label_parts,
                                              const std::string& tag,
                                              model::ObservationAttributes attr) {
  std::lock_guard lock(mu_);
  auto it = gauges_.find(key);
  if (it != gauges_.end()) return it->second;
  metrics::FixedTagGauges view(tag);
  auto gauge = metrics::BuildGauge(view, label_parts)
                   .WithAttr(std::make_shared<model::ObservationAttributes>(std::move(attr)))
                   .Build();
  // Null registries are skipped. The lock is still held here, so a registry must not call back
  // into this map while registering.
  for (const auto& r : registries) {
    if (r) r->Register({gauge});
  }
  gauges_.emplace(key, gauge);
  return gauge;
}

// Only the map's own references go; registries keep what was registered with them. DeregisterFrom
// is the form that removes the gauges there as well.
void GaugeMap::Clear() {
  std::lock_guard lock(mu_);
  gauges_.clear();
}

// Pass the registries the gauges were registered with: one left out of the list keeps its gauges,
// and the map no longer knows them afterwards.
void GaugeMap::DeregisterFrom(const Registries& registries) {
  std::lock_guard lock(mu_);
  for (const auto& [key, gauge] : gauges_) {
    for (const auto& r : registries) {
      if (r) r->Deregister({gauge});
    }
  }
  gauges_.clear();
}

// The result is keyed by each gauge's own label, not by the map key. If two gauges share a label,
// the later key's value replaces the earlier one.
std::map<std::string, double> GaugeMap::Values() const {
  std::lock_guard lock(mu_);
  std::map<std::string, double> out;
  for (const auto& [k, g] : gauges_) out[g->Label()] = g->Get();
  return out;
}

size_t GaugeMap::size() const {
  std::lock_guard lock(mu_);
  return gauges_.size();
}

// ---------------------------------------------------------------------------------------------
// AgentStats

AgentStats::AgentStats(CollectorEnv env, std::string tag, bool collect_gc_info, int32_t pid,
                       Duration interval)
    : env_(std::move(env)),
      tag_(std::move(tag)),
      collect_gc_info_(collect_gc_info),
      pid_(pid),
      proc_(env_.proc_root) {
  interval = CollectionIntervalOr60s(*env_.logger, Name(), interval);
  cache_ = NewReadingCache(*env_.logger, *env_.clock, interval);
}

// After an explicit Stop this runs it a second time, so each step in Stop must bear being
// repeated.
AgentStats::~AgentStats() { Stop(); }

void AgentStats::Set(const Registries& registries, const std::string& label, double value) {
  SetHostGauge(env_, gauges_, registries, tag_, "agent", label, value);
}

// The memory and thread gauges are plain readings of the moment; only the collection and processor
// figures need the cache. CollectCPU comes last because it may return early, which then costs no
// other gauge.
void AgentStats::Collect(const Registries& registries) {
  const auto mem = platform::host::ReadMallocStats();
  Set(registries, "agent_mem_alloc.value", static_cast<double>(mem.InUse));
  Set(registries, "agent_mem_to_be_freed.value", static_cast<double>(mem.FreeHeld));
  Set(registries, "agent_mem_virtual.value", static_cast<double>(mem.Obtained));
  auto threads = proc_.Threads(pid_);
  // An unreadable thread count and a count of zero both become 1, since the process has at least
  // the thread running this.
  int64_t tasks = threads ? *threads : 1;
  Set(registries, "agent_num_goroutine.value", static_cast<double>(tasks > 0 ? tasks : 1));

  if (collect_gc_info_) {
    // No collector runs in this process: the totals stay 0, so the differences are 0 too.
    Set(registries, "agent_gc_target.value", 0);
    const std::pair<const char*, const char*> pairs[] = {
        {"gc_pause", "agent_gc_pause_ms.value"},
        {"num_gc", "agent_gc_count.value"},
        {"num_forced_gc", "agent_gc_forced_count.value"}};
    for (const auto& [key, label] : pairs) {
      // The first pass only stores a base; these gauges appear from the second pass on, once an
      // earlier reading exists.
      auto prev = Previous(cache_.get(), key);
      Remember(cache_.get(), key, CountReading(0));
      if (prev) Set(registries, label, 0);
    }
  }
  CollectCPU(registries);
}

// Reports the processor time used since the last collection as thousandths of one processor. If
// user plus system time grew from 10.0 s to 10.6 s within 60 s, the gauge shows 0.6 / 60 * 1000 =
// 10.
void AgentStats::CollectCPU(const Registries& registries) {
  auto st = proc_.Stat(pid_);
  if (!st) {
    env_.logger->Debug("Error while collecting agent process, err: %v", st.error());
    return;
  }
  double used = st->Times.User + st->Times.System;
  // Without an earlier reading, used stays the total since the process started, which matches the
  // start time chosen as the span's beginning below.
  if (auto prev = Previous(cache_.get(), "cpu")) used -= prev->cpu.User + prev->cpu.System;
  Remember(cache_.get(), "cpu", CPUReading(st->Times));

  const WallTime now = env_.clock->Now();
  auto prev_time = Previous(cache_.get(), "last_cpu_time");
  Remember(cache_.get(), "last_cpu_time", TimeReading(now));
  WallTime start;
  if (prev_time) {
    start = prev_time->time;
  } else {
    // On a first collection the span runs from process start: 3 s of processor time after 120 s
    // gives 25 millicores. Without a start time nothing is reported, but both readings are already
    // stored, so the next collection can work from them.
    if (st->CreateTimeMs <= 0) {
      env_.logger->Info("Failed to get start time of process, err: %v",
                        Errorf("no start time for process %d", pid_));
      return;
    }
    start = WallTime(std::chrono::milliseconds(st->CreateTimeMs));
  }
  const double span = Seconds(now - start);
  // This also catches a clock that was set back, which would give a negative rate.
  if (span <= 0) return;  // no time has passed: nothing to divide by
  Set(registries, "agent_cpu_millicores.value", used / span * 1000);
}

void AgentStats::Stop() {
  if (env_.logger->TraceOn()) {
    // The labels must be read before the map is cleared, or there would be nothing left to trace.
    for (const auto& [label, v] : gauges_.Values()) {
      env_.logger->Trace("Not tracking metrics of metric: %s", label);
    }
  }
  gauges_.Clear();
  if (cache_) cache_->Stop();
}

// ---------------------------------------------------------------------------------------------
// SystemStats

SystemStats::SystemStats(CollectorEnv env, std::string tag, Duration interval)
    : env_(std::move(env)), tag_(std::move(tag)), proc_(env_.proc_root) {
  interval = CollectionIntervalOr60s(*env_.logger, Name(), interval);
  cache_ = NewReadingCache(*env_.logger, *env_.clock, interval);
}

SystemStats::~SystemStats() { Stop(); }

void SystemStats::Set(const Registries& registries, const std::string& label, double value) {
  SetHostGauge(env_, gauges_, registries, tag_, "system", label, value);
}

// Each group of figures fails by itself: an error is logged and the next group still runs. A gauge
// whose source failed is not touched and keeps its last value.
void SystemStats::Collect(const Registries& registries) {
  auto& log = *env_.logger;
  // Processors.
  std::vector<platform::host::CPUTimes> cpus;
  if (auto read = proc_.PerCPUTimes()) {
    cpus = std::move(*read);
  } else {
    log.Error("Collecting cpu metrics failed, err: %v", read.error());
  }
  const WallTime now = env_.clock->Now();
  auto prev_time = Previous(cache_.get(), "last_cpu_time");
  Remember(cache_.get(), "last_cpu_time", TimeReading(now));
  // The 1.0 only keeps the divisor valid on the first pass, when no processor has an earlier
  // reading and no percentage is computed.
  double elapsed = prev_time ? Seconds(now - prev_time->time) : 1.0;
  if (elapsed <= 0) elapsed = 1.0;  // two readings at one instant: no rate to speak of
  double user_sum = 0, system_sum = 0;
  for (const auto& cpu : cpus) {
    // Readings are kept per processor name, in the same cache as "last_cpu_time". A processor seen
    // for the first time only stores its base and gets its gauges at the next collection.
    auto prev = Previous(cache_.get(), cpu.CPU);
    Remember(cache_.get(), cpu.CPU, CPUReading(cpu));
    if (!prev) continue;
    const double du = cpu.User - prev->cpu.User;
    const double ds = cpu.System - prev->cpu.System;
    // If user time grew by 3 s over 60 s, the gauge shows 3 / 60 * 100 = 5 percent of that one
    // processor.
    Set(registries, cpu.CPU + "_user_perc.value", du / elapsed * 100);
    Set(registries, cpu.CPU + "_system_perc.value", ds / elapsed * 100);
    user_sum += du;
    system_sum += ds;
  }
  if (!cpus.empty()) {
    const double n = static_cast<double>(cpus.size());
    Set(registries, "cpu_user_avg.value", user_sum / n);
    Set(registries, "cpu_system_avg.value", system_sum / n);
  }

  // Memory.
  if (auto mem = proc_.Memory()) {
    Set(registries, "memory_total.value", static_cast<double>(mem->Total));
    Set(registries, "memory_used.value", static_cast<double>(mem->Used));
    Set(registries, "memory_used_perc.value", mem->UsedPercent);
  } else {
    log.Error("Collecting memory metrics failed: %v \n", mem.error());
  }

  // Network.
  if (auto net = proc_.NetTotals()) {
    // These are the totals as read, not differences; a rate has to be worked out by whoever reads
    // the gauge.
    Set(registries, "net_received_bytes.value", static_cast<double>(net->BytesRecv));
    Set(registries, "net_sent_bytes.value", static_cast<double>(net->BytesSent));
  } else {
    log.Error("Collecting net metrics failed, err: %v", net.error());
  }

  // Disks: the host's totals over its whole disks.
  if (auto disks = proc_.Disks()) {
    double read = 0, written = 0;
    for (const auto& d : *disks) {
      read += static_cast<double>(d.ReadBytes);
      written += static_cast<double>(d.WriteBytes);
    }
    Set(registries, "disk_read_bytes.value", read);
    Set(registries, "disk_write_bytes.value", written);
  } else {
    log.Warn("Collecting disk metrics failed, err: %v", disks.error());
  }

  // Running processes.
  auto pids = proc_.Pids();
  if (!pids) {
    log.Error("Error while collecting process counts, err: %v", pids.error());
    return;
  }
  int running = 0;
  for (int32_t pid : *pids) {
    // A process may end between the listing and this read; the failed read then just leaves it out
    // of the count.
    auto st = proc_.Stat(pid);
    if (st && st->State == 'R') ++running;
  }
  Set(registries, "process_count.value", running);
}

void SystemStats::Stop() {
  if (env_.logger->TraceOn()) {
    for (const auto& [label, v] : gauges_.Values()) {
      env_.logger->Trace("Not tracking metrics of metric: %s", label);
    }
  }
  gauges_.Clear();
  if (cache_) cache_->Stop();
}

}  // namespace fq::stats
