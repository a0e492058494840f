/*
 * Copies messages from source channels into log records for registered pipes, and runs the tasks,
 * counters and histograms that go with it. RegisterPipe starts a pipe and files it under its
 * group; RouteSrcMessages or RunShared then pulls messages and hands them to ProcessMsg or
 * ProcessMsgs, which stamp, count and deliver them. The group table and lifecycle state are
 * guarded by mu_, the histograms by durations_mu_, and a group's own pipe map belongs to its
 * routing task until that task is joined. Start must come before registration, since RegisterPipe
 * refuses pipes while the router is not running.
 */
#include "fq/workflow/pipeline/router.h"

#include <chrono>

#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/clustering/preprocess.h"
#include "fq/runtime/start_task.h"
#include "fq/workflow/pipeline/queued.h"

namespace fq::workflow::pipeline {

using namespace std::chrono_literals;

RouterOption WithSingleChannel(std::shared_ptr<model::MessageChannel> channel) {
  return [channel = std::move(channel)](RouterOptions& o) { o.single_channel = channel; };
}

RouterOption WithConfigTestEnabled(std::shared_ptr<model::EventManager> events,
                                   std::string max_gap) {
  // The gap is kept as text here and parsed in the Router constructor, so config_test alone does
  // not turn the check on.
  return [events = std::move(events), max_gap = std::move(max_gap)](RouterOptions& o) {
    o.event_manager = events;
    o.max_gap_text = max_gap;
    o.config_test = true;
  };
}

namespace {

std::shared_ptr<metrics::Counter> RouterCounter(const std::string& tag, std::string label,
                                                Clock& clock) {
  const metrics::FixedTagGauges view(tag);
  auto built = metrics::BuildCounter(view, {std::move(label)}).WithClock(clock).Build();
  return built ? *built : nullptr;
}

// Options run in the order given, so a later one overwrites fields set by an earlier one.
RouterOptions Apply(const std::vector<RouterOption>& options) {
  RouterOptions o;
  for (const auto& opt : options) opt(o);
  return o;
}

int64_t MonoNanos(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock.MonotonicNow().time_since_epoch())
      .count();
}

// A pipe's record of the message: its parts copied, or moved when `msg` is an rvalue.
template <class M>
ptypes::LogPtr RecordOf(M&& msg, uint64_t size) {
  // Forwarding `msg` repeatedly is sound because each use touches a different member. An lvalue
  // has its members copied and stays usable for the next pipe; an rvalue gives them up. The time
  // is read as it stands, so Stamp has to run first.
  return ptypes::LogPtr(new model::Log{
      .SourceID = std::forward<M>(msg).ID,
      .Timestamp = msg.Timestamp,
      .OriginalByteSize = size,
      .RawData = std::forward<M>(msg).Data,
      .Object = std::forward<M>(msg).Object,
      .ObjectType = std::forward<M>(msg).ObjectType,
      .Fields = std::forward<M>(msg).Fields,
      .Metadata = std::nullopt,
      .LogLevelKey = {},
      .Ack = std::forward<M>(msg).Ack,
  });
}

}  // namespace

// Drains without blocking until TryReceive yields nothing. A message that carries no
// acknowledgement is still counted in the result.
size_t AbandonQueued(model::MessageChannel& ch) {
  size_t n = 0;
  while (auto left = ch.TryReceive()) {
    if (left->Ack) left->Ack->Abandon();
    ++n;
  }
  return n;
}

// Held by shared_ptr because RegisterPipe may still be sending on new_pipe_ch after the group has
// left the table.
struct Router::SourceInfo {
  std::string group;
  std::shared_ptr<model::MessageChannel> ch;
  // Per-source routing: the routing task's own map, fed new pipes over new_pipe_ch.
  PipeMap pipes;
  // RegisterPipe sends here without holding mu_. Closing it on removal makes a waiting Send fail
  // instead of hang.
  Channel<std::shared_ptr<ptypes::LogPipe>> new_pipe_ch{0};
  Channel<bool> stop{0};
  // Set (under mu_, as the group leaves the table) before `stop` closes: the task ends after the
  // message in hand instead of taking what is queued.
  std::atomic<bool> ending{false};
  Task task;
  // Single-channel routing: the map the shared task reads, replaced whole under mu_.
  std::shared_ptr<const PipeMap> shared_pipes = std::make_shared<const PipeMap>();
};

// Members initialize in declaration order: rt_ precedes the logger and clock taken from it, and
// options_ precedes per_source_routing_, which tests its channel. Reordering the declarations in
// the class would break this.
Router::Router(std::shared_ptr<const RouterRuntime> rt, std::vector<RouterOption> options)
    : rt_(std::move(rt)),
      logger_(rt_->Logger()),
      clock_(rt_->GetClock()),
      options_(Apply(options)),
      per_source_routing_(options_.single_channel == nullptr),
      measure_process_durations_(rt_->RouterProcessMetricsEnabled()) {
  incoming_bytes_ = RouterCounter(rt_->GetTag(), "incoming_bytes_total", clock_);
  incoming_lines_ = RouterCounter(rt_->GetTag(), "incoming_lines_total", clock_);
  // An empty gap, or one that ParseDuration rejects, leaves the check off without an error.
  if (options_.config_test && !options_.max_gap_text.empty()) {
    if (auto gap = ParseDuration(options_.max_gap_text)) {
      conf_test_enabled_ = true;
      conf_test_max_gap_ = *gap;
    }
  }
}

// After an explicit Stop this second call finds running_ already false and does nothing but log.
Router::~Router() { (void)Stop(Context()); }

// mu_ is held for the whole start, so a concurrent RegisterPipe, which first reads the run context
// under the same lock, waits until everything here is set up.
Result<void> Router::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // A repeated Start succeeds without replacing the run context or launching second tasks. The
  // flag is set before router-run starts because that task's loop ends as soon as it reads false.
  if (running_.exchange(true)) return Ok();
  run_ctx_ = ctx;
  if (!per_source_routing_) {
    run_task_ = runtime::StartTask(logger_, "router-run", [this] { RunShared(); });
  }
  if (conf_test_enabled_) {
    conf_test_task_ =
        runtime::StartTask(logger_, "router-conftest", [this] { CheckConfigTestLogs(); });
  }
  if (auto reg = rt_->ProcessRegistry()) reg->Register({incoming_bytes_, incoming_lines_});
  logger_.Info("Started router");
  clustering::Init(clock_);
  logger_.Debug("Started cluster");
  return Ok();
}

// Clearing running_ under mu_ settles races with RegisterPipe: a pipe is either in the tables
// already and gets stopped below, or sees false and is refused. The lock is released before any
// join, because router-run takes mu_ for each message and would otherwise deadlock with this call.
Result<void> Router::Stop(const Context& deadline) {
  logger_.Debug("Stopping router");
  bool was_running = false;
  {
    std::lock_guard lock(mu_);
    was_running = running_.exchange(false);
  }
  if (was_running) {
    if (!per_source_routing_) {
      // The shared task is joined before its channel is drained and before pipes are stopped, so
      // it neither competes for the leftovers nor adds to a stopped pipe. The empty group name
      // selects the router-wide log text.
      stop_run_.Close();
      if (run_task_.joinable()) run_task_.Join();
      AbandonLeftOver(*options_.single_channel, "");
    }
    RemoveAndStopAllPipes(deadline);
    if (conf_test_enabled_) {
      conf_test_stop_.Close();
      if (conf_test_task_.joinable()) conf_test_task_.Join();
    }
    if (auto reg = rt_->ProcessRegistry()) {
      reg->Deregister({incoming_bytes_, incoming_lines_});
    }
    incoming_bytes_->Stop();
    incoming_lines_->Stop();
  }
  logger_.Info("Stopped router");
  return Ok();
}

fq::Health Router::Health() {
  fq::Health h = LifecycleHealth("router", running_.load());
  h.Metrics["incoming_bytes_total"] = Value(incoming_bytes_->Get());
  h.Metrics["incoming_lines_total"] = Value(incoming_lines_->Get());
  h.Metrics["active_sources"] = Value::Int32(active_src_count_.load());
  return h;
}

// Three outcomes for a source-scope pipe: a new group gets a table entry, and its own task under
// per-source routing; a known group in shared mode gets a new map; a known group with its own task
// is sent the pipe over new_pipe_ch.
Result<void> Router::RegisterPipe(std::shared_ptr<ptypes::LogPipe> pipe,
                                  std::shared_ptr<model::MessageChannel> channel,
                                  const model::SourceDef& source) {
  if (!pipe) return Ok();
  const std::string group = source.GroupName();
  logger_.Debug("Pipe %s is being added to router and starting. sourceID: %s, group: %s, scope: %v",
                pipe->Name(), source.Name(), group, model::ScopeString(pipe->Scope()));
  // A pipe the router does not keep is stopped under the context it was started with.
  const Context run = RunContext();
  // Started before it enters any map, so no message can reach a pipe that has not started. A
  // failed start leaves the router unchanged.
  if (auto r = pipe->Start(run); !r) return r;

  std::shared_ptr<SourceInfo> existing;
  {
    std::lock_guard lock(mu_);
    if (!running_.load()) {
      (void)pipe->Stop(run);
      return Errorf("router is not running, pipe %s is not registered", pipe->Name());
    }
    switch (pipe->Scope()) {
      case model::Scope::kWorkflowScope:
        workflow_pipes_.push_back(pipe);
        return Ok();
      case model::Scope::kSourceScope:
        break;
      default:
        return Ok();
    }
    auto it = src_infos_.find(group);
    if (it == src_infos_.end()) {
      auto info = std::make_shared<SourceInfo>();
      info->group = group;
      // The channel given with the group's first pipe serves the group from then on; one passed
      // with a later pipe is not used. In shared mode messages come from the single channel, so
      // none is kept.
      info->ch = per_source_routing_ ? std::move(channel) : nullptr;
      if (per_source_routing_) {
        // Written directly because the routing task does not exist yet. Once it runs, the map is
        // the task's alone and additions go through new_pipe_ch.
        info->pipes[pipe->Name()] = pipe;
      } else {
        info->shared_pipes = std::make_shared<const PipeMap>(PipeMap{{pipe->Name(), pipe}});
      }
      src_infos_[group] = info;
      active_src_count_.fetch_add(1);
      if (per_source_routing_) {
        // A raw pointer is enough: RemoveSourceSpecificPipes holds its own reference to the entry
        // until the task has been joined.
        SourceInfo* raw = info.get();
        info->task = runtime::StartTask(logger_, Sprintf("src-router-%s", group),
                                        [this, raw] { RouteSrcMessages(raw); });
      }
      return Ok();
    }
    if (!per_source_routing_) {
      // Copied and replaced, never edited in place: router-run may be iterating the old map
      // outside the lock, and its shared_ptr keeps that map alive until the message is done.
      auto next = std::make_shared<PipeMap>(*it->second->shared_pipes);
      (*next)[pipe->Name()] = pipe;
      it->second->shared_pipes = std::move(next);
      return Ok();
    }
    // The send waits for the routing task, so it happens after mu_ is released. Held across it,
    // the lock would stall other registrations and keep a removal from closing the channel.
    existing = it->second;
  }
  // The group's task files the pipe between two messages; a group removed meanwhile refuses it.
  if (!existing->new_pipe_ch.Send(Context(), pipe)) {
    (void)pipe->Stop(run);
    return Errorf("source group %s was removed before pipe %s could be added", group,
                  pipe->Name());
  }
  return Ok();
}

void Router::RouteSrcMessages(SourceInfo* info) {
  logger_.Debug("src-router-%s started", info->group);
  std::vector<model::Message> queued;
  queued.reserve(kQueuedMany);
  std::vector<std::vector<ptypes::LogPtr>> records;
  while (!info->ending.load(std::memory_order_acquire)) {
    std::optional<bool> stop;
    std::optional<std::shared_ptr<ptypes::LogPipe>> added;
    std::optional<model::Message> msg;
    // The result is the index in this list: 0 for stop, 1 for a new pipe, 2 for a message.
    // Reordering the cases means changing the tests below.
    const int fired = Select({RecvCase(info->stop, stop), RecvCase(info->new_pipe_ch, added),
                              RecvCase(*info->ch, msg)});
    if (fired == 0) break;
    if (fired == 1) {
      // An empty value here means new_pipe_ch was closed, which happens on removal of the group.
      if (!added) break;
      info->pipes[(*added)->Name()] = *added;
      continue;
    }
    if (!msg) break;  // the group's channel was closed
    ProcessMsg(*msg, info->pipes);
    // What is already queued goes without a Select each, taken from the channel many at a time
    // (one lock, and one wake-up for a sender waiting for room); a pipe registered meanwhile
    // waits for the batch, so messages sent after its registration returned still reach it.
    size_t taken = 0;
    // Bounds the time away from Select, so a waiting registration gets its turn. If a first take
    // yields 10 messages, the next asks for at most kQueuedMany - 10, and an empty queue ends the
    // batch early.
    while (taken < kQueuedMany && !info->ending.load(std::memory_order_relaxed)) {
      queued.clear();
      const size_t n = NextQueuedMany(*info->ch, queued, kQueuedMany - taken);
      if (n == 0) break;
      taken += n;
      // Checked again because the group may have been removed while the messages were being taken.
      // They have left the channel by now, so AbandonLeftOver would not find them.
      if (info->ending.load(std::memory_order_relaxed)) {
        // Taken but not routed: their inputs read them again, as with those left queued.
        for (auto& m : queued) {
          if (m.Ack) m.Ack->Abandon();
        }
        break;
      }
      ProcessMsgs(queued, info->pipes, records);
    }
  }
  queued.clear();
  logger_.Debug("src-router-%s stopped", info->group);
}

void Router::RunShared() {
  logger_.Debug("router-run started");
  while (running_.load(std::memory_order_acquire)) {
    std::optional<bool> stop;
    std::optional<model::Message> msg;
    if (Select({RecvCase(stop_run_, stop), RecvCase(*options_.single_channel, msg)}) == 0 || !msg) {
      break;
    }
    // The first message, then what is already queued, without a Select each; a stop ends the
    // batch.
    for (int i = 0; i <= kQueuedBatch; ++i) {
      if (i > 0) {
        if (!running_.load(std::memory_order_relaxed)) break;
        msg = NextQueued(*options_.single_channel);
      }
      if (!msg) break;
      // The lock covers just the lookup. Pipes then work from this snapshot, so a slow pipe does
      // not block registration or removal of groups.
      std::shared_ptr<const PipeMap> pipes;
      {
        // Only groups that were registered get their messages; others are dropped uncounted.
        std::lock_guard table(mu_);
        auto it = src_infos_.find(msg->ID);
        if (it != src_infos_.end()) pipes = it->second->shared_pipes;
      }
      if (pipes) {
        ProcessMsg(*msg, *pipes);
      } else if (msg->Ack) {
        msg->Ack->Abandon();  // not delivered: its input reads it again
      }
    }
  }
  logger_.Debug("router-run received the stop signal");
  logger_.Debug("router-run stopped");
}

// Zero means the message has no time of its own; it gets the wall clock in nanoseconds. Call this
// before any record is made, as records copy the timestamp and the last one empties the message
// that is measured here.
uint64_t Router::Stamp(model::Message& msg) {
  if (msg.Timestamp == 0) {
    msg.Timestamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
            .count();
  }
  return msg.Size();
}

void Router::CountTaken(uint64_t bytes, uint64_t lines) {
  // Counted before the lines are handed on, so that a pipe that has seen a line never runs
  // ahead of the router's own count.
  incoming_bytes_->Add(static_cast<double>(bytes));
  incoming_lines_->Add(static_cast<double>(lines));
}

void Router::ProcessMsgs(std::span<model::Message> msgs, const PipeMap& pipes,
                         std::vector<std::vector<ptypes::LogPtr>>& records) {
  // Each message's time is measured (and a configuration test counts each) around its own
  // pipes' work, so those take them one at a time.
  if (conf_test_enabled_ || measure_process_durations_ || msgs.size() == 1) {
    for (auto& msg : msgs) ProcessMsg(msg, pipes);
    return;
  }
  // The lists are reused between batches and only grow. Should there be more lists than pipes, the
  // surplus stays empty because the inner loop stops when `left` reaches 0.
  if (records.size() < pipes.size()) records.resize(pipes.size());
  uint64_t bytes = 0;
  for (auto& msg : msgs) {
    const uint64_t size = Stamp(msg);
    bytes += size;
    size_t left = pipes.size();
    for (auto& list : records) {
      if (left == 0) break;
      // With two pipes `left` goes 2, 1, 0: the first list gets a copy and the second takes the
      // message itself. Three messages thus leave three records in each list, in arrival order.
      list.push_back(--left == 0 ? RecordOf(std::move(msg), size) : RecordOf(msg, size));
    }
  }
  // Once for the chunk: the counters are the router's, which every group's task adds to.
  CountTaken(bytes, msgs.size());
  size_t i = 0;
  // List i belongs to the i-th pipe in the map's name order. Clearing after the hand-over readies
  // the list for the next batch.
  for (const auto& [name, pipe] : pipes) {
    pipe->AddMany(records[i]);
    records[i++].clear();
  }
}

void Router::ProcessMsg(model::Message& msg, const PipeMap& pipes) {
  if (conf_test_enabled_) {
    // Raised before obtained_log_ is set, so a check that sees the first message also sees it in
    // progress or already finished.
    is_processing_log_.fetch_add(1);
    // Tasks of different groups may race here and push the value above 1; the check tests only for
    // zero.
    if (obtained_log_.load() == 0) obtained_log_.fetch_add(1);
    // Stored as the message arrives, so the gap is measured from the start of the last message's
    // processing, not from its end.
    last_log_mono_ns_.store(MonoNanos(clock_));
  }
  const MonoTime started = measure_process_durations_ ? clock_.MonotonicNow() : MonoTime{};
  const uint64_t size = Stamp(msg);
  CountTaken(size, 1);
  // The histogram's key, kept before the last record takes the message's ID.
  std::string key;
  if (measure_process_durations_) key = msg.ID;
  // Counts down to spot the last pipe: with three pipes it reads 2, 1, 0 inside the loop, giving
  // two copies and one move.
  size_t left = pipes.size();
  for (const auto& [name, pipe] : pipes) {
    // The last record takes what it needs of the message: nobody reads the message after it.
    // Each record holds the acknowledgement, so the line is finished once every pipe is.
    pipe->Add(--left == 0 ? RecordOf(std::move(msg), size) : RecordOf(msg, size));
  }
  if (measure_process_durations_) RecordProcessDuration(key, clock_.Since(started));
  if (conf_test_enabled_) is_processing_log_.fetch_sub(1);
}

// Creates a key's histogram on its first value and records durations in nanoseconds, so 1.5 ms
// goes in as 1500000.
void Router::RecordProcessDuration(const std::string& key, Duration d) {
  std::lock_guard lock(durations_mu_);
  auto it = process_durations_.find(key);
  if (it == process_durations_.end()) {
    std::vector<metrics::histogram::LayerDef> defs(2);
    defs[0].Retention = 62s;
    defs[0].EnabledStats = {metrics::kCount};
    defs[1].Resolution = 60s;
    defs[1].RollupFn = metrics::histogram::AggregateFn::kAvg;
    defs[1].SkipRollupWhenNoData = true;
    defs[1].Retention = 3h;
    defs[1].EnabledStats = {metrics::kAvg};
    auto built = metrics::histogram::NewHistogram(
        rt_->HistogramRuntime(), Sprintf("%s|router_process_dur", key), std::move(defs),
        std::make_shared<metrics::histogram::NoOpStatCollector>(),
        {metrics::histogram::WithRemoteAggregatorDisabled()});
    std::shared_ptr<metrics::histogram::Histogram> h;
    if (!built) {
      logger_.Debug(
          "Failed to create new histogram for router processing durations. Will use noop "
          "histogram, err: %v",
          built.error());
      h = std::make_shared<metrics::histogram::NoOpHistogram>();
    } else {
      h = *built;
    }
    // RunContext takes mu_ while durations_mu_ is held here. Code that holds mu_ must therefore
    // never take durations_mu_, or the two could deadlock.
    if (auto started = h->Start(RunContext()); !started) {
      logger_.Debug(
          "Failed to start histogram for router processing durations. Will use noop histogram, "
          "err: %v",
          started.error());
      h = std::make_shared<metrics::histogram::NoOpHistogram>();
    }
    it = process_durations_.emplace(key, std::move(h)).first;
  }
  it->second->RecordValue(
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

void Router::AbandonLeftOver(model::MessageChannel& ch, std::string_view group) {
  const size_t n = AbandonQueued(ch);
  if (n == 0) return;
  if (group.empty()) {
    logger_.Debug("Router stopped with %d lines unrouted; their inputs read them again", n);
  } else {
    logger_.Debug("Routing of source %s ended with %d lines unrouted; its inputs read them again",
                  group, n);
  }
}

Context Router::RunContext() {
  std::lock_guard lock(mu_);
  return run_ctx_;
}

bool Router::HasGroup(std::string_view group) {
  std::lock_guard lock(mu_);
  return src_infos_.contains(std::string(group));
}

// The routing goes first, so with per-source routing the group's task is already joined and cannot
// record a duration that recreates the entry. The histogram is moved out and stopped outside the
// lock, so recording for other groups does not wait on it.
void Router::RemovePipes(const model::SourceDef& source, const Context& deadline) {
  const std::string group = source.GroupName();
  RemoveSourceSpecificPipes(group, deadline);
  std::shared_ptr<metrics::histogram::Histogram> h;
  {
    std::lock_guard lock(durations_mu_);
    auto it = process_durations_.find(group);
    if (it != process_durations_.end()) {
      h = std::move(it->second);
      process_durations_.erase(it);
    }
  }
  if (h) (void)h->Stop(deadline);
}

// Looking up and erasing under one lock means that of two concurrent removals one does the cleanup
// and the other returns at once. It also returns quietly for an unknown group.
void Router::RemoveSourceSpecificPipes(const std::string& group, const Context& deadline) {
  std::shared_ptr<SourceInfo> info;
  {
    std::lock_guard lock(mu_);
    auto it = src_infos_.find(group);
    if (it == src_infos_.end()) return;
    info = it->second;
    // Set before the channels close, because Select may otherwise still pick a queued message over
    // the closed stop channel.
    info->ending.store(true, std::memory_order_release);
    src_infos_.erase(it);
  }
  PipeMap pipes;
  if (per_source_routing_) {
    logger_.Debug("Stopping the routing task of source %s", group);
    info->stop.Close();
    info->new_pipe_ch.Close();
    // The join has to precede the two lines below: until the task ends it is still reading the
    // channel and owns the pipe map.
    if (info->task.joinable()) info->task.Join();
    AbandonLeftOver(*info->ch, group);
    pipes = std::move(info->pipes);
  } else {
    pipes = *info->shared_pipes;
  }
  logger_.Debug("Stopping all pipes for source %s", group);
  for (const auto& [name, pipe] : pipes) (void)pipe->Stop(deadline);
  active_src_count_.fetch_sub(1);
  logger_.Debug("Cleaned up source %s", group);
}

// Relies on Stop having cleared running_, so no group or workflow pipe can be added behind it.
void Router::RemoveAndStopAllPipes(const Context& deadline) {
  std::vector<std::string> groups;
  {
    std::lock_guard lock(mu_);
    // Names are copied first because RemoveSourceSpecificPipes locks mu_ itself and erases from
    // this map.
    for (const auto& [group, info] : src_infos_) groups.push_back(group);
  }
  for (const auto& group : groups) RemoveSourceSpecificPipes(group, deadline);
  std::vector<std::shared_ptr<ptypes::LogPipe>> workflow_pipes;
  {
    std::lock_guard lock(mu_);
    workflow_pipes.swap(workflow_pipes_);
  }
  for (const auto& pipe : workflow_pipes) (void)pipe->Stop(deadline);
  // Counterpart of clustering::Init in Start, left until the source and workflow pipes have been
  // stopped.
  clustering::StopCache();
  logger_.Debug("Stopped cluster");
  std::map<std::string, std::shared_ptr<metrics::histogram::Histogram>> durations;
  {
    std::lock_guard lock(durations_mu_);
    durations.swap(process_durations_);
  }
  for (const auto& [key, h] : durations) (void)h->Stop(deadline);
}

// Polls every 100 ms and emits the event once the router has been quiet for the gap. With a 5 s
// gap and a last message at 12 s, the first tick at or after 17 s emits it.
void Router::CheckConfigTestLogs() {
  logger_.Debug("router-conftest started");
  auto ticker = clock_.NewTicker(100ms);
  // Without a ticker the task just ends; Stop can still join it, and no event is ever emitted.
  if (!ticker) {
    logger_.Error("router-conftest cannot tick, err: %v", ticker.error());
    return;
  }
  const int64_t started = MonoNanos(clock_);
  bool sent = false;
  while (true) {
    std::optional<bool> stop;
    std::optional<WallTime> tick;
    if (Select({RecvCase(conf_test_stop_, stop), RecvCase((*ticker)->C(), tick)}) == 0) break;
    // No verdict before the first message, nor while one is in a pipe, since slow work is not
    // silence. After emitting, the loop only waits for the stop signal.
    if (sent || obtained_log_.load() == 0 || is_processing_log_.load() > 0) continue;
    int64_t last = last_log_mono_ns_.load();
    // Zero means no arrival time has been stored, so the gap is counted from the start of this
    // task.
    if (last == 0) last = started;
    if (MonoNanos(clock_) - last >=
        std::chrono::duration_cast<std::chrono::nanoseconds>(conf_test_max_gap_).count()) {
      logger_.Debug("Sending stop agent execution event");
      if (options_.event_manager) {
        options_.event_manager->Emit(model::EventData{
            std::string(model::kStopAgentExecutionEvent), "", {}, false, false});
      }
      sent = true;
    }
  }
  (*ticker)->Stop();
  logger_.Debug("router-conftest received the stop signal");
  logger_.Debug("router-conftest stopped");
}

}  // namespace fq::workflow::pipeline
