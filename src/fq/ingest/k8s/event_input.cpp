/*
 * Streams Kubernetes events into an ingester, but only while this agent leads. Start makes an API
 * client and, when there is a leader engine, launches two tasks: Lead polls the leadership and
 * starts or ends a watch task, and Forward wraps what arrives as messages for the ingester. The
 * watch task fills the bounded channel events_, which Forward empties, so a slow ingester holds
 * the watch back. One context made in Start ends these tasks, and Stop cancels it before joining
 * them. mu_ and running_ make Start and Stop take turns and turn repeated calls into no-ops.
 */
#include "fq/ingest/k8s/event_input.h"

#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/model/k8s_event_object.h"
#include "fq/platform/kubernetes/config.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::k8s {
namespace {

class WatchAPIClient final : public APIClient {
 public:
  WatchAPIClient(std::shared_ptr<kube::Client> client, APIClientOptions options)
      : client_(std::move(client)), options_(std::move(options)) {}

  Result<model::Event> CreateEvent(const Context& ctx, std::string_view ns, std::string_view name,
                                   std::string_view message, std::string_view type) override {
    kube::NewEvent ev;
    ev.Namespace = std::string(ns);
    ev.Name = std::string(name);
    ev.Message = std::string(message);
    ev.Type = std::string(type);
    // One clock reading serves both stamps, so the first and last times of a new event are equal.
    ev.FirstTimestamp = ev.LastTimestamp = options_.clock->Now();
    auto made = client_->CreateEvent(ctx, ev);
    if (!made) return made.error();
    return model::ToEvent(*made);
  }

  Result<std::vector<model::Pod>> GetPods(const kube::ListOptions& options) override {
    options_.logger->Trace("k8ext.GetPodsByFilter called with list options: %v",
                           Sprintf("{FieldSelector:%s LabelSelector:%s}", options.FieldSelector,
                                   options.LabelSelector));
    // The caller passes no context, so the client's own request timeout bounds the listing.
    // cancel() runs before the result is checked, which releases the context on success and on
    // failure alike.
    auto [ctx, cancel] = WithTimeout(Background(), client_->config().RequestTimeout);
    auto pods = client_->ListAll<kube::Pod>(ctx, kube::kPods, "", options);
    cancel();
    if (!pods) return Errorf("unable to create request to get pods, err: %w", pods.error());
    std::vector<model::Pod> out;
    out.reserve(pods->Items.size());
    for (const auto& p : pods->Items) out.push_back(kube::ToModelPod(p));
    return out;
  }

  Result<std::vector<model::WatchedEvent>> ListEvents(const Context& ctx,
                                                      int64_t limit) override {
    std::vector<model::WatchedEvent> out;
    if (limit <= 0) return out;
    auto events = client_->ListAll<model::K8sEventObject>(ctx, kube::kEvents, "", {});
    if (!events) {
      return Errorf("querying events of all namespaces failed, err: %w", events.error());
    }
    out.reserve(events->Items.size());
    for (const auto& e : events->Items) out.push_back({e.Type, model::ToEvent(e)});
    return out;
  }

  void WatchEvents(const Context& ctx, Channel<model::WatchedEvent>& events,
                   Channel<bool>* done) override {
    auto& log = *options_.logger;
    while (!ctx.IsDone()) {
      // The ticker is made before the watch, so the 2 seconds count from the start of the watch
      // and not from its end. A stream that fails after 0.5 s waits about 1.5 s more; one that ran
      // for 5 s waits at most until the tick at 6 s.
      auto ticker = options_.clock->NewTicker(kWatchRestartPacing);
      WatchOnce(ctx, events);
      log.Debug("K8s event watcher will sleep for %v and try streaming events again",
                kWatchRestartPacing);
      if (!ticker) break;  // a positive period always makes one
      std::optional<WallTime> tick;
      // Index 0 is the tick; the other case means that the context ended, which leaves the loop.
      if (Select({RecvCase((*ticker)->C(), tick), DoneCase(ctx)}) != 0) break;
      log.Debug("finished sleeping %v, will attempt to watch k8s events again",
                kWatchRestartPacing);
    }
    log.Debug("K8s event watch is terminating because context is done");
    // Sent under Background because ctx may already have ended, and a send bound to it could give
    // up before the signal is delivered.
    if (done != nullptr) (void)done->Send(Background(), true);
  }

 private:
  // Runs one stream until it ends, fails or ctx is done. It returns nothing, since WatchEvents
  // treats these outcomes alike and decides from ctx whether to go on.
  void WatchOnce(const Context& ctx, Channel<model::WatchedEvent>& events) {
    auto& log = *options_.logger;
    auto watch = client_->Watch<model::K8sEventObject>(ctx, kube::kEvents, "", {});
    if (!watch) {
      if (!ctx.IsDone()) log.Error("Failed to watch events, err: %v", watch.error());
      return;
    }
    // Stops the watcher on every return path below. It is declared after `watch` and so destroyed
    // before it, while the watcher still exists.
    struct StopOnExit {
      kube::Watcher<model::K8sEventObject>& w;
      ~StopOnExit() { w.Stop(); }
    } stop_on_exit{**watch};
    // Taken anew for each stream, so after a restart the cutoff moves forward with it.
    const WallTime start = options_.clock->Now();
    log.Debug("Started streaming k8s events that occurs after %v", model::K8sMicrosTime(start));
    for (;;) {
      if (ctx.IsDone()) return;
      auto next = (*watch)->Next();
      // Checked again because ctx can end while Next waits; what Next gives then must not be
      // logged as a watch error.
      if (ctx.IsDone()) return;
      if (!next) {
        // A malformed or oversized line: the error names the resource; the watch starts over.
        log.Error("Failed to watch events, err: %v", next.error());
        return;
      }
      // No error but no value either: the stream has ended, and returning lets WatchEvents open
      // the next one.
      if (!*next) {
        log.Debug(
            "Watch event object is nil, contents: %v, connection is possibly closed. Restarting "
            "watcher",
            "<nil>");
        return;
      }
      kube::WatchEvent<model::K8sEventObject>& ev = **next;
      // A Kubernetes bookmark only marks progress in the stream and carries no event to forward.
      if (ev.Type == "BOOKMARK") continue;
      if (ev.Type == "ERROR") {
        log.WarnC(ctx, "Received unexpected k8s event object type, type: %T", "*v1.Status");
        continue;
      }
      // Refers into `ev.Object`, which is moved away in the conversion below, so `obj` must not be
      // read after that point.
      const model::K8sEventObject& obj = ev.Object;
      // An event without either time happened "now", which is after the start by definition
      // (comparing the clock with itself could say otherwise on a coarse or fixed clock).
      const std::optional<WallTime> at = obj.EventTime ? obj.EventTime : obj.LastTimestamp;
      // Kubernetes may open a watch with events that already exist, and this keeps them out. The
      // bound is strict: with a start of 10:00:05, events stamped 10:00:04 and 10:00:05 are
      // skipped and one stamped 10:00:06 goes on.
      if (at && *at <= start) continue;
      auto watched = model::ToWatchEvent(
          {ev.Type, std::make_shared<const model::K8sEventObject>(std::move(ev.Object))});
      // An event that cannot be converted costs only itself; the stream goes on with the next one.
      if (!watched) {
        log.Warn("Failed to convert k8s event to watched event, err: %v", watched.error());
        continue;
      }
      if (!events.Send(ctx, std::move(*watched))) return;
    }
  }

  std::shared_ptr<kube::Client> client_;
  APIClientOptions options_;
};

// Narrows a FactoryView to the four calls the tailer needs. It shares ownership of the view, so
// the view lives at least as long as this adapter.
class EventInputView final : public EventInputRuntime {
 public:
  explicit EventInputView(std::shared_ptr<const ingest::FactoryView> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return rt_->GetHealthManager();
  }
  std::shared_ptr<kube::Leadership> GetLeaderEngine() const override {
    return rt_->GetLeaderEngine();
  }
  runtime::Logger& Logger() const override { return rt_->Logger(); }
  Clock& GetClock() const override { return rt_->GetClock(); }

 private:
  std::shared_ptr<const ingest::FactoryView> rt_;
};

// A shared pointer that does not own the logger: the run's logger outlives its inputs.
std::shared_ptr<runtime::Logger> Borrow(runtime::Logger& logger) {
  return std::shared_ptr<runtime::Logger>(&logger, [](runtime::Logger*) {});
}

}  // namespace

APIClientOption WithLogger(std::shared_ptr<runtime::Logger> logger) {
  return [logger = std::move(logger)](APIClientOptions& o) { o.logger = logger; };
}
// Keeps only the address of the clock, so the clock must outlive every client made with this
// option.
APIClientOption WithClock(Clock& clock) {
  return [&clock](APIClientOptions& o) { o.clock = &clock; };
}
APIClientOption WithInCluster(kube::InClusterOptions options) {
  return [options = std::move(options)](APIClientOptions& o) { o.in_cluster = options; };
}

// The default logger is set before the options run, so WithLogger replaces it, and of two options
// for the same field the later one wins. The in-cluster settings are read before `o` is moved into
// the client.
Result<std::shared_ptr<APIClient>> NewWatchAPIClient(const std::vector<APIClientOption>& options) {
  APIClientOptions o;
  o.logger = runtime::NewDefaultLogger();
  for (const auto& apply : options) apply(o);
  auto config = kube::InClusterConfig(o.in_cluster);
  if (!config) {
    return Errorf("unable to get k8s api in cluster client config, err: %w", config.error());
  }
  auto client = kube::Client::New(*config);
  if (!client) return Errorf("unable to get k8s api client %w", client.error());
  return std::shared_ptr<APIClient>(std::make_shared<WatchAPIClient>(*client, std::move(o)));
}

// The static mutex is shared by all callers in the process, so clients are made one at a time
// here.
Result<std::shared_ptr<APIClient>> GetWatchAPIClient(const std::vector<APIClientOption>& options) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  return NewWatchAPIClient(options);
}

std::shared_ptr<const EventInputRuntime> EventInputRuntimeFrom(
    std::shared_ptr<const ingest::FactoryView> runtime) {
  return std::make_shared<EventInputView>(std::move(runtime));
}

APIClientMaker DefaultAPIClientMaker() {
  return [](runtime::Logger& logger) { return GetWatchAPIClient({WithLogger(Borrow(logger))}); };
}

// The later initializers read the member runtime_, because the parameter `runtime` has been moved
// from by then. This relies on runtime_ being declared before logger_ and health_. logger_ is a
// reference and owns nothing.
EventTailer::EventTailer(std::shared_ptr<const EventInputRuntime> runtime,
                         std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
                         APIClientMaker new_client)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      def_(source),
      new_client_(std::move(new_client)),
      logger_(runtime_->Logger()),
      health_(runtime_->GetHealthManager()),
      src_name_(source.Name()),
      group_name_(source.GroupName()) {}

// The tasks hold a plain `this`, so they must be joined before the members go away. After an
// explicit Stop this call does nothing.
EventTailer::~EventTailer() { (void)Stop(Background()); }

std::shared_ptr<EventTailer> NewEventTailer(std::shared_ptr<const EventInputRuntime> runtime,
                                            std::shared_ptr<model::Ingester> ingester,
                                            const model::SourceDef& source,
                                            APIClientMaker new_client) {
  return std::make_shared<EventTailer>(std::move(runtime), std::move(ingester), source,
                                       std::move(new_client));
}

std::string EventTailer::Name() const { return Sprintf("%s-%s", src_name_, "tailer"); }

// The two flags can differ: without a leader engine a started tailer has running_ true and
// enabled_ false, so its lifecycle counts as running while the "running" metric says false. Both
// are atomics, so a health query never waits for mu_.
fq::Health EventTailer::Health() {
  fq::Health h = LifecycleHealth("tailer", running_.load());
  h.Metrics.Set("running", Value(enabled_.load()));
  return h;
}

Result<void> EventTailer::Start(const Context& /*ctx*/) {
  std::lock_guard lock(mu_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  auto client = new_client_(logger_);
  if (!client) {
    // Undoes the claim made above, so that a later Start can try again instead of returning Ok at
    // once.
    running_ = false;
    return Errorf("failed to get k8s api client, err: %w", client.error());
  }
  // Registered before the engine is looked up, so an idle tailer shows up in the health report
  // too. shared_from_this needs a shared_ptr owner, which NewEventTailer provides.
  if (health_) health_->Register(Name(), shared_from_this());
  auto engine = runtime_->GetLeaderEngine();
  enabled_ = engine != nullptr;
  if (!engine) {
    logger_.Warn(
        "LeaderEngine is nil so K8s event tailer won't work. Either 'FQ_LEADER_ELECTION_ENABLED=1' "
        "is not set or agent failed to initialize it. Check error logs from agent "
        "initialization.");
    return Ok();
  }
  // A fresh queue for each run: events left from an earlier run are not forwarded in this one.
  events_ = std::make_shared<Channel<model::WatchedEvent>>(kEventQueueCapacity);
  // Derived from Background and not from the caller's context, so the tasks run until Stop and do
  // not end with the Start call's context.
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  lead_task_ = runtime::StartTask(logger_, "k8s-event-leadership",
                                  [this, ctx = ctx, client = *client, engine] {
                                    Lead(ctx, client, engine);
                                  });
  forward_task_ =
      runtime::StartTask(logger_, "k8s-event-forward", [this, ctx = ctx] { Forward(ctx); });
  logger_.Debug("K8s event tailer started");
  return Ok();
}

Result<void> EventTailer::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  // Empty if no run has had a leader engine, hence the test. Cancelling must come before the
  // joins, which wait for tasks that end only through this context. Those tasks never take mu_, so
  // joining under the lock cannot deadlock on it.
  if (cancel_) cancel_();
  if (ingester_) {
    // A failure here is only logged, so deregistering and joining still take place and Stop
    // returns Ok.
    if (auto r = ingester_->Stop(deadline); !r) {
      logger_.Error("Failed stopping ingester, err: %v", r.error());
    }
  }
  if (health_) health_->Deregister(Name());
  if (lead_task_.joinable()) lead_task_.Join();
  if (forward_task_.joinable()) forward_task_.Join();
  logger_.Debug("K8s event tailer stopped");
  return Ok();
}

void EventTailer::Lead(const Context& ctx, std::shared_ptr<APIClient> client,
                       std::shared_ptr<kube::Leadership> engine) {
  auto ticker = runtime_->GetClock().NewTicker(kLeadershipCheckInterval);
  if (!ticker) {
    logger_.Error("%s cannot check its leadership: %v", Name(), ticker.error());
    return;
  }
  auto [watch_ctx, cancel_watch] = WithCancel(ctx);
  Task watch;
  bool leading = false;
  // Captures by reference, so after a step-down has replaced the context and its cancel function,
  // the next call acts on the new pair.
  auto end_watch = [&] {
    cancel_watch();
    if (watch.joinable()) watch.Join();
  };
  RunEvery(ctx, **ticker, [&] {
    const bool leader = engine->IsLeader();
    if (!leading && leader) {
      logger_.Debug("Became the leader, will watch events");
      // The task holds its own shares of the client and the queue and uses the context current at
      // this moment.
      watch = runtime::StartTask(logger_, "k8s-event-watch",
                                 [client, wctx = watch_ctx, events = events_] {
                                   client->WatchEvents(wctx, *events, nullptr);
                                 });
      leading = true;
    } else if (leading && !leader) {
      logger_.Debug("Stepped down from the leadership, will cancel watching events");
      // Waits for the old watch to finish before anything else, so this tailer never has two
      // watches filling the queue at once.
      end_watch();
      // A cancelled context stays cancelled, so regaining the leadership needs a new one. It is
      // again a child of ctx, so Stop reaches it as well.
      std::tie(watch_ctx, cancel_watch) = WithCancel(ctx);
      leading = false;
    }
  });
  logger_.Debug("K8s event watch task is stopping");
  cancel_watch();
  logger_.Debug("K8s event watch task has stopped");
  if (leading) {
    logger_.Debug("K8s event tailer waits for the event watch task to finish");
    end_watch();
  }
  logger_.Debug("K8s tailer returning from watch()");
}

void EventTailer::Forward(const Context& ctx) {
  for (;;) {
    std::optional<model::WatchedEvent> ev;
    // Index 0 is a received event; the loop ends when ctx is done or when the receive yields no
    // value.
    if (Select({RecvCase(*events_, ev), DoneCase(ctx)}) != 0 || !ev) break;
    logger_.Trace("Got event: %+v", Sprintf("{Type:%s Reason:%s}", ev->Type, ev->Object.Reason));
    model::Message msg;
    msg.ID = group_name_;
    // The size must be read before the event is moved into the message object two lines down.
    msg.CustomSize = ev->Size();
    msg.ObjectType = "k8s_event";
    msg.Object = Value::MakeObject<model::WatchedEventObject<model::WatchedEvent>>(std::move(*ev));
    ingester_->Ingest(msg);
  }
  // A watch waiting on a full queue can then see its context end.
  (void)events_->TryReceive();
  logger_.Debug("K8s tailer returning from forward()");
}

}  // namespace fq::ingest::k8s
