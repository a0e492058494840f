/*
 * Turns the notifications of one pod watch and, on request, six workload watches into shared
 * tables, bus events and root controller names. Subscribing and unsubscribing run under the
 * operations lock and start or cancel watches; a watch runs in its own task, whose handlers take
 * the state lock, check their generation and edit the tables, the pod handlers also announcing the
 * change. Readers take the same state lock and copy out what they need. The state is owned jointly
 * by the listener and the handlers, so a watch that outlasts its stop wait can end on its own and
 * finds its generation outdated. Do not hold the state lock while waiting for a watch to end,
 * since its handlers need that lock to finish.
 */
#include "fq/ingest/discovery/kubernetes/pod_listener.h"

#include <array>
#include <condition_variable>
#include <unordered_map>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/runtime/host.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::discovery::kubernetes {

std::string PodListenerName(std::string_view agent) { return Sprintf("PodListener-%s", agent); }

namespace {

// Bounds the wait for watches to confirm a stop and also the one-off listing in ListPods. The
// warnings logged on a missed stop spell out "5 seconds" in their text, so they have to change
// along with this value.
constexpr Duration kStopWait = std::chrono::seconds(5);

using Names = std::map<std::string, std::string>;

using SharedPod = std::shared_ptr<const model::Pod>;

// What the listener holds of one pod, under its UID: the record in the node's pod table, and
// the record of the state the running watch last reported (the informer's state, on this node
// or not), so that the old state of an update, a resync and a deletion noticed by a relist are
// the records made before rather than new copies. Records are shared with the events that
// announced them and are never changed: a new state of a pod is a new record.
struct PodEntry {
  // Null for a pod seen only on another node. A cluster-wide watch makes many such entries, which
  // is why the readers test this field before they use an entry.
  SharedPod table;
  SharedPod seen;
  // A restart of the pod watch keeps the entries, so a record may stem from an earlier watch. With
  // seen_gen 1 and a running watch of generation 2, the record does not count as the state that
  // the new informer held.
  uint64_t seen_gen = 0;  // the watch start that reported `seen`

  // An entry may be erased only when this holds: a pod that left the table can still have a `seen`
  // record that the next update or deletion wants as its old state.
  bool Empty() const { return !table && !seen; }
};

using PodEntries = std::unordered_map<std::string, PodEntry>;

}  // namespace

// Lives behind a shared pointer copied into every handler, so a detached watch still has a valid
// lock and tables to look at after the listener is destroyed. `mu` guards all the fields.
struct PodListener::State {
  std::mutex mu;
  // Waited on in GetRootControllerMap with `mu`; its waiter tests both conditions again after each
  // wake-up.
  std::condition_variable listed;  // a controller list came in, or the controllers went
  // The pod table is the entries with a table record; absent while no watch runs.
  std::optional<PodEntries> pods;
  // Everything learnt from one controller watch. A new watch starts with a fresh value, so the
  // tables, the cached roots and the list wait begin anew together.
  struct Controllers {
    // The `_name` maps lead from a workload's UID to its name, the `_parent` maps from its UID to
    // the UID of its controlling owner. A pod's root is found by following at most two such steps.
    Names daemon_set_name, deployment_name, stateful_set_name, replica_set_name,
        replica_set_parent, job_name, job_parent, cron_job_name;
    // Resolved root controllers by pod UID; pods without one are resolved again each time.
    std::map<std::string, model::K8sController> root;
    // The bit is the kind's index in Kinds(): DaemonSet sets 1, ReplicaSet, at index 3, sets 8,
    // and all six together give 63.
    unsigned listed_kinds = 0;  // a bit for each kind whose informer has listed
    // Set after the first wait whether the lists came or the time ran out, so that later readings
    // go straight to the tables.
    bool list_wait_over = false;
  };
  // Absent until a subscriber asks for controllers and again after a stop. GetRootControllerMap
  // then returns an empty map.
  std::optional<Controllers> controllers;
  // Each watch start gets a generation; notifications of an older one are dropped.
  uint64_t pod_gen = 0;
  // Counted apart from the pod generation because the pod watch can be restarted, to go
  // cluster-wide, while the controller watch runs on undisturbed.
  uint64_t controller_gen = 0;
};

// One running watch as the listener sees it. Before it is dropped its task is either joined, once
// the stop is confirmed, or detached.
struct PodListener::Watch {
  CancelFunc cancel;
  // Holds one value, so the ending task can leave its confirmation without a receiver being there.
  // The task has its own share of the channel, which therefore outlives a Watch dropped after a
  // missed deadline.
  std::shared_ptr<Channel<bool>> stopped = std::make_shared<Channel<bool>>(1);
  Task task;
};

namespace {

// The listener whose notification handler runs on this thread, if any.
thread_local const PodListener::State* tls_in_handler = nullptr;

// Marks this thread as running event receivers of one listener for the length of a scope. The mark
// is the state's address, so a receiver may still call a different listener.
class HandlerScope {
 public:
  // The former mark is kept and put back at the end, so that an event of a second listener raised
  // inside a receiver of the first does not clear the first one's mark.
  explicit HandlerScope(const PodListener::State* s) : prev_(tls_in_handler) {
    tls_in_handler = s;
  }
  ~HandlerScope() { tls_in_handler = prev_; }

 private:
  const PodListener::State* prev_;
};

// What the handlers of one watch start share.
struct HandlerContext {
  // Copied by value into each handler. It holds the state and not the listener, because a handler
  // may run after the listener is gone.
  std::shared_ptr<PodListener::State> state;
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<runtime::Logger> logger;
  // Called anew for each event that needs the node's name. ListPods leaves it empty, which works
  // because Emit does not call it.
  std::function<std::string()> node;
  uint64_t gen = 0;
};

// Callers hold the state lock. Delivery has to be synchronous for the thread's mark to cover the
// receivers: that mark is what lets the public methods refuse a call instead of locking the same
// mutex twice on one thread. The result of the bus is dropped, so a failed delivery does not keep
// a handler from updating the table.
void Emit(const HandlerContext& h, std::string_view type, model::Payload payload) {
  HandlerScope scope(h.state.get());
  model::EventData ev;
  ev.Type = std::string(type);
  ev.Payload = std::move(payload);
  ev.SyncMode = true;
  (void)h.events->Emit(ev);
}

// Copies the pod, for callers that were handed a constant object or must leave it intact.
SharedPod MakeRecord(const k8s::Pod& pod) {
  return std::make_shared<const model::Pod>(k8s::ToModelPod(pod));
}
// The record of a pod the informer hands over to be taken: its fields move into the record.
SharedPod TakeRecord(k8s::Pod& pod) {
  return std::make_shared<const model::Pod>(k8s::TakeModelPod(pod));
}

// The informer's key of a pod: its UID, or namespace and name for a pod without one (made in
// `scratch`).
const std::string& InformerKey(const k8s::Pod& pod, std::string& scratch) {
  // For a pod without a UID the returned reference points into `scratch`, so the caller's string
  // has to live as long as the key is used.
  if (!pod.Metadata.UID.empty()) return pod.Metadata.UID;
  scratch = k8s::ObjectKey(pod.Metadata);
  return scratch;
}

// The handlers of one pod watch. Each pod state the informer reports becomes one record, which
// the table and the events share; the informer keeps only each pod's key, the record holds the
// rest. One look-up finds a pod's table record and the record of the state the informer held
// before.
k8s::EventHandlers<k8s::Pod> PodHandlers(HandlerContext h) {
  // The entry of a key, made when there is none.
  auto entry = [h](const std::string& key) {
    PodEntries& pods = *h.state->pods;
    if (auto it = pods.find(key); it != pods.end()) return it;
    // The entry is made before anything is known about the pod's node. The caller fills it, or
    // erases it if it ends up empty.
    return pods.try_emplace(key).first;
  };
  // The record of the state the informer held, if this watch reported it.
  auto seen = [h](const PodEntry& e) { return e.seen_gen == h.gen ? e.seen : SharedPod(); };
  // Puts `rec` in the table under `uid`, or takes the table's record of `uid` out (`rec` null).
  // `e` is the entry of `key`, the informer's key; for a pod without a UID the two differ.
  auto set_table = [h](PodEntry& e, const std::string& key, const std::string& uid,
                       SharedPod rec) {
    PodEntries& pods = *h.state->pods;
    if (uid == key) {
      e.table = std::move(rec);
    } else if (rec) {
      // This may insert and rehash the map. References to elements of an unordered_map survive
      // that, so the caller's `e` remains usable, whereas its iterators would not.
      pods[uid].table = std::move(rec);
    } else if (auto it = pods.find(uid); it != pods.end()) {
      it->second.table.reset();
      // The entry stays while it has a `seen` record, since the informer still knows the pod and a
      // later notification may need its old state.
      if (it->second.Empty()) pods.erase(it);
    }
  };
  k8s::EventHandlers<k8s::Pod> out;
  out.take_add = [h, entry, set_table](k8s::Pod& pod) {
    std::lock_guard lock(h.state->mu);
    // Tested under the lock, because a stop or restart raises the generation under the same lock.
    // A handler that was waiting for the lock meanwhile then leaves without an event or a table
    // change.
    if (h.gen != h.state->pod_gen || !h.state->pods) return;
    std::string scratch;
    const std::string& key = InformerKey(pod, scratch);
    PodEntry& e = entry(key)->second;
    SharedPod p = TakeRecord(pod);
    e.seen = p;
    e.seen_gen = h.gen;
    // Goes out for pods on other nodes too, since the node test below concerns the table alone.
    // Receivers run before the table changes, but no other thread can read the table in between,
    // as the lock is held throughout.
    Emit(h, model::kAddPodEvent, model::Payload::Shared(p));
    if (p->NodeName == h.node()) {
      h.logger->Trace("Added pod: %v to map", *p);
      set_table(e, key, p->UID, p);
    } else {
      h.logger->Trace("Skipping pod addition since node name mismatch, pod is %v", *p);
    }
  };
  // The informer hands both states of a pod under one key.
  out.take_update = [h, entry, seen, set_table](const k8s::Pod& old_pod, k8s::Pod& new_pod) {
    std::lock_guard lock(h.state->mu);
    if (h.gen != h.state->pod_gen || !h.state->pods) return;
    std::string scratch;
    const std::string& key = InformerKey(new_pod, scratch);
    PodEntry& e = entry(key)->second;
    SharedPod o = seen(e);
    // Happens when this watch has not reported a state of the pod under this key. The informer's
    // own old state is then copied, so the event still carries two valid records.
    if (!o) o = MakeRecord(old_pod);
    // A resync hands over the held state as old and new: one record.
    SharedPod n = &old_pod == &new_pod ? o : TakeRecord(new_pod);
    e.seen = n;
    e.seen_gen = h.gen;
    // Decides only whether the table is changed; the event is sent either way. The name is taken
    // before the emit, so one answer serves the log line and the table step alike.
    const bool mine = n->NodeName == h.node();
    if (mine) {
      h.logger->Trace("Updated pod: %v to pod: %v to map", *o, *n);
    } else {
      h.logger->Trace("Skipping pod replace since node name mismatch, pod is %v", *n);
    }
    // Has to be read before `o` is moved into the event on the next line. It stays empty when both
    // states have the same UID, and the table then needs no removal.
    const std::string old_uid = o->UID != n->UID ? o->UID : std::string();
    Emit(h, model::kUpdatePodEvent, PodUpdate{std::move(o), n});
    if (mine) {
      // A pod whose UID changed must not be listed twice, so the record under the old UID goes
      // before the new one is put in.
      if (!old_uid.empty()) set_table(e, key, old_uid, nullptr);
      set_table(e, key, n->UID, n);
    }
  };
  // The informer hands over the last state it knew also when the deletion itself was missed;
  // a deletion the watch reported carries the pod's final state.
  out.take_delete = [h, entry, seen, set_table](k8s::Pod& pod, bool final_state_unknown) {
    std::lock_guard lock(h.state->mu);
    if (h.gen != h.state->pod_gen || !h.state->pods) return;
    std::string scratch;
    const std::string& key = InformerKey(pod, scratch);
    auto it = entry(key);
    PodEntry& e = it->second;
    // With the final state unknown, the informer has nothing newer than what it last reported, so
    // the existing record is shared. Otherwise the pod handed over is newer than `seen` and
    // becomes a record of its own.
    SharedPod p = final_state_unknown ? seen(e) : SharedPod();
    if (!p) p = TakeRecord(pod);
    // The informer has forgotten the pod from here on, so the entry must not offer this record as
    // the old state of a later pod with the same key.
    e.seen.reset();
    Emit(h, model::kDeletePodEvent, model::Payload::Shared(p));
    if (p->NodeName == h.node()) {
      h.logger->Trace("Removed pod: %v from map", *p);
      set_table(e, key, p->UID, nullptr);  // takes out, so `it` stays valid
    } else {
      h.logger->Trace("Skipping pod removal since node name mismatch, pod is %v", *p);
    }
    if (e.Empty()) h.state->pods->erase(it);
  };
  return out;
}

using Controllers = PodListener::State::Controllers;

// What sets one workload kind apart from the others, so that a single set of handlers can serve
// all six. The maps are named by member pointers, because the Controllers value they apply to is
// replaced with each watch.
struct KindTexts {
  Names Controllers::*names;
  // Null for the kinds that Resolve treats as roots; the handlers skip the owner look-up for them.
  Names Controllers::*parents;  // ReplicaSets and Jobs only
  const char* add;
  const char* update;
  const char* remove;
  const char* no_owner_add;
  const char* no_owner_update;
  const char* watch_error_warning;
};

// In the order the controller informers come.
const std::array<KindTexts, 6>& Kinds() {
  // The handlers keep references to these elements and derive their bit from the element's
  // position. The array must therefore stay static, and its order must match that of the
  // informers: index 4 is CronJob and index 5 is Job in both places.
  static const std::array<KindTexts, 6> kinds = {{
      {&Controllers::daemon_set_name, nullptr, "Added daemonset: %s to map",
       "Updated daemonset: %s to daemonset: %s in map", "Removed daemonset: %s from map", nullptr,
       nullptr, "Failed to set error watcher for daemonSet informer, err: %v"},
      {&Controllers::deployment_name, nullptr, "Added deployment: %v to map",
       "Updated deployment: %v to deployment: %v in map", "Removed deployment: %v from map",
       nullptr, nullptr, "Failed to set error watcher for deployment informer, err: %v"},
      {&Controllers::stateful_set_name, nullptr, "Added statefulset: %v to map",
       "Updated statefulset: %v to statefulset: %v in map", "Removed statefulset: %v from map",
       nullptr, nullptr, "Failed to set error watcher for statefulSet informer, err: %v"},
      {&Controllers::replica_set_name, &Controllers::replica_set_parent,
       "Added replicaset: %v to map", "Updated replicaset: %v to replicaset: %v in map",
       "Removed replicaset: %v from map", "Failed to find the controller of ReplicaSet %s, in Namespace %s",
       "Failed to find the controller of ReplicaSet %s, in namespace %s",
       "Failed to set error watcher for replicaSet informer, err: %v"},
      {&Controllers::cron_job_name, nullptr, "Added cronjob: %v to map",
       "Updated cronjob: %v to cronjob: %v in map", "Removed cronjob: %v from map", nullptr,
       nullptr, "Failed to set error watcher for cronjob informer, err: %v"},
      {&Controllers::job_name, &Controllers::job_parent, "Added job: %v to map",
       "Updated job: %v to job: %v in map", "Removed job: %v from map",
       "Failed to find the controller of Job %s, in Namespace %s",
       "Failed to find the controller of Job %s, in Namespace %s",
       "Failed to set error watcher for job informer, err: %v"},
  }};
  return kinds;
}

// `kind` must be an element of Kinds(): it is captured by reference and its address gives the bit
// for `listed_kinds`. The handlers only fill tables and raise no events.
k8s::EventHandlers<k8s::Workload> ControllerHandlers(HandlerContext h, const KindTexts& kind) {
  auto parent_of = [](const k8s::Workload& w) -> std::optional<std::string> {
    if (const auto* owner = model::ControllingOwner(w.Metadata.OwnerReferences)) return owner->UID;
    return std::nullopt;
  };
  k8s::EventHandlers<k8s::Workload> out;
  out.on_add = [h, &kind, parent_of](const k8s::Workload& w) {
    std::lock_guard lock(h.state->mu);
    if (h.gen != h.state->controller_gen || !h.state->controllers) return;
    auto& c = *h.state->controllers;
    h.logger->Trace(kind.add, w.Metadata.Name);
    (c.*kind.names)[w.Metadata.UID] = w.Metadata.Name;
    if (kind.parents == nullptr) return;
    auto parent = parent_of(w);
    // A workload without a controlling owner is still entered below, because Resolve recognises a
    // ReplicaSet or Job by its entry in the parents map. Without that entry its pods would get no
    // root at all.
    if (!parent) h.logger->Trace(kind.no_owner_add, w.Metadata.Name, w.Metadata.Namespace);
    (c.*kind.parents)[w.Metadata.UID] = parent.value_or("");
  };
  out.on_update = [h, &kind, parent_of](const k8s::Workload& o, const k8s::Workload& n) {
    std::lock_guard lock(h.state->mu);
    if (h.gen != h.state->controller_gen || !h.state->controllers) return;
    auto& c = *h.state->controllers;
    h.logger->Trace(kind.update, o.Metadata.Name, n.Metadata.Name);
    (c.*kind.names)[o.Metadata.UID] = n.Metadata.Name;
    if (kind.parents == nullptr) return;
    auto parent = parent_of(n);
    if (!parent) h.logger->Trace(kind.no_owner_update, n.Metadata.Name, n.Metadata.Namespace);
    (c.*kind.parents)[o.Metadata.UID] = parent.value_or("");
  };
  out.on_delete = [h, &kind](const k8s::Workload& w, bool) {
    std::lock_guard lock(h.state->mu);
    if (h.gen != h.state->controller_gen || !h.state->controllers) return;
    auto& c = *h.state->controllers;
    h.logger->Trace(kind.remove, w.Metadata.Name);
    (c.*kind.names).erase(w.Metadata.UID);
    if (kind.parents != nullptr) (c.*kind.parents).erase(w.Metadata.UID);
  };
  // The bit is worked out once, when the handler is made. StatefulSet is element 2, so its bit is
  // 4.
  out.on_listed = [h, bit = 1u << (&kind - Kinds().data())] {
    std::lock_guard lock(h.state->mu);
    if (h.gen != h.state->controller_gen || !h.state->controllers) return;
    h.state->controllers->listed_kinds |= bit;
    // Wakes a reader after each kind; the reader goes back to waiting until all six bits are set.
    h.state->listed.notify_all();
  };
  return out;
}

// The root controller of a pod from the controller tables; nothing when there is none.
std::optional<model::K8sController> Resolve(const Controllers& c, const model::Pod& pod,
                                            runtime::Logger& logger) {
  // Takes at most two steps up. For a pod owned by ReplicaSet r1, whose parent is d1, with d1
  // named "web", the result is "web" of kind "Deployment"; if d1 is not in the deployment table,
  // it is the name of r1 with kind "ReplicaSet". Jobs and CronJobs work the same way.
  const auto* owner = model::ControllingOwner(pod.OwnerReferences);
  if (owner == nullptr) {
    logger.Trace("Failed to find the controller of pod: %s, in namespace: %s", pod.Name,
                 pod.Namespace);
    return std::nullopt;
  }
  const std::string& uid = owner->UID;
  // The owner's kind is told by the table that holds its UID, not by the kind written in the owner
  // reference.
  if (auto rs = c.replica_set_parent.find(uid); rs != c.replica_set_parent.end()) {
    if (auto d = c.deployment_name.find(rs->second); d != c.deployment_name.end()) {
      return model::K8sController{d->second, "Deployment"};
    }
    auto name = c.replica_set_name.find(uid);
    return model::K8sController{name != c.replica_set_name.end() ? name->second : "",
                                "ReplicaSet"};
  }
  if (auto job = c.job_parent.find(uid); job != c.job_parent.end()) {
    if (auto cj = c.cron_job_name.find(job->second); cj != c.cron_job_name.end()) {
      return model::K8sController{cj->second, "CronJob"};
    }
    auto name = c.job_name.find(uid);
    return model::K8sController{name != c.job_name.end() ? name->second : "", "Job"};
  }
  if (auto ds = c.daemon_set_name.find(uid); ds != c.daemon_set_name.end()) {
    return model::K8sController{ds->second, "DaemonSet"};
  }
  if (auto ss = c.stateful_set_name.find(uid); ss != c.stateful_set_name.end()) {
    return model::K8sController{ss->second, "StatefulSet"};
  }
  // The owner is of a kind that is not watched, or has not been reported yet. The caller does not
  // store this outcome, so a later reading can still succeed.
  return std::nullopt;
}

}  // namespace

// The returned function refers to the logger and the clock without owning them, so both must
// outlive it.
PodInformerMaker DefaultPodInformerMaker(runtime::Logger& logger, Clock& clock) {
  return [&logger, &clock](std::shared_ptr<const k8s::Client> client, bool cluster_wide,
                           const std::string& node) {
    k8s::ListWatchOptions lw;
    if (!cluster_wide) {
      // The server does the filtering: for node "node-a" the selector is "spec.nodeName=node-a",
      // and pods of other nodes do not reach the handlers. The node is fixed when the informer is
      // made.
      lw.field_selector = "spec.nodeName=" + node;
      logger.Trace("pod listener field selector: %s, all options: %+v", lw.field_selector,
                   Sprintf("{FieldSelector:%s}", lw.field_selector));
    }
    return k8s::NewInformer<k8s::Pod>(k8s::NewListWatch<k8s::Pod>(client, k8s::kPods, "", lw),
                                      {.resync_period = k8s::kDefaultResyncPeriod, .clock = &clock});
  };
}

ControllerInformersMaker DefaultControllerInformersMaker(Clock& clock) {
  return [&clock](std::shared_ptr<const k8s::Client> client) {
    std::vector<std::unique_ptr<k8s::RestrictedInformer<k8s::Workload>>> out;
    // Must follow the order of Kinds(), as StartControllerWatch pairs informers and kinds by
    // index. Swapping two entries would write one kind's names into the other's table.
    for (const k8s::Resource* r : {&k8s::kDaemonSets, &k8s::kDeployments, &k8s::kStatefulSets,
                                   &k8s::kReplicaSets, &k8s::kCronJobs, &k8s::kJobs}) {
      out.push_back(k8s::NewInformer<k8s::Workload>(
          k8s::NewListWatch<k8s::Workload>(client, *r, ""),
          {.resync_period = k8s::kDefaultResyncPeriod, .clock = &clock}));
    }
    return out;
  };
}

// `name_` is declared before `options_` and so is copied from the argument before the argument is
// moved away. The logger and clock defaults have to be set before the default makers further down,
// which dereference them.
PodListener::PodListener(PodListenerOptions options)
    : name_(options.name), options_(std::move(options)), state_(std::make_shared<State>()) {
  if (!options_.events) options_.events = std::make_shared<model::NoOpEventMgr>();
  if (!options_.logger) options_.logger = runtime::NewDefaultLogger();
  if (options_.clock == nullptr) options_.clock = &SystemClock();
  if (!options_.hostname) options_.hostname = [] { return runtime::Hostname(); };
  if (!options_.new_client) {
    options_.new_client = []() -> Result<std::shared_ptr<const k8s::Client>> {
      auto c = k8s::NewInClusterClient();
      if (!c) return c.error();
      return std::shared_ptr<const k8s::Client>(std::move(*c));
    };
  }
  if (!options_.new_pod_informer) {
    options_.new_pod_informer = DefaultPodInformerMaker(*options_.logger, *options_.clock);
  }
  if (!options_.new_controller_informers) {
    options_.new_controller_informers = DefaultControllerInformersMaker(*options_.clock);
  }
}

PodListener::~PodListener() {
  std::lock_guard lock(ops_mu_);
  // Watches are left here if nobody stopped the listener or the last subscriber did not leave.
  // Their tasks must be joined or detached before the Watch objects go.
  if (pod_watch_ || controller_watch_) {
    auto [deadline, cancel] = WithTimeout(Background(), kStopWait);
    StopWatches(deadline);
    cancel();
  }
}

std::shared_ptr<PodListener> NewPodListener(PodListenerOptions options) {
  return std::make_shared<PodListener>(std::move(options));
}

std::string PodListener::NodeName() const { return NodeNameSource()(); }

std::function<std::string()> PodListener::NodeNameSource() const {
  // Captures copies of the pointer and the function, not the listener. A table passed as `vars` is
  // not copied and has to outlive every handler that may still call this.
  return [vars = options_.vars, hostname = options_.hostname] {
    const runtime::Vars& v = vars != nullptr ? *vars : runtime::env::ProcessVars();
    std::string node = v.Get("FQ_K8S_NODE_NAME");
    return node.empty() ? hostname() : node;
  };
}

// True also inside ListPods, whose events are raised on the subscribing thread and not in a watch
// task.
bool PodListener::CalledFromHandler() const { return tls_in_handler == state_.get(); }

std::vector<model::Pod> PodListener::GetPodList() {
  std::vector<model::Pod> out;
  // Comes before the lock: the handler on this thread already holds `mu`, and a std::mutex must
  // not be locked again by its owner.
  if (CalledFromHandler()) {
    options_.logger->Error("%s cannot be read from one of its own event receivers", name_);
    return out;
  }
  std::lock_guard lock(state_->mu);
  if (!state_->pods) return out;
  out.reserve(state_->pods->size());
  for (const auto& [uid, e] : *state_->pods) {
    // Copies the record, so the caller may keep or change the result while the watch goes on.
    if (e.table) out.push_back(*e.table);
  }
  return out;
}

std::map<std::string, model::Pod> PodListener::GetPodMap() {
  // Gives an empty map both when no watch runs and when the watch holds no pods. Callers that must
  // tell the two apart need GetPodMapIfListed.
  return GetPodMapIfListed().value_or(std::map<std::string, model::Pod>{});
}

std::optional<std::map<std::string, model::Pod>> PodListener::GetPodMapIfListed() {
  if (CalledFromHandler()) {
    options_.logger->Error("%s cannot be read from one of its own event receivers", name_);
    return std::nullopt;
  }
  std::lock_guard lock(state_->mu);
  // The table comes into being when the first subscriber starts the watch, before any pod has been
  // reported. An empty map can thus also mean that the watch has only just begun.
  if (!state_->pods) return std::nullopt;
  std::map<std::string, model::Pod> out;
  for (const auto& [uid, e] : *state_->pods) {
    if (e.table) out.emplace(uid, *e.table);
  }
  return out;
}

std::map<std::string, model::K8sController> PodListener::GetRootControllerMap() {
  std::map<std::string, model::K8sController> out;
  if (CalledFromHandler()) {
    options_.logger->Error("%s cannot be read from one of its own event receivers", name_);
    return out;
  }
  std::unique_lock lock(state_->mu);
  if (!state_->controllers || !state_->pods) return out;
  if (!state_->controllers->list_wait_over) {
    const unsigned all = (1u << Kinds().size()) - 1;
    // The lock is released during the wait so that the handlers can fill the tables. The predicate
    // also ends the wait when the controllers are dropped, so a stop does not leave a reader
    // waiting out its time.
    state_->listed.wait_for(lock, options_.controller_list_wait, [this, all] {
      return !state_->controllers || state_->controllers->listed_kinds == all;
    });
    // Needed again, since a stop may have released either table while the lock was free.
    if (!state_->controllers || !state_->pods) return out;
    state_->controllers->list_wait_over = true;
  }
  auto& c = *state_->controllers;
  for (const auto& [uid, e] : *state_->pods) {
    if (!e.table) continue;
    const model::Pod* pod = e.table.get();
    auto cached = c.root.find(uid);
    if (cached == c.root.end()) {
      auto resolved = Resolve(c, *pod, *options_.logger);
      // Pods without a root are left out of the result and out of the cache, so they are resolved
      // anew at the next reading.
      if (!resolved) continue;
      cached = c.root.emplace(uid, std::move(*resolved)).first;
    }
    options_.logger->Trace("Found root controller: %+v for pod: %s",
                           Sprintf("{Name:%s Kind:%s}", cached->second.Name, cached->second.Kind),
                           pod->Name);
    out.emplace(uid, cached->second);
  }
  return out;
}

Result<void> PodListener::StartPodWatch(bool cluster_wide) {
  uint64_t gen = 0;
  {
    std::lock_guard lock(state_->mu);
    // Raised before the new informer exists, which at once makes the handlers of an earlier,
    // perhaps still ending, watch ineffective.
    gen = ++state_->pod_gen;
  }
  auto informer = options_.new_pod_informer(client_, cluster_wide, NodeName());
  HandlerContext h{state_, options_.events, options_.logger, NodeNameSource(), gen};
  informer->AddEventHandler(PodHandlers(h));
  auto logger = options_.logger;
  if (auto set = informer->SetWatchErrorHandler([logger](const Error& err) {
        logger->Error("Error happened during K8s cluster screening, err: %v", err);
      });
      !set) {
    // A missing error handler costs log lines only, so the watch starts all the same.
    logger->Warn("Failed to set error watcher for K8s informer, err: %v", set.error());
  }
  auto watch = std::make_unique<Watch>();
  auto [ctx, cancel] = WithCancel(Background());
  watch->cancel = cancel;
  // Shared ownership lets the task keep the informer alive after this method returns, and also
  // after a missed stop, when the Watch is dropped.
  std::shared_ptr<k8s::RestrictedInformer<k8s::Pod>> run(std::move(informer));
  watch->task = runtime::StartTask(*logger, "k8s-pod-listener",
                                   [run, ctx = ctx, stopped = watch->stopped, logger] {
                                     run->Run(ctx);
                                     (void)stopped->TrySend(true);
                                   });
  pod_watch_ = std::move(watch);
  return Ok();
}

void PodListener::StartControllerWatch() {
  uint64_t gen = 0;
  {
    std::lock_guard lock(state_->mu);
    // Fresh tables and the new generation are set under one lock, so an old handler cannot write
    // into the new tables.
    state_->controllers.emplace();
    gen = ++state_->controller_gen;
  }
  auto informers = options_.new_controller_informers(client_);
  HandlerContext h{state_, options_.events, options_.logger, NodeNameSource(), gen};
  auto logger = options_.logger;
  std::vector<std::shared_ptr<k8s::RestrictedInformer<k8s::Workload>>> runs;
  // Stops at the shorter of the two lists. If a maker gives fewer than six informers, some bits
  // are never set and the first root controller reading waits its full time.
  for (size_t i = 0; i < informers.size() && i < Kinds().size(); ++i) {
    informers[i]->AddEventHandler(ControllerHandlers(h, Kinds()[i]));
    if (auto set = informers[i]->SetWatchErrorHandler([logger](const Error& err) {
          logger->Error("Error happened during K8s cluster screening, err: %v", err);
        });
        !set) {
      logger->Warn(Kinds()[i].watch_error_warning, set.error());
    }
    runs.push_back(std::move(informers[i]));
  }
  auto watch = std::make_unique<Watch>();
  auto [ctx, cancel] = WithCancel(Background());
  watch->cancel = cancel;
  watch->task = runtime::StartTask(
      *logger, "k8s-controllers", [runs, ctx = ctx, stopped = watch->stopped, logger] {
        std::vector<Task> tasks;
        for (const auto& run : runs) {
          tasks.push_back(runtime::StartTask(*logger, "k8s-controller",
                                             [run, ctx] { run->Run(ctx); }));
        }
        // The confirmation is sent only after every informer has returned, so a confirmed stop
        // covers all the kinds.
        for (auto& t : tasks) t.Join();
        (void)stopped->TrySend(true);
      });
  controller_watch_ = std::move(watch);
  controller_started_ = true;
}

bool PodListener::AwaitStop(Watch& watch, const Context& deadline, std::string_view what) {
  std::optional<bool> v;
  // Zero is the position of the receive case, so any other result means that the deadline was
  // reached first. The task is then left unjoined and the caller has to detach it.
  if (Select({RecvCase(*watch.stopped, v), DoneCase(deadline)}) != 0) return false;
  options_.logger->Debug("%s of %s has stopped", what, name_);
  if (watch.task.joinable()) watch.task.Join();
  return true;
}

// Callers hold the operations lock but not the state lock: a handler in progress needs the latter
// before its watch can confirm.
void PodListener::StopWatches(const Context& deadline) {
  options_.logger->Debug("Sending stop message to pod/controller informers");
  // Both are cancelled before either is awaited, so they wind down side by side and share one
  // deadline.
  if (pod_watch_) pod_watch_->cancel();
  if (controller_watch_) controller_watch_->cancel();
  bool confirmed = true;
  for (auto* w : {&pod_watch_, &controller_watch_}) {
    if (!*w) continue;
    const char* what = w == &pod_watch_ ? "runPodListener" : "runControllerListeners";
    // Once one watch has missed the deadline, the next is detached without a wait, and the warning
    // is logged once.
    if (confirmed && AwaitStop(**w, deadline, what)) {
      w->reset();
      continue;
    }
    if (confirmed) {
      options_.logger->Warn("Failed to confirm that Kubernetes informers stopped in 5 seconds");
    }
    confirmed = false;
    // It ends once its requests see the cancellation; it holds what it uses.
    (*w)->task.Detach();
    w->reset();
  }
  std::lock_guard lock(state_->mu);
  // Releasing the tables and raising the generation under the lock shuts out the handlers of a
  // detached watch. Even after a new subscription has made a new table, they fail the generation
  // test.
  state_->pods.reset();
  ++state_->pod_gen;
  if (state_->controllers) {
    state_->controllers.reset();
    ++state_->controller_gen;
    controller_started_ = false;
    // Wakes a reader still waiting for the controller lists; it sees that the controllers are gone
    // and returns an empty map.
    state_->listed.notify_all();
  }
}

// Announces every pod of the cluster once, so that a cluster-wide subscriber also hears of pods
// that were reported before it joined. Other receivers may thus get "add-pod" for a pod they
// already know. The table is not touched, and a failed listing is logged without failing the
// subscription.
void PodListener::ListPods() {
  auto [ctx, cancel] = WithTimeout(Background(), kStopWait);
  auto pods = client_->ListAll<k8s::Pod>(ctx, k8s::kPods, "", {});
  cancel();
  if (!pods) {
    options_.logger->Error("Failed to list pods, err: %v", pods.error());
    return;
  }
  // Taken only after the request is done, so a slow server does not hold up handlers and readers.
  // It keeps these events from mixing with those of the running watch.
  std::lock_guard lock(state_->mu);
  HandlerContext h{state_, options_.events, options_.logger, {}, 0};
  for (const auto& pod : pods->Items) Emit(h, model::kAddPodEvent, model::Payload::Shared(MakeRecord(pod)));
}

Result<void> PodListener::SubscribeToPodListener(std::string_view subscriber,
                                                 bool with_controllers, bool cluster_wide) {
  if (CalledFromHandler()) {
    return Errorf("%s cannot be subscribed to from one of its own event receivers", name_);
  }
  std::lock_guard ops(ops_mu_);
  // A repeated subscription changes nothing, even when it asks for controllers or the cluster-wide
  // view for the first time.
  if (subscribers_.contains(subscriber)) {
    options_.logger->Debug("%s already subscribed to %s", subscriber, name_);
    return Ok();
  }
  if (subscribers_.empty()) {
    options_.logger->Trace(
        "Starting pod listener requested by %s: withControllerListener = %v, "
        "watchClusterPodUpdate = %v",
        subscriber, with_controllers, cluster_wide);
    if (!client_) {
      auto client = options_.new_client();
      // Nothing has been recorded yet, so the next subscriber counts as the first again and
      // retries.
      if (!client) return Errorf("failed to create k8s api client, err: %w", client.error());
      client_ = std::move(*client);
    }
    {
      std::lock_guard lock(state_->mu);
      // Has to exist before the watch starts, as handlers drop their notifications while the table
      // is absent.
      state_->pods.emplace();
    }
    subscribers_.clear();
    watch_cluster_ = cluster_wide;
    if (auto r = StartPodWatch(cluster_wide); !r) return r;
  } else if (cluster_wide && !watch_cluster_ && pod_watch_) {
    options_.logger->Trace(
        "Restart pod listener requested by %s to watch cluster-wide pods: "
        "withControllerListener = %v, watchClusterPodUpdate = %v",
        subscriber, with_controllers, cluster_wide);
    pod_watch_->cancel();
    auto [deadline, cancel] = WithTimeout(Background(*options_.clock), kStopWait);
    if (!AwaitStop(*pod_watch_, deadline, "runPodListener")) {
      options_.logger->Warn("Failed to confirm that Kubernetes informers stopped in 5 seconds");
      // The old watch may still be running beside the new one, but the generation raised in
      // StartPodWatch makes its handlers ineffective.
      pod_watch_->task.Detach();
    }
    cancel();
    pod_watch_.reset();
    if (auto r = StartPodWatch(true); !r) return r;
    watch_cluster_ = true;
  }
  if (cluster_wide) ListPods();
  subscribers_.emplace(std::string(subscriber), true);
  // One controller watch serves all subscribers and, once started, runs until the last of them
  // leaves, even if the one that asked for it leaves earlier.
  if (with_controllers && !controller_started_) StartControllerWatch();
  options_.logger->Debug("Component %s subscribed to %s", subscriber, name_);
  return Ok();
}

Result<void> PodListener::UnsubscribeFromPodListener(std::string_view subscriber) {
  if (CalledFromHandler()) {
    return Errorf("%s cannot be unsubscribed from one of its own event receivers", name_);
  }
  std::lock_guard ops(ops_mu_);
  if (subscribers_.empty()) return Errorf("there exists no subscribers in %s", name_);
  // A name that is not subscribed is no error as long as there are other subscribers; the call
  // then changes nothing.
  if (auto it = subscribers_.find(subscriber); it != subscribers_.end()) subscribers_.erase(it);
  options_.logger->Debug("Component %s unsubscribed from %s", subscriber, name_);
  if (subscribers_.empty()) {
    auto [deadline, cancel] = WithTimeout(Background(*options_.clock), kStopWait);
    StopWatches(deadline);
    cancel();
  }
  return Ok();
}

Result<void> PodListener::Stop(const Context& deadline) {
  // Refused before the operations lock is tried: a thread holding that lock may be waiting for the
  // very watch this handler belongs to, and neither could go on until the deadline.
  if (CalledFromHandler()) {
    return Errorf("%s cannot be stopped from one of its own event receivers", name_);
  }
  std::lock_guard ops(ops_mu_);
  if (!subscribers_.empty()) StopWatches(deadline);
  return Ok();
}

}  // namespace fq::ingest::discovery::kubernetes
