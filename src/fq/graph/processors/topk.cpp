/*
 * Counts how often each record key occurs in log lines, per group, and at each interval emits the
 * K most frequent as new log items. Process fills the table `series_` under `mu_`; the flush task
 * empties it and passes reports through HandOffQueue to the reporter task, which calls the flusher
 * without holding that lock. In processor mode the ticks send raw counts to an aggregator instead,
 * and in aggregator mode ProcessEvent adds such counts to the same table. Start must come before
 * Process; Stop ends the flush task before the reporter, so that the last results can still get
 * through.
 */
#include "fq/graph/processors/topk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "aggregator_v2.pb.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/periodic.h"
#include "fq/config/v3/rules.h"
#include "fq/graph/aggregator/aggregator.h"
#include "fq/graph/aggregator/bundle_sender.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/aggregate.h"
#include "fq/graph/processors/counters.h"
#include "fq/graph/processors/group_by.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/item/default_item.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/topk.h"
#include "fq/model/core.h"
#include "fq/net/async_retry.h"
#include "fq/runtime/host.h"
#include "fq/runtime/start_task.h"
#include "fq/text/patterns/named_groups.h"

namespace fq::graph::processors {
namespace {

// Attributes whose value does not read as text are left out, so they are missing from the items
// reported for a group without an aggregate.
TextMap TextAttributes(const ValueMap& attrs) {
  TextMap::Entries out;
  for (const auto& [k, v] : attrs) {
    if (auto t = v.AsText()) out.emplace_back(k, std::string(*t));
  }
  return TextMap(std::move(out));
}

using Record = metrics::TopKRecord;

// What is held for one group. Either `aggregate` is set and supplies the source map and attributes
// at flush time, or it is null and those of the first item are used. The counts are emptied at
// each tick, while the bundle stays until Evict or Stop removes it.
struct Bundle {
  std::unordered_map<std::string, int64_t> records;
  Value fq_map;  // the first item's source map (no aggregate)
  TextMap attributes;
  std::unique_ptr<AggregateItem> aggregate;
  WallTime last_access;
  // Set on creation, then moved forward only when a resend was queued. Once a timed resend is due
  // and fails, the next item of the group tries again.
  WallTime last_aggregator_report;
};

using UpsertRequest = aggregator_v2::UpsertTopKBundleRequest;
using RecordsRequest = aggregator_v2::AddToTopKRecordsRequest;

// One group's results of one interval, as the reporter turns them into items.
struct GroupReport {
  std::string group;
  Value fq_map;
  TextMap attributes;
  std::vector<Record> top;
};

// Bounded, never blocks the offering side; keeps the latest report per group.
class HandOffQueue {
 public:
  explicit HandOffQueue(size_t capacity) : capacity_(capacity) {}

  // A group that is already waiting keeps its place and gets the newer report, even when the queue
  // is full, since no entry is added. With a capacity of 2 and A and B waiting, another report for
  // A replaces the old one and counts as superseded; one for C is discarded and counts as
  // overflow.
  void Offer(GroupReport report) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(report.group); it != pending_.end()) {
      it->second = std::move(report);
      superseded_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (pending_.size() >= capacity_) {
      overflow_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    order_.push_back(report.group);
    // Copied first, because the report that holds the name is itself moved in the next call.
    std::string group = report.group;
    pending_.emplace(std::move(group), std::move(report));
    cv_.notify_one();
  }
  // Waits for a report; nothing once closed and drained.
  std::optional<GroupReport> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !order_.empty() || closed_; });
    // Looking at the reports and not at `closed_` lets those queued before Close still be taken.
    if (order_.empty()) return std::nullopt;
    std::string group = std::move(order_.front());
    order_.pop_front();
    // Always found: names enter and leave `order_` and `pending_` together, under the lock.
    auto it = pending_.find(group);
    std::optional<GroupReport> out;
    out.emplace(std::move(it->second));
    pending_.erase(it);
    return out;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  int64_t Superseded() const { return superseded_.load(std::memory_order_relaxed); }
  int64_t Overflow() const { return overflow_.load(std::memory_order_relaxed); }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, GroupReport> pending_;
  bool closed_ = false;
  std::atomic<int64_t> superseded_{0};
  std::atomic<int64_t> overflow_{0};
};

// Has to be owned by a shared_ptr, because Start passes weak_from_this to the event subscriber.
class TopK final : public BufferProcessor, public std::enable_shared_from_this<TopK> {
 public:
  // Members are initialised in the order of their declaration, and some read earlier ones:
  // `separator_` and `groups_` read `def_`, and the counters read `rt_` and `name_`. Keep that
  // order when adding fields. The pattern and the clock are dereferenced here, so neither may be
  // null.
  TopK(TopKRuntime rt, const std::string& node_name, TopKProcessorDef def, GroupByManagers gb)
      : name_(Sprintf("%s-topk", node_name)),
        def_(std::move(def)),
        separator_(def_.Separator.empty() ? std::string(",") : def_.Separator),
        groups_(def_.Pattern->SubexpNames()),
        group_by_(std::move(gb)),
        rt_(std::move(rt)),
        hit_(HourCounter(rt_.tag, *rt_.clock, name_, "hit_count")),
        miss_(HourCounter(rt_.tag, *rt_.clock, name_, "miss_count")),
        queue_(kTopKHandOffCapacity) {
    // Derived from Background and not from the context given to Start, so it lasts until `cancel_`
    // is called.
    std::tie(own_ctx_, cancel_) = WithCancel(Background());
    // Made here, so that every task that reads it sees it from the start.
    if (rt_.agent_mode == model::kAgentModeProcessor) {
      auto client = rt_.aggregator_client ? rt_.aggregator_client
                                          : std::make_shared<rpc::v2::NoOpAggClient>();
      // The default logger is not owned here, hence the deleter that does nothing.
      auto logger = rt_.logger ? rt_.logger
                               : std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(),
                                                                  [](runtime::Logger*) {});
      // A non-null `sender_` is also how AddToSeries, ReportBundle and Health recognise processor
      // mode.
      sender_ = std::make_unique<aggregator::BundleSender<UpsertRequest>>(
          "async_sender." + name_ + ".bundles", logger,
          [client](const Context& c, const UpsertRequest& r) -> Result<void> {
            auto sent = client->UpsertTopKBundle(c, r);
            if (!sent) return std::unexpected(sent.error());
            return Ok();
          },
          "Failed to upsert top k bundle for payload: %+v, err: %v",
          aggregator::kBundleQueueCapacity, "Stopping Processor.runProcessor() for %s");
    }
  }

  ~TopK() override {
    // Dropped without Stop, or after a Stop that gave up at its deadline.
    cancel_();
    // The flush task offers its last reports before it ends, so it is joined before the queue
    // closes. The reporter leaves Take only after Close, so joining it first would wait forever.
    if (flush_task_.joinable()) flush_task_.Join();
    queue_.Close();
    if (report_task_.joinable()) report_task_.Join();
  }

  std::string Name() const override { return name_; }

  fq::Health Health() override {
    const bool running = running_.load();
    fq::Health h = LifecycleHealth("top_k_processor", running);
    std::string last = "<nil>";
    // Track replaces this pointer while other threads may read it, so both sides go through the
    // atomic shared_ptr functions.
    if (auto e = std::atomic_load(&last_err_)) last = e->message();
    h.Metrics.Set("last_error", Value(last));
    const double hits = hit_->Get();
    const double misses = miss_->Get();
    // Lines that do not match the pattern are in neither counter, so this can be lower than the
    // number of items delivered.
    h.Metrics.Set("num_logs_processed_count", Value(hits + misses));
    h.Metrics.Set(hit_->Label(), Value(hits));
    h.Metrics.Set(miss_->Label(), Value(misses));
    h.Metrics.Set("handoff_superseded_count", Value(static_cast<double>(queue_.Superseded())));
    h.Metrics.Set("handoff_overflow_count", Value(static_cast<double>(queue_.Overflow())));
    size_t groups = 0;
    {
      std::shared_lock lock(mu_);
      groups = series_.size();
    }
    h.Metrics.Set("group_count", Value::Int64(static_cast<int64_t>(groups)));
    if (sender_) {
      h.Metrics.Set("num_bundles_sent", Value::Int64(static_cast<int64_t>(sender_->Sent())));
      h.Metrics.Set("num_bundles_failed", Value::Int64(static_cast<int64_t>(sender_->Failed())));
      h.Metrics.Set("num_bundles_dropped", Value::Int64(static_cast<int64_t>(sender_->Dropped())));
    }
    return h;
  }

  ProcessResult Process(const Context&, item::Item& in) override {
    ProcessResult result;
    if (!running_.load()) {
      miss_->Add(1);
      result.Error = Error("top_k processor is not in running state");
      return result;
    }
    // Set ahead of the checks below, so failed and unmatched lines return with it too; only the
    // not-running case above returns without it.
    result.StopProcessing = true;
    auto log = rt_.item_factory->NewLogItem(in);
    if (!log) {
      Track(log.error());
      result.Error = log.error();
      return result;
    }
    auto raw = (*log)->GetRaw();
    if (!raw) {
      Error err("log item does not have raw data");
      Track(err);
      result.Error = err;
      return result;
    }
    auto groups = def_.Pattern->FindSubmatch(*raw);
    if (groups.empty()) return result;  // no match: neither a hit nor a miss
    // Group 0 is the whole match, so the key starts at group 1. Groups `method` and `code` that
    // match GET and 200 give "method:GET,code:200" with the default separator, or "GET,200" when
    // the names are excluded.
    std::string key;
    for (size_t i = 1; i < groups.size(); ++i) {
      if (i > 1) key += separator_;
      if (!def_.ExcludeCaptureNames) {
        key += i < groups_.size() ? groups_[i] : std::string();
        key += ':';
      }
      key.append(groups[i].data(), groups[i].size());
    }
    if (auto added = AddToSeries(**log, key); !added) {
      Track(added.error());
      result.Error = added.error();
      return result;
    }
    hit_->Add(1);
    return result;
  }

  // The tables leave at the flush ticks only.
  bool HandsOnLater() const override { return true; }
  void SetFlusher(Flusher* flusher) override {
    // RunReporter holds the same lock while it flushes, so once this returns the former flusher is
    // no longer in use here.
    std::lock_guard lock(flusher_mu_);
    flusher_ = flusher;
  }

  Result<void> Start(const Context& ctx) override {
    bool expected = false;
    // A Start while already running succeeds and changes nothing. The context, the tickers and the
    // retry queue are all set before the tasks are launched, because the tasks read them without a
    // lock.
    if (!running_.compare_exchange_strong(expected, true)) return {};
    start_ctx_ = ctx;
    // Armed before the task runs, so the first ticks are one period after Start.
    if (auto t = rt_.clock->NewTicker(def_.Interval); t) flush_ticker_ = std::move(*t);
    if (auto t = rt_.clock->NewTicker(kTopKEvictionCheckInterval); t) {
      evict_ticker_ = std::move(*t);
    }
    if (rt_.agent_mode == model::kAgentModeProcessor) StartProcessorExchange(ctx);
    if (rt_.agent_mode == model::kAgentModeAggregator && rt_.event_manager) {
      // Holds the processor weakly, so a subscription does not keep it alive.
      subscriber_ = std::make_shared<Subscriber>(weak_from_this(), name_);
      for (std::string_view type :
           {model::kTopKItemsReceivedEventV2, model::kTopKBundleUpsertedEvent}) {
        if (auto r = rt_.event_manager->Subscribe(type, name_, subscriber_); !r && rt_.logger) {
          rt_.logger->Warn("%s failed to subscribe for %s, err: %v", name_, type, r.error());
        }
      }
    }
    flush_task_ = Launch(name_, [this] { RunFlush(); });
    report_task_ = Launch(name_ + "-reporter", [this] { RunReporter(); });
    if (rt_.logger) rt_.logger->Debug("%s started", name_);
    return {};
  }

  Result<void> Stop(const Context& ctx) override {
    bool expected = true;
    // Only the call that switches the flag does the work; a repeated Stop, or one without a Start,
    // succeeds at once.
    if (!running_.compare_exchange_strong(expected, false)) return {};
    hit_->Stop();
    miss_->Stop();
    // Ends the tick loop in RunFlush, which then makes one last Flush. It also cancels the context
    // with which the retry queue sends its records.
    cancel_();
    // The flush task hands its last results to the reporter, which drains them and ends.
    bool in_time = static_cast<bool>(flushed_.Receive(ctx));
    // Joined only after its signal has come, so that the join cannot outlast the deadline. A task
    // that was late is left to the destructor.
    if (in_time) flush_task_.Join();
    queue_.Close();
    if (in_time && reported_.Receive(ctx)) {
      report_task_.Join();
    } else if (rt_.logger) {
      rt_.logger->WarnC(ctx, "%s did not hand on its last results before the stop deadline", name_);
    }
    {
      std::unique_lock lock(mu_);
      for (const auto& [group, _] : series_) {
        if (rt_.logger) rt_.logger->Trace("%s removed group: %s", name_, group);
      }
      series_.clear();
    }
    if (subscriber_) {
      // A subscriber exists only if Start found an event manager, so the manager needs no check
      // here. `running_` is already false, so an event that still arrives returns at once.
      rt_.event_manager->Unsubscribe(model::kTopKItemsReceivedEventV2, name_, *subscriber_);
      rt_.event_manager->Unsubscribe(model::kTopKBundleUpsertedEvent, name_, *subscriber_);
    }
    // What the sender and the queue could not finish is theirs to count; the stop goes on.
    multierr::Error errs;
    if (sender_) errs.Append(sender_->Stop(ctx));
    if (retry_) errs.Append(retry_->Stop(ctx));
    if (auto e = errs.ErrorOrNil(); e && rt_.logger) {
      rt_.logger->Error("%s could not stop its aggregator exchange, err: %v", name_, *e);
    }
    if (rt_.logger) rt_.logger->Debug("%s stopped", name_);
    return {};
  }

 private:
  Task Launch(const std::string& name, std::function<void()> fn) {
    if (rt_.logger) return runtime::StartTask(*rt_.logger, name, std::move(fn));
    return StartNamedTask(name, std::move(fn));
  }

  // Counts a miss and keeps the error for Health. A line that just does not match the pattern
  // never comes here.
  void Track(const Error& err) {
    miss_->Add(1);
    std::atomic_store(&last_err_, std::make_shared<const Error>(err));
  }

  // Names the table entry for an item and tells whether it needs an aggregate. Group-by keys,
  // joined with `|`, replace the base name; without any keys the base name stands. Keys "api" and
  // "eu" give "api|eu", which is aggregated, while a single key equal to the base name is not.
  std::pair<std::string, bool> GroupName(item::LogItem& log) const {
    const bool cooperating = rt_.agent_mode == "processor" || rt_.agent_mode == "aggregator";
    std::string base(cooperating ? log.GetLogicalSource() : log.GetGroupName());
    if (!group_by_.empty()) {
      auto keys = GetGroupByKeys(group_by_, log);
      if (!keys.empty()) {
        std::string joined;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (i > 0) joined += '|';
          joined += keys[i];
        }
        bool aggregated = joined != base;
        return {std::move(joined), aggregated};
      }
    }
    return {std::move(base), false};
  }

  Result<void> AddToSeries(item::LogItem& log, const std::string& key) {
    auto [group, aggregated] = GroupName(log);
    // In processor mode a group gets an aggregate even when its name is just the source's.
    if (sender_) aggregated = true;
    const WallTime now = rt_.clock->Now();
    AggregateItem* aggregate = nullptr;
    {
      std::unique_lock lock(mu_);
      auto it = series_.find(group);
      if (it == series_.end()) {
        Bundle b;
        b.last_access = now;
        if (aggregated) {
          auto made = NewAggregateItem(log, *rt_.item_factory);
          // The bundle enters the table only further down, so a failure here leaves no empty group
          // behind.
          if (!made) return Errorf("failed to create aggregate item, err: %v", made.error());
          b.aggregate = std::move(*made);
        } else {
          b.attributes = TextAttributes(log.GetUserAttributes());
          if (const ValueMap* m = log.GetFqMap()) b.fq_map = Value(*m);
        }
        b.last_aggregator_report = now;
        it = series_.emplace(group, std::move(b)).first;
        if (rt_.logger) rt_.logger->Trace("%s is adding a new group with key: %s", name_, group);
        // A failed report is only logged; the item is still counted locally.
        if (auto r = ReportBundle(group, log, aggregated); !r && rt_.logger) {
          rt_.logger->Warn("Failed to report top k bundle to aggregator, err: %v", r.error());
        }
      } else {
        it->second.last_access = now;
      }
      it->second.records[key] += 1;
      aggregate = it->second.aggregate.get();
      // The aggregate has its own lock; merging under ours keeps the bundle alive meanwhile.
      if (aggregate) {
        auto merged = aggregate->Merge(log);
        if (!merged) {
          return Errorf("failed to merge item to aggregate item, err: %v", merged.error());
        }
        Bundle& b = it->second;
        // The bundle is sent again when Merge returns true, or when more than three intervals have
        // passed since the last send. The interval is already a fifth of the node's own in this
        // mode, so a node set to 1m resends after 36s, three times 12s.
        if (sender_ && (*merged || now > b.last_aggregator_report + 3 * def_.Interval)) {
          if (auto r = ReportBundle(group, log, aggregated); !r) {
            if (rt_.logger) {
              rt_.logger->Warn("Failed to report top k bundle to aggregator, err: %v", r.error());
            }
          } else {
            if (rt_.logger) {
              rt_.logger->Trace("Reporting to aggregator for top k group name: %s is successful",
                                group);
            }
            b.last_aggregator_report = now;
          }
        }
      }
    }
    return {};
  }

  // Processor agents: the bundle sender, started with the node's context, and the retry queue of
  // the interval's records, which runs on the processor's own context until it stops.
  void StartProcessorExchange(const Context& ctx) {
    auto client =
        rt_.aggregator_client ? rt_.aggregator_client : std::make_shared<rpc::v2::NoOpAggClient>();
    auto logger = rt_.logger ? rt_.logger
                             : std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(),
                                                                [](runtime::Logger*) {});
    // A sender or queue that does not start is logged, and the node's own Start still succeeds.
    if (auto started = sender_->Start(ctx); !started) {
      logger->Error("%s could not start its bundle sender, err: %v", name_, started.error());
    }
    // The callback keeps its own client and context and does not touch the processor. Only
    // requests that failed go into `undelivered`: a delivered one put there could be sent again,
    // and the aggregator would add its counts twice.
    retry_ = std::make_unique<net::AsyncRetry<RecordsRequest>>(
        name_, rt_.health_manager ? rt_.health_manager : model::NoOpHealthManager(), logger,
        def_.Interval,
        [client, ctx = own_ctx_](std::vector<net::DataAndExpiration<RecordsRequest>> batch)
            -> net::ProcessOutcome<RecordsRequest> {
          net::ProcessOutcome<RecordsRequest> out;
          multierr::Error errs;
          for (auto& d : batch) {
            if (auto r = client->AddToTopKRecords(ctx, *d.Data); !r) {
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
    if (auto started = retry_->Start(own_ctx_); !started) {
      logger->Error("%s could not start its send queue, err: %v", name_, started.error());
    }
  }

  // Queues the group's bundle for the aggregator (processor agents; never waits).
  Result<void> ReportBundle(const std::string& group, item::LogItem& log, bool aggregated) {
    // Callers need not check the mode: without a sender there is nothing to report, and that
    // counts as success.
    if (!sender_) return {};
    item::BaseItem* base = &log;
    Result<std::string> encoded = base != nullptr
                                      ? base->GobEncode()
                                      : Result<std::string>(Errorf("the item has no encoded form"));
    if (!encoded) {
      return Errorf("failed to craft top k bundle request, err: %v",
                    Errorf("failed to encode item, err: %v", encoded.error()));
    }
    UpsertRequest r;
    r.set_host(runtime::Hostname());
    r.set_reporter_name(name_);
    r.set_group_name(group);
    r.set_item_encoded(std::move(*encoded));
    // Sent along with the encoded item because ProcessEvent on the receiving side checks the
    // schema before it decodes.
    r.set_item_schema(rt_.item_factory->Schema());
    r.set_has_aggregation(aggregated);
    if (!sender_->Queue(aggregator::BundleKey(name_, group), std::move(r))) {
      return Errorf("the bundle queue of %s is full or stopped", name_);
    }
    return {};
  }

  // Processor agents, at each interval: every group's counts go to the aggregator.
  void ReportSeriesToAggregator() {
    // Requests are gathered under the lock and queued after it is released, so that Process is not
    // held up by the queue.
    std::vector<RecordsRequest> requests;
    {
      std::unique_lock lock(mu_);
      for (auto& [group, bundle] : series_) {
        // A group with no matches in this interval sends nothing but keeps its entry.
        if (bundle.records.empty()) continue;
        RecordsRequest r;
        r.set_host(runtime::Hostname());
        r.set_reporter_name(name_);
        r.set_group_name(group);
        for (const auto& [key, count] : bundle.records) {
          auto* rec = r.add_records();
          rec->set_key(key);
          // The message field has 32 bits; a larger count is sent as 2147483647 and does not wrap
          // to a negative number.
          rec->set_count(
              static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max())));
        }
        // Each request carries only what was counted since the last tick, because the aggregator
        // adds the requests up.
        bundle.records.clear();
        requests.push_back(std::move(r));
      }
    }
    // The records expire after one interval, 12s for a node set to 1m.
    const WallTime expiry = rt_.clock->Now() + def_.Interval;
    for (auto& r : requests) {
      retry_->Add(std::make_shared<const RecordsRequest>(std::move(r)), expiry);
    }
  }

 public:
  // Aggregator agents: the processors' bundles and records.
  void ProcessEvent(const model::EventData& event) {
    if (!running_.load()) return;
    // A bundle event creates or refreshes a group and carries no counts, while a records event
    // adds counts to a group that already exists. The bundle of a group therefore has to arrive
    // before its records.
    if (event.Type == model::kTopKBundleUpsertedEvent) {
      const auto* r = event.Payload.As<UpsertRequest>();
      if (r == nullptr) return;
      if (r->item_schema() != item::kSchemaFQ) {
        if (rt_.logger) {
          rt_.logger->Warn(
              "Failed to decode top k bundle request item, err: schema: %s is not supported",
              r->item_schema());
        }
        return;
      }
      // Decoded before the lock is taken, so the table stays free meanwhile.
      auto decoded = std::make_shared<item::DefaultFQItem>(item::ItemParts{
          .type = {}, .size = nullptr, .data = std::make_shared<ValueMap>(), .flags = nullptr});
      if (auto d = decoded->GobDecode(r->item_encoded()); !d) {
        if (rt_.logger)
          rt_.logger->Warn("Failed to decode top k bundle request item, err: %v", d.error());
        return;
      }
      const WallTime now = rt_.clock->Now();
      std::unique_lock lock(mu_);
      auto it = series_.find(r->group_name());
      if (it == series_.end()) {
        Bundle b;
        b.last_access = now;
        b.last_aggregator_report = now;
        // Whether the group has an aggregate follows the request and is not worked out again from
        // this node's own group-by.
        if (r->has_aggregation()) {
          auto made = NewAggregateItem(*decoded, *rt_.item_factory);
          if (!made) {
            if (rt_.logger) {
              rt_.logger->Warn("Failed to get or create bundle for top k bundle request, err: %v",
                               Errorf("failed to create aggregate item, err: %v", made.error()));
            }
            return;
          }
          b.aggregate = std::move(*made);
        } else {
          b.attributes = TextAttributes(decoded->GetUserAttributes());
          if (const ValueMap* m = decoded->GetFqMap()) b.fq_map = Value(*m);
        }
        series_.emplace(r->group_name(), std::move(b));
        return;
      }
      it->second.last_access = now;
      // Without an aggregate the group keeps the source map and attributes of its first item, and
      // the event only renews its age.
      if (it->second.aggregate) {
        if (auto merged = it->second.aggregate->Merge(*decoded); !merged && rt_.logger) {
          rt_.logger->Warn(
              "Failed to merge item to aggregate item for top k bundle request, err: %v",
              merged.error());
        }
      }
      return;
    }
    if (event.Type == model::kTopKItemsReceivedEventV2) {
      const auto* r = event.Payload.As<RecordsRequest>();
      if (r == nullptr) return;
      std::unique_lock lock(mu_);
      auto it = series_.find(r->group_name());
      // Records of an unknown group are dropped: without its bundle there is no source map or
      // attributes to report them with.
      if (it == series_.end()) return;
      it->second.last_access = rt_.clock->Now();
      for (const auto& rec : r->records()) {
        // Adds to what is there: if two processors send 3 and 4 for the same key of one group, the
        // total is 7.
        it->second.records[rec.key()] += static_cast<int64_t>(rec.count());
      }
    }
  }

 private:
  class Subscriber final : public model::Subscriber {
   public:
    Subscriber(std::weak_ptr<TopK> owner, std::string name)
        : owner_(std::move(owner)), name_(std::move(name)) {}
    std::string Name() const override { return name_; }
    void ProcessEvent(const model::EventData& event) override {
      // The locked pointer also keeps the processor alive until the call returns.
      if (auto o = owner_.lock()) o->ProcessEvent(event);
    }

   private:
    std::weak_ptr<TopK> owner_;
    std::string name_;
  };

  // Takes every group's top K and resets the counts; hands the results to the reporter.
  void Flush() {
    if (rt_.logger && rt_.logger->TraceOn()) {
      std::shared_lock lock(mu_);
      rt_.logger->Trace("%s is going to report. Series has these: %d groups", name_,
                        series_.size());
    }
    std::vector<GroupReport> reports;
    {
      std::unique_lock lock(mu_);
      if (rt_.logger)
        rt_.logger->Trace("%s had %d items in store before reset", name_, series_.size());
      for (auto& [group, bundle] : series_) {
        // Worked out before TakeTopK, which resets the counts. The comparison is strict: with a
        // lower limit of 5, a count of 5 does not qualify and 6 does.
        const bool any = std::any_of(bundle.records.begin(), bundle.records.end(),
                                     [&](const auto& kv) { return kv.second > def_.LowerLimit; });
        std::vector<Record> candidates = metrics::TakeTopK(bundle.records, def_.LowerLimit, def_.K);
        if (!any) {
          if (rt_.logger) {
            rt_.logger->Trace("%s didn't find any candidate records for group: %s in last period",
                              name_, group);
          }
          continue;
        }
        // Counts above the limit can still leave nothing to report, as when K is 0.
        if (candidates.empty()) {
          if (rt_.logger) {
            rt_.logger->Trace("%s didn't find any top-K records in last period", name_);
          }
          continue;
        }
        GroupReport r{group, bundle.fq_map, bundle.attributes, std::move(candidates)};
        // Such a group never had the bundle's own map and attributes filled in, so the merged ones
        // are read from the aggregate.
        if (bundle.aggregate) {
          r.fq_map = Value(bundle.aggregate->GetFqMap());
          r.attributes = bundle.aggregate->GetUserAttributes();
        }
        reports.push_back(std::move(r));
      }
    }
    // Offered after the table is unlocked and in order of group name, as `series_` is sorted. When
    // the queue runs out of room, it is the later names that overflow.
    for (auto& r : reports) queue_.Offer(std::move(r));
  }

  void Evict() {
    const WallTime now = rt_.clock->Now();
    std::unique_lock lock(mu_);
    for (auto it = series_.begin(); it != series_.end();) {
      // Items and events renew the access time, a flush does not. Counts that an evicted group
      // still holds go with it.
      if (it->second.last_access + kTopKEvictionAge < now) {
        if (rt_.logger) {
          rt_.logger->Trace("%s is removing group with key: %s due to timeout based eviction",
                            name_, it->first);
        }
        it = series_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void RunFlush() {
    Ticker* flush = flush_ticker_.get();
    Ticker* evict = evict_ticker_.get();
    if (rt_.logger) {
      rt_.logger->Debug("%s is running with flush interval: %v, eviction interval: %v", name_,
                        def_.Interval, kTopKEvictionCheckInterval);
    }
    // With either ticker missing there are no periodic flushes or evictions; the task just waits
    // for the cancel and makes the final Flush.
    if (flush && evict) {
      RunEvery(own_ctx_, {{*flush,
                           [this] {
                             // The retry queue exists only in processor mode, where the ticks send
                             // all counts on and take no top K here.
                             if (retry_) {
                               ReportSeriesToAggregator();
                             } else {
                               Flush();
                             }
                           }},
                          {*evict, [this] { Evict(); }}});
    } else {
      (void)Select({DoneCase(own_ctx_)});
    }
    if (rt_.logger) rt_.logger->Debug("%s is flushing any remaining items before stopping", name_);
    // Takes what was counted since the last tick. The signal follows it, because Stop closes the
    // queue as soon as the signal arrives.
    Flush();
    (void)flushed_.TrySend(true);
    if (flush) flush->Stop();
    if (evict) evict->Stop();
  }

  void RunReporter() {
    // Ends only when the queue is closed and drained, so reports offered before Close are still
    // handled.
    while (auto report = queue_.Take()) {
      item::Items items;
      items.reserve(report->top.size());
      for (const auto& r : report->top) {
        // A key "GET,200" that was counted 42 times becomes the line "GET,200=42".
        auto made = rt_.item_factory->CreateLogItem(
            report->fq_map, Sprintf("%s=%d", r.key, r.count), report->attributes);
        if (!made) continue;
        if (rt_.agent_mode == model::kAgentModeAggregator) {
          // On an aggregator the items carry this machine's host name, whichever hosts the counts
          // came from.
          made->SetFqMapField("host", Value(runtime::Hostname()));
        }
        items.push_back(std::move(made));
      }
      if (items.empty()) continue;
      std::lock_guard lock(flusher_mu_);
      // Without a flusher the report is lost, as it has already left the queue.
      if (flusher_ == nullptr) {
        if (rt_.logger) rt_.logger->Warn("Flusher is not set for %s", name_);
        continue;
      }
      // Uses the context from Start, because `own_ctx_` is already cancelled when the last reports
      // come through.
      flusher_->Flush(start_ctx_, std::move(items), false);
    }
    (void)reported_.TrySend(true);
  }

  const std::string name_;
  const TopKProcessorDef def_;
  const std::string separator_;
  // Group names by submatch index; Process relies on both lists lining up.
  const std::vector<std::string> groups_;
  const GroupByManagers group_by_;
  TopKRuntime rt_;
  std::shared_ptr<metrics::Counter> hit_;
  std::shared_ptr<metrics::Counter> miss_;
  // Null until the first error; Health then shows "<nil>".
  std::shared_ptr<const Error> last_err_;

  std::atomic<bool> running_{false};
  Context own_ctx_;
  CancelFunc cancel_;
  Context start_ctx_;
  Task flush_task_;
  std::unique_ptr<Ticker> flush_ticker_;
  std::unique_ptr<Ticker> evict_ticker_;
  Task report_task_;
  // One slot in each channel lets a finishing task leave its signal and end, even when Stop no
  // longer waits for it.
  Channel<bool> flushed_{1};
  Channel<bool> reported_{1};

  // Guards `series_` and the bundles in it: shared for reading the group count, exclusive for
  // everything else. An aggregate's own lock is taken inside this one, so do not take them the
  // other way round.
  std::shared_mutex mu_;
  std::map<std::string, Bundle> series_;

  HandOffQueue queue_;
  std::mutex flusher_mu_;
  // Not owned, and guarded by `flusher_mu_`.
  Flusher* flusher_ = nullptr;

  // Both are set in processor mode only, this one on construction and `retry_` in Start.
  std::unique_ptr<aggregator::BundleSender<UpsertRequest>> sender_;
  std::unique_ptr<net::AsyncRetry<RecordsRequest>> retry_;
  std::shared_ptr<Subscriber> subscriber_;
};

}  // namespace

TopKRuntime TopKRuntime::From(const FlowServices& rt) {
  // The node's own factory, logger, clock and health manager win over the shared ones; the event
  // manager is taken from the shared services alone. Without metric services the aggregator client
  // stays null, and processor mode then falls back to a client that does nothing.
  TopKRuntime out{rt.agent_mode, rt.node.tag,
                  rt.node.item_factory ? rt.node.item_factory : rt.services.item_factory,
                  rt.node.logger ? rt.node.logger : rt.services.run.logger,
                  rt.node.clock ? rt.node.clock : rt.services.run.clock};
  out.event_manager = rt.services.run.event_manager;
  out.health_manager =
      rt.node.health_manager ? rt.node.health_manager : rt.services.run.health_manager;
  if (rt.metric_services) out.aggregator_client = rt.metric_services->aggregator_client;
  return out;
}

Result<std::shared_ptr<BufferProcessor>> NewTopKProcessor(TopKRuntime runtime,
                                                          const std::string& node_name,
                                                          TopKProcessorDef def) {
  // A K of 0 is accepted and simply reports nothing.
  if (!def.Pattern || def.K < 0 || def.Interval <= Duration::zero()) {
    return Error("invalid top_k processor def");
  }
  // The processor's constructor dereferences the clock, so a missing one is filled in before it
  // runs.
  if (runtime.clock == nullptr) runtime.clock = &SystemClock();
  // A processor agent sends its counts five times an interval.
  if (runtime.agent_mode == model::kAgentModeProcessor) def.Interval /= 5;
  if (!runtime.item_factory) {
    runtime.item_factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  }
  const std::string name = Sprintf("%s-topk", node_name);
  auto gb = GetGroupByExpressionForProcessorDef(name, def.GroupBy);
  if (!gb) return std::unexpected(gb.error());
  return std::make_shared<TopK>(std::move(runtime), node_name, std::move(def), std::move(*gb));
}

Result<TopKProcessorDef> TopKDefFromNode(const config::v3::Node& node) {
  if (node.Pattern.empty()) {
    return Errorf("failed to create top-k processor for: %s, err: %v", node.Name,
                  Error("pattern is required"));
  }
  auto pm = text::patterns::NewPatternManager(node.Pattern);
  if (!pm) {
    return Errorf("failed to compile pattern: %s for processor: %s, err: %v", node.Pattern,
                  node.Name, pm.error());
  }
  if (node.TopK.K < 0) {
    return Errorf("failed to create top-k processor for: %s, err: %v", node.Name,
                  Errorf("k must not be negative, got %d", node.TopK.K));
  }
  TopKProcessorDef def;
  def.Pattern = std::make_shared<const text::patterns::PatternManager>(std::move(*pm));
  def.K = node.TopK.K;
  def.Interval = node.RuleCommons.Interval;
  // A missing interval falls back to the recording interval, which a variable can set, and then to
  // the built-in default if that is not positive either. NewTopKProcessor would refuse zero.
  if (def.Interval <= Duration::zero()) {
    def.Interval =
        model::RecordingInterval(model::kDefaultRecordingInterval, model::kRecordingIntervalVar);
    if (def.Interval <= Duration::zero()) def.Interval = model::kDefaultRecordingInterval;
  }
  def.LowerLimit = node.TopK.LowerLimit;
  def.Separator = node.TopK.Separator;
  // A pattern that is not made of named groups alone (no group at all, an unnamed one, an escaped
  // parenthesis) keys its records by values only.
  def.ExcludeCaptureNames =
      node.TopK.ExcludeCaptureNames || !text::patterns::ContainsOnlyNamedGroups(node.Pattern);
  def.GroupBy = node.GroupBy;
  return def;
}

namespace {

struct TopKSettings {
  std::string name;
  TopKProcessorDef def;
};

Result<TopKSettings> ParseTopK(const config::v3::Node& node) {
  auto def = TopKDefFromNode(node);
  if (!def) return std::unexpected(def.error());
  return TopKSettings{node.Name, std::move(*def)};
}

Result<std::shared_ptr<BufferProcessor>> MakeTopK(const TopKRuntime& runtime,
                                                  const TopKSettings& s) {
  // The settings are passed as a copy. NewTopKProcessor shortens the interval in processor mode,
  // and doing that on the shared settings would shorten it again with each build.
  auto made = NewTopKProcessor(runtime, s.name, s.def);
  if (!made) {
    return Errorf("failed to create top-k processor for: %s, err: %v", s.name, made.error());
  }
  return made;
}

}  // namespace

namespace {

nodespec::Component TopKForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("Top-k Processor", "Reports the most frequent records.", false)
      .WithDocLink("top_k")
      .Field(
          {.name = "pattern",
           .type = "regex",
           .marks = f::kInSample,
           .placeholder =
               R"((?P<ip>\d+\.\d+\.\d+\.\d+) - \S+ "(?P<method>\w+) (?P<path>\S+) [^"]*" (?P<code>\d+))",
           .help = "Pattern whose named groups make the record key."})
      .Field({.name = "interval",
              .type = "duration",
              .placeholder = "1m",
              .help = "Interval to report the table."})
      .Field({.name = "k",
              .type = "int",
              .placeholder = "10",
              .help = "Records reported each interval."})
      .Field({.name = "lower_limit",
              .type = "int",
              .placeholder = "1",
              .help = "Fewest occurrences of a reported record."})
      .Field({.name = "separator",
              .type = "anyOption",
              .help = "Separator is used to combine the named group values together to form "
                      "a record key. Default is comma ','",
              .options = {",", ";", ".", "|", "tab"}})
      .Field(f::kGroupBy)
      .Field({.name = "exclude_capture_names",
              .type = "bool",
              .marks = f::kHidden,
              .help = "Leaves the group names out of the record key."})
      .Done();
}

}  // namespace

NodeType TopKNodeType() {
  // The defaults listed here must agree with those the code applies: the interval comes from
  // TopKDefFromNode, and the comma from TopK's constructor.
  return MakeNodeType("top_k", Kind::kProcessor, ParseTopK, MakeTopK)
      .Listed({.subcategories = {"filters", "optimizations"},
               .in = {"log"},
               .out = {"log"},
               .release = "experimental",
               .visibility = "basic"})
      .WithForm(TopKForm)
      .Defaulted(
          {{.key = "interval", .words = "the recording interval: 1m, or `FQ_RECORDING_INTERVAL`"},
           {.key = "k", .words = "none: without `k` the node reports nothing"},
           {.key = "lower_limit", .value = "0"},
           {.key = "separator", .value = "','"}})
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateTopKProcessorNode>)
      .Aggregating();
}

}  // namespace fq::graph::processors
