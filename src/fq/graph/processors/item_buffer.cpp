#include "fq/graph/processors/item_buffer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/short_text.h"
#include "fq/graph/processors/counters.h"
#include "fq/graph/registry.h"
#include "fq/item/batch.h"
#include "fq/item/default_item.h"
#include "fq/metrics/instruments.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::processors {
namespace {

bool Accepted(std::string_view type) {
  return SameShortText(type, item::type::kLog) || SameShortText(type, item::type::kMetric) ||
         SameShortText(type, item::type::kClusterPatternAndSample);
}

// What the buffer reads of a kept item, read as it is kept (while the item is in the cache).
struct KeptFacts {
  int64_t raw = 0;
  int64_t full = 0;
  bool raw_set = false;
  bool full_set = false;
  bool shared = false;
  bool ack = false;

  // `unshared`: the item is known not to be marked shared.
  static KeptFacts Of(item::Item& it, bool unshared) {
    const item::DataSize& size = it.SettledSize();
    KeptFacts f;
    f.raw_set = size.IsRawSet();
    f.full_set = size.IsFullSet();
    if (f.raw_set) f.raw = size.RawBytes();
    if (f.full_set) f.full = size.FullBytes();
    f.shared = !unshared && it.MarkedShared();
    f.ack = it.Ack() != nullptr;
    return f;
  }
  // What the item counts against the size limit.
  int64_t Accounted() const {
    if (full > 0) return full;
    if (raw > 0) return raw;
    return 1;
  }
};

// What a run of single items with both sizes set adds up to.
struct LineSums {
  int64_t items = 0;
  int64_t raw = 0;
  int64_t full = 0;
  int64_t accounted = 0;  // against the size limit, as KeptFacts::Accounted counts each
  int64_t acks = 0;       // items that hold an acknowledgement

  void Add(const item::DataSize& size, bool ack) {
    const int64_t r = size.RawBytes();
    const int64_t f = size.FullBytes();
    ++items;
    raw += r;
    full += f;
    accounted += f > 0 ? f : r > 0 ? r : 1;
    acks += ack;
  }
  LineSums& operator+=(const LineSums& o) {
    items += o.items;
    raw += o.raw;
    full += o.full;
    accounted += o.accounted;
    acks += o.acks;
    return *this;
  }
  // What is left of these sums without the part `o` of them.
  LineSums Less(const LineSums& o) const {
    return LineSums{items - o.items, raw - o.raw, full - o.full, accounted - o.accounted,
                    acks - o.acks};
  }
};

// What the buffer holds of one data type: the items, given up as they were kept, and what
// handing them on needs of them, gathered then (at a flush they are long out of the cache).
struct Held {
  item::Items items;
  // The items' sizes added up as DataSize::Add adds them, in plain sums under the buffer's lock.
  int64_t raw = 0;
  int64_t full = 0;
  bool raw_set = false;
  bool full_set = false;
  bool any_shared = false;
  bool any_ack = false;

  // The items [from, to) of `kept`, given up already, with what was read of each as it was kept
  // (`facts`, in the same places); they leave `kept`.
  void Add(item::Items& kept, const std::vector<KeptFacts>& facts, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const KeptFacts& f = facts[i];
      raw += f.raw;
      full += f.full;
      raw_set = raw_set || f.raw_set;
      full_set = full_set || f.full_set;
      any_shared = any_shared || f.shared;
      any_ack = any_ack || f.ack;
    }
    items.insert(items.end(), std::make_move_iterator(kept.begin() + static_cast<ptrdiff_t>(from)),
                 std::make_move_iterator(kept.begin() + static_cast<ptrdiff_t>(to)));
  }

  // The items [from, to) of an owned batch (null entries skipped), taken out of it, whose
  // sizes, all set, add up to `sums`.
  void AddTaken(item::Items& batch, size_t from, size_t to, const LineSums& sums) {
    if (sums.items == 0) return;
    raw += sums.raw;
    full += sums.full;
    raw_set = true;
    full_set = true;
    any_ack = any_ack || sums.acks > 0;
    // Room for them at once (null slots), then each swapped into its slot.
    const size_t at = items.size();
    items.resize(at + static_cast<size_t>(sums.items));
    std::unique_ptr<item::Item>* out = items.data() + at;
    for (size_t i = from; i < to; ++i) {
      if (batch[i] != nullptr) (out++)->swap(batch[i]);
    }
  }

  // The batch to hand on; the items leave this record.
  KeptBatch Take() {
    auto total = std::make_shared<item::DataSize>();
    if (raw_set) total->SetRaw(Size(raw));
    if (full_set) total->SetFull(Size(full));
    return KeptBatch{std::move(items), std::move(total), any_shared, any_ack};
  }
};
using ItemsByType = std::map<std::string, Held, std::less<>>;

class ItemBuffer final : public BufferProcessor {
 public:
  ItemBuffer(ItemBufferRuntime rt, const std::string& node_name, BufferProcessorDef def)
      : name_(Sprintf("%s-item-buffer", node_name)),
        max_bytes_(def.MaxSize.Bytes() > 0 ? def.MaxSize.Bytes() : kDefaultItemBufferMaxBytes),
        flush_interval_(def.FlushInterval > Duration::zero() ? def.FlushInterval
                                                             : kDefaultItemBufferFlushInterval),
        rt_(std::move(rt)),
        hit_(HourCounter(rt_.tag, *rt_.clock, name_, "hit_count")),
        miss_(HourCounter(rt_.tag, *rt_.clock, name_, "miss_count")) {
    std::tie(own_ctx_, cancel_) = WithCancel(Background());
  }

  ~ItemBuffer() override {
    // Dropped without Stop, or after a Stop that gave up at its deadline: the task ends after
    // its last flush.
    cancel_();
    if (task_.joinable()) task_.Join();
  }

  std::string Name() const override { return name_; }

  fq::Health Health() override {
    const bool running = running_.load();
    fq::Health h = LifecycleHealth("item_buffer", running);
    const double hits = hit_->Get();
    const double misses = miss_->Get();
    h.Metrics.Set("num_logs_processed_count", Value(hits + misses));
    h.Metrics.Set(hit_->Label(), Value(hits));
    h.Metrics.Set(miss_->Label(), Value(misses));
    return h;
  }

  ProcessResult Process(const Context&, item::Item& in) override {
    ProcessResult result;
    item::Item* one[] = {&in};
    item::ItemSpan lent = one;
    KeepAll(lent, &result, nullptr);
    return result;
  }

  // The whole batch under one lock; nothing of it fails with an error the node would log.
  bool ProcessBatch(const Context&, item::ItemSpan items, std::vector<Error>&) override {
    KeepAll(items, nullptr, nullptr);
    return true;
  }

  // The same, keeping the given-up items themselves.
  bool ProcessOwned(const Context&, item::Items& items, Taken& taken,
                    std::vector<Error>&) override {
    if (!KeepOwnedOne(items, taken) && !KeepOwnedRun(items, taken)) {
      KeepAll(items, nullptr, &taken);
    }
    return true;
  }

  bool KeepsOwned() const override { return true; }

  void SetFlusher(Flusher* flusher) override {
    std::lock_guard lock(flusher_mu_);
    flusher_ = flusher;
  }

  Result<void> Start(const Context& ctx) override {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return {};
    start_ctx_ = ctx;
    // Armed before the task runs, so the first tick is one interval after Start.
    if (auto t = rt_.clock->NewTicker(flush_interval_); t) ticker_ = std::move(*t);
    auto run = [this] { Run(); };
    if (rt_.logger) {
      task_ = runtime::StartTask(*rt_.logger, name_, run);
    } else {
      task_ = StartNamedTask(name_, run);
    }
    if (rt_.logger) rt_.logger->Debug("%s started", name_);
    return {};
  }

  Result<void> Stop(const Context& ctx) override {
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) return {};
    {
      std::lock_guard lock(mu_);
      stop_ctx_ = ctx;
    }
    cancel_();
    // The run task makes its last flush before it signals, and producers finish handing on
    // what they took; the waits end at the deadline.
    bool in_time = static_cast<bool>(stopped_.Receive(ctx));
    if (in_time) task_.Join();
    {
      std::unique_lock lock(mu_);
      in_time = inflight_cv_.wait_for(lock, TimeLeft(ctx, std::chrono::seconds(10)), [&] {
        return inflight_ == 0;
      }) && in_time;
    }
    if (!in_time && rt_.logger) {
      rt_.logger->WarnC(ctx, "%s did not finish its last flush before the stop deadline", name_);
    }
    hit_->Stop();
    miss_->Stop();
    if (rt_.logger) rt_.logger->Debug("%s stopped", name_);
    return {};
  }

 private:
  // What one item (a line or a multi-item) added: how many of the kept copies are its members,
  // and their accounted size.
  struct Kept {
    size_t members = 0;
    int64_t added = 0;
  };
  // Consecutive kept items of one type (mostly the whole batch): the type is compared and
  // looked up once per run, not once per item.
  struct KeptRun {
    std::string_view type;
    size_t items = 0;    // entries of kept_list
    size_t members = 0;  // their kept copies
    int64_t added = 0;   // their accounted size
  };

  // What the buffer keeps of `m`, a member of a lent entry: a copy, or the contents where the
  // lender gave the item up; the copy holds the line's acknowledgement until it is handed on.
  static std::unique_ptr<item::Item> KeepMember(item::Item* const&, item::Item& m, Taken*, bool*) {
    auto copy = m.Keep();
    copy->SetAck(m.Ack());
    return copy;
  }
  // The same for a member of an owned entry: a given-up item itself, taken out of the batch
  // and counted in `taken` (and known then not to be marked shared: `*unshared`).
  static std::unique_ptr<item::Item> KeepMember(std::unique_ptr<item::Item>& entry, item::Item& m,
                                                Taken* taken, bool* unshared) {
    if (entry.get() != &m) return KeepMember(&m, m, taken, unshared);
    auto kept = item::Item::KeepOwned(entry);
    if (entry != nullptr) {
      kept->SetAck(m.Ack());
      return kept;
    }
    *unshared = true;
    if (taken != nullptr) {
      ++taken->items;
      taken->bytes += kept->FullBytes();
    }
    return kept;
  }

  // An owned batch of one line, as a fan-out hands its last link each line: kept itself, as
  // KeepAll keeps it (given up, not shared, a single item of an accepted type), without the
  // lists KeepAll gathers a batch in. False, with nothing done, for anything else (or while
  // tracing or stopping).
  bool KeepOwnedOne(item::Items& items, Taken& taken) {
    if (items.size() != 1 || items[0] == nullptr) return false;
    item::Item* in = items[0].get();
    if (!running_.load() || own_ctx_.IsDone() || (rt_.logger && rt_.logger->TraceOn()) ||
        !in->GivenUp() || in->IsBatch()) {
      return false;
    }
    // The item outlives the call: its type name is read in place.
    const std::string_view type = in->DataType().Name;
    if (!Accepted(type) || in->MarkedShared()) return false;
    const KeptFacts f = KeptFacts::Of(*in, /*unshared=*/true);
    const int64_t bytes = in->FullBytes();
    std::vector<ItemsByType> full;
    {
      std::lock_guard lock(mu_);
      if (own_ctx_.IsDone()) return false;  // KeepAll drops it, as a stopped buffer does
      Held& list = HeldOf(type);
      list.raw += f.raw;
      list.full += f.full;
      list.raw_set = list.raw_set || f.raw_set;
      list.full_set = list.full_set || f.full_set;
      list.any_ack = list.any_ack || f.ack;
      list.items.push_back(std::move(items[0]));  // stays given up: the buffer's own
      current_size_ += f.Accounted();
      ++item_count_;
      if (current_size_ >= max_bytes_) CloseFull(full);
    }
    ++taken.items;
    taken.bytes += bytes;
    HandOnFull(full);
    hit_->Add(1);
    return true;
  }

  // What nearly every owned batch is (a read of a file, or the last link of its fan-out): single
  // items of one accepted type, each given up, not shared and with both sizes set. Kept as
  // KeepAll keeps them, in two passes: the items are read outside the lock and their sizes added
  // up once for the batch, then moved into their list under it, item by item only where the
  // buffer fills inside the batch. False, with nothing done, for any other batch (or while
  // tracing or stopping), which KeepAll takes.
  bool KeepOwnedRun(item::Items& items, Taken& taken) {
    if (!running_.load() || own_ctx_.IsDone() || (rt_.logger && rt_.logger->TraceOn())) {
      return false;
    }
    // The batch's type, that of its first item (which outlives the call: read in place).
    std::string_view type;
    for (const auto& entry : items) {
      if (entry == nullptr) continue;
      type = entry->DataType().Name;
      break;
    }
    if (type.data() == nullptr || !Accepted(type)) return false;
    // A line's type compared with the constant: a few loads an item.
    auto is_log = [](const std::string& name) { return SameShortText(name, item::type::kLog); };
    auto is_type = [type](const std::string& name) { return SameShortText(name, type); };
    LineSums sums;
    const bool read = SameShortText(type, item::type::kLog) ? ReadRun(items, is_log, sums)
                                                            : ReadRun(items, is_type, sums);
    if (!read) return false;
    // Taken out of the batch from here on: the buffer's own, freed once handed on.
    taken.items += sums.items;
    taken.bytes += sums.full;
    std::vector<ItemsByType> full;
    {
      std::unique_lock lock(mu_);
      if (own_ctx_.IsDone()) {
        lock.unlock();
        // dropped, as a stopped buffer drops what comes
        for (auto& entry : items) entry.reset();
        miss_->Add(static_cast<double>(sums.items));
        return true;
      }
      // Item by item as the limit counts them (just read: in the cache), until the rest leaves
      // the buffer below its limit, which is counted at once: mostly the whole batch.
      Held* list = nullptr;
      LineSums done;  // the items counted one by one
      LineSums part;  // those of them since the last hand-on
      size_t from = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        item::Item* in = items[i].get();
        if (in == nullptr) continue;
        if (list == nullptr) list = &HeldOf(type);
        const LineSums rest = sums.Less(done);
        if (rest.accounted < max_bytes_ - current_size_) {
          current_size_ += rest.accounted;
          item_count_ += rest.items;
          part += rest;
          break;
        }
        LineSums one;
        one.Add(in->SettledSize(), in->Ack() != nullptr);
        done += one;
        part += one;
        current_size_ += one.accounted;
        ++item_count_;
        if (current_size_ >= max_bytes_) {
          list->AddTaken(items, from, i + 1, part);
          part = LineSums();
          from = i + 1;
          CloseFull(full);
          list = nullptr;
        }
      }
      if (list != nullptr) list->AddTaken(items, from, items.size(), part);
    }
    HandOnFull(full);
    hit_->Add(static_cast<double>(sums.items));
    return true;
  }

  // What KeepOwnedRun keeps of `items`, added up in `sums`: false as soon as an entry is no
  // single item of the batch's type (`same(name)`), given up, not shared and with both sizes set.
  template <class Same>
  static bool ReadRun(const item::Items& items, Same same, LineSums& sums) {
    LineSums s;
    for (const auto& entry : items) {
      item::Item* in = entry.get();
      if (in == nullptr) continue;
      // One call answers what the item is; a schema item's own calls need no dispatch.
      item::BaseItem* base = in->Base();
      if (base == nullptr || static_cast<item::Item*>(base) != in || !in->GivenUp() ||
          !same(base->DataType().Name)) {
        return false;
      }
      // Not shared: no flags, or the mark cleared (a schema item's flags read without a call).
      if (const concurrent::Map* flags = base->FlagsIfAny();
          flags != nullptr && flags->GetBool(item::kFlagIsShared)) {
        return false;
      }
      const item::DataSize& size = in->SettledSize();
      if (!size.IsRawSet() || !size.IsFullSet()) return false;
      s.Add(size, in->Ack() != nullptr);
    }
    sums = s;
    return s.items > 0;
  }

  // The list of `type` while the buffer is not handed on. Under mu_.
  Held& HeldOf(std::string_view type) {
    auto at = by_type_.find(type);
    if (at == by_type_.end()) at = NewHeld(type);
    return at->second;
  }

  // Keeps copies of `items` (or the items' own contents, or the items themselves when owned,
  // where their lender gave them up), each counted as one hit or miss; `result`, when given,
  // gets the outcome of the single item, `taken` what was taken out of an owned batch.
  template <class Batch>
  void KeepAll(Batch& items, ProcessResult* result, Taken* taken) {
    if (!running_.load()) {
      Miss(items);
      if (result) result->Error = Error("item buffer is not in running state");
      return;
    }
    // The items are only borrowed for this call. They are gathered outside the lock in lists
    // the thread keeps, so a batch costs no lists of its own; they are empty again before
    // anything that could come back here on this thread runs (the hand-on below).
    thread_local item::Items kept;
    thread_local std::vector<KeptFacts> kept_facts;
    thread_local std::vector<Kept> kept_list;
    thread_local std::vector<KeptRun> run_list;
    item::Items& copies = kept;
    std::vector<KeptFacts>& facts = kept_facts;
    std::vector<Kept>& kept_items = kept_list;
    std::vector<KeptRun>& runs = run_list;
    copies.clear();
    facts.clear();
    runs.clear();
    // One entry per item at most, written in place; a copy per item (a slot each, grown by a
    // batch's members), written in place too and cut to the copies made after the walk.
    kept_items.resize(items.size());
    size_t kept_count = 0;
    copies.resize(items.size());
    facts.resize(items.size());
    size_t copied = 0;
    int64_t misses = 0;
    // Read once for the batch: a stop that comes meanwhile drops what was kept under the lock.
    const bool stopping = own_ctx_.IsDone();
    const bool trace = rt_.logger && rt_.logger->TraceOn();
    for (auto& entry : items) {
      item::Item* in = EntryOf(entry);
      if (in == nullptr) continue;
      if constexpr (std::is_same_v<Batch, item::Items>) {
        // What nearly every entry of an owned batch is: a single item of the run's type, given
        // up and not shared, kept itself as KeepOwned would keep it.
        if (!stopping && !runs.empty() && in->GivenUp() && !in->MarkedShared() && !in->IsBatch() &&
            SameShortText(runs.back().type, in->DataType().Name)) {
          ++runs.back().items;
          if (taken != nullptr) {
            ++taken->items;
            taken->bytes += in->FullBytes();
          }
          const KeptFacts& f = facts[copied] = KeptFacts::Of(*in, /*unshared=*/true);
          kept_items[kept_count++] = Kept{1, f.Accounted()};
          ++runs.back().members;
          runs.back().added += f.Accounted();
          copies[copied++] = std::move(entry);  // stays given up: the buffer's own
          continue;
        }
      }
      // Only a batch lists members of its own: a single item needs no list on the heap.
      item::Item* single[] = {in};
      std::vector<item::Item*> batch;
      std::span<item::Item* const> members = single;
      if (in->IsBatch()) {
        batch = in->Items();
        members = batch;
      }
      // The item outlives the call, so its type name can be read in place.
      const std::string_view type =
          members.empty() ? in->DataType().Name : members.front()->DataType().Name;
      // The type of the item before was accepted: the same type needs no second check.
      const bool same_run = !runs.empty() && SameShortText(runs.back().type, type);
      if (stopping || members.empty() || (!same_run && !Accepted(type))) {
        ++misses;
        continue;
      }
      if (!same_run) runs.push_back(KeptRun{type, 0});
      ++runs.back().items;
      Kept t{members.size(), 0};
      // Every entry has a slot: a batch's members take as many.
      if (members.size() > 1) {
        copies.resize(copies.size() + members.size() - 1);
        facts.resize(copies.size());
      }
      for (item::Item* m : members) {
        bool unshared = false;
        auto copy = KeepMember(entry, *m, taken, &unshared);
        copy->GiveUp();  // the buffer's own, freed once handed on
        const KeptFacts& f = facts[copied] = KeptFacts::Of(*copy, unshared);
        t.added += f.Accounted();
        copies[copied++] = std::move(copy);
      }
      kept_items[kept_count++] = t;
      runs.back().members += t.members;
      runs.back().added += t.added;
    }
    kept_items.resize(kept_count);
    copies.resize(copied);
    facts.resize(copied);
    // The producer that fills the buffer hands it on itself: the buffer never holds more than
    // its limit and one item, and the items are freed by the task that made them.
    std::vector<ItemsByType> full;
    {
      std::unique_lock lock(mu_);
      if (own_ctx_.IsDone()) {
        lock.unlock();
        misses += static_cast<int64_t>(kept_items.size());
        copies.clear();  // dropped, as a stopped buffer drops what comes
        facts.clear();
        kept_items.clear();
        runs.clear();
      }
      // The copies [added, next) are counted and go to `list` together, when the buffer fills
      // and when the run ends (or one by one while tracing, which shows each list as it grows).
      size_t added = 0;
      size_t next = 0;
      const Kept* t = kept_items.data();
      for (const KeptRun& run : runs) {
        // The run's list, while the buffer is not handed on.
        Held* list = nullptr;
        // What of the run is not counted yet.
        size_t members_left = run.members;
        int64_t added_left = run.added;
        for (size_t i = 0; i < run.items; ++i, ++t) {
          if (list == nullptr) {
            auto at = by_type_.find(run.type);
            if (at == by_type_.end()) at = NewHeld(run.type);
            list = &at->second;
          }
          if (!trace && added_left < max_bytes_ - current_size_) {
            // The rest leaves the buffer below its limit: counted at once.
            next += members_left;
            current_size_ += added_left;
            item_count_ += static_cast<int64_t>(members_left);
            t += run.items - i;
            break;
          }
          members_left -= t->members;
          added_left -= t->added;
          next += t->members;
          current_size_ += t->added;
          item_count_ += static_cast<int64_t>(t->members);
          if (trace) {
            list->Add(copies, facts, added, next);
            added = next;
            const ValueMap* data = list->items.back()->GetData();
            rt_.logger->Trace("DataType: %s, current size: %s, current items: %d, data: %v",
                              run.type, Size(current_size_).String(), list->items.size(),
                              data ? *data : ValueMap());
          }
          if (current_size_ >= max_bytes_) {
            list->Add(copies, facts, added, next);
            added = next;
            CloseFull(full);
            list = nullptr;
          }
        }
        if (list != nullptr) list->Add(copies, facts, added, next);
        added = next;
      }
    }
    const int64_t hits = static_cast<int64_t>(kept_items.size());
    copies.clear();
    facts.clear();
    kept_items.clear();
    runs.clear();
    HandOnFull(full);
    if (misses > 0) miss_->Add(static_cast<double>(misses));
    if (hits > 0) hit_->Add(static_cast<double>(hits));
    if (result && hits == 0) result->StopProcessing = true;
  }

  // The lists being filled, the buffer now full, moved to `full` to be handed on once the lock
  // is left; their lengths are the next lists' room. Under mu_.
  void CloseFull(std::vector<ItemsByType>& full) {
    for (const auto& [type, held] : by_type_) held_hint_[type] = held.items.size();
    full.emplace_back().swap(by_type_);
    current_size_ = 0;
    item_count_ = 0;
    ++inflight_;
  }

  // Hands on what CloseFull moved to `full`, outside the lock.
  void HandOnFull(std::vector<ItemsByType>& full) {
    for (auto& f : full) {
      HandOn(start_ctx_, f);
      std::lock_guard lock(mu_);
      if (--inflight_ == 0) inflight_cv_.notify_all();
    }
  }

  // A list for `type`, with room for as many items as the type's last list that filled the
  // buffer held: the list grows to about that many before it is handed on, and growing it would
  // move the items kept so far, long out of the cache. Under mu_.
  ItemsByType::iterator NewHeld(std::string_view type) {
    auto at = by_type_.emplace(std::string(type), Held()).first;
    if (auto hint = held_hint_.find(type); hint != held_hint_.end()) {
      at->second.items.reserve(hint->second);
    }
    return at;
  }

  template <class Batch>
  void Miss(const Batch& items) {
    int64_t n = 0;
    for (const auto& in : items) n += in != nullptr;
    if (n > 0) miss_->Add(static_cast<double>(n));
  }

  void Run() {
    Ticker* ticker = ticker_.get();
    while (true) {
      std::optional<WallTime> tick;
      int fired = 0;
      if (ticker) {
        fired = Select({RecvCase(ticker->C(), tick), DoneCase(own_ctx_)});
      } else {
        fired = Select({DoneCase(own_ctx_)}) + 1;
      }
      if (fired == 1) break;
      FlushBuffered(start_ctx_);
    }
    Context last;
    {
      std::lock_guard lock(mu_);
      last = stop_ctx_;
    }
    FlushBuffered(last);
    (void)stopped_.TrySend(true);
    if (ticker) ticker->Stop();
  }

  void FlushBuffered(const Context& ctx) {
    ItemsByType batch;
    {
      std::lock_guard lock(mu_);
      if (item_count_ == 0) return;
      batch.swap(by_type_);
      current_size_ = 0;
      item_count_ = 0;
    }
    HandOn(ctx, batch);
  }

  void HandOn(const Context& ctx, ItemsByType& batch) {
    std::lock_guard lock(flusher_mu_);
    if (flusher_ == nullptr) return;  // nothing to hand them to: dropped
    for (auto& [type, held] : batch) {
      if (rt_.logger) rt_.logger->Trace("Now flushing %d items", held.items.size());
      flusher_->FlushKept(ctx, held.Take());
    }
  }

  const std::string name_;
  const int64_t max_bytes_;
  const Duration flush_interval_;
  ItemBufferRuntime rt_;
  std::shared_ptr<metrics::Counter> hit_;
  std::shared_ptr<metrics::Counter> miss_;

  std::atomic<bool> running_{false};
  Context own_ctx_;
  CancelFunc cancel_;
  Context start_ctx_;
  Task task_;
  std::unique_ptr<Ticker> ticker_;

  std::mutex mu_;
  std::condition_variable inflight_cv_;
  int inflight_ = 0;
  ItemsByType by_type_;
  // Per type, how many items its list held when the buffer last filled.
  std::map<std::string, size_t, std::less<>> held_hint_;
  int64_t current_size_ = 0;
  int64_t item_count_ = 0;
  Context stop_ctx_;

  Channel<bool> stopped_{1};

  std::mutex flusher_mu_;
  Flusher* flusher_ = nullptr;
};

}  // namespace

ItemBufferRuntime ItemBufferRuntime::From(const FlowServices& rt) {
  return ItemBufferRuntime{rt.node.tag, rt.node.logger ? rt.node.logger : rt.services.run.logger,
                           rt.node.clock ? rt.node.clock : rt.services.run.clock};
}

BufferProcessorDef ItemBufferDefFrom(const FlowServices& rt) {
  return BufferProcessorDef{Size(rt.item_buffer_max_bytes), rt.item_buffer_flush_interval};
}

std::shared_ptr<BufferProcessor> NewItemBufferProcessor(ItemBufferRuntime runtime,
                                                        const std::string& node_name,
                                                        BufferProcessorDef def) {
  if (runtime.clock == nullptr) runtime.clock = &SystemClock();
  return std::make_shared<ItemBuffer>(std::move(runtime), node_name, def);
}

namespace {

// The buffer's view: its run and the run's item-buffer limits.
struct ItemBufferView {
  ItemBufferRuntime runtime;
  BufferProcessorDef def;

  static ItemBufferView From(const FlowServices& rt) {
    return {ItemBufferRuntime::From(rt), ItemBufferDefFrom(rt)};
  }
};

// The node is named for the destination the buffer stands in front of.
Result<std::shared_ptr<BufferProcessor>> MakeItemBuffer(const ItemBufferView& view,
                                                        const config::v3::Node& node) {
  return NewItemBufferProcessor(view.runtime, node.Name, view.def);
}

}  // namespace

NodeType ItemBufferNodeType() {
  const std::vector<std::string> buffered = {"log", "metric", "cluster_pattern_and_sample"};
  return MakeNodeType("item_buffered", Kind::kBuffer, KeepNode, MakeItemBuffer)
      .Listed({.in = buffered, .out = buffered, .release = "beta", .not_visible = true})
      .EngineOnly();
}

}  // namespace fq::graph::processors
