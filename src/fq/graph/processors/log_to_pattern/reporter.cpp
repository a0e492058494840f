/*
 * Gathers clustered log lines by group and, at each reporting tick, turns them into pattern items
 * or aggregator requests. Schedule queues timed ticks that one task takes in Run to evict, retire
 * or report. Lines enter through AddCluster, AddClusterAt or AddClustersAt and end in AddLocked
 * under mu_; events from other reporters enter through Subscriber and ProcessEvent into the same
 * groups. In processor mode a tick sends requests through a retry queue, otherwise ReportItems
 * builds items and hands them to the flusher. Stop ends the ticks and deliveries before it makes
 * the last report and clears the groups.
 */
#include "fq/graph/processors/log_to_pattern/reporter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "aggregator_v2.pb.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/pools.h"
#include "fq/base/short_text.h"
#include "fq/base/time_range.h"
#include "fq/graph/aggregator/aggregator.h"
#include "fq/graph/aggregator/bundle_sender.h"
#include "fq/graph/processors/processor.h"
#include "fq/item/default_item.h"
#include "fq/net/async_retry.h"
#include "fq/runtime/host.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::processors {

// The three periodic ticks, armed on the injected clock. Each firing queues one tick for the
// reporter's task and re-arms itself one period after the tick it just queued, so the periods
// do not drift with the work done at each tick.
struct PatternReporter::Schedule {
  // Borrowed, not owned: the clock has to outlive the schedule and the calls armed on it.
  Clock* clock = nullptr;
  Channel<Tick> ticks{16};
  // Guards stopped and calls, which timer callbacks and Stop touch from different threads.
  std::mutex mu;
  bool stopped = false;
  std::vector<std::shared_ptr<ScheduledCall>> calls;

  // Arms a single call for the tick due at `due`; the call arms its successor, so each kind of
  // tick is a chain that ends once stopped is set. The period must be above zero because the
  // catch-up below divides by it.
  static void ArmNext(const std::shared_ptr<Schedule>& self, TickKind kind, Duration period,
                      WallTime due) {
    std::lock_guard lock(self->mu);
    if (self->stopped) return;
    Duration wait = due - self->clock->Now();
    // With a period of 60 s and a due time 150 s in the past, behind / period + 1 is 3, so due
    // moves on by 180 s and the wait is 30 s. The passed ticks are skipped instead of being queued
    // in a burst, and the later ones stay on the original grid.
    if (wait <= Duration::zero()) {
      // The clock jumped past the due time: the next tick is the first one still ahead.
      const auto behind = -wait;
      const auto skipped = behind / period + 1;
      due += period * skipped;
      wait = due - self->clock->Now();
    }
    // The callback holds the schedule weakly: the schedule keeps the calls in its list, so a
    // strong reference here would form a cycle, and a late firing would keep a dropped schedule
    // alive.
    std::weak_ptr<Schedule> weak = self;
    auto call = self->clock->AfterFunc(wait, [weak, kind, period, due] {
      auto s = weak.lock();
      if (!s) return;
      (void)s->ticks.TrySend(Tick{kind, due});
      // The next due time is counted from this tick's due time and not from the clock, which is
      // what keeps the grid fixed when a callback runs late.
      ArmNext(s, kind, period, due + period);
    });
    if (call) {
      // Drops the calls that only this list still holds. Each firing adds an entry below, so
      // without this the list would grow for as long as the reporter runs.
      std::erase_if(self->calls, [](const auto& c) { return c.use_count() == 1; });
      self->calls.push_back(*call);
    }
  }
  // The flag is set under the same lock ArmNext takes, so a callback already under way finds it
  // and arms nothing new. Closing the channel ends the wait in Run.
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    for (auto& c : calls) c->Stop();
    calls.clear();
    ticks.Close();
  }
};

// Receives the aggregator server's events while the reporter exists.
class PatternReporter::Subscriber final : public model::Subscriber {
 public:
  // Keeps a plain pointer to the reporter, so Detach has to be called before the reporter goes
  // away.
  Subscriber(PatternReporter* reporter, std::string name)
      : reporter_(reporter), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override {
    // Held for the whole delivery, which is how Detach waits for one that is running. The delivery
    // takes the reporter's mu_ inside this lock, so Detach must not be called with the reporter's
    // mu_ held, or the two would wait for each other.
    std::lock_guard lock(mu_);
    if (reporter_ != nullptr) reporter_->ProcessEvent(event);
  }
  // No delivery runs once this returns.
  void Detach() {
    std::lock_guard lock(mu_);
    reporter_ = nullptr;
  }

 private:
  std::mutex mu_;
  PatternReporter* reporter_;
  std::string name_;
};

namespace {

constexpr std::string_view kStoppedError =
    "log-to-pattern buffer processor is not in running state";

// At least one slot even for a setting of 0 or below, since SampleRing takes its positions modulo
// the slot count. With such a setting the callers skip Write, so the single slot stays empty.
size_t SampleCapacity(int64_t samples_per_cluster) {
  return static_cast<size_t>(
      std::clamp<int64_t>(samples_per_cluster, 1, std::numeric_limits<int>::max()));
}

// Counts of cluster ids over one batch, in a table the thread keeps: open addressing with room
// for twice the batch, emptied by starting a new round instead of by clearing it.
class BatchCounts {
 public:
  // Ready for a batch of up to `n` ids.
  void Start(size_t n) {
    // The size stays a power of two so that mask_ can stand for a modulo: a batch of 100 ids needs
    // 200 slots and gets 256. At most half of the slots fill up in a round, so a probe always
    // meets a slot of an older round and ends.
    size_t size = 64;
    while (size < 2 * n) size *= 2;
    // Fresh slots carry round 0, so 0 is never used as a current round. When the 32-bit round
    // number wraps to 0 the table is wiped, because old stamps could otherwise match a new round
    // and bring back stale counts.
    if (++round_ == 0 || slots_.size() < size) {
      slots_.assign(std::max(size, slots_.size()), Slot{});
      round_ = 1;
    }
    mask_ = slots_.size() - 1;
  }
  // The count of `id` so far this round.
  uint32_t& operator[](uint64_t id) {
    // The multiplication spreads neighbouring ids over the high bits, which the shift brings down
    // to the index. A collision moves on to the next slot, wrapping at the end through the mask.
    // The reference returned stays good until the next Start, as lookups never resize the table.
    for (size_t at = (id * 0x9e3779b97f4a7c15ull) >> 32 & mask_;; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      // A slot stamped with another round counts as empty: its id and count are leftovers and are
      // overwritten here.
      if (s.round != round_) {
        s = Slot{id, round_, 0};
        return s.count;
      }
      if (s.id == id) return s.count;
    }
  }

 private:
  struct Slot {
    uint64_t id = 0;
    uint32_t round = 0;
    uint32_t count = 0;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  uint32_t round_ = 0;
};

}  // namespace

// A line as a sample: a copy of its raw bytes and its time; the whole line copied only when it
// has no raw bytes.
void PatternReporter::SampleRing::Write(item::LogItem& log) {
  // next_ is the slot to fill; once the ring is full it is also the oldest sample, which is
  // written over. A sample holds either raw or whole, so each branch below resets the other one.
  Sample& s = slots_[next_];
  s.timestamp = log.GetTimestamp();
  // Raw bytes, as GetRaw reads them, found once. A sample outlives its line by far, so it keeps
  // bytes of its own: a line of the file input shares the block of neighbouring lines it was
  // read with, which a shared sample would keep alive for as long as it stays a sample.
  if (const std::optional<std::string_view> raw = log.GetRaw()) {
    const std::string_view bytes = *raw;
    // Reuses the string already in the slot, so a ring that is being written over allocates only
    // when a line is longer than the room the slot has.
    if (s.raw) {
      // The size asked for, not the room offered: a growing string offers its new capacity.
      s.raw->resize_and_overwrite(bytes.size(), [bytes](char* to, size_t) {
        std::memcpy(to, bytes.data(), bytes.size());
        return bytes.size();
      });
    } else {
      s.raw.emplace(bytes);
    }
    s.whole.reset();
  } else {
    s.raw.reset();
    s.whole = log.DeepCopy();
  }
  next_ = (next_ + 1) % slots_.size();
  if (count_ < slots_.size()) ++count_;
}

// Hands the samples out oldest first and leaves the ring empty, so a sample is reported once and
// the next report starts with new ones.
std::vector<PatternReporter::Sample> PatternReporter::SampleRing::Take() {
  std::vector<Sample> out;
  out.reserve(count_);
  // The slot of the oldest sample. With 5 slots, all filled, and next_ at 2, start is (2 + 5 - 5)
  // % 5 = 2 and the order is 2, 3, 4, 0, 1. Adding the size first keeps the unsigned subtraction
  // from going below zero.
  const size_t start = (next_ + slots_.size() - count_) % slots_.size();
  for (size_t i = 0; i < count_; ++i) out.push_back(std::move(slots_[(start + i) % slots_.size()]));
  // Moving from an optional leaves it set, so the slots are reset explicitly; this also gives back
  // the buffers that Write would have reused.
  for (auto& slot : slots_) slot = Sample{};
  next_ = 0;
  count_ = 0;
  return out;
}

// Members are initialised in the order of their declaration, whatever the order here. name_ has to
// be declared before processor_name_, which moves the parameter away, and rt_ and options_ before
// the members computed from them.
PatternReporter::PatternReporter(LogToPatternRuntime rt, std::string processor_name,
                                 LogToPatternProcessorDef def, PatternReporterOptions options)
    : name_(Sprintf("%s-reporter", processor_name)),
      processor_name_(std::move(processor_name)),
      def_(std::move(def)),
      rt_(std::move(rt)),
      options_(std::move(options)),
      group_eviction_interval_(options_.group_eviction_interval > Duration::zero()
                                   ? options_.group_eviction_interval
                                   : kDefaultGroupEvictionInterval),
      processor_mode_(rt_.agent_mode == model::kAgentModeProcessor),
      no_op_flusher_(std::make_unique<NoOpFlush>(processor_name_, rt_.logger)) {
  // Gives ReportItems a flusher to call from the start, before SetFlusher has been used.
  flusher_ = no_op_flusher_.get();
  // Made here, so that every task that reads it sees it from the start.
  if (processor_mode_) {
    auto client =
        rt_.aggregator_client ? rt_.aggregator_client : std::make_shared<rpc::v2::NoOpAggClient>();
    sender_ = std::make_unique<aggregator::BundleSender<aggregator_v2::UpsertPatternBundleRequest>>(
        "async_sender." + name_ + ".bundles", rt_.logger,
        [client](const Context& c,
                 const aggregator_v2::UpsertPatternBundleRequest& r) -> Result<void> {
          auto sent = client->UpsertPatternBundle(c, r);
          if (!sent) return std::unexpected(sent.error());
          return Ok();
        },
        "Failed to upsert pattern bundle for payload: %+v, err: %v");
  }
}

// A reporter still running makes its last report here, so the flusher and the callbacks in
// options_ must still be alive at this point. After an earlier Stop the call returns at once.
PatternReporter::~PatternReporter() { (void)Stop(Background()); }

// The pointer is borrowed. ReportItems holds the same mutex while it flushes, so this waits for a
// flush under way and the former flusher is no longer used once it returns. Calling it from inside
// Flush would deadlock. With nullptr, later reports are dropped with a debug line.
void PatternReporter::SetFlusher(Flusher* flusher) {
  std::lock_guard lock(flusher_mu_);
  flusher_ = flusher;
}

size_t PatternReporter::GroupCount() const {
  std::lock_guard lock(mu_);
  return groups_.size();
}

fq::Health PatternReporter::Health() const {
  fq::Health h = fq::LifecycleHealth("log_to_pattern_reporter", running_.load());
  if (sender_) {
    h.Metrics.Set("num_bundles_sent", Value::Int64(static_cast<int64_t>(sender_->Sent())));
    h.Metrics.Set("num_bundles_failed", Value::Int64(static_cast<int64_t>(sender_->Failed())));
    h.Metrics.Set("num_bundles_dropped", Value::Int64(static_cast<int64_t>(sender_->Dropped())));
  }
  return h;
}

// Only the call that flips running_ does the work; a second Start while running returns Ok and
// changes nothing. A failure of the sender, the queue or a subscription is logged and the start
// goes on without it.
Result<void> PatternReporter::Start(const Context& ctx) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  stopped_.store(false);
  // The reporter's own context: a caller's context ending does not stop the reports, Stop does.
  std::tie(ctx_, cancel_) = WithCancel(Background(*rt_.clock));
  schedule_ = std::make_shared<Schedule>();
  schedule_->clock = rt_.clock;
  const WallTime now = rt_.clock->Now();
  for (auto [kind, period] : {std::pair{TickKind::kEvict, kGroupEvictionCheckInterval},
                              std::pair{TickKind::kRetire, def_.Retention},
                              std::pair{TickKind::kReport, def_.ReportingFrequency}}) {
    // A period of zero or below arms no tick, so a zero retention means that clusters are not
    // retired by time. The check also keeps ArmNext from dividing by zero.
    if (period > Duration::zero()) Schedule::ArmNext(schedule_, kind, period, now + period);
  }
  if (rt_.agent_mode == model::kAgentModeProcessor) {
    auto client =
        rt_.aggregator_client ? rt_.aggregator_client : std::make_shared<rpc::v2::NoOpAggClient>();
    if (auto started = sender_->Start(ctx); !started) {
      rt_.Logger().Error("%s could not start its bundle sender, err: %v", name_, started.error());
    }
    // Having this queue is what makes Run send requests to the aggregator instead of building
    // items.
    retry_ = std::make_unique<net::AsyncRetry<aggregator_v2::AddToClusterPatternsRequest>>(
        name_, rt_.health_manager ? rt_.health_manager : model::NoOpHealthManager(), rt_.logger,
        def_.ReportingFrequency,
        [client, ctx = ctx_](
            std::vector<net::DataAndExpiration<aggregator_v2::AddToClusterPatternsRequest>> batch)
            -> net::ProcessOutcome<aggregator_v2::AddToClusterPatternsRequest> {
          net::ProcessOutcome<aggregator_v2::AddToClusterPatternsRequest> out;
          multierr::Error errs;
          for (auto& d : batch) {
            // Each request is tried on its own: one that fails goes into undelivered with its
            // expiration and the rest of the batch is still sent.
            if (auto r = client->AddToClusterPatterns(ctx, *d.Data); !r) {
              errs.Append(r.error());
              out.undelivered.push_back(std::move(d));
            }
          }
          if (auto e = errs.ErrorOrNil()) {
            out.err = Errorf("failed to complete some/all requests, err: %v", *e);
          }
          return out;
        },
        net::AsyncRetryOptions{.clock = rt_.clock});
    if (auto started = retry_->Start(ctx_); !started) {
      rt_.Logger().Error("%s could not start its send queue, err: %v", name_, started.error());
    }
  } else if (rt_.agent_mode == model::kAgentModeAggregator && rt_.event_manager) {
    // The subscriber is handed a bare `this`, which Stop takes back with Detach before the groups
    // are cleared.
    subscriber_ = std::make_shared<Subscriber>(this, name_);
    for (std::string_view type : {model::kAddClusterEventV2, model::kPatternBundleUpsertedEvent}) {
      if (auto r = rt_.event_manager->Subscribe(type, name_, subscriber_); !r) {
        rt_.Logger().Warn("%s failed to subscribe for %s, err: %v", name_, type, r.error());
      }
    }
  }
  // Comes last because Run reads schedule_, ctx_ and retry_ without a lock: they have to be set
  // before the task exists.
  task_ = runtime::StartTask(rt_.Logger(), name_, [this] { Run(); });
  rt_.Logger().Debug("%s started with reporting interval: %v, retention: %v, group eviction: %v",
                     name_, def_.ReportingFrequency, def_.Retention, kGroupEvictionCheckInterval);
  return Ok();
}

void PatternReporter::Run() {
  for (;;) {
    // Yields nothing once the channel is closed or ctx_ is cancelled, and Stop does both before it
    // joins the task.
    auto tick = schedule_->ticks.Receive(ctx_);
    if (!tick) break;
    switch (tick->kind) {
      case TickKind::kEvict:
        EvictUnusedGroups();
        break;
      case TickKind::kRetire:
        Retire();
        break;
      // Passes on the time the tick was due, not the time it is handled. With a 60 s period, a
      // tick due at 60 and handled at 63 records 60, so the tick at 120 finds a full period gone;
      // recording 63 would leave 57 s and the group would skip that report.
      case TickKind::kReport:
        if (retry_) {
          ReportClustersToAggregator(tick->at);
        } else {
          ReportItems(false, tick->at);
        }
        break;
    }
  }
  rt_.Logger().Debug("Stopping Reporter.run() for %s", name_);
}

// The exchange on running_ lets one caller do the stopping; later or concurrent calls return Ok
// without waiting for it.
Result<void> PatternReporter::Stop(const Context& ctx) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  // Adders test this flag while holding mu_. One that found it unset is finished before the last
  // report gets mu_, and a later one is refused, so no line can land between the last report and
  // the clearing of the groups.
  stopped_.store(true);
  // Stop the ticks first so the last report below is the only one running.
  schedule_->Stop();
  cancel_();
  task_.Join();
  // Events end before the last report too, so that what they added is included in it. mu_ is not
  // held here, as Detach may have to wait for a delivery that needs it.
  if (subscriber_) {
    rt_.event_manager->Unsubscribe(model::kAddClusterEventV2, name_, *subscriber_);
    rt_.event_manager->Unsubscribe(model::kPatternBundleUpsertedEvent, name_, *subscriber_);
    subscriber_->Detach();
  }
  // What the sender and the queue could not finish is theirs to count; the stop goes on.
  multierr::Error exchange;
  if (sender_) exchange.Append(sender_->Stop(ctx));
  if (retry_) exchange.Append(retry_->Stop(ctx));
  if (auto e = exchange.ErrorOrNil()) {
    rt_.Logger().Error("%s could not stop its aggregator exchange, err: %v", name_, *e);
  }
  // What was counted since the last exchange is reported here, so nothing is lost.
  ReportItems(true, rt_.clock->Now());
  {
    std::unique_lock lock(mu_);
    for (auto& [group, bundle] : groups_) {
      rt_.Logger().Trace("%s has removed the group: %s", name_, group);
    }
    groups_.clear();
    // clear() invalidates the remembered iterator; left alone, the next AddLocked would read a
    // freed group through it.
    last_group_ = groups_.end();
  }
  rt_.Logger().Debug("%s stopped", name_);
  return Ok();
}

Result<void> PatternReporter::AddCluster(AddClusterPayload&& payload) {
  return Add(std::move(payload), std::nullopt);
}

Result<void> PatternReporter::AddClusterAt(AddClusterPayload&& payload, WallTime now) {
  return Add(std::move(payload), now);
}

// Adds one line under its own hold of mu_. No last_name is passed on, as the text of an earlier
// call's group name may be gone by now and its address would prove nothing.
Result<void> PatternReporter::Add(AddClusterPayload&& payload, std::optional<WallTime> at) {
  if (payload.Item == nullptr || !payload.Info.PatternData) {
    return Errorf("patterns and samples are not found for group: %s", payload.GroupName);
  }
  std::unique_lock lock(mu_);
  if (stopped_.load()) return Error(std::string(kStoppedError));
  // Without a given time the clock is read after the lock is taken, so time spent waiting for the
  // lock does not make the line look older.
  const WallTime now = at ? *at : rt_.clock->Now();
  return AddLocked(payload, now, true, nullptr, nullptr, rt_.Logger().TraceOn());
}

// Adds a batch under one hold of mu_ and one time. A line that fails is noted in `failed` with its
// index in the batch, in rising order, and the lines after it are still added.
void PatternReporter::AddClustersAt(std::span<AddClusterPayload> payloads, WallTime now,
                                    std::vector<std::pair<size_t, Error>>& failed) {
  if (payloads.empty()) return;
  // A cluster's ring keeps only its latest lines: of a batch of one group, a line followed by
  // a ring's worth of lines of its cluster would be written over before anyone reads it, so
  // only the lines that stay are written.
  thread_local std::vector<char> write;
  thread_local BatchCounts later;
  write.assign(payloads.size(), 1);
  const size_t capacity = SampleCapacity(def_.SamplesPerCluster);
  const std::string_view group = payloads.front().GroupName;
  // The lines of one run hold the run's text: the same place, nothing to compare.
  const auto same_text = [](std::string_view a, std::string_view b) {
    return (a.data() == b.data() && a.size() == b.size()) || a == b;
  };
  bool one_group = true;
  // The counts below are kept by cluster ID alone, so the shortcut applies only when the whole
  // batch belongs to one group.
  for (const auto& p : payloads) one_group = one_group && same_text(p.GroupName, group);
  if (def_.SamplesPerCluster > 0 && one_group && payloads.size() > capacity) {
    later.Start(payloads.size());
    // Walks backwards so that `seen` is the number of later lines of the same cluster. With a
    // capacity of 2 and clusters A, B, A, A, the last two A lines are written and the first A
    // finds 2 already seen and is not. Such a line is still counted by AddLocked; only its sample
    // is left out.
    for (size_t i = payloads.size(); i-- > 0;) {
      const auto& p = payloads[i];
      if (p.Item == nullptr || !p.Info.PatternData) continue;
      uint32_t& seen = later[p.Info.PatternData->ID];
      if (seen >= capacity) write[i] = 0;
      ++seen;
    }
  }
  std::unique_lock lock(mu_);
  // Read once under the lock, so one batch is not accepted in part because a Stop came in between.
  const bool stopped = stopped_.load();
  Groups::iterator at = groups_.end();
  std::string_view at_name;
  const bool trace = rt_.Logger().TraceOn();
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto& p = payloads[i];
    if (p.Item == nullptr || !p.Info.PatternData) {
      failed.emplace_back(i,
                          Errorf("patterns and samples are not found for group: %s", p.GroupName));
      continue;
    }
    if (stopped) {
      failed.emplace_back(i, Error(std::string(kStoppedError)));
      continue;
    }
    if (auto added = AddLocked(p, now, write[i] != 0, &at, &at_name, trace); !added) {
      failed.emplace_back(i, std::move(added.error()));
    }
  }
}

// Finds or makes the group, then the cluster, and counts the line. The caller holds mu_. `last`
// remembers the group of the line before: a batch passes its own iterator, while a null pointer
// selects last_group_, which lives across calls.
Result<void> PatternReporter::AddLocked(AddClusterPayload& payload, WallTime now, bool write_sample,
                                        Groups::iterator* last, std::string_view* last_name,
                                        bool trace) {
  if (processor_mode_) payload.HasAggregation = true;
  // Lines of one group mostly follow each other: the group of the call before is tried first.
  if (last == nullptr) last = &last_group_;
  // Same address and same length mean the same text without reading it. This works because the
  // payloads of the batch, whose texts the views point into, outlive the loop.
  const bool named_alike = last_name != nullptr && last_name->data() == payload.GroupName.data() &&
                           last_name->size() == payload.GroupName.size();
  Groups::iterator it;
  if (*last != groups_.end() && (named_alike || SameShortText((*last)->first, payload.GroupName))) {
    it = *last;
    it->second.last_access = now;
  } else if (it = groups_.find(payload.GroupName); it == groups_.end()) {
    Bundle bundle;
    bundle.last_loaded = now;
    bundle.last_access = now;
    bundle.last_aggregator_report = now;
    // With aggregation the group keeps an item into which later lines are merged. Without it, the
    // source map and the attributes with a text form are copied from the first line and stay as
    // they are. If the aggregate cannot be made the function returns before the group is inserted,
    // so the next line tries again.
    if (payload.HasAggregation) {
      auto agg = NewAggregateItem(*payload.Item, *rt_.item_factory);
      if (!agg) return Errorf("failed to create aggregate item, err: %v", agg.error());
      bundle.aggregate = std::move(*agg);
    } else {
      if (const ValueMap* m = payload.Item->GetFqMap()) bundle.fq_map = *m;
      for (const auto& [k, v] : payload.Item->GetUserAttributes()) {
        if (auto text = v.AsText()) bundle.attributes[k] = std::string(*text);
      }
    }
    rt_.Logger().Trace("%s is adding a new pattern bundle group with key: %s", name_,
                       payload.GroupName);
    it = groups_.emplace(payload.GroupName, std::move(bundle)).first;
    // A failure here is only logged: the group exists by now and the line is still counted.
    // Without a sender the call does nothing.
    if (auto r = ReportPatternBundleToAggregator(payload); !r) {
      rt_.Logger().Warn("Failed to report pattern bundle to aggregator, err: %v", r.error());
    }
  } else {
    it->second.last_access = now;
  }
  *last = it;
  if (last_name != nullptr) *last_name = payload.GroupName;
  Bundle& bundle = it->second;
  auto& data = payload.Info.PatternData;
  // Retire compares this stamp with the retention, reading it through the cluster that holds the
  // data.
  data->LastAccessTime = now;
  if (!bundle.has_clusters) {
    return Errorf("patterns and samples are not found for group: %s", payload.GroupName);
  }
  // A shortcut for runs of lines of one cluster. The bare pointer stays good because
  // bundle.clusters owns the cluster, and Retire clears the pointer whenever it may have dropped
  // clusters.
  Cluster* cluster = bundle.last_cluster;
  if (cluster != nullptr && cluster->data->ID == data->ID) {
    // the cluster of the line before
  } else if (auto found = bundle.by_id.find(data->ID); found == bundle.by_id.end()) {
    auto made = std::make_shared<Cluster>();
    cluster = made.get();
    // Shares the data instead of copying it, so a count or a pattern changed through another
    // holder shows in the next report.
    cluster->data = data;
    cluster->samples = std::make_unique<SampleRing>(SampleCapacity(def_.SamplesPerCluster));
    // Worked out once, when the cluster is first seen. The payload's score is taken when it is
    // marked as known or when there is no scoring callback.
    cluster->sentiment_score = payload.Info.SentimentKnown || !options_.sentiment
                                   ? payload.Info.SentimentScore
                                   : options_.sentiment(data->Pattern);
    // One cluster sits in three containers: the list for reports, by_id for lines and by_pattern
    // for events. Whatever removes a cluster has to take it out of all three, as Retire does.
    bundle.clusters.push_back(made);
    bundle.by_id[data->ID] = made;
    bundle.by_pattern[data->Pattern] = std::move(made);
  } else {
    cluster = found->second.get();
  }
  bundle.last_cluster = cluster;
  if (def_.SamplesPerCluster > 0 && write_sample) cluster->samples->Write(*payload.Item);
  cluster->periodic_counter += 1;
  if (trace) {
    rt_.Logger().Trace(
        payload.Info.IsNew
            ? "%s clusterer detected new cluster for group: %s. Friendly name: %q. Pattern: %q. "
              "Text: %q. Current cluster count: %d, clusterer name: %s"
            : "%s clusterer detected existing cluster for group: %s. Friendly name: %q. Pattern: "
              "%q. Text: %q. Current cluster count: %d, clusterer name: %s",
        name_, payload.GroupName, data->FriendlyName, data->Pattern, payload.Info.PreProcessedText,
        bundle.clusters.size(), payload.Info.GroupClustererName);
  }
  if (bundle.aggregate) {
    auto merged = bundle.aggregate->Merge(*payload.Item);
    if (!merged) return Errorf("failed to merge item to aggregate item, err: %v", merged.error());
    // The bundle is sent again when Merge returns true, or as a refresh once more than three
    // reporting periods have passed, such as after 180 s with a period of 60 s.
    if (sender_ && (*merged || now > bundle.last_aggregator_report + 3 * def_.ReportingFrequency)) {
      if (auto r = ReportPatternBundleToAggregator(payload); !r) {
        rt_.Logger().Warn("Failed to report pattern bundle to aggregator, err: %v", r.error());
      } else {
        rt_.Logger().Trace("Reporting to aggregator for pattern payload: %+v is successful",
                           payload.GroupName);
        // Moved on only after the bundle was queued, so when the refresh is overdue and the
        // queueing fails, the next line tries again.
        bundle.last_aggregator_report = now;
      }
    }
  }
  return {};
}

// Queues the line just added, in encoded form, as the group's bundle; it is not the merged
// aggregate that is sent. The request owns the encoded bytes, so it does not depend on the line
// staying alive. An item that is not a BaseItem gives an error.
Result<void> PatternReporter::ReportPatternBundleToAggregator(const AddClusterPayload& payload) {
  if (!sender_) return {};
  auto* item = dynamic_cast<item::BaseItem*>(payload.Item);
  Result<std::string> encoded = item != nullptr
                                    ? item->GobEncode()
                                    : Result<std::string>(Errorf("the item has no encoded form"));
  if (!encoded) {
    return Errorf("failed to craft pattern bundle request, err: %v",
                  Errorf("failed to encode item, err: %v", encoded.error()));
  }
  aggregator_v2::UpsertPatternBundleRequest r;
  r.set_host(runtime::Hostname());
  r.set_reporter_name(name_);
  r.set_group_name(std::string(payload.GroupName));
  r.set_item_encoded(std::move(*encoded));
  r.set_item_schema(rt_.item_factory->Schema());
  r.set_has_aggregation(payload.HasAggregation);
  if (!sender_->Queue(aggregator::BundleKey(name_, payload.GroupName), std::move(r))) {
    return Errorf("the bundle queue of %s is full or stopped", name_);
  }
  return {};
}

// The view points into the sample and is good only as long as the sample is. A sample kept as a
// whole line has no raw bytes: it is logged and gives nothing.
std::optional<std::string_view> PatternReporter::RawOf(const Sample& sample) const {
  if (sample.raw) return *sample.raw;
  if (sample.whole) {
    rt_.Logger().Error("%s failed to get raw log for log item: %v", name_, sample.whole->GetData());
  }
  return std::nullopt;
}

// Builds one request for each due group under mu_ and queues them after releasing it, so that
// adding lines does not wait for the queue.
void PatternReporter::ReportClustersToAggregator(WallTime tick) {
  std::vector<aggregator_v2::AddToClusterPatternsRequest> requests;
  multierr::Error errs;
  {
    std::unique_lock lock(mu_);
    for (auto& [group, bundle] : groups_) {
      if (!bundle.has_clusters) {
        errs.Append(Errorf("patterns and samples are not found for group: %s", group));
        continue;
      }
      // Due a full period after the tick that last reported the group.
      if (tick - bundle.last_loaded < def_.ReportingFrequency) continue;
      // Called with mu_ held: the callback must not call back into a reporter method that takes
      // mu_.
      const double pass_rate = options_.pass_rate ? options_.pass_rate(group) : 1.0;
      aggregator_v2::AddToClusterPatternsRequest r;
      r.set_host(runtime::Hostname());
      r.set_reporter_name(name_);
      r.set_group_name(group);
      auto* bucket = r.add_bucket_clusters();
      bucket->set_bucket_index(0);
      for (auto& c : bundle.clusters) {
        auto* p = bucket->add_clusters();
        p->set_pattern(c->data->Pattern);
        uint64_t counter = 0;
        if (pass_rate > 0) {
          // Scales the lines let through up to an estimate of those that came in: 25 lines at a
          // pass rate of 0.1 give 250. The bound lies just under the largest 64-bit value, since
          // converting a larger double to the integer type would be undefined.
          const double scaled = static_cast<double>(c->periodic_counter) / pass_rate;
          counter = scaled >= 1.8e19 ? std::numeric_limits<uint64_t>::max()
                                     : static_cast<uint64_t>(scaled);
        }
        p->set_periodic_counter(counter);
        c->periodic_counter = 0;
        p->set_id(c->data->ID);
        p->set_count(static_cast<int32_t>(c->data->Count));
        p->set_sentiment_score(c->sentiment_score);
        p->set_friendly_name(c->data->FriendlyName);
        for (auto& sample : c->samples->Take()) {
          auto* s = p->add_samples();
          auto raw = RawOf(sample);
          if (!raw) continue;
          s->set_raw_data(std::string(*raw));
          s->set_timestamp(sample.timestamp);
        }
      }
      bundle.last_loaded = tick;
      requests.push_back(std::move(r));
    }
  }
  if (auto e = errs.ErrorOrNil()) rt_.Logger().Debug("Failed to report some clusters, err: %v", *e);
  // A request gets one reporting period from now as its expiry.
  const WallTime expiry = rt_.clock->Now() + def_.ReportingFrequency;
  for (auto& r : requests) {
    retry_->Add(std::make_shared<const aggregator_v2::AddToClusterPatternsRequest>(std::move(r)),
                expiry);
  }
}

// Called by Subscriber under its own lock. One event type adds counts and samples to a known
// group, the other creates a group or refreshes it.
void PatternReporter::ProcessEvent(const model::EventData& event) {
  if (!running_.load()) return;
  if (event.Type == model::kAddClusterEventV2) {
    const auto* r = event.Payload.As<aggregator_v2::AddToClusterPatternsRequest>();
    if (r == nullptr) return;
    std::unique_lock lock(mu_);
    auto it = groups_.find(r->group_name());
    // This branch never creates a group, so counts for a group that is not known here are ignored.
    if (it == groups_.end()) return;
    Bundle& bundle = it->second;
    const WallTime now = rt_.clock->Now();
    bundle.last_access = now;
    for (const auto& bucket : r->bucket_clusters()) {
      // A bundle has one bucket: clusters of any other are ignored.
      if (bucket.bucket_index() != 0) continue;
      for (const auto& p : bucket.clusters()) {
        std::shared_ptr<Cluster> cluster;
        // Matched by pattern text, as the IDs in the request are not used. Counts that several
        // reporters send for the same pattern therefore add up in one cluster.
        if (auto found = bundle.by_pattern.find(p.pattern()); found != bundle.by_pattern.end()) {
          cluster = found->second;
        } else {
          auto data = std::make_shared<model::ClusterData>();
          // From the process-wide counter: a count-based ID would repeat after a retirement.
          data->ID = clustering::drain::NextClusterID();
          data->Pattern = p.pattern();
          data->Count = p.count();
          data->FriendlyName = p.friendly_name();
          data->LastAccessTime = now;
          cluster = std::make_shared<Cluster>();
          cluster->data = std::move(data);
          cluster->samples = std::make_unique<SampleRing>(SampleCapacity(def_.SamplesPerCluster));
          cluster->sentiment_score = p.sentiment_score();
          bundle.clusters.push_back(cluster);
          bundle.by_id[cluster->data->ID] = cluster;
          bundle.by_pattern[cluster->data->Pattern] = cluster;
        }
        // An unsigned sum that wraps comes out smaller than where it started: 5 below the maximum
        // plus 10 gives 4. The counter then stays at the maximum instead of starting over.
        const uint64_t before = cluster->periodic_counter;
        cluster->periodic_counter = before + p.periodic_counter() < before
                                        ? std::numeric_limits<uint64_t>::max()
                                        : before + p.periodic_counter();
        if (def_.SamplesPerCluster <= 0) continue;
        for (const auto& sample : p.samples()) {
          // SampleRing takes log items only, so the raw text is wrapped in one with an empty map
          // and the sample's own time. A sample for which no item can be made is left out.
          auto made = rt_.item_factory->CreateLogItemWithTime(
              Value(ValueMap{}), sample.raw_data(), TextMap{},
              ClampedUnixTime<std::chrono::milliseconds>(sample.timestamp()));
          if (made) cluster->samples->Write(*made);
        }
      }
    }
    return;
  }
  if (event.Type == model::kPatternBundleUpsertedEvent) {
    const auto* r = event.Payload.As<aggregator_v2::UpsertPatternBundleRequest>();
    if (r == nullptr) return;
    // Checked before decoding, as the item below can only read its own encoding.
    if (r->item_schema() != item::kSchemaFQ) {
      rt_.Logger().Warn(
          "Failed to decode pattern bundle request item, err: schema: %s is not supported",
          r->item_schema());
      return;
    }
    // An empty item for GobDecode to fill. Decoding happens before mu_ is taken, which keeps other
    // users of the groups from waiting for it.
    auto decoded = std::make_shared<item::DefaultFQItem>(item::ItemParts{
        .type = {}, .size = nullptr, .data = std::make_shared<ValueMap>(), .flags = nullptr});
    if (auto d = decoded->GobDecode(r->item_encoded()); !d) {
      rt_.Logger().Warn("Failed to decode pattern bundle request item, err: %v", d.error());
      return;
    }
    auto log = rt_.item_factory->NewLogItem(*decoded);
    if (!log) {
      rt_.Logger().Warn("Failed to cast pattern bundle request item to log item, err: %v",
                        log.error());
      return;
    }
    std::unique_lock lock(mu_);
    const WallTime now = rt_.clock->Now();
    auto it = groups_.find(r->group_name());
    if (it == groups_.end()) {
      Bundle bundle;
      bundle.last_loaded = now;
      bundle.last_access = now;
      bundle.last_aggregator_report = now;
      if (r->has_aggregation()) {
        auto agg = NewAggregateItem(**log, *rt_.item_factory);
        if (!agg) {
          rt_.Logger().Warn("Failed to get or create bundle for pattern bundle request, err: %v",
                            Errorf("failed to create aggregate item, err: %v", agg.error()));
          return;
        }
        bundle.aggregate = std::move(*agg);
      } else {
        if (const ValueMap* m = (*log)->GetFqMap()) bundle.fq_map = *m;
        for (const auto& [k, v] : (*log)->GetUserAttributes()) {
          if (auto text = v.AsText()) bundle.attributes[k] = std::string(*text);
        }
      }
      // The new group has no clusters yet; they come with later lines or cluster events.
      groups_.emplace(r->group_name(), std::move(bundle));
      return;
    }
    it->second.last_access = now;
    if (it->second.aggregate) {
      if (auto merged = it->second.aggregate->Merge(**log); !merged) {
        rt_.Logger().Warn(
            "Failed to merge item to aggregate item for pattern bundle request, err: %v",
            merged.error());
      }
    }
  }
}

// Builds the items of one group into `out` and returns a problem text, which is empty on success
// and also when the group is not yet due. ReportItems runs it on pool threads while holding mu_,
// so it may touch only its own bundle and its own output.
std::string PatternReporter::ReportGroup(const std::string& group, Bundle& bundle, bool final,
                                         WallTime tick, item::Items& out) {
  if (!bundle.has_clusters)
    return Sprintf("patterns and samples is not found for group: %s", group);
  // A group made at 30 s with a 60 s period is passed over by the tick at 60 s and first reported
  // at 120 s. The final report ignores this and takes every group.
  if (!final && tick - bundle.last_loaded < def_.ReportingFrequency) return {};
  auto& list = bundle.clusters;
  // Reorders the bundle's own list, busiest first. Nothing else depends on that order: the maps
  // and last_cluster refer to the clusters themselves, not to positions.
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a->periodic_counter > b->periodic_counter; });
  const int64_t count = static_cast<int64_t>(list.size());
  const int64_t n = def_.NumberOfClusters;
  std::vector<size_t> picked;
  // Picks the n busiest clusters and the n quietest without taking one twice. For n = 3 and 10
  // clusters that is 0, 1, 2 and then 9, 8, 7; with 4 clusters it is 0, 1, 2 and then only 3; with
  // 2 there is no bottom part. Clusters left out keep their counters and samples.
  const int64_t top = std::min(n, count);
  for (int64_t i = 0; i < top; ++i) picked.push_back(static_cast<size_t>(i));
  int64_t bottom = 0;
  for (int64_t i = count - 1; i >= top && i > count - n - 1; --i, ++bottom) {
    picked.push_back(static_cast<size_t>(i));
  }
  rt_.Logger().Trace(
      "%s bucket: %d for group: %s, picked %d top clusters and %d bottom clusters, total "
      "clusters: %d",
      name_, 0, group, top, bottom, count);
  double pass_rate = 1;
  // An aggregator uses a rate of 1 because the counts it receives were already scaled in
  // ReportClustersToAggregator. Elsewhere several pool threads may call this callback at once,
  // with mu_ held by ReportItems, so it has to be thread-safe and must not take mu_.
  if (rt_.agent_mode != model::kAgentModeAggregator && options_.pass_rate) {
    pass_rate = options_.pass_rate(group);
  }
  rt_.Logger().Trace("%s log pass rate for group: %s is %.2f", name_, group, pass_rate);
  for (size_t index : picked) {
    Cluster& c = *list[index];
    // Nothing of this period was let through: the counts wait for a period that has a rate.
    if (!(pass_rate > 0)) continue;
    const double scaled = static_cast<double>(c.periodic_counter) / pass_rate;
    const uint64_t estimate =
        scaled >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(scaled);
    rt_.Logger().Trace("%s cluster: %s for group: %s, periodic count: %v, estimate: %v", name_,
                       c.data->FriendlyName, group, c.periodic_counter, estimate);
    c.periodic_counter = estimate;
    // A cluster with no lines this period yields no item, and its ring is left as it is.
    if (estimate == 0) continue;
    TextList samples;
    for (auto& sample : c.samples->Take()) {
      auto raw = RawOf(sample);
      samples.emplace_back(raw ? *raw : std::string_view());
    }
    Value source_map;
    TextMap attributes;
    if (bundle.aggregate) {
      source_map = Value(bundle.aggregate->GetFqMap());
      attributes = bundle.aggregate->GetUserAttributes();
    } else {
      source_map = Value(bundle.fq_map);
      attributes = bundle.attributes;
    }
    // The estimate is unsigned while the item takes a signed count, so it is capped at the largest
    // signed value to keep it from turning negative.
    auto made = rt_.item_factory->CreateClusterPatternSamplesItemWithTime(
        std::move(source_map), c.data->Pattern, samples,
        static_cast<int64_t>(std::min<uint64_t>(estimate, std::numeric_limits<int64_t>::max())),
        attributes, c.sentiment_score, rt_.clock->Now());
    if (rt_.agent_mode == model::kAgentModeAggregator) {
      made->SetFqMapField("host", Value(runtime::Hostname()));
    }
    out.push_back(std::move(made));
    c.periodic_counter = 0;
  }
  bundle.last_loaded = final ? rt_.clock->Now() : tick;
  return {};
}

// Collects the groups' items under mu_, then flushes them with mu_ released, so that a slow flush
// does not hold up lines being added.
void PatternReporter::ReportItems(bool final, WallTime tick) {
  item::Items items;
  multierr::Error errs;
  {
    std::unique_lock lock(mu_);
    rt_.Logger().Trace("%s is going to check %d pattern groups for reporting", name_,
                       groups_.size());
    const size_t n = groups_.size();
    if (n > 0) {
      // Each job writes only to its own slot, so the jobs need no lock among themselves, and the
      // items come out in the order of the groups whichever job ends first.
      std::vector<item::Items> slots(n);
      std::vector<std::string> problems(n);
      auto pool = workerpool::Pool::NewWorkerPool(static_cast<int>(std::min<size_t>(n, 8)));
      size_t i = 0;
      for (auto& [group, bundle] : groups_) {
        // The index is captured by value and the group and bundle as pointers, because the loop
        // moves on while the job may still be waiting. A plain reference to `i` would read a later
        // index.
        auto job = [&, i, g = &group, b = &bundle] {
          problems[i] = ReportGroup(*g, *b, final, tick, slots[i]);
        };
        if (pool) {
          (*pool)->Execute(job);
        } else {
          job();
        }
        ++i;
      }
      // The jobs use local vectors and bundles guarded by mu_, so they must be done before the
      // slots are read and before the lock is released.
      if (pool) (*pool)->Wait();
      for (size_t k = 0; k < n; ++k) {
        for (auto& it : slots[k]) items.push_back(std::move(it));
        if (!problems[k].empty()) errs.Append(Error(problems[k]));
      }
    }
  }
  if (items.empty()) {
    rt_.Logger().Trace("%s has no items to flush", name_);
    return;
  }
  std::lock_guard lock(flusher_mu_);
  if (!flusher_) {
    rt_.Logger().Debug("%s has no flush function set, dropping %d items", name_, items.size());
    return;
  }
  rt_.Logger().Trace("%s flushing %d items", name_, items.size());
  // Flushes under a fresh context: by the time of the last report Stop has already cancelled ctx_.
  flusher_->Flush(Background(*rt_.clock), std::move(items), false);
  if (auto e = errs.ErrorOrNil()) {
    rt_.Logger().Debug("%s error while flushing some of the items, err: %v", name_, *e);
  }
}

// Drops clusters without a line for longer than the retention, holding mu_ throughout. The retire
// callback runs under that lock and must not call back into the reporter's locking methods.
void PatternReporter::Retire() {
  multierr::Error errs;
  std::unique_lock lock(mu_);
  rt_.Logger().Trace("%s is going to retire clusters", name_);
  const WallTime now = rt_.clock->Now();
  for (auto& [group, bundle] : groups_) {
    if (!bundle.has_clusters) {
      errs.Append(Errorf("patterns and samples is not found for group %s", group));
      continue;
    }
    size_t retired = 0;
    std::vector<std::shared_ptr<Cluster>> kept;
    kept.reserve(bundle.clusters.size());
    for (auto& c : bundle.clusters) {
      if (now - c->data->LastAccessTime > def_.Retention) {
        // `c` still holds its share after both erasures, so its data can be handed to the
        // callback. An error from the callback is logged at the end but does not keep the cluster.
        bundle.by_id.erase(c->data->ID);
        bundle.by_pattern.erase(c->data->Pattern);
        ++retired;
        if (options_.retire) {
          if (auto r = options_.retire(group, c->data); !r) errs.Append(r.error());
        }
      } else {
        kept.push_back(std::move(c));
      }
    }
    bundle.clusters = std::move(kept);
    // It may point to a cluster that was just freed; the next line of the group looks its cluster
    // up again.
    bundle.last_cluster = nullptr;
    rt_.Logger().Debug(
        "Retired cluster count for group: %s is %d and remaining cluster count is %d",
        name_ + "-" + group, retired, bundle.clusters.size());
  }
  if (auto e = errs.ErrorOrNil()) {
    rt_.Logger().Debug("%s got errors while retiring clusters, err: %v", name_, *e);
  } else {
    rt_.Logger().Trace("%s finished retiring clusters", name_);
  }
}

// Removes groups that saw no line or event for longer than the eviction interval. Their names are
// collected so that the callbacks can run after mu_ is released.
void PatternReporter::EvictUnusedGroups() {
  std::vector<std::string> evicted;
  {
    std::unique_lock lock(mu_);
    const WallTime now = rt_.clock->Now();
    for (auto it = groups_.begin(); it != groups_.end();) {
      if (it->second.last_access + group_eviction_interval_ < now) {
        rt_.Logger().Trace(
            "%s is removing pattern group with key: %s due to timeout based eviction", name_,
            it->first);
        evicted.push_back(it->first);
        // Has to come before the erase, which invalidates the iterator last_group_ may share.
        if (it == last_group_) last_group_ = groups_.end();
        it = groups_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The processor drops the groups' parsers outside the reporter's lock.
  if (options_.evict) {
    for (auto& group : evicted) options_.evict(group);
  }
  // Called at each eviction tick, even when no group was removed above.
  if (options_.evict_idle) options_.evict_idle(rt_.clock->Now(), group_eviction_interval_);
}

std::unique_ptr<PatternReporter> NewPatternReporter(LogToPatternRuntime rt,
                                                    std::string processor_name,
                                                    LogToPatternProcessorDef def,
                                                    PatternReporterOptions options) {
  return std::make_unique<PatternReporter>(std::move(rt), std::move(processor_name), std::move(def),
                                           std::move(options));
}

}  // namespace fq::graph::processors
