// The per-item worker a graph node wraps, and the outcome it returns for each item.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/graph/types.h"
#include "fq/item/item.h"
#include "fq/runtime/logger.h"

namespace fq::graph::processors {

// A processor's outcome for one item. Nodes route by it:
//   Paths (or KeptPaths) not empty       -> Items (else the input item) on each listed path
//   Items not empty                      -> Items on the "success" paths
//   !StopProcessing                      -> the input item on the "success" paths
//   StopProcessing, no Error             -> dropped silently
//   StopProcessing with Error            -> the input item on the "failure" paths
struct DefaultProcessResult {
  std::optional<fq::Error> Error;
  bool StopProcessing = false;
  // Items sent in place of the input item; empty means the input item itself.
  item::Items Items;
  // Explicit output paths; empty means the outcome chooses.
  std::vector<std::string> Paths;
  // Explicit output paths the processor keeps for as long as it lives, named without a copy;
  // read in place of Paths when set.
  const std::vector<std::string>* KeptPaths = nullptr;
  // The processor writes Error to the log itself (gathered, once in a while): the node routes
  // the item by it but does not log it.
  bool ErrorLogged = false;

  // Provided, not defaulted: `{}` then sets each field where a defaulted constructor would
  // clear the whole record first, which at this size compiles to a string store per result.
  DefaultProcessResult() noexcept {}
  DefaultProcessResult(DefaultProcessResult&&) = default;
  DefaultProcessResult& operator=(DefaultProcessResult&&) = default;
  // Inlined: a node ends one result per item, mostly an empty one.
  [[gnu::always_inline]] inline ~DefaultProcessResult() = default;

  const std::optional<fq::Error>& Err() const { return Error; }
  bool ShouldStop() const { return StopProcessing; }
  item::Items& MultiItems() { return Items; }
  const std::vector<std::string>& RoutePaths() const {
    return KeptPaths != nullptr ? *KeptPaths : Paths;
  }
};
using ProcessResult = DefaultProcessResult;

// A processor is a component (its node starts and stops it, and registers its health with the
// health manager) that works one item at a time. A node hands it a batch item by item, in order,
// so the batch loop lives once, in the node.
class Processor : public fq::Component {
 public:
  // Called concurrently from every task that delivers into the node; never throws.
  virtual ProcessResult Process(const Context& ctx, item::Item& item) = 0;
  // Bracket the calls a node makes for the items of one batch, on the calling task: a
  // processor that records per batch rather than per item (one clock reading, one merge of
  // what it counted) gathers between the two. Other processors' brackets may open and close
  // between them on the same task (the runs a node hands on during its batch); a Process
  // outside a bracket stands alone. The defaults do nothing.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
  // A batch in one call, for a processor whose every result is one of two: the item itself on
  // the success paths, or a silent drop (StopProcessing, no error, nothing else). It takes the
  // items in order from `done` on, skipping null entries, adds the index of each item it drops
  // to `dropped`, and moves `done` past each item it has finished, so that `done` names the
  // item a throw came from. Called inside the batch's bracket, as the Process calls it stands
  // for would be. False, the default, with nothing done: the node calls Process item by item.
  virtual bool PassOrDrop(const Context& ctx, item::ItemSpan items, std::vector<size_t>& dropped,
                          size_t& done) {
    (void)ctx;
    (void)items;
    (void)dropped;
    (void)done;
    return false;
  }
  // The same for a batch its caller owns.
  virtual bool PassOrDrop(const Context& ctx, std::span<const std::unique_ptr<item::Item>> items,
                          std::vector<size_t>& dropped, size_t& done) {
    (void)ctx;
    (void)items;
    (void)dropped;
    (void)done;
    return false;
  }
};

class BufferProcessor : public Processor {
 public:
  // Where the processor hands its output; nullptr detaches it.
  virtual void SetFlusher(Flusher* flusher) = 0;
  // A batch in one call, in order (null entries skipped), for a processor that takes it at once
  // (one lock for all of it); the errors that stop items go to `failed`. False, the default,
  // leaves the node to hand the batch over item by item.
  virtual bool ProcessBatch(const Context& ctx, item::ItemSpan items,
                            std::vector<fq::Error>& failed) {
    (void)ctx;
    (void)items;
    (void)failed;
    return false;
  }
  // The same for a batch its caller owns (Node::ProcessOwned): an item the processor keeps it
  // takes out of `items` (Item::KeepOwned) and counts in `taken` (full bytes as it took it); an
  // item it leaves there keeps its size, so the node meters what came in once the call returns.
  // False, the default, leaves the node to lend the batch to ProcessBatch.
  virtual bool ProcessOwned(const Context& ctx, item::Items& items, Taken& taken,
                            std::vector<fq::Error>& failed) {
    (void)ctx;
    (void)items;
    (void)taken;
    (void)failed;
    return false;
  }
  // Whether ProcessOwned keeps what it is handed (a buffer of the items themselves): a fan-out
  // then hands this processor's node its last link's items owned, one by one.
  virtual bool KeepsOwned() const { return false; }
  // Whether the processor's output leaves only from tasks of its own (an aggregator's reports
  // at its ticks), never within a call that hands it items: its node says so to the fan-outs
  // before it (Node::HandsOnLater). A buffer that flushes when it fills does not.
  virtual bool HandsOnLater() const { return false; }
};

// Stands in for a buffer node until one installs itself: hands nothing on.
class NoOpFlush final : public Flusher {
 public:
  NoOpFlush(std::string processor_name, std::shared_ptr<runtime::Logger> logger)
      : processor_name_(std::move(processor_name)), logger_(std::move(logger)) {}
  void Flush(const Context& ctx, item::Items items, bool multi) override;

 private:
  std::string processor_name_;
  std::shared_ptr<runtime::Logger> logger_;
};

}  // namespace fq::graph::processors
