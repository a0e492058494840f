/*
 * Elects one holder of a Kubernetes Lease and keeps its name readable from other threads. New
 * applies the options, settles the namespace and retries Initialize until client, lease and
 * Elector are ready; Start then launches the event task and the election task and polls until a
 * holder is known. On the election task, RunElection repeats Elector::Run, which acquires and
 * renews the lease and reports through callbacks into UpdateLeaderIdentity. GetLeader reads that
 * name under the same mutex, while the Elector's record of the lease belongs to its task and has
 * no lock. Shutdown cancels the context, joins the election, then closes the recorder it writes
 * to.
 */
#include "fq/platform/kubernetes/leader.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/platform/kubernetes/internal/decode.h"
#include "fq/runtime/env.h"

namespace fq::platform::kubernetes {

// Text and line break go out in one fwrite, so lines from the election task and the event task do
// not mix within a line. The flush shows each line at once even where stdout is a pipe and fully
// buffered.
void StdoutLeaderLog(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The returned function keeps its own copy of the options, because Initialize calls it again on
// every retry and each call builds a new client.
ClientMaker InClusterClientMaker(InClusterOptions options) {
  return [options = std::move(options)]() -> Result<std::shared_ptr<const Client>> {
    auto client = NewInClusterClient(options);
    if (!client) return client.error();
    return std::shared_ptr<const Client>(std::move(*client));
  };
}

// Like the options below, this returns a closure that sets engine fields. New runs the closures in
// the order given, so the later of two options for one field wins, and it does so before deriving
// the namespace and the client maker from them.
LeaderOption WithleaseDuration(Duration d) {
  return [d](K8sLeaderEngine& e) { e.lease_duration_ = d; };
}
LeaderOption WithLeaseNamespace(std::string ns) {
  return [ns = std::move(ns)](K8sLeaderEngine& e) {
    e.lease_namespace_ = ns;
    // An empty namespace counts as not given, so ResolveNamespace still searches for one.
    e.namespace_given_ = !ns.empty();
  };
}
LeaderOption WithRenewTime(Duration d) {
  return [d](K8sLeaderEngine& e) { e.renew_deadline_ = d; };
}
LeaderOption WithRetryPeriod(Duration d) {
  return [d](K8sLeaderEngine& e) { e.retry_period_ = d; };
}
LeaderOption WithHolderIdentity(std::string identity) {
  return [identity = std::move(identity)](K8sLeaderEngine& e) { e.holder_identity_ = identity; };
}
LeaderOption WithClientMaker(ClientMaker maker) {
  return [maker = std::move(maker)](K8sLeaderEngine& e) { e.client_maker_ = maker; };
}
LeaderOption WithInClusterOptions(InClusterOptions options) {
  return [options = std::move(options)](K8sLeaderEngine& e) { e.in_cluster_ = options; };
}
LeaderOption WithClock(Clock& clock) {
  // Only the address is kept, so the clock must outlive the engine and its tasks.
  return [&clock](K8sLeaderEngine& e) { e.clock_ = &clock; };
}
LeaderOption WithLeaderLog(LeaderLog log) {
  return [log = std::move(log)](K8sLeaderEngine& e) { e.log_ = log; };
}
LeaderOption WithGetenv(std::function<std::optional<std::string>(const char*)> getenv) {
  return [getenv = std::move(getenv)](K8sLeaderEngine& e) { e.getenv_ = getenv; };
}
LeaderOption WithInitBudget(Duration d) {
  return [d](K8sLeaderEngine& e) { e.init_budget_ = d; };
}

namespace {

// The annotation under which Kubernetes' own election keeps its record on endpoint and config
// map locks; a lease driven by the lease lock keeps its record in the lease's spec instead.
constexpr std::string_view kLeaderAnnotation = "control-plane.alpha.kubernetes.io/leader";
// The wait between attempts is the retry period plus up to this share of it again.
constexpr double kJitterFactor = 1.2;

// Queues the election's events for the API server and writes each through the engine's log.
class EventRecorder {
 public:
  EventRecorder(std::shared_ptr<const Client> client, std::string ns, std::string host,
                LeaderLog log, Clock& clock)
      : client_(std::move(client)),
        ns_(std::move(ns)),
        host_(std::move(host)),
        log_(std::move(log)),
        clock_(clock) {}
  // The task captures `this`, so it has to be joined before the members it uses are destroyed.
  ~EventRecorder() { Shutdown(); }

  // Writes queued events one at a time on a task of its own, so a slow API server holds up this
  // task and not the lease renewals. The task ends when Receive yields no event, as when the
  // context has ended.
  void Start(const Context& ctx) {
    task_ = StartNamedTask("leader-events", [this, ctx] {
      for (;;) {
        auto ev = queue_.Receive(ctx);
        if (!ev) return;
        // A failed write is logged and the event is not tried again. Failures after the context
        // has ended are expected and stay quiet.
        if (auto r = client_->CreateEvent(ctx, *ev); !r && !ctx.IsDone()) {
          log_(Sprintf("Unable to write event %q: %v", ev->Name, r.error()));
        }
      }
    });
  }

  // Drops the event when the queue is full.
  void Record(const Lease& lease, std::string_view type, std::string_view reason,
              std::string_view message) {
    const WallTime now = clock_.Now();
    log_(Sprintf("Event(%s/%s): type: '%s' reason: '%s' %s", lease.Metadata.Namespace,
                 lease.Metadata.Name, type, reason, message));
    NewEvent ev;
    ev.Namespace = ns_;
    // The clock's nanoseconds in hexadecimal keep the names of successive events on one lease
    // apart: 255 ns after the epoch would give "leader-election-lease.ff".
    ev.Name = Sprintf("%s.%x", lease.Metadata.Name,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch())
                          .count());
    ev.InvolvedObject.Kind = "Lease";
    ev.InvolvedObject.Namespace = lease.Metadata.Namespace;
    ev.InvolvedObject.Name = lease.Metadata.Name;
    ev.InvolvedObject.UID = lease.Metadata.UID;
    ev.InvolvedObject.APIVersion = "coordination.k8s.io/v1";
    ev.InvolvedObject.ResourceVersion = lease.Metadata.ResourceVersion;
    ev.Reason = std::string(reason);
    ev.Message = std::string(message);
    ev.Type = std::string(type);
    ev.SourceComponent = "leader-elector";
    ev.SourceHost = host_;
    ev.FirstTimestamp = ev.LastTimestamp = now;
    (void)queue_.TrySend(std::move(ev));
  }

  // Closing the queue first wakes a task waiting in Receive, so that Join can return. The joinable
  // test covers a recorder that was never started and repeated calls, since Stop, the engine's
  // destructor and this class's destructor all come here.
  void Shutdown() {
    queue_.Close();
    if (task_.joinable()) task_.Join();
  }

 private:
  std::shared_ptr<const Client> client_;
  const std::string ns_;
  const std::string host_;
  const LeaderLog log_;
  Clock& clock_;
  Channel<NewEvent> queue_{kLeaderEventQueue};
  Task task_;
};

}  // namespace

// The lease lock and the loop that acquires and renews it.
struct K8sLeaderEngine::Elector {
  // These fields, down to the recorder, are filled in by Initialize before the election task
  // exists and stay unchanged while it runs.
  std::shared_ptr<const Client> client;
  std::string ns;
  std::string name;
  std::string identity;
  Duration lease_duration;
  Duration renew_deadline;
  Duration retry_period;
  Clock* clock;
  std::function<void()> on_started_leading;
  std::function<void()> on_stopped_leading;
  std::function<void(const std::string&)> on_new_leader;
  std::unique_ptr<EventRecorder> recorder;

  // What this candidate last saw of the lease, and when by its own clock.
  Lease observed;
  // False until the first lease has been read or written; until then `observed` has no record to
  // compare with or report.
  bool have_observed = false;
  MonoTime observed_time;
  std::string reported_leader;
  std::mt19937_64 random{std::random_device{}()};

  // Runs until the lease is lost or ctx ends; reports stopped leading at the end of every run.
  void Run(const Context& ctx) {
    // The guard's destructor runs on every way out, also when Acquire gives up without having led,
    // so the stored leader name is cleared after each run.
    struct Stopped {
      Elector& e;
      ~Stopped() { e.on_stopped_leading(); }
    } stopped{*this};
    if (!Acquire(ctx)) return;
    on_started_leading();
    Renew(ctx);
  }

  // Makes the first attempt at once and repeats it after a pause, whether the request failed or
  // another candidate holds the lease. It returns false only because the context has ended or the
  // sleep was cut short.
  bool Acquire(const Context& ctx) {
    for (;;) {
      if (ctx.IsDone()) return false;
      bool acquired = TryAcquireOrRenew(ctx);
      ReportTransition();
      if (acquired) {
        recorder->Record(observed, "Normal", "LeaderElection", identity + " became leader");
        return true;
      }
      std::uniform_real_distribution<double> jitter(0.0, kJitterFactor);
      // The random share keeps waiting candidates from asking in step. With a retry period of 15 s
      // the wait lies between 15 s and 33 s (15 * 2.2).
      const auto wait = std::chrono::duration_cast<Duration>(retry_period * (1.0 + jitter(random)));
      if (!clock->Sleep(ctx, wait)) return false;
    }
  }

  // Each pass of the outer loop is one renewal with a fresh deadline, followed by a pause of one
  // retry period. With a 30 s deadline, a 15 s period and attempts that fail at once, tries happen
  // at 0, 15 and 30 s; after the third, 30 + 15 lies past 30, so the loop gives up instead of
  // sleeping beyond the deadline. Leading then ends before the default 60 s lease expires for the
  // others.
  void Renew(const Context& ctx) {
    for (;;) {
      const MonoTime deadline = clock->MonotonicNow() + renew_deadline;
      bool renewed = false;
      while (!ctx.IsDone()) {
        if (TryAcquireOrRenew(ctx)) {
          renewed = true;
          break;
        }
        if (clock->MonotonicNow() + retry_period > deadline) break;
        if (!clock->Sleep(ctx, retry_period)) return;
      }
      // Reported before the outcome is judged, because a failed attempt may have seen another
      // candidate's name in the lease.
      ReportTransition();
      if (ctx.IsDone()) return;
      if (!renewed) {
        recorder->Record(observed, "Normal", "LeaderElection", identity + " stopped leading");
        return;
      }
      if (!clock->Sleep(ctx, retry_period)) return;
    }
  }

  // Calls back only when the holder's name differs from the last one reported, so plain renewals
  // are silent. When this candidate acquires the lease, the call comes before on_started_leading.
  void ReportTransition() {
    if (!have_observed || observed.Spec.HolderIdentity == reported_leader) return;
    reported_leader = observed.Spec.HolderIdentity;
    on_new_leader(reported_leader);
  }

  // Compares the spec and leaves out the metadata. A renewal changes RenewTime, so it makes the
  // record differ, and that is how a candidate notices that the holder is alive.
  bool SameRecord(const LeaseSpec& a, const LeaseSpec& b) const {
    return a.HolderIdentity == b.HolderIdentity && a.RenewTime == b.RenewTime &&
           a.AcquireTime == b.AcquireTime && a.LeaseTransitions == b.LeaseTransitions &&
           a.LeaseDurationSeconds == b.LeaseDurationSeconds;
  }

  // One attempt; true when this candidate holds the lease afterwards.
  bool TryAcquireOrRenew(const Context& ctx) {
    // Reads the lease, decides whether it may be taken, and writes it back. Any request error
    // other than "not found" on the read counts as a failed attempt, and the callers decide when
    // to try again.
    const WallTime now = clock->Now();
    // The lease stores whole seconds, so a fraction is cut off: 1500 ms is written as 1.
    const auto seconds = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(lease_duration).count());
    auto current = client->Get<Lease>(ctx, kLeases, ns, name);
    if (!current) {
      if (!IsNotFound(current.error())) return false;
      Lease fresh;
      fresh.Metadata.Name = name;
      fresh.Metadata.Namespace = ns;
      // A lease created here is held from the start, with acquire and renew time equal and no
      // transitions counted.
      fresh.Spec = {identity, seconds, now, now, 0};
      auto created = client->CreateLease(ctx, fresh);
      if (!created) return false;
      Observe(*created);
      return true;
    }
    // Expiry counts from the moment this candidate saw the record change, not from the RenewTime
    // inside it. A record seen for the first time also counts as changed, so a candidate that has
    // just started waits a full lease duration even if the holder is long gone.
    if (!have_observed || !SameRecord(current->Spec, observed.Spec)) {
      observed = *current;
      have_observed = true;
      observed_time = clock->MonotonicNow();
    } else {
      // The timestamp must stay as it is here, or an abandoned lease would never expire. The
      // metadata is refreshed so that recorded events carry the current resource version.
      observed.Metadata = current->Metadata;
    }
    const LeaseSpec& held = current->Spec;
    const bool mine = held.HolderIdentity == identity;
    // The duration the holder wrote applies, not this candidate's setting, which serves only when
    // the lease names none.
    const Duration held_for =
        held.LeaseDurationSeconds ? std::chrono::seconds(*held.LeaseDurationSeconds) : lease_duration;
    // A record last seen changing at 100 s with a duration of 60 s blocks others until 160 s; at
    // exactly 160 s it can be taken. A lease without a holder, such as the one Initialize creates,
    // is free at once.
    if (!held.HolderIdentity.empty() && !mine &&
        observed_time + held_for > clock->MonotonicNow()) {
      return false;  // someone else holds a lease that has not expired
    }
    // Starting from the lease just read keeps its resource version, by which the API server
    // detects that someone else wrote in between and refuses the update.
    Lease next = *current;
    next.Spec.HolderIdentity = identity;
    next.Spec.LeaseDurationSeconds = seconds;
    next.Spec.RenewTime = now;
    // A renewal keeps the acquire time and the count; a takeover resets the one and adds to the
    // other, so the first holder of a lease with count 0 writes 1.
    if (!mine) {
      next.Spec.AcquireTime = now;
      next.Spec.LeaseTransitions = held.LeaseTransitions + 1;
    }
    auto updated = client->UpdateLease(ctx, next);  // 409 when another candidate was first
    if (!updated) return false;
    Observe(*updated);
    return true;
  }

  // Takes the server's reply rather than the lease that was sent, so the next SameRecord compares
  // values in the form in which they are read back.
  void Observe(const Lease& lease) {
    observed = lease;
    have_observed = true;
    observed_time = clock->MonotonicNow();
  }
};

K8sLeaderEngine::K8sLeaderEngine() = default;

// The election task uses this engine through raw pointers and records events, so it is cancelled
// and joined before the recorder shuts down and the members go. The elector is null when
// Initialize never succeeded.
K8sLeaderEngine::~K8sLeaderEngine() {
  if (cancel_) cancel_();
  if (election_.joinable()) election_.Join();
  if (elector_ && elector_->recorder) elector_->recorder->Shutdown();
}

// With an empty log function the line is not even formatted.
template <class... A>
void K8sLeaderEngine::Log(std::string_view format, const A&... args) const {
  if (log_) log_(Sprintf(format, args...));
}

// The first variable with a non-empty value wins; one that is set but empty is passed over like an
// unset one.
std::string NamespaceFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  for (const char* name : {kResourceNamespaceVar, kLeaseNamespaceVar}) {
    if (auto ns = getenv(name); ns && !ns->empty()) return *ns;
  }
  return {};
}

// Tries in turn the namespace from the options, the environment and the service account's
// namespace file, and settles on "default" when the file is missing or cannot be opened.
void K8sLeaderEngine::ResolveNamespace() {
  if (namespace_given_) return;
  auto getenv = getenv_ ? getenv_ : [](const char* n) { return runtime::env::Lookup(n); };
  if (std::string ns = NamespaceFromEnvironment(getenv); !ns.empty()) {
    lease_namespace_ = std::move(ns);
    return;
  }
  Log("Environment variable K8S_RESOURCE_NAMESPACE is unset. Falling back to service account's "
      "namespace");
  const std::string file = NamespaceFile(in_cluster_);
  std::error_code ec;
  // With the error code argument a failed lookup does not throw; it gives false and is treated as
  // a missing file.
  if (!std::filesystem::exists(file, ec)) {
    Log("Namespace file %q is not found. Will use 'default' namespace", file);
    lease_namespace_ = "default";
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Log("Failed to access namespace file %q, err: %v. Will use 'default' namespace.", file,
        Error("cannot be read"));
    lease_namespace_ = "default";
    return;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  lease_namespace_ = buf.str();
}

Result<std::shared_ptr<K8sLeaderEngine>> K8sLeaderEngine::New(std::vector<LeaderOption> options) {
  std::shared_ptr<K8sLeaderEngine> e(new K8sLeaderEngine());
  for (const auto& option : options) option(*e);
  e->ResolveNamespace();
  // Has to follow the options, since one of them may have replaced the in-cluster settings copied
  // here.
  if (!e->client_maker_) e->client_maker_ = InClusterClientMaker(e->in_cluster_);
  // Requests run under the system clock's deadlines; the election's own pauses and expiries
  // follow the engine's clock.
  auto [ctx, cancel] = WithCancel(Background());
  // Set before the first Initialize, whose requests already run under this context.
  e->ctx_ = ctx;
  e->cancel_ = cancel;
  auto initialized = DoWithExpBackoff([&] { return e->Initialize(); }, std::chrono::seconds(1),
                                      e->init_budget_, *e->clock_);
  if (!initialized) {
    return Errorf("failed to initialize leader engine, err: %w", initialized.error());
  }
  e->Log("Initialized leader engine with lease name: %q, namespace: %q", e->lease_name_,
         e->lease_namespace_);
  return e;
}

// May run several times under the retries in New, so each step tolerates what an earlier try left
// behind: the host name is kept, an existing lease is accepted, and the elector is replaced as a
// whole at the end.
Result<void> K8sLeaderEngine::Initialize() {
  if (holder_identity_.empty()) {
    char host[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so a name that was cut
    // short is still terminated.
    if (::gethostname(host, sizeof(host) - 1) != 0) {
      return Errorf("failed to obtain hostname, err: %v", Error(std::strerror(errno)));
    }
    holder_identity_ = host;
  }
  Log("Initializing leader engine with holder identity %q", holder_identity_);
  auto client = client_maker_();
  if (!client) return client.error();
  client_ = *client;

  auto lease = client_->Get<Lease>(ctx_, kLeases, lease_namespace_, lease_name_);
  if (!lease && !IsNotFound(lease.error())) {
    return Errorf("failed to obtain leases from namespace %q, err: %w", lease_namespace_,
                  lease.error());
  }

  // Make sure the lease exists: a creation that finds it there counts as made, while any other
  // conflict means the lease changed under us and the attempt is repeated.
  if (!lease) {
    // The spec stays empty, so the lease has no holder and the first election attempt can take it
    // without waiting.
    Lease fresh;
    fresh.Metadata.Name = lease_name_;
    fresh.Metadata.Namespace = lease_namespace_;
    auto created = client_->CreateLease(ctx_, fresh);
    if (!created && !IsAlreadyExists(created.error())) {
      return Errorf("failed to initialize leader elector process, err: %v",
                    Errorf("failed to create lease %s, err: %w", lease_name_, created.error()));
    }
  }
  // Read again because the lease may come from another candidate that created it in the meantime.
  auto current = client_->Get<Lease>(ctx_, kLeases, lease_namespace_, lease_name_);
  if (!current) {
    return Errorf("failed to initialize leader elector process, err: %w", current.error());
  }
  std::string leader;
  // The name found here goes into the log line below and nowhere else; the election goes by the
  // lease's spec. An annotation that is not a JSON object still fails the initialisation.
  if (auto it = current->Metadata.Annotations.find(std::string(kLeaderAnnotation));
      it != current->Metadata.Annotations.end()) {
    auto record = internal::Parse(it->second);
    const auto* obj = record ? record->if_object() : nullptr;
    if (obj == nullptr) {
      return Errorf("failed to initialize leader elector process, err: %v",
                    Errorf("failed to unmarshal election record, err: %v",
                           record ? Error("expected a JSON object") : record.error()));
    }
    if (auto h = obj->find("holderIdentity"); h != obj->end() && h->value().is_string()) {
      leader = std::string(h->value().get_string());
    }
  } else {
    Log("The lease has no annotation with respect to leader selection, no one is leading at the "
        "namespace %q with respect to key %q",
        lease_namespace_, kLeaderAnnotation);
  }
  Log("Current leader is %q and new elector will be generated as %q will be the new candidate",
      leader, holder_identity_);

  // Equal values are refused too. A holder has to give up before the others may regard its lease
  // as expired.
  if (!(lease_duration_ > renew_deadline_)) {
    return Errorf("failed to initialize leader elector process, err: %v",
                  Error("leaseDuration must be greater than renewDeadline"));
  }
  // With the default retry period of 15 s the deadline must exceed 18 s; the default of 30 s does.
  if (!(renew_deadline_ > std::chrono::duration_cast<Duration>(retry_period_ * kJitterFactor))) {
    return Errorf("failed to initialize leader elector process, err: %v",
                  Error("renewDeadline must be greater than retryPeriod*JitterFactor"));
  }

  auto elector = std::make_shared<Elector>();
  elector->client = client_;
  elector->ns = lease_namespace_;
  elector->name = current->Metadata.Name;
  elector->identity = holder_identity_;
  elector->lease_duration = lease_duration_;
  elector->renew_deadline = renew_deadline_;
  elector->retry_period = retry_period_;
  elector->clock = clock_;
  // The callbacks capture plain `this`: a shared pointer would form a cycle through `elector_` and
  // keep the engine's destructor from running.
  elector->on_started_leading = [this] {
    UpdateLeaderIdentity(holder_identity_);
    Log("Started leading as %q", holder_identity_);
  };
  elector->on_stopped_leading = [this] {
    UpdateLeaderIdentity("");
    Log("Stopped leading as %q", holder_identity_);
  };
  elector->on_new_leader = [this](const std::string& identity) {
    UpdateLeaderIdentity(identity);
    Log("New leader selected for lease name %q and namespace %q, new leader is %q", lease_name_,
        lease_namespace_, identity);
  };
  elector->recorder =
      std::make_unique<EventRecorder>(client_, lease_namespace_, holder_identity_, log_, *clock_);
  elector_ = std::move(elector);
  Log("Leader election for %q is initialized", holder_identity_);
  return Ok();
}

// Called on the election task while other threads may be in GetLeader, hence the lock; GetLeader
// returns a copy for the same reason.
void K8sLeaderEngine::UpdateLeaderIdentity(std::string identity) {
  std::lock_guard lock(leader_identity_mu_);
  current_leader_identity_ = std::move(identity);
}

std::string K8sLeaderEngine::GetLeader() const {
  std::lock_guard lock(leader_identity_mu_);
  return current_leader_identity_;
}

bool K8sLeaderEngine::IsLeader() const { return GetLeader() == holder_identity_; }

// A lost lease is no reason to stop: the engine goes back to being a candidate until the context
// ends. The final send fits the channel's single slot, so the task need not wait for Stop to be
// listening.
void K8sLeaderEngine::RunElection() {
  while (!ctx_.IsDone()) {
    Log("Starting leader election process for %q under namespace %q", holder_identity_,
        lease_namespace_);
    elector_->Run(ctx_);
    if (ctx_.IsDone()) break;
    Log("%q lost the leader lease", holder_identity_);
  }
  Log("Leader election engine is stopping");
  (void)stopped_.TrySend(true);
}

// The exchange from 0 to 1 lets one of several concurrent callers through. The leader that ends
// the wait may be another candidate.
Result<void> K8sLeaderEngine::Start() {
  int32_t expected = 0;
  if (!running_.compare_exchange_strong(expected, 1)) {
    return Error("leader engine is already started");
  }
  elector_->recorder->Start(ctx_);
  election_ = StartNamedTask("leader-election", [this] { RunElection(); });
  auto ticker = clock_->NewTicker(std::chrono::seconds(1));
  auto timer = clock_->NewTimer(kLeaderStartTimeout);
  if (!ticker) return ticker.error();
  if (!timer) return timer.error();
  for (;;) {
    std::optional<WallTime> tick, timeout;
    // Select gives the index of the case that fired: 0 for the tick, 1 for the timeout. The name
    // is first looked at after a tick, so even an immediate win takes about a second to be
    // returned.
    int fired = Select({RecvCase((*ticker)->C(), tick), RecvCase((*timer)->C(), timeout)});
    if (fired == 1) {
      return Errorf("leader check timed out after %s. Stop the engine and try again",
                    FormatDuration(kLeaderStartTimeout));
    }
    if (auto leader = GetLeader(); !leader.empty()) {
      Log("Leader election started. Current leader is %q", leader);
      return Ok();
    }
  }
}

Result<void> K8sLeaderEngine::Stop() {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) {
    return Error("leader engine is not started or already stopped");
  }
  cancel_();
  Log("Leader election engine cancelled internal context, will wait until stopped signal is "
      "recieved");
  // Waiting for the signal bounds the time spent here, which Join alone would not. On a timeout
  // the task is left running and the destructor joins it.
  if (!stopped_.ReceiveFor(kLeaderStopTimeout)) {
    Log("Leader election engine did not stop within %v", kLeaderStopTimeout);
    return Errorf("leader election engine did not stop within %v", kLeaderStopTimeout);
  }
  if (election_.joinable()) election_.Join();
  // Comes after the join, when the election can no longer record events.
  elector_->recorder->Shutdown();
  Log("Leader election engine stopped");
  return Ok();
}

}  // namespace fq::platform::kubernetes
