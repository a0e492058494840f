// An informer keeps a local copy of one kind of object and tells its handlers about every change:
// it lists the objects, watches from the list's resource version, lists again when the watch
// reports 410 Gone or its stream breaks (after a randomised, growing pause), and every resync
// period hands every object it holds to the update handler once more.
//
//   auto informer = NewInformer<Pod>(NewListWatch<Pod>(client, kPods, "", {.field_selector = sel}),
//                                    {.clock = &clock});
//   informer->AddEventHandler({.on_add = ..., .on_update = ..., .on_delete = ...});
//   (void)informer->SetWatchErrorHandler([&](const Error& e) { log.Error("%v", e); });
//   informer->Run(stop);   // blocks until `stop` ends
//
// Objects are keyed by UID (namespace and name when they have none), so an object deleted and
// made again under its name is a deletion and an addition. An object that vanished while no
// watch ran is found missing by the next list and handed to the delete handler in the last
// state the informer knew.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/platform/kubernetes/objects.h"

namespace fq::platform::kubernetes {

inline constexpr Duration kDefaultResyncPeriod = std::chrono::minutes(30);

// Where an informer lists and watches; one per resource and selector.
template <class T>
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  // Every page of the list.
  virtual Result<ObjectList<T>> List(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<Watcher<T>>> Watch(const Context& ctx,
                                                    const std::string& resource_version) = 0;
  // "pods", for error texts.
  virtual std::string What() const = 0;
};

struct ListWatchOptions {
  std::string field_selector;
  std::string label_selector;
  int64_t page_size = 500;
  // The server ends each watch after this long; the informer watches again from where it was.
  Duration watch_timeout = std::chrono::minutes(5);
};

// Lists and watches `resource` in `ns` (every namespace when empty) through `client`.
template <class T>
std::shared_ptr<ListerWatcher<T>> NewListWatch(std::shared_ptr<const Client> client,
                                               const Resource& resource, std::string ns,
                                               ListWatchOptions options = {});

template <class T>
struct EventHandlers {
  std::function<void(const T& object)> on_add;
  std::function<void(const T& old_object, const T& new_object)> on_update;
  // The object as last seen; `final_state_unknown` when its deletion was only noticed by a
  // later list, so that the object may have changed before it went.
  std::function<void(const T& object, bool final_state_unknown)> on_delete;
  // In place of the three above, for handlers that keep what they need of each object
  // themselves: they may move out of the object they are given (the new one of an update) all
  // but what ObjectKey reads, and the informer keeps that remainder and hands it to later
  // notifications (as the old object of an update, a deletion noticed by a list, a resync). In
  // a resync old and new are one object, which must be left as it is. For an informer whose
  // handlers all take, or that has no other handlers.
  std::function<void(T& object)> take_add = {};
  std::function<void(const T& old_object, T& new_object)> take_update = {};
  std::function<void(T& object, bool final_state_unknown)> take_delete = {};
  // After each complete list has been handed over (the first one, and each list again after a
  // failed watch): the handlers have seen every object the cluster had then.
  std::function<void()> on_listed = {};
};

// Called with every failed list and watch, before the informer pauses and lists again.
using WatchErrorHandler = std::function<void(const Error& err)>;

// The part of an informer its users drive.
template <class T>
class RestrictedInformer {
 public:
  virtual ~RestrictedInformer() = default;
  // Add handlers before Run; they are called one at a time, from the informer's tasks.
  virtual void AddEventHandler(EventHandlers<T> handlers) = 0;
  // Lists, watches and resyncs until `stop` ends; then returns. Runs once.
  virtual void Run(const Context& stop) = 0;
  // Fails once the informer runs.
  virtual Result<void> SetWatchErrorHandler(WatchErrorHandler handler) = 0;
};

struct InformerOptions {
  Duration resync_period = kDefaultResyncPeriod;  // zero: no resync
  Clock* clock = &SystemClock();
  // The pauses between failed attempts grow from the first to the longest.
  Duration initial_backoff = std::chrono::seconds(1);
  Duration max_backoff = std::chrono::seconds(30);
};

template <class T>
std::unique_ptr<RestrictedInformer<T>> NewInformer(std::shared_ptr<ListerWatcher<T>> lw,
                                                   InformerOptions options = {});

// The key an informer files an object under.
std::string ObjectKey(const ObjectMeta& meta);

}  // namespace fq::platform::kubernetes
