/*
 * Keeps a keyed store of objects in step with a server and reports each change to registered
 * handlers. Run drives Loop on the caller's thread: a full list goes through Replace, then watch
 * events go through Apply one by one, with the latest resource version carried from list to watch
 * and from watch to watch. A failed list or watch is reported and leads to a pause and a new list,
 * while a stream that ends normally is resumed without one. A second task may replay the store
 * periodically, so both tasks take one mutex around the store and the handler calls.
 */
#include "fq/platform/kubernetes/informer.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <vector>

#include "fq/base/backoff.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/base/task.h"

namespace fq::platform::kubernetes {

// Without a UID the key is built from both names, so "default" and "web" give "default/web", and
// an empty namespace gives "/web".
std::string ObjectKey(const ObjectMeta& meta) {
  if (!meta.UID.empty()) return meta.UID;
  return meta.Namespace + "/" + meta.Name;
}

namespace {

template <class T>
class ClientListWatch final : public ListerWatcher<T> {
 public:
  ClientListWatch(std::shared_ptr<const Client> client, const Resource& resource, std::string ns,
                  ListWatchOptions options)
      : client_(std::move(client)),
        resource_(resource),
        ns_(std::move(ns)),
        options_(std::move(options)) {}

  Result<ObjectList<T>> List(const Context& ctx) override {
    ListOptions o;
    o.FieldSelector = options_.field_selector;
    o.LabelSelector = options_.label_selector;
    o.Limit = options_.page_size;
    return client_->ListAll<T>(ctx, resource_, ns_, o);
  }

  Result<std::unique_ptr<Watcher<T>>> Watch(const Context& ctx,
                                            const std::string& resource_version) override {
    ListOptions o;
    o.FieldSelector = options_.field_selector;
    o.LabelSelector = options_.label_selector;
    o.ResourceVersion = resource_version;
    // Bookmarks carry a newer resource version without an object change, so a quiet watch can
    // still move its resume point forward.
    o.AllowWatchBookmarks = true;
    // The cast drops fractions: five minutes becomes 300, 1500 ms becomes 1, and anything under a
    // second becomes 0.
    o.TimeoutSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(options_.watch_timeout).count();
    return client_->Watch<T>(ctx, resource_, ns_, o);
  }

  std::string What() const override { return std::string(resource_.plural); }

 private:
  std::shared_ptr<const Client> client_;
  const Resource resource_;
  const std::string ns_;
  const ListWatchOptions options_;
};

template <class T>
class Informer final : public RestrictedInformer<T> {
 public:
  Informer(std::shared_ptr<ListerWatcher<T>> lw, InformerOptions options)
      : lw_(std::move(lw)), options_(options), what_(lw_->What()) {
    // A null clock falls back to the system clock here, because the backoff, the pauses and the
    // resync ticker all dereference it unchecked.
    if (options_.clock == nullptr) options_.clock = &SystemClock();
  }

  void AddEventHandler(EventHandlers<T> handlers) override {
    std::lock_guard lock(mu_);
    handlers_.push_back(std::move(handlers));
  }

  Result<void> SetWatchErrorHandler(WatchErrorHandler handler) override {
    std::lock_guard lock(mu_);
    // Refusing the change once Run has begun keeps the error handler fixed for the whole run.
    if (running_) return Error("informer has already started");
    on_error_ = std::move(handler);
    return Ok();
  }

  void Run(const Context& stop) override {
    {
      std::lock_guard lock(mu_);
      // The flag is never cleared, so a second call returns at once, even after the first has
      // ended, and does not wait for it.
      if (running_) return;
      running_ = true;
    }
    Task resync;
    if (options_.resync_period > Duration::zero()) {
      resync = StartNamedTask("k8s-resync", [this, stop] { ResyncLoop(stop); });
    }
    Loop(stop);
    // The resync task uses this object and calls its handlers; joining it ensures that neither
    // happens after Run has returned.
    if (resync.joinable()) resync.Join();
  }

 private:
  void Loop(const Context& stop) {
    BackoffPolicy backoff(*options_.clock);
    backoff.initial_interval = options_.initial_backoff;
    backoff.max_interval = options_.max_backoff;
    backoff.max_elapsed_time = Duration::zero();
    backoff.Reset();
    // Successive calls draw successive intervals from the shared backoff, which starts over only
    // after an applied event. If it yields no interval, the longest pause is used. The sleep takes
    // the stop context, and the outer loop checks that context again afterwards.
    auto pause = [&] {
      auto d = backoff.Next();
      (void)options_.clock->Sleep(stop, d.value_or(options_.max_backoff));
    };

    bool need_list = true;
    std::string rv;
    while (!stop.IsDone()) {
      if (need_list) {
        auto list = lw_->List(stop);
        if (!list) {
          if (stop.IsDone()) break;
          Fail(list.error());
          pause();
          continue;
        }
        Replace(std::move(list->Items));
        rv = list->ResourceVersion;
        need_list = false;
      }
      auto watch = lw_->Watch(stop, rv);
      if (!watch) {
        if (stop.IsDone()) break;
        Fail(watch.error());
        // The resource version may be what the server refused, so the next round takes a fresh
        // list instead of retrying with the same one.
        need_list = true;
        pause();
        continue;
      }
      int applied = 0;
      bool broken = false;
      for (;;) {
        // There are three outcomes: an error means the stream broke, an empty value means it ended
        // normally, and otherwise there is an event. An error that arrives once stop is done is
        // not reported.
        auto next = (*watch)->Next();
        if (!next) {
          if (!stop.IsDone()) {
            Fail(next.error());
            broken = true;
          }
          break;
        }
        if (!*next) break;  // the server ended the stream: watch again from where we are
        WatchEvent<T>& ev = **next;
        if (ev.Type == "ERROR") {
          Status s = ev.status;
          // For code 410 with no message, the handler receives "watch of pods: the server
          // responded with status 410" when the resource is pods.
          if (s.Message.empty()) s.Message = Sprintf("the server responded with status %d", s.Code);
          s.Message = Sprintf("watch of %s: %s", what_, s.Message);
          Fail(MakeStatusError(std::move(s)));
          broken = true;
          break;
        }
        // This comes before the bookmark check so that bookmarks count too. After a list at "100",
        // an event at "105" and a bookmark at "140", a normal end of stream resumes from "140".
        if (!ev.Object.Metadata.ResourceVersion.empty()) rv = ev.Object.Metadata.ResourceVersion;
        if (ev.Type == "BOOKMARK") continue;
        if (Apply(ev)) {
          ++applied;
          backoff.Reset();
        }
      }
      (*watch)->Stop();
      if (stop.IsDone()) break;
      if (broken) {
        need_list = true;
        pause();
      } else if (applied == 0) {
        pause();  // a stream that ends without news: do not call the server in a tight loop
      }
    }
  }

  // The handler is copied under the lock and called outside it, so a slow error handler does not
  // hold up the resync task.
  void Fail(const Error& err) {
    WatchErrorHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = on_error_;
    }
    if (handler) handler(err);
  }

  // True when the event was one of the three kinds that change the store.
  // The event's object moves into the store.
  bool Apply(WatchEvent<T>& ev) {
    std::lock_guard lock(mu_);
    // The object's UID is its key when it has one: looked up without a copy of it.
    const std::string& uid = ev.Object.Metadata.UID;
    // The key string is built only for objects without a UID; otherwise it stays empty and the
    // lookup uses the UID itself.
    std::string key = uid.empty() ? ObjectKey(ev.Object.Metadata) : std::string();
    auto it = store_.find(uid.empty() ? key : uid);
    if (ev.Type == "ADDED" || ev.Type == "MODIFIED") {
      if (it != store_.end()) {
        // The old state is moved out first so that both states exist during the call. Handlers get
        // the stored object itself, so whatever a taking handler leaves behind is what the store
        // keeps.
        T old = std::exchange(it->second, std::move(ev.Object));
        NotifyUpdate(old, it->second);
      } else {
        // The key must be filled before the object is moved, since uid refers into that object.
        if (key.empty()) key = uid;
        auto [added, _] = store_.emplace(std::move(key), std::move(ev.Object));
        NotifyAdd(added->second);
      }
      return true;
    }
    if (ev.Type == "DELETED") {
      if (it != store_.end()) store_.erase(it);
      // Handlers get the object from the event, not the stored copy, and are told even if the
      // store did not hold it.
      NotifyDelete(ev.Object, false);
      return true;
    }
    return false;  // a type this informer does not know: skipped
  }

  // The old store stays in place until the handlers have been told, as it supplies the old states
  // and the deletions. With a and b stored and b and c listed, b is an update even if unchanged, c
  // an addition and a a deletion with its final state unknown.
  void Replace(std::vector<T> items) {
    std::lock_guard lock(mu_);
    Store next;
    for (auto& item : items) {
      std::string key = ObjectKey(item.Metadata);
      auto [at, inserted] = next.insert_or_assign(std::move(key), std::move(item));
      (void)inserted;
      auto old = store_.find(at->first);
      if (old != store_.end()) {
        NotifyUpdate(old->second, at->second);
      } else {
        NotifyAdd(at->second);
      }
    }
    for (auto& [key, object] : store_) {
      if (next.contains(key)) continue;
      NotifyDelete(object, true);
    }
    store_ = std::move(next);
    for (const auto& h : handlers_) {
      if (h.on_listed) h.on_listed();
    }
  }

  // The handlers, each with the objects as it takes them. Under mu_.
  void NotifyAdd(T& object) {
    for (const auto& h : handlers_) {
      if (h.take_add) {
        h.take_add(object);
      } else if (h.on_add) {
        h.on_add(object);
      }
    }
  }
  void NotifyUpdate(const T& old_object, T& new_object) {
    for (const auto& h : handlers_) {
      if (h.take_update) {
        h.take_update(old_object, new_object);
      } else if (h.on_update) {
        h.on_update(old_object, new_object);
      }
    }
  }
  void NotifyDelete(T& object, bool final_state_unknown) {
    for (const auto& h : handlers_) {
      if (h.take_delete) {
        h.take_delete(object, final_state_unknown);
      } else if (h.on_delete) {
        h.on_delete(object, final_state_unknown);
      }
    }
  }

  void ResyncLoop(const Context& stop) {
    auto ticker = options_.clock->NewTicker(options_.resync_period);
    if (!ticker) return;
    RunEvery(stop, **ticker, [this] {
      // The lock is held for the whole pass, so watch events wait until every object has been
      // replayed.
      std::lock_guard lock(mu_);
      for (auto& [key, object] : store_) NotifyUpdate(object, object);
    });
  }

  // Must stay declared before what_, whose initialiser calls through it; members are initialised
  // in declaration order.
  const std::shared_ptr<ListerWatcher<T>> lw_;
  InformerOptions options_;
  const std::string what_;
  // Guards the store and serialises every handler call.
  std::mutex mu_;
  bool running_ = false;
  std::vector<EventHandlers<T>> handlers_;
  WatchErrorHandler on_error_;
  using Store = std::unordered_map<std::string, T>;
  Store store_;
};

}  // namespace

template <class T>
std::shared_ptr<ListerWatcher<T>> NewListWatch(std::shared_ptr<const Client> client,
                                               const Resource& resource, std::string ns,
                                               ListWatchOptions options) {
  return std::make_shared<ClientListWatch<T>>(std::move(client), resource, std::move(ns),
                                              std::move(options));
}

template <class T>
std::unique_ptr<RestrictedInformer<T>> NewInformer(std::shared_ptr<ListerWatcher<T>> lw,
                                                   InformerOptions options) {
  return std::make_unique<Informer<T>>(std::move(lw), options);
}

// The template definitions are visible only in this source file, so each object type used
// elsewhere needs its own line below or the program will not link.
#define FQ_K8S_INSTANTIATE(T)                                                                 \
  template std::shared_ptr<ListerWatcher<T>> NewListWatch<T>(                                 \
      std::shared_ptr<const Client>, const Resource&, std::string, ListWatchOptions);         \
  template std::unique_ptr<RestrictedInformer<T>> NewInformer<T>(                             \
      std::shared_ptr<ListerWatcher<T>>, InformerOptions);

FQ_K8S_INSTANTIATE(Pod)
FQ_K8S_INSTANTIATE(Workload)
FQ_K8S_INSTANTIATE(Service)

#undef FQ_K8S_INSTANTIATE

}  // namespace fq::platform::kubernetes
