#include "fq/graph/node/node.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/stack_room.h"
#include "fq/graph/diagnostic/collector.h"
#include "fq/item/batch.h"
#include "fq/item/typed.h"

namespace fq::graph::node {
namespace {

using nodespec::kConditionAll;
using nodespec::kConditionFailure;
using nodespec::kConditionSuccess;

// Lets the health manager ask a processor for its health.
class ProcessorReporter final : public model::Reporter {
 public:
  explicit ProcessorReporter(std::shared_ptr<processors::Processor> processor)
      : processor_(std::move(processor)) {}
  model::Health Health() override { return processor_->Health(); }

 private:
  std::shared_ptr<processors::Processor> processor_;
};

// A processor's failure stays inside the node: an escaping exception becomes a stop request with
// its error, so the item takes the failure paths instead of unwinding the input's task.
// Inlined into the nodes' loops: it runs once per item at every node.
// What an exception out of a processor says (`e` null for one that is no std::exception).
Error ProcessorFailure(const processors::Processor& p, const std::exception* e) {
  return e ? Errorf("processor %s failed: %s", p.Name(), e->what())
           : Errorf("processor %s failed", p.Name());
}

[[gnu::always_inline]] inline processors::ProcessResult SafeProcess(processors::Processor& p,
                                                                    const Context& ctx,
                                                                    item::Item& item) {
  try {
    return p.Process(ctx, item);
  } catch (const std::exception& e) {
    processors::ProcessResult r;
    r.StopProcessing = true;
    r.Error = ProcessorFailure(p, &e);
    return r;
  } catch (...) {
    processors::ProcessResult r;
    r.StopProcessing = true;
    r.Error = ProcessorFailure(p, nullptr);
    return r;
  }
}

// Whether a result is the plain one (the item itself on the success paths, nothing else in the
// result), all in one test: a vector without storage has no data.
[[gnu::always_inline]] inline bool IsPlain(const processors::ProcessResult& r) {
  const uintptr_t any =
      reinterpret_cast<uintptr_t>(r.Items.data()) | reinterpret_cast<uintptr_t>(r.Paths.data()) |
      reinterpret_cast<uintptr_t>(r.KeptPaths) | static_cast<uintptr_t>(r.Error.has_value()) |
      static_cast<uintptr_t>(r.StopProcessing);
  return any == 0;
}
// Whether a result holds storage its destructor must free.
[[gnu::always_inline]] inline bool OwnsStorage(const processors::ProcessResult& r) {
  return (static_cast<uintptr_t>(r.Error.has_value()) |
          reinterpret_cast<uintptr_t>(r.Items.data()) |
          reinterpret_cast<uintptr_t>(r.Paths.data())) != 0;
}

// One item's result. Most processors answer with an empty result (no error, items or paths),
// which owns no storage: that one ends without the calls of the full destructor, which a node
// would otherwise pay per item, and is told apart by one test (Plain).
// A node that reads nothing of the result (an output node) asks for no test (`kRead` false).
template <bool kRead = true>
class BatchResult {
 public:
  [[gnu::always_inline]] BatchResult(processors::Processor& p, const Context& ctx,
                                     item::Item& item) {
    new (&storage_) processors::ProcessResult(SafeProcess(p, ctx, item));
    if constexpr (kRead) {
      plain_ = IsPlain(get());
    } else {
      plain_ = false;
    }
  }
  [[gnu::always_inline]] ~BatchResult() {
    if (!plain_ && Owns()) std::destroy_at(&get());
  }
  BatchResult(const BatchResult&) = delete;
  BatchResult& operator=(const BatchResult&) = delete;
  processors::ProcessResult& get() {
    return *std::launder(reinterpret_cast<processors::ProcessResult*>(&storage_));
  }
  // The item itself goes on the success paths, and nothing else is in the result.
  bool Plain() const { return plain_; }

 private:
  const processors::ProcessResult& get() const {
    return *std::launder(reinterpret_cast<const processors::ProcessResult*>(&storage_));
  }
  bool Owns() const { return OwnsStorage(get()); }

  alignas(processors::ProcessResult) unsigned char storage_[sizeof(processors::ProcessResult)];
  bool plain_;
};

// A list of a batch's entries as a node gathers them, room for a whole usual batch in place
// (no allocation per batch) and appended to without a call.
template <class T, size_t N = 64>
class EntryList {
 public:
  EntryList() = default;
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;
  ~EntryList() {
    if (data_ != inline_) delete[] data_;
  }

  [[gnu::always_inline]] void push_back(T v) {
    if (size_ == capacity_) [[unlikely]]
      Grow(size_ + 1);
    data_[size_++] = v;
  }
  void reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  operator std::span<const T>() const { return {data_, size_}; }

 private:
  [[gnu::noinline]] void Grow(size_t at_least) {
    const size_t cap = std::max(at_least, capacity_ * 2);
    T* grown = new T[cap];
    std::copy(data_, data_ + size_, grown);
    if (data_ != inline_) delete[] data_;
    data_ = grown;
    capacity_ = cap;
  }

  T inline_[N];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

// The items of a batch (lent or owned) that are there, and their full sizes added up.
using BatchSize = Taken;
template <class Batch>
BatchSize SizeOf(const Batch& items) {
  BatchSize s;
  for (const auto& it : items) {
    if (it == nullptr) continue;
    ++s.items;
    s.bytes += diagnostic::FullSize(*it);
  }
  return s;
}

// What one node tells the next about a batch it hands on by a plain call, so that neither reads
// the items' sizes again: ahead, the caller's sizes of the entries it hands on (as they are
// when handed on); back, the callee's sizes of the entries it was handed, as the nodes behind
// left them. A record is for the node and the entries (address and count) it names only; each
// node of this file that takes a batch clears both as it starts, so what it finds later is its
// own callee's.
struct Told {
  const Node* node = nullptr;
  const void* entries = nullptr;
  size_t count = 0;
  BatchSize size;
};
thread_local Told told_ahead;
thread_local Told told_back;

// The sizes of the batch `node` was just handed: told ahead by its caller, or read.
template <class Batch>
BatchSize TakeTold(const Node* node, const Batch& items, bool* told = nullptr) {
  Told& ahead = told_ahead;
  BatchSize in;
  if (ahead.node == node && ahead.entries == items.data() && ahead.count == items.size()) {
    in = ahead.size;
    if (told != nullptr) *told = true;
  } else {
    in = SizeOf(items);
  }
  ahead.node = nullptr;
  told_back.node = nullptr;
  return in;
}

// Tells the caller of `node` the sizes of the batch it was handed, as they are now.
template <class Batch>
void TellBack(const Node* node, const Batch& items, BatchSize size) {
  told_back = Told{node, items.data(), items.size(), size};
}

// Every hand-on to the nodes behind (a call of the fan-out, of a link or of the next node)
// checks the stack's room first: the hand-ons nest, one in the other, node after node, on the
// task that delivered the item, and where a chain is longer than that task's stack holds, the
// call goes on on a fresh stack segment of the same thread (WithStackRoom). The calls, their
// order and what they leave behind are those of plain calls. A hand-on with room costs one
// comparison (HasStackRoom); the other way is a call out of line (the ...WithRoom functions),
// so that it changes nothing of the way with room.
[[gnu::noinline, gnu::cold]] void ProcessWithRoom(Node& next, const Context& ctx,
                                                  item::Item& item) {
  WithStackRoom([&] { next.Process(ctx, item); });
}
[[gnu::noinline, gnu::cold]] void ProcessBatchWithRoom(Node& next, const Context& ctx,
                                                       ItemSpan items) {
  WithStackRoom([&] { next.ProcessBatch(ctx, items); });
}
[[gnu::noinline, gnu::cold]] void AddWithRoom(OutgoingDataHandler& out, const Context& ctx,
                                              item::Item& item, std::string_view path) {
  WithStackRoom([&] { out.Add(ctx, item, path); });
}
[[gnu::noinline, gnu::cold]] void AddBatchWithRoom(OutgoingDataHandler& out, const Context& ctx,
                                                   ItemSpan items, std::string_view path) {
  WithStackRoom([&] { out.AddBatch(ctx, items, path); });
}
[[gnu::noinline, gnu::cold]] Taken AddOwnedWithRoom(OutgoingDataHandler& out, const Context& ctx,
                                                    item::Items& items, std::string_view path) {
  Taken taken;
  WithStackRoom([&] { taken = out.AddOwned(ctx, items, path); });
  return taken;
}

// Hands `items` to `next` by a plain call (what its one plain link would do), telling it their
// sizes where `ahead` has them; the sizes once `next` and the nodes behind it are done: told
// back, or read.
BatchSize CallPlain(const Context& ctx, Node& next, ItemSpan items, const BatchSize* ahead) {
  if (ahead != nullptr) {
    told_ahead = Told{&next, items.data(), items.size(), *ahead};
  } else {
    told_ahead.node = nullptr;
  }
  if (HasStackRoom()) [[likely]] {
    next.ProcessBatch(ctx, items);
  } else {
    ProcessBatchWithRoom(next, ctx, items);
  }
  const Told& back = told_back;
  if (back.node == &next && back.entries == items.data() && back.count == items.size()) {
    return back.size;
  }
  return SizeOf(items);
}

// Calls `step` on each of `items` (owned or lent) in order, where the items are a buffer's worth
// gone cold (a flush, its freeing): the memory `step` reads of an item, `ahead(item)`, is asked
// for a few items ahead, so that the misses of several items overlap instead of coming one after
// another.
template <class Batch, class Ahead, class Step>
void WalkCold(Batch& items, Ahead ahead, Step step) {
  constexpr size_t kAhead = 6;
  const size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) ahead(EntryOf(items[i + kAhead]));
    step(items[i]);
  }
}
// What of an item a walk that frees it, or reads more than one field of it, asks for: all of it.
void AheadWhole(const item::Item* it) { item::PrefetchItem(it); }
// What of an item a walk that lets go of its acknowledgement asks for: the line that holds it.
void AheadAck(const item::Item* it) {
  if (it != nullptr) __builtin_prefetch(&it->Ack(), 1);
}

// Marks every item of the batch shared.
template <class Batch>
void MarkAllShared(const Batch& items) {
  for (const auto& it : items) {
    if (it != nullptr) it->MarkShared(true);
  }
}

// The diagnostics manager's handle on a node it must not keep alive.
class NodeReporter final : public diagnostic::Reporter {
 public:
  explicit NodeReporter(std::weak_ptr<Node> node) : node_(std::move(node)) {}
  model::Health Health() override {
    if (auto node = node_.lock()) return node->Health();
    return {};
  }

 private:
  std::weak_ptr<Node> node_;
};

// What every kind shares: name, spec, collector, fan-out and the diagnostics registration.
template <class Base>
class NodeBase : public Base, public std::enable_shared_from_this<NodeBase<Base>> {
 public:
  NodeBase(const NodeView& runtime, std::string name,
           std::shared_ptr<diagnostic::Manager> diagnostics, nodespec::NodeSpec spec)
      : name_(std::move(name)),
        spec_(std::move(spec)),
        collector_(runtime.tag, name_, *runtime.clock),
        diagnostics_(diagnostics ? std::move(diagnostics)
                                 : std::make_shared<diagnostic::NoOpManager>()),
        logger_(runtime.logger),
        handler_(std::make_shared<NoOpOutgoingDataHandler>(this)) {}

  // The node's traffic; "ok" from Start to Stop.
  fq::Health Health() override {
    fq::Health health;
    health.Status = std::string(Running() ? kHealthOK : kHealthNOK);
    for (auto& [label, value] : collector_.Report()) health.Metrics[label] = Value(value);
    health.Metrics["component"] = Value(spec_.NodeType);
    return health;
  }
  std::string Name() const override { return name_; }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler> handler) override {
    handler_ = handler ? std::move(handler) : std::make_shared<NoOpOutgoingDataHandler>(this);
  }
  nodespec::NodeSpec Spec() const override { return spec_; }

  // For a run of nodes that an input calls one after another (SyncRun).
  diagnostic::IOMetricCollector& Collector() { return collector_; }
  // The node the default path's one link calls plainly, if any.
  Node* DirectNext() const { return handler_->DirectDefault(); }

 protected:
  void RegisterDiagnostics() {
    std::shared_ptr<Node> self = this->shared_from_this();
    diagnostics_->Register(name_, std::make_shared<NodeReporter>(self));
  }
  void DeregisterDiagnostics() { diagnostics_->Deregister(name_); }
  // True the first time; later calls find the step done.
  bool FirstStart() { return !started_.exchange(true); }
  bool FirstStop() { return !stopped_.exchange(true); }
  bool Running() const { return started_.load() && !stopped_.load(); }

  // A processing node's start: the processor's health is registered, the processor started and
  // the node's diagnostics registered, also when the start failed (the stop undoes both).
  Result<void> StartProcessor(const Context& ctx, const std::shared_ptr<processors::Processor>& p,
                              model::HealthManager* health, std::string_view kind) {
    if (health) health->Register(p->Name(), std::make_shared<ProcessorReporter>(p));
    auto started = p->Start(ctx);
    RegisterDiagnostics();
    if (!started) return started;
    if (logger_) logger_->Debug("%s: %s started", kind, name_);
    return {};
  }
  Result<void> StopProcessor(const Context& ctx, processors::Processor& p,
                             model::HealthManager* health, std::string_view kind) {
    if (health) health->Deregister(p.Name());
    auto stopped = p.Stop(ctx);
    collector_.Stop();
    DeregisterDiagnostics();
    if (!stopped) return stopped;
    if (logger_) logger_->Debug("%s: %s stopped", kind, name_);
    return {};
  }

  // Hands `item` on the default path, marking it shared when more than one link takes it; to
  // the one plain link's node by a call of its own where there is one.
  // (Checking the stack's room first, as every hand-on does: see CallPlain.)
  [[gnu::always_inline]] void HandOnDefault(const Context& ctx, item::Item& item) {
    OutgoingDataHandler& out = *handler_;
    if (Node* next = out.DirectDefault()) {
      if (HasStackRoom()) [[likely]] {
        next->Process(ctx, item);
      } else {
        ProcessWithRoom(*next, ctx, item);
      }
      return;
    }
    if (out.DefaultLinks() > 1) item.MarkShared(true);
    if (HasStackRoom()) [[likely]] {
      out.Add(ctx, item, {});
    } else {
      AddWithRoom(out, ctx, item, {});
    }
  }

  // Sends `item` on the default path, marking it shared when more than one link takes it.
  void SendDefault(const Context& ctx, item::Item& item, int links) {
    if (links > 1) item.MarkShared(true);
    if (HasStackRoom()) [[likely]] {
      handler_->Add(ctx, item, "");
    } else {
      AddWithRoom(*handler_, ctx, item, "");
    }
    collector_.MeterOutputByPath(item, "");
  }

  std::string name_;
  nodespec::NodeSpec spec_;
  diagnostic::IOMetricCollector collector_;
  std::shared_ptr<diagnostic::Manager> diagnostics_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<OutgoingDataHandler> handler_;

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
};

// ---- the general node ------------------------------------------------------------------------

class GeneralNode final : public NodeBase<Node> {
 public:
  GeneralNode(const NodeView& runtime, std::string name,
              std::shared_ptr<processors::Processor> processor,
              std::shared_ptr<diagnostic::Manager> diagnostics, nodespec::NodeSpec spec)
      : NodeBase(runtime, std::move(name), std::move(diagnostics), std::move(spec)),
        processor_(std::move(processor)),
        health_manager_(runtime.health_manager) {
    const auto& paths =
        spec_.PredefinedPaths.empty() ? nodespec::DefaultPaths() : spec_.PredefinedPaths;
    for (const auto& p : paths) {
      if (p.Condition == kConditionAll) {
        success_.push_back(p.Name);
        failure_.push_back(p.Name);
      } else if (p.Condition == kConditionSuccess) {
        success_.push_back(p.Name);
      } else if (p.Condition == kConditionFailure) {
        failure_.push_back(p.Name);
      }
    }
    default_success_ = success_.size() == 1 && success_.front().empty();
    if (logger_ && logger_->TraceOn()) {
      logger_->Trace("Predefined paths: %#v, condition to paths map: %#v", paths, PathTable());
    }
  }

  // The call is metered once the item has gone on: its size in as it came, and out as the
  // nodes behind left it.
  void Process(const Context& ctx, item::Item& item) override {
    const int64_t in_bytes = diagnostic::FullSize(item);
    BatchResult<> held(*processor_, ctx, item);
    if (!held.Plain() || !default_success_) [[unlikely]] {
      SendResult(ctx, item, in_bytes, held.get());
      return;
    }
    // What most items take: the item itself on the default path, its only success path.
    HandOnDefault(ctx, item);
    collector_.MeterThrough(1, in_bytes, {}, 1, diagnostic::FullSize(item));
  }

  processors::Processor& processor() { return *processor_; }
  // The default path is the one success path: a plain result sends the item on there.
  bool DefaultOnly() const { return default_success_; }

  // Kept apart from Process, whose usual way stays short.
  // (Checking the stack's room first, as every hand-on does: see CallPlain.)
  [[gnu::noinline]] void SendResult(const Context& ctx, item::Item& item, int64_t in_bytes,
                                    processors::ProcessResult& result) {
    if (!HasStackRoom()) [[unlikely]] {
      WithStackRoom([&] { SendResult(ctx, item, in_bytes, result); });
      return;
    }
    const std::vector<std::string>* paths = PathsOf(ctx, result);
    if (paths == nullptr || paths->empty()) {
      collector_.MeterRawInput(1, in_bytes);
      return;
    }

    int links = Links(*paths);
    for (auto& out : result.Items) out->GiveUp();  // freed once handed on
    if (result.Items.empty()) {
      if (links > 1) item.MarkShared(true);
      for (const auto& p : *paths) handler_->Add(ctx, item, p);
      const int64_t bytes = diagnostic::FullSize(item);
      if (paths->size() == 1) {
        collector_.MeterThrough(1, in_bytes, paths->front(), 1, bytes);
        return;
      }
      collector_.MeterRawInput(1, in_bytes);
      for (const auto& p : *paths) collector_.MeterRawOutputByPath(1, bytes, p);
      return;
    }
    for (auto& out : result.Items) {
      if (links > 1) out->MarkShared(true);
      for (const auto& p : *paths) handler_->Add(ctx, *out, p);
    }
    collector_.MeterRawInput(1, in_bytes);
    std::vector<item::Item*> sent;
    sent.reserve(result.Items.size());
    for (auto& out : result.Items) sent.push_back(out.get());
    for (const auto& p : *paths) collector_.MeterOutputCollectionByPath(sent, p);
  }

  // The batch is metered once and processed item by item; each run of consecutive items bound
  // for the same paths is handed on as one batch and then metered, as single items would be.
  void ProcessBatch(const Context& ctx, ItemSpan items) override { Walk(ctx, items, nullptr); }

  // The same; a run bound for one link goes on owned when its items are all the caller's or
  // all the node's own replacements.
  Taken ProcessOwned(const Context& ctx, item::Items& items) override {
    return Walk(ctx, items, &items);
  }

  Result<void> Start(const Context& ctx) override {
    if (!FirstStart()) return {};
    return StartProcessor(ctx, processor_, health_manager_.get(), "Node");
  }

  Result<void> Stop(const Context& ctx) override {
    if (!FirstStop()) return {};
    return StopProcessor(ctx, *processor_, health_manager_.get(), "Node");
  }

 private:
  // Consecutive items of a batch that leave on the same paths.
  struct Run {
    const std::vector<std::string>* paths = nullptr;  // the node's, or `own_paths`
    std::vector<std::string> own_paths;               // a result's explicit paths
    EntryList<item::Item*> items;
    item::Items owned;  // replacement items, freed once delivered
    // For an owned batch: where each of `items` sits in the caller's batch (kReplacement for
    // one of `owned`).
    EntryList<size_t> slots;
    static constexpr size_t kReplacement = static_cast<size_t>(-1);
    // The caller's owned batch, every entry there and in order, stands for `items` and `slots`
    // (both left empty).
    bool whole = false;
    // The sizes of `items` as the processor left them, while every one was read (`sized`).
    BatchSize ahead;
    bool sized = false;
    // What the last delivery sent, as the nodes behind left it.
    BatchSize sent;
    // The batch's input while it is not metered yet.
    const BatchSize* in_due = nullptr;

    bool Takes(const std::vector<std::string>& p, bool explicit_paths) const {
      if (paths == nullptr) return false;
      return explicit_paths ? paths == &own_paths && own_paths == p : paths == &p;
    }
    void Start(const std::vector<std::string>* p, bool explicit_paths) {
      if (explicit_paths) {
        own_paths = *p;
        paths = &own_paths;
      } else {
        paths = p;
      }
    }
  };

  // Where a result sends its items; nullptr when they are dropped. Logs a failure.
  const std::vector<std::string>* PathsOf(const Context& ctx,
                                          const processors::ProcessResult& result) const {
    // Kept paths stay as long as the processor: a run may hold them as it holds the node's.
    if (const std::vector<std::string>& named = result.RoutePaths(); !named.empty()) return &named;
    if (!result.StopProcessing || !result.Items.empty()) {
      TraceResolved(ctx, kConditionSuccess, success_);
      return &success_;
    }
    if (!result.Error) return nullptr;
    if (logger_ && !result.ErrorLogged) {
      if (logger_->TraceOn()) {
        logger_->TraceC(ctx,
                        "Node: %s had an error while processing an item due to an error, err: %v",
                        name_, result.Error->message());
      }
      TraceResolved(ctx, kConditionFailure, failure_);
      if (!failure_.empty()) {
        logger_->WarnC(ctx,
                       "Node: %s had an error while processing an item due to an error, err: %v",
                       name_, result.Error->message());
      } else {
        logger_->ErrorC(ctx, "Node: %s will stop processing an item due to an error, err: %v",
                        name_, result.Error->message());
      }
    }
    return &failure_;
  }

  // The condition-to-paths table of the node's spec, for its trace lines.
  std::map<std::string, std::vector<std::string>> PathTable() const {
    std::map<std::string, std::vector<std::string>> table;
    if (!success_.empty()) table[std::string(kConditionSuccess)] = success_;
    if (!failure_.empty()) table[std::string(kConditionFailure)] = failure_;
    return table;
  }
  // The paths a result resolved to by its condition. The plain result of a node whose one
  // success path is the default path is handed on without a resolution, and so without this line.
  void TraceResolved(const Context& ctx, std::string_view condition,
                     const std::vector<std::string>& resolved) const {
    if (logger_ && logger_->TraceOn()) {
      logger_->TraceC(ctx, "Condition to paths map: %#v, condition: %s, resolved paths: %#v",
                      PathTable(), condition, resolved);
    }
  }

  int Links(const std::vector<std::string>& paths) const {
    int links = 0;
    for (const auto& p : paths) links += handler_->NumberOfLinks(p);
    return links;
  }

  // A lent batch (`owner` null) or the caller's owned one (`owner` == &items); what of the
  // caller's items the nodes behind took comes back.
  template <class Batch>
  Taken Walk(const Context& ctx, Batch& items, item::Items* owner) {
    const BatchSize in = TakeTold(this, items);
    if (in.items == 0) return {};
    // Told back last, once the batch's bracket has closed too.
    struct TellAtEnd {
      const Node* node;
      const Batch& items;
      std::optional<BatchSize> size;
      ~TellAtEnd() {
        if (size) TellBack(node, items, *size);
      }
    } tell_at_end{this, items, std::nullopt};
    struct Bracket {
      processors::Processor& p;
      explicit Bracket(processors::Processor& processor) : p(processor) { p.BeginBatch(); }
      ~Bracket() { p.EndBatch(); }
      Bracket(const Bracket&) = delete;
      Bracket& operator=(const Bracket&) = delete;
    } bracket(*processor_);
    Taken taken;
    Run run;
    // The input is metered with the first delivery on one path, in the same step; else as the
    // walk ends.
    run.in_due = &in;
    struct MeterDue {
      diagnostic::IOMetricCollector& collector;
      const Run& run;
      ~MeterDue() {
        if (run.in_due != nullptr) collector.MeterRawInput(run.in_due->items, run.in_due->bytes);
      }
    } meter_due{collector_, run};
    size_t i = 0;
    std::optional<Error> failed;  // what the processor threw at item i
    const bool all_there = static_cast<size_t>(in.items) == items.size();
    if (PassedOn(ctx, items, owner, all_there, run, i, failed)) {
      if (!failed) return Deliver(ctx, run, owner);
      processors::ProcessResult result;
      result.StopProcessing = true;
      result.Error = std::move(failed);
      if (item::Item* it = EntryOf(items[i])) Add(ctx, it, i, result, run, owner, taken);
      ++i;
    }
    if (i < items.size()) run.items.reserve(items.size());  // mostly the whole batch is one run
    // Mostly every item passes: the run of the success paths is there from the start, and where
    // it goes to one node by a plain call, the sizes that node would read are read here, as each
    // item leaves the processor.
    constexpr bool kOwned = std::is_same_v<Batch, item::Items>;
    bool all_passed = i == 0;  // every entry so far went on as it came, in the one run
    if (run.paths == nullptr && !success_.empty()) run.Start(&success_, false);
    const bool tell = !kOwned && default_success_ && handler_->DirectDefault() != nullptr;
    run.sized = tell && run.items.empty();
    processors::Processor& processor = *processor_;
    const size_t n = items.size();
    bool on_success = run.paths == &success_;
    int64_t ahead_bytes = 0;  // the sizes of the run's items, while `run.sized`
    for (; i < n; ++i) {
      item::Item* it = EntryOf(items[i]);
      if (it == nullptr) [[unlikely]] {
        all_passed = false;
        continue;
      }
      BatchResult<> held(processor, ctx, *it);
      if (held.Plain() && on_success) [[likely]] {
        // The item itself, on to the run it joins.
        run.items.push_back(it);
        if constexpr (kOwned) run.slots.push_back(i);
        if (tell) ahead_bytes += diagnostic::FullSize(*it);
        continue;
      }
      all_passed = false;
      run.sized = false;
      Add(ctx, it, i, held.get(), run, owner, taken);
      on_success = run.paths == &success_;
    }
    if (run.sized) run.ahead = {static_cast<int64_t>(run.items.size()), ahead_bytes};
    taken += Deliver(ctx, run, owner);
    // Every entry went on, in order, in the one run: what it sent is what this node was handed.
    if (!kOwned && all_passed) tell_at_end.size = run.sent;
    return taken;
  }

  // What `result`, the processor's for `it` (entry `i` of the batch), makes of it: it joins the
  // run of its paths, which starts afresh (the run before delivered) where the paths differ.
  [[gnu::always_inline]] void Add(const Context& ctx, item::Item* it, size_t i,
                                  processors::ProcessResult& result, Run& run, item::Items* owner,
                                  Taken& taken) {
    const std::vector<std::string>* paths = PathsOf(ctx, result);
    if (paths == nullptr || paths->empty()) return;
    if (!run.Takes(*paths, paths == &result.Paths)) {
      taken += Deliver(ctx, run, owner);
      run.Start(paths, paths == &result.Paths);
    }
    if (result.Items.empty()) {
      run.items.push_back(it);
      if (owner != nullptr) run.slots.push_back(i);
      return;
    }
    for (auto& out : result.Items) {
      out->GiveUp();  // freed once handed on
      run.items.push_back(out.get());
      if (owner != nullptr) run.slots.push_back(Run::kReplacement);
      run.owned.push_back(std::move(out));
    }
  }

  // The batch through the processor in one call where it takes it so (PassOrDrop): the items
  // it passes form the run on the success paths, as their results one by one would (the
  // caller's whole batch without a copy of its entries, where each is there and passes); `i`
  // ends where the item-by-item walk goes on: past the batch, or at the item the processor
  // threw at (`failed`, for the walk to send as that item's failure). False when the processor
  // takes no batch.
  template <class Batch>
  bool PassedOn(const Context& ctx, Batch& items, item::Items* owner, bool all_there, Run& run,
                size_t& i, std::optional<Error>& failed) {
    std::vector<size_t> dropped;
    size_t done = 0;
    try {
      if (!processor_->PassOrDrop(ctx, std::span(items), dropped, done)) return false;
    } catch (const std::exception& e) {
      failed = ProcessorFailure(*processor_, &e);
    } catch (...) {
      failed = ProcessorFailure(*processor_, nullptr);
    }
    if (failed && done >= items.size()) {
      // Thrown past the last item: no item failed.
      if (logger_) logger_->ErrorC(ctx, "%s", failed->message());
      failed.reset();
    }
    i = failed ? done : items.size();
    if (success_.empty()) return true;  // passed items go nowhere
    run.Start(&success_, false);
    if (!failed && dropped.empty() && all_there && owner != nullptr) {
      run.whole = true;
      return true;
    }
    run.items.reserve(items.size());
    auto next_drop = dropped.begin();
    for (size_t k = 0; k < i; ++k) {
      item::Item* it = EntryOf(items[k]);
      if (next_drop != dropped.end() && *next_drop == k) {
        ++next_drop;
        continue;
      }
      if (it == nullptr) continue;
      run.items.push_back(it);
      if (owner != nullptr) run.slots.push_back(k);
    }
    return true;
  }

  // Hands the run on and meters it: each item on every path in turn, a run for one path as one
  // batch; the sizes are read once the nodes behind have handled the items. A run for one link
  // whose items have one owner (the caller, or this node) goes on owned: what the nodes behind
  // leave is put back and metered, what they took is metered by the count they return, which
  // comes back to the caller when the items were its own.
  // (Checking the stack's room first, as every hand-on does: see CallPlain.)
  Taken Deliver(const Context& ctx, Run& run, item::Items* owner) {
    if (run.items.empty() && !run.whole) return {};
    if (!HasStackRoom()) [[unlikely]]
      return DeliverWithRoom(ctx, run, owner);
    const std::vector<std::string>& paths = *run.paths;
    const int links = Links(paths);
    if (run.whole && paths.size() != 1) {
      // Handed on lent: the run's entries listed after all.
      run.whole = false;
      run.items.reserve(owner->size());
      for (size_t k = 0; k < owner->size(); ++k) {
        run.items.push_back((*owner)[k].get());
        run.slots.push_back(k);
      }
    }
    const bool callers = run.owned.empty();
    Taken taken;
    BatchSize sent;
    if (run.whole ||
        (owner != nullptr && paths.size() == 1 && callers && run.slots.size() == owner->size())) {
      // The caller's whole batch, in order: it goes on as it is (to several links, shared).
      // Every entry is there, so when the nodes behind took as many, none is left to read.
      if (links > 1) MarkAllShared(*owner);
      taken = handler_->AddOwned(ctx, *owner, paths.front());
      if (static_cast<size_t>(taken.items) != owner->size()) sent = SizeOf(*owner);
      sent += taken;
    } else if (owner != nullptr && paths.size() == 1 && links == 1 &&
               (callers || run.owned.size() == run.items.size())) {
      item::Items batch;
      if (callers) {
        batch.reserve(run.slots.size());
        for (size_t slot : run.slots) batch.push_back(std::move((*owner)[slot]));
      } else {
        batch.swap(run.owned);
      }
      const Taken down = handler_->AddOwned(ctx, batch, paths.front());
      sent = SizeOf(batch);
      sent += down;
      if (callers) {
        for (size_t k = 0; k < batch.size(); ++k) {
          if (batch[k] != nullptr) (*owner)[run.slots[k]] = std::move(batch[k]);
        }
        taken = down;
      }
    } else {
      if (links > 1) MarkAllShared(run.items);
      Node* next = paths.size() == 1 && paths.front().empty() ? handler_->DirectDefault() : nullptr;
      if (next != nullptr) {
        sent = CallPlain(ctx, *next, run.items, run.sized ? &run.ahead : nullptr);
      } else if (paths.size() == 1) {
        handler_->AddBatch(ctx, run.items, paths.front());
        sent = SizeOf(run.items);
      } else {
        for (item::Item* it : run.items) {
          for (const auto& p : paths) handler_->Add(ctx, *it, p);
        }
        sent = SizeOf(run.items);
      }
    }
    if (run.in_due != nullptr && paths.size() == 1) {
      collector_.MeterThrough(run.in_due->items, run.in_due->bytes, paths.front(), sent.items,
                              sent.bytes);
      run.in_due = nullptr;
    } else {
      for (const auto& p : paths) collector_.MeterRawOutputByPath(sent.items, sent.bytes, p);
    }
    run.items.clear();
    run.owned.clear();
    run.slots.clear();
    run.paths = nullptr;
    run.whole = false;
    run.ahead = {};
    run.sized = false;
    run.sent = sent;
    return taken;
  }

  // Deliver on a fresh stack segment; out of Deliver's way.
  [[gnu::noinline, gnu::cold]] Taken DeliverWithRoom(const Context& ctx, Run& run,
                                                     item::Items* owner) {
    Taken taken;
    WithStackRoom([&] { taken = Deliver(ctx, run, owner); });
    return taken;
  }

  std::shared_ptr<processors::Processor> processor_;
  std::shared_ptr<model::HealthManager> health_manager_;
  std::vector<std::string> success_;
  std::vector<std::string> failure_;
  bool default_success_ = false;  // the default path is the one success path
};

// ---- the input node --------------------------------------------------------------------------

// ---- a synchronous run ----------------------------------------------------------------------

// The nodes an input hands an item to by plain calls, each the only link of the default path of
// the one before: processing nodes whose default path is their one success path, then an output
// node or some other node. The input runs it as one loop, calling each processor in turn where
// every node would otherwise call the next from inside its own call, and meters every node in
// one step once the item is done, each as its own Process would: in, the item as the node before
// left it; out, as the nodes behind left it (an output node: as it came). A result other than
// the item itself on the default path is sent on by its node as its Process sends one, and the
// nodes before are metered then. Made when the input starts, from the links the graph was
// assembled with.
class SyncRun {
 public:
  static constexpr size_t kMaxSteps = 8;

  // Null where the input's default path has no plain link.
  static std::unique_ptr<SyncRun> Of(NodeBase<InputNode>& input);

  // Runs the item through; the run's shape is fixed when it is made, so each shape has its own
  // code, whose loops the compiler lays out flat.
  void Process(const Context& ctx, item::Item& item) const { run_(*this, ctx, item); }

 private:
  using RunFn = void (*)(const SyncRun&, const Context&, item::Item&);

  template <size_t kGeneral, bool kOutput>
  static void Run(const SyncRun& run, const Context& ctx, item::Item& item) {
    int64_t in[kGeneral + 1];  // what came to each processing node, then to the end
    in[0] = item.FullBytes();
    // A plain result owns nothing: it ends without its destructor (see BatchResult).
    alignas(processors::ProcessResult) unsigned char storage[sizeof(processors::ProcessResult)];
#pragma GCC unroll 8
    for (size_t k = 0; k < kGeneral; ++k) {
      auto* result =
          new (storage) processors::ProcessResult(SafeProcess(*run.processors_[k], ctx, item));
      if (!IsPlain(*result)) [[unlikely]] {
        run.Divert(ctx, item, k, in, *result);
        return;
      }
      in[k + 1] = item.FullBytes();
    }
    if constexpr (kOutput) {
      // Not read: an output node routes nothing.
      auto* done = new (storage) processors::ProcessResult(SafeProcess(*run.output_, ctx, item));
      if (OwnsStorage(*done)) [[unlikely]]
        std::destroy_at(done);
    } else if (HasStackRoom()) [[likely]] {
      run.last_->Process(ctx, item);
    } else {
      ProcessWithRoom(*run.last_, ctx, item);
    }
    run.Meter<kGeneral, kOutput>(in, item.FullBytes());
  }

  template <size_t... kGeneral>
  static RunFn RunOf(size_t general, bool output, std::index_sequence<kGeneral...>) {
    static constexpr RunFn kWithOutput[] = {&Run<kGeneral, true>...};
    static constexpr RunFn kWithout[] = {&Run<kGeneral, false>...};
    return output ? kWithOutput[general] : kWithout[general];
  }

  // Every node of the run, as the item went through them all: `in` as above, `out` its size now.
  template <size_t kGeneral, bool kOutput>
  [[gnu::always_inline]] void Meter(const int64_t* in, int64_t out) const {
    using metrics::RateWindowGroup;
    const int row = RateWindowGroup::ThreadRow();
    if (row == 0 || !grouped_.load(std::memory_order_acquire)) [[unlikely]] {
      MeterEach(in, out);
      return;
    }
    constexpr size_t kMeters = 1 + kGeneral + (kOutput ? 1 : 0);
    RateWindowGroup* const* group = groups_;
    group[0]->BumpFirstFourAt(row, 1, in[0], 1, in[0]);
#pragma GCC unroll 8
    for (size_t k = 0; k < kGeneral; ++k) group[k + 1]->BumpFirstFourAt(row, 1, in[k], 1, out);
    if constexpr (kOutput) {
      group[kGeneral + 1]->BumpFirstFourAt(row, 1, in[kGeneral], 1, in[kGeneral]);
    }
    // Every count before the looks at the tasks, as RateWindowGroup::AddFirstFour orders them.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    uint64_t running = RateWindowGroup::kFirstFourBits;
#pragma GCC unroll 10
    for (size_t k = 0; k < kMeters; ++k) running &= running_[k]->load(std::memory_order_relaxed);
    if (running != RateWindowGroup::kFirstFourBits) [[unlikely]]
      StartIdle();
  }

  // The same through each node's collector; notes when every one counts in its group's first
  // columns, from when Meter adds there itself.
  [[gnu::noinline]] void MeterEach(const int64_t* in, int64_t out) const {
    collectors_[0]->MeterThrough(1, in[0], {}, 1, in[0]);
    for (size_t k = 0; k < general_; ++k) collectors_[k + 1]->MeterThrough(1, in[k], {}, 1, out);
    if (output_ != nullptr) {
      collectors_[general_ + 1]->MeterThrough(1, in[general_], {}, 1, in[general_]);
    }
    if (grouped_.load(std::memory_order_relaxed) || !metrics::RateWindowGroup::RowsInPlace()) {
      return;
    }
    for (size_t k = 0; k < meters_; ++k) {
      if (!collectors_[k]->DefaultFirst()) return;
    }
    grouped_.store(true, std::memory_order_release);
  }

  [[gnu::noinline]] void StartIdle() const {
    for (size_t k = 0; k < meters_; ++k) {
      if (!groups_[k]->FirstFourRunning()) groups_[k]->StartIdleFirstFour();
    }
  }

  // Processing node k had a result other than the item on its default path: it sends it on as
  // its Process would, and the nodes before it are metered with what the item is now.
  [[gnu::noinline]] void Divert(const Context& ctx, item::Item& item, size_t k, const int64_t* in,
                                processors::ProcessResult& result) const {
    struct End {
      processors::ProcessResult& result;
      ~End() { std::destroy_at(&result); }
    } end{result};
    nodes_[k]->SendResult(ctx, item, in[k], result);
    const int64_t out = item.FullBytes();
    collectors_[0]->MeterThrough(1, in[0], {}, 1, in[0]);
    for (size_t j = 0; j < k; ++j) collectors_[j + 1]->MeterThrough(1, in[j], {}, 1, out);
  }

  processors::Processor* processors_[kMaxSteps] = {};  // the processing nodes'
  GeneralNode* nodes_[kMaxSteps] = {};
  size_t general_ = 0;                       // how many there are
  processors::Processor* output_ = nullptr;  // the output node's, where one ends the run
  Node* last_ = nullptr;                     // the node that ends it otherwise, by its Process
  // The input's meters, then each processing node's, then the output node's.
  diagnostic::IOMetricCollector* collectors_[kMaxSteps + 2] = {};
  metrics::RateWindowGroup* groups_[kMaxSteps + 2] = {};
  const std::atomic<uint64_t>* running_[kMaxSteps + 2] = {};  // each group's RunningBits()
  size_t meters_ = 0;
  mutable std::atomic<bool> grouped_{false};  // every collector counts in columns 0 to 3
  RunFn run_ = nullptr;
};

class InputNodeImpl final : public NodeBase<InputNode> {
 public:
  InputNodeImpl(const NodeView& runtime, std::string name,
                std::shared_ptr<WatchMaster> watch_master,
                std::shared_ptr<diagnostic::Manager> diagnostics, nodespec::NodeSpec spec,
                model::SourceDef source)
      : NodeBase(runtime, std::move(name), std::move(diagnostics), std::move(spec)),
        source_(std::move(source)),
        watch_master_(std::move(watch_master)) {}

  std::shared_ptr<InputNode> SharedInputNode() override { return this->shared_from_this(); }

  // Through the run of nodes behind where there is one; else metered in one step once the item
  // has gone on.
  void Process(const Context& ctx, item::Item& item) override {
    if (const SyncRun* run = sync_.load(std::memory_order_acquire)) [[likely]] {
      run->Process(ctx, item);
      return;
    }
    HandOnAlone(ctx, item);
  }

  // Metered once, handed on in one call (by a plain one where the default path has one plain
  // link, telling the node there the sizes read here).
  // (Checking the stack's room first, as every hand-on does: see CallPlain.)
  void ProcessBatch(const Context& ctx, ItemSpan items) override {
    HandOn(items, [&](const BatchSize& in) {
      if (Node* next = handler_->DirectDefault()) {
        CallPlain(ctx, *next, items, &in);
      } else if (HasStackRoom()) [[likely]] {
        handler_->AddBatch(ctx, items, "");
      } else {
        AddBatchWithRoom(*handler_, ctx, items, "");
      }
      return Taken{};
    });
  }
  Taken ProcessOwned(const Context& ctx, item::Items& items) override {
    return HandOn(items, [&](const BatchSize&) {
      if (HasStackRoom()) [[likely]] {
        return handler_->AddOwned(ctx, items, "");
      }
      return AddOwnedWithRoom(*handler_, ctx, items, "");
    });
  }

  Result<void> Start(const Context& ctx) override {
    if (!FirstStart()) return {};
    // The links are all there by now: the graph is assembled before it starts.
    sync_owned_ = SyncRun::Of(*this);
    sync_.store(sync_owned_.get(), std::memory_order_release);
    if (watch_master_) {
      if (auto added = watch_master_->Add(ctx, *this, source_); !added) {
        return Errorf("failed to add node: %s to watch master, err: %v", name_, added.error());
      }
    }
    added_ = true;
    RegisterDiagnostics();
    if (logger_) logger_->Debug("Input node: %s started", name_);
    return {};
  }

  Result<void> Stop(const Context& ctx) override {
    if (!FirstStop()) return {};
    // A source the watch master refused was never added, so there is nothing to remove.
    if (watch_master_ && added_) {
      if (auto removed = watch_master_->Remove(ctx, *this, source_); !removed) {
        return Errorf("failed to remove node: %s from watch master, err: %v", name_,
                      removed.error());
      }
    }
    collector_.Stop();
    DeregisterDiagnostics();
    if (logger_) logger_->Debug("Input node: %s stopped", name_);
    return {};
  }

 private:
  [[gnu::noinline]] void HandOnAlone(const Context& ctx, item::Item& item) {
    const int64_t bytes = diagnostic::FullSize(item);
    HandOnDefault(ctx, item);
    collector_.MeterThrough(1, bytes, "", 1, bytes);
  }

  template <class Batch, class Send>
  Taken HandOn(const Batch& items, Send send) {
    const BatchSize in = SizeOf(items);
    if (in.items == 0) return {};
    if (handler_->NumberOfLinks("") > 1) MarkAllShared(items);
    const Taken taken = send(in);
    collector_.MeterThrough(in.items, in.bytes, "", in.items, in.bytes);
    return taken;
  }

  model::SourceDef source_;
  std::shared_ptr<WatchMaster> watch_master_;
  bool added_ = false;
  std::unique_ptr<SyncRun> sync_owned_;
  std::atomic<const SyncRun*> sync_{nullptr};  // the run Process takes, once started
};

// ---- the buffer node -------------------------------------------------------------------------

class BufferNodeImpl final : public NodeBase<BufferNode> {
 public:
  BufferNodeImpl(const NodeView& runtime, std::string name,
                 std::shared_ptr<processors::BufferProcessor> processor,
                 std::shared_ptr<diagnostic::Manager> diagnostics, nodespec::NodeSpec spec)
      : NodeBase(runtime, std::move(name), std::move(diagnostics), std::move(spec)),
        processor_(std::move(processor)),
        health_manager_(runtime.health_manager),
        item_factory_(runtime.item_factory) {}

  void Process(const Context& ctx, item::Item& item) override {
    Producing producing(this, 1);
    collector_.MeterInput(item);
    Handle(ctx, item);
  }

  void ProcessBatch(const Context& ctx, ItemSpan items) override {
    Producing producing(this, items.size());
    const BatchSize in = SizeOf(items);
    if (in.items == 0) return;
    collector_.MeterRawInput(in.items, in.bytes);
    HandleLent(ctx, items);
  }

  // A processor that keeps items takes them out of the batch itself; what came in is what it
  // took and what it left, whose sizes it does not change.
  Taken ProcessOwned(const Context& ctx, item::Items& items) override {
    Producing producing(this, items.size());
    if (items.empty()) return {};
    Taken taken;
    if (Guarded(ctx, [&](std::vector<Error>& failed) {
          return processor_->ProcessOwned(ctx, items, taken, failed);
        })) {
      BatchSize in = taken;
      if (static_cast<size_t>(taken.items) != items.size()) in += SizeOf(items);
      if (in.items != 0) collector_.MeterRawInput(in.items, in.bytes);
      return taken;
    }
    const BatchSize in = SizeOf(items);
    if (in.items == 0) return {};
    collector_.MeterRawInput(in.items, in.bytes);
    HandleLent(ctx, Lend(items));
    return {};
  }

  bool KeepsOwned() const override { return processor_->KeepsOwned(); }
  bool HandsOnLater() const override { return processor_->HandsOnLater(); }

  // The flushed items are the buffer's own and freed once handed on: they go on given up.
  void Flush(const Context& ctx, item::Items items, bool multi) override {
    WalkCold(items, AheadWhole, [](std::unique_ptr<item::Item>& i) { i->GiveUp(); });
    if (multi && item_factory_) {
      SendBatch(ctx, item_factory_->CreateMultiItem(std::move(items)), true);
      return;
    }
    int links = handler_->NumberOfLinks("");
    for (auto& i : items) SendDefault(ctx, *i, links);
  }

  // The same for a batch the buffer gave up and measured as it kept it: no item is read here.
  void FlushKept(const Context& ctx, KeptBatch kept) override {
    if (!item_factory_) {
      Flush(ctx, std::move(kept.items), true);
      return;
    }
    SendBatch(ctx,
              item_factory_->CreateMultiItemOf(std::move(kept.items), std::move(kept.total),
                                               kept.any_shared),
              kept.any_ack);
  }

  Result<void> Start(const Context& ctx) override {
    if (!FirstStart()) return {};
    processor_->SetFlusher(this);
    return StartProcessor(ctx, processor_, health_manager_.get(), "Buffer node");
  }

  Result<void> Stop(const Context& ctx) override {
    if (!FirstStop()) return {};
    auto stopped = StopProcessor(ctx, *processor_, health_manager_.get(), "Buffer node");
    processor_->SetFlusher(nullptr);
    FreeParked(SIZE_MAX);
    return stopped;
  }

 private:
  // Hands a flush's multi-item on; a producer's flush parks its lines (see Park), letting go of
  // their acknowledgements where `acks` says they may hold some.
  void SendBatch(const Context& ctx, std::unique_ptr<item::MultiItem> batch, bool acks) {
    batch->GiveUp();
    SendDefault(ctx, *batch, handler_->NumberOfLinks(""));
    if (producing_node == this) Park(batch->ReleaseItems(), acks);
  }

  // The node a batch on this task is being handed to: a flush made inside that call is the
  // producer's own (the buffer reached its limit with the producer's lines).
  static thread_local const BufferNodeImpl* producing_node;

  // Marks a producer's call for its length, and frees as many as its batch holds of what earlier
  // flushes parked (see Park). Producers that hand on a line at a time owe their lines until
  // kFreeParkedAtLeast are owed, which are then freed in one go: one lock for them all.
  static constexpr size_t kFreeParkedAtLeast = 32;
  class Producing {
   public:
    Producing(BufferNodeImpl* node, size_t batch) : before_(producing_node) {
      producing_node = node;
      if (node->parked_count_.load(std::memory_order_relaxed) > 0) {
        // A count lost to a producer on another thread only delays the freeing: the next flush
        // and the stop free what is left.
        const size_t owed =
            node->parked_owed_.load(std::memory_order_relaxed) + std::max<size_t>(batch, 1);
        if (owed < kFreeParkedAtLeast) {
          node->parked_owed_.store(owed, std::memory_order_relaxed);
        } else {
          node->parked_owed_.store(0, std::memory_order_relaxed);
          node->FreeParked(owed);
        }
      }
    }
    ~Producing() { producing_node = before_; }
    Producing(const Producing&) = delete;
    Producing& operator=(const Producing&) = delete;

   private:
    const BufferNodeImpl* before_;
  };

  // The lines a producer's flush handed on are done with once the flush returns. Freed there all
  // at once (a whole buffer of them, far more than the caches hold), the lines made next would
  // be made in blocks freed a buffer ago, long gone from the cache. So they go to the producers'
  // next batches, which free them in the order made, as many as each batch holds: the lines made
  // after a batch are made in the blocks it just freed. What the lines hold for others goes now,
  // as it went when they were freed here: their acknowledgements. A flush of the buffer's own
  // task (its interval, its stop) frees what it handed on itself, as does a stop what is left.
  void Park(item::Items done, bool acks) {
    if (done.empty()) return;
    if (acks) {
      WalkCold(done, AheadAck, [](std::unique_ptr<item::Item>& i) {
        if (i) i->SetAck(nullptr);
      });
    }
    item::Items before;
    {
      std::lock_guard lock(parked_mu_);
      // At most one flush waits: what a new flush finds is freed at once, below.
      before.swap(parked_);
      parked_head_ = 0;
      parked_ = std::move(done);
      parked_count_.store(parked_.size(), std::memory_order_relaxed);
    }
  }

  // Frees up to `n` parked lines, oldest first, outside the lock.
  void FreeParked(size_t n) {
    thread_local item::Items freeing;
    {
      std::lock_guard lock(parked_mu_);
      const size_t take = std::min(n, parked_.size() - parked_head_);
      auto from = parked_.begin() + static_cast<std::ptrdiff_t>(parked_head_);
      freeing.assign(std::make_move_iterator(from),
                     std::make_move_iterator(from + static_cast<std::ptrdiff_t>(take)));
      parked_head_ += take;
      if (parked_head_ == parked_.size()) {
        parked_.clear();
        parked_head_ = 0;
      }
      parked_count_.store(parked_.size() - parked_head_, std::memory_order_relaxed);
    }
    WalkCold(freeing, AheadWhole, [](std::unique_ptr<item::Item>& i) { i.reset(); });
    freeing.clear();
  }

  void Handle(const Context& ctx, item::Item& item) {
    auto result = SafeProcess(*processor_, ctx, item);
    if (result.StopProcessing && result.Error && !result.ErrorLogged && logger_) {
      logger_->ErrorC(ctx, "%s", result.Error->message());
    }
  }

  // The batch in one call where the processor takes it so, else item by item.
  void HandleLent(const Context& ctx, ItemSpan items) {
    if (Guarded(ctx, [&](std::vector<Error>& failed) {
          return processor_->ProcessBatch(ctx, items, failed);
        })) {
      return;
    }
    for (item::Item* it : items) {
      if (it != nullptr) Handle(ctx, *it);
    }
  }

  // One of the processor's batch calls, `call(failed)`; its failures (an escaping exception
  // among them) are logged. False when the processor did not take the batch.
  template <class Call>
  bool Guarded(const Context& ctx, Call call) {
    std::vector<Error> failed;
    bool taken = false;
    try {
      taken = call(failed);
    } catch (const std::exception& e) {
      failed.push_back(ProcessorFailure(*processor_, &e));
      taken = true;
    } catch (...) {
      failed.push_back(ProcessorFailure(*processor_, nullptr));
      taken = true;
    }
    if (logger_) {
      for (const auto& err : failed) logger_->ErrorC(ctx, "%s", err.message());
    }
    return taken;
  }

  std::shared_ptr<processors::BufferProcessor> processor_;
  std::shared_ptr<model::HealthManager> health_manager_;
  std::shared_ptr<item::Factory> item_factory_;

  std::mutex parked_mu_;
  item::Items parked_;  // a producer's last flush, freed from parked_head_ on
  size_t parked_head_ = 0;
  std::atomic<size_t> parked_count_{0};  // what is left of it, read without the lock
  std::atomic<size_t> parked_owed_{0};   // lines handed on since parked lines were last freed
};

thread_local const BufferNodeImpl* BufferNodeImpl::producing_node = nullptr;

// ---- the output node -------------------------------------------------------------------------

class OutputNode final : public NodeBase<Node> {
 public:
  OutputNode(const NodeView& runtime, std::string name,
             std::shared_ptr<processors::Processor> processor,
             std::shared_ptr<diagnostic::Manager> diagnostics, nodespec::NodeSpec spec)
      : NodeBase(runtime, std::move(name), std::move(diagnostics), std::move(spec)),
        processor_(std::move(processor)) {}

  void Process(const Context& ctx, item::Item& item) override {
    const int64_t bytes = diagnostic::FullSize(item);
    { BatchResult<false> done(*processor_, ctx, item); }
    collector_.MeterThrough(1, bytes, "", 1, bytes);
  }

  void ProcessBatch(const Context& ctx, ItemSpan items) override { Output(ctx, items); }
  // Nothing is kept past the call: an owned batch is handled as a lent one.
  Taken ProcessOwned(const Context& ctx, item::Items& items) override {
    Output(ctx, items);
    return {};
  }
  // An output node has no fan-out.
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  processors::Processor& processor() { return *processor_; }

  Result<void> Start(const Context& ctx) override {
    if (!FirstStart()) return {};
    // The processor starts its destination: nothing is sent before the node starts. The
    // diagnostics are registered also when the start failed; the stop undoes them.
    auto started = processor_->Start(ctx);
    RegisterDiagnostics();
    if (!started) return started;
    if (logger_) logger_->Debug("Output node: %s started", name_);
    return {};
  }

  Result<void> Stop(const Context& ctx) override {
    if (!FirstStop()) return {};
    collector_.Stop();
    DeregisterDiagnostics();
    if (auto stopped = processor_->Stop(ctx); !stopped) return stopped;
    if (logger_) logger_->Debug("Output node: %s stopped", name_);
    return {};
  }

 private:
  // Where the caller told the batch's sizes, it is told back what they are once each item is
  // done with, read as it is.
  template <class Batch>
  void Output(const Context& ctx, const Batch& items) {
    bool told = false;
    const BatchSize in = TakeTold(this, items, &told);
    if (in.items == 0) return;
    processors::Processor& processor = *processor_;
    if (told) {
      BatchSize after;
      for (const auto& it : items) {
        if (it == nullptr) continue;
        { BatchResult<false> done(processor, ctx, *it); }
        ++after.items;
        after.bytes += diagnostic::FullSize(*it);
      }
      TellBack(this, items, after);
    } else {
      for (const auto& it : items) {
        if (it != nullptr) BatchResult<false> done(processor, ctx, *it);
      }
    }
    collector_.MeterThrough(in.items, in.bytes, "", in.items, in.bytes);
  }

  std::shared_ptr<processors::Processor> processor_;
};

std::unique_ptr<SyncRun> SyncRun::Of(NodeBase<InputNode>& input) {
  Node* next = input.DirectNext();
  if (next == nullptr) return nullptr;
  auto run = std::make_unique<SyncRun>();
  run->collectors_[run->meters_++] = &input.Collector();
  for (;;) {
    auto* general = dynamic_cast<GeneralNode*>(next);
    if (general != nullptr && general->DefaultOnly() && general->DirectNext() != nullptr &&
        run->general_ < kMaxSteps) {
      run->processors_[run->general_] = &general->processor();
      run->nodes_[run->general_++] = general;
      run->collectors_[run->meters_++] = &general->Collector();
      next = general->DirectNext();
      continue;
    }
    if (auto* output = dynamic_cast<OutputNode*>(next)) {
      run->output_ = &output->processor();
      run->collectors_[run->meters_++] = &output->Collector();
    } else {
      run->last_ = next;
    }
    break;
  }
  for (size_t k = 0; k < run->meters_; ++k) {
    run->groups_[k] = &run->collectors_[k]->Group();
    run->running_[k] = &run->groups_[k]->RunningBits();
  }
  run->run_ =
      RunOf(run->general_, run->output_ != nullptr, std::make_index_sequence<kMaxSteps + 1>());
  return run;
}

}  // namespace

NodeView NodeView::From(const item::GraphServices& services) {
  return NodeView{services.run.health_manager,
                  services.run.settings ? services.run.settings->Tag : std::string(),
                  services.item_factory, services.run.logger, services.run.clock};
}

NoOpOutgoingDataHandler::NoOpOutgoingDataHandler(Node* from)
    : name_(Sprintf("|from=%s|", from ? from->Name() : std::string())), from_(from) {
  known_default_links_ = 0;
}

std::shared_ptr<Node> NewNode(const NodeView& runtime, std::string name,
                              std::shared_ptr<processors::Processor> processor,
                              std::shared_ptr<diagnostic::Manager> diagnostics,
                              nodespec::NodeSpec spec) {
  return std::make_shared<GeneralNode>(runtime, std::move(name), std::move(processor),
                                       std::move(diagnostics), std::move(spec));
}

std::shared_ptr<InputNode> NewInputNode(const NodeView& runtime, std::string name,
                                        std::shared_ptr<WatchMaster> watch_master,
                                        std::shared_ptr<diagnostic::Manager> diagnostics,
                                        nodespec::NodeSpec spec, model::SourceDef source) {
  return std::make_shared<InputNodeImpl>(runtime, std::move(name), std::move(watch_master),
                                         std::move(diagnostics), std::move(spec),
                                         std::move(source));
}

std::shared_ptr<BufferNode> NewBufferNode(const NodeView& runtime, std::string name,
                                          std::shared_ptr<processors::BufferProcessor> processor,
                                          std::shared_ptr<diagnostic::Manager> diagnostics,
                                          nodespec::NodeSpec spec) {
  return std::make_shared<BufferNodeImpl>(runtime, std::move(name), std::move(processor),
                                          std::move(diagnostics), std::move(spec));
}

std::shared_ptr<Node> NewOutputNode(const NodeView& runtime, std::string name,
                                    std::shared_ptr<processors::Processor> processor,
                                    std::shared_ptr<diagnostic::Manager> diagnostics,
                                    nodespec::NodeSpec spec) {
  return std::make_shared<OutputNode>(runtime, std::move(name), std::move(processor),
                                      std::move(diagnostics), std::move(spec));
}

}  // namespace fq::graph::node
