// The graph's contracts: nodes, links and fan-out, and what nodes wrap (pushers, notifiers, the
// watch master of the graph's inputs).
//
// Every node, link and fan-out is an fq::Component: Start(ctx) and Stop(deadline) return a
// Result and are idempotent, Health() reports it (a node's health is its traffic, which the
// diagnostics manager publishes). The context a node is given with an item is the one its
// input was started with, so a stop reaches every node an item passes.
//
// Items travel by direct calls: a link calls the next node's Process on the caller's task, so an
// item is borrowed for the length of the call. A node or processor that keeps an item past the
// call keeps item.Keep(): its own DeepCopy, or the item's contents when the caller gave the item
// up (Item::GiveUp: the caller frees it after the call and reads nothing of it then but its size
// record). Every implementation accepts concurrent Process and Add calls.
//
// Batches: an input may hand several items at once (Node::ProcessBatch), a fan-out and a link
// deliver them in one call (AddBatch). The defaults walk the batch item by item in order, so a
// node, link or processor that works per item needs nothing more; one that gains from a batch
// overrides the batch call. The items of a batch are borrowed like single items. The built-in
// nodes meter a batch once, process it item by item and hand on runs of items that take the same
// paths; a fan-out to more than one link delivers item by item, link after link, so whatever
// meets again behind a fan-out arrives in the order single items would. A link to a node that
// hands nothing on within the call (Node::HandsOnLater: an aggregator, whose output leaves at
// its own ticks) is the exception: no order behind it can be seen, so it takes the batch whole,
// ahead of the links that take it item by item.
//
// Owned batches: a caller that frees a batch of given-up items once the call returns may hand
// over the owning pointers instead (Node::ProcessOwned, Link::AddOwned,
// OutgoingDataHandler::AddOwned). A receiver that keeps an item past the call then takes the
// item itself out of the batch (Item::KeepOwned, leaving null) instead of its contents, and the
// caller frees only what is left. What was taken comes back counted (Taken: items and full
// bytes, read as they were taken), so a caller that meters the batch after the call adds the
// count to what is left and reads what it would have read of lent items. The defaults lend the
// batch to the batch call and take nothing, so only what keeps items, or passes a batch on
// whole, overrides them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/item/item.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"
#include "fq/model/source_def.h"

namespace fq::graph {

class OutgoingDataHandler;

using item::ItemSpan;

// What the receiver of an owned batch took out of it: the items and their full sizes.
struct Taken {
  int64_t items = 0;
  int64_t bytes = 0;
  Taken& operator+=(const Taken& other) {
    items += other.items;
    bytes += other.bytes;
    return *this;
  }
};

// An entry of a lent or an owned batch.
inline item::Item* EntryOf(item::Item* it) { return it; }
inline item::Item* EntryOf(const std::unique_ptr<item::Item>& it) { return it.get(); }

// The items of an owned batch, lent: the batch keeps them (null entries stay null).
inline std::vector<item::Item*> Lend(const item::Items& items) {
  std::vector<item::Item*> lent;
  lent.reserve(items.size());
  for (const auto& it : items) lent.push_back(it.get());
  return lent;
}

// The graph's node. Health() is the node's traffic: status "ok" while it runs ("nok" before
// Start and after Stop), the collector's counters, "component" = the node type.
class Node : public fq::Component {
 public:
  // Handles one item; results leave through the node's outgoing data handler.
  virtual void Process(const Context& ctx, item::Item& item) = 0;
  // Handles the items in order, as Process would one by one.
  virtual void ProcessBatch(const Context& ctx, ItemSpan items) {
    for (item::Item* it : items) {
      if (it != nullptr) Process(ctx, *it);
    }
  }
  // Handles a batch its caller owns and frees once the call returns, as ProcessBatch would; an
  // item this node (or one behind it) keeps is taken out of `items` and counted in the result.
  // The items must be given up. The default lends the batch to ProcessBatch.
  virtual Taken ProcessOwned(const Context& ctx, item::Items& items) {
    ProcessBatch(ctx, Lend(items));
    return {};
  }
  virtual void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler> handler) = 0;
  virtual nodespec::NodeSpec Spec() const = 0;
  // Whether nothing handed to this node leaves it within the call: what it makes of its items
  // it hands on later, from a task of its own. A fan-out hands such a node a batch whole.
  virtual bool HandsOnLater() const { return false; }
};

// The type under which input nodes are registered with the watch master.
class InputNode : public Node {
 public:
  // An owning handle to this node, for the inputs that feed it from tasks of their own, so the
  // node outlives them; empty for a node that no shared_ptr owns.
  virtual std::shared_ptr<InputNode> SharedInputNode() { return nullptr; }
};

// A buffer's items to be handed on as one multi-item, with what the buffer gathered of them
// while it kept them, so that handing them on reads none of them again (a buffer's worth is
// long out of the cache when it is flushed).
struct KeptBatch {
  item::Items items;                      // given up: the buffer's own, freed once handed on
  std::shared_ptr<item::DataSize> total;  // their sizes added up
  bool any_shared = false;                // one of them is marked shared
  bool any_ack = false;                   // one of them holds an acknowledgement
};

// Hands a list of items on; with `multi` the list travels as one multi-item.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush(const Context& ctx, item::Items items, bool multi) = 0;
  // `batch` as one multi-item; by default as Flush with `multi`.
  virtual void FlushKept(const Context& ctx, KeptBatch batch) {
    Flush(ctx, std::move(batch.items), true);
  }
};

class BufferNode : public Node, public Flusher {
 public:
  // Whether the node keeps the items of an owned batch themselves (its processor's
  // KeepsOwned): the one kind of node a fan-out hands items owned one by one.
  virtual bool KeepsOwned() const { return false; }
};

// One connection from an output path of one node to another node. Stop waits (within its
// deadline) for deliveries the link still runs on tasks of its own.
class Link : public fq::Component {
 public:
  virtual void Add(const Context& ctx, item::Item& item) = 0;
  // Delivers the items in order, as Add would one by one.
  virtual void AddBatch(const Context& ctx, ItemSpan items) {
    for (item::Item* it : items) {
      if (it != nullptr) Add(ctx, *it);
    }
  }
  // Delivers a batch its caller owns (Node::ProcessOwned); the default lends it to AddBatch.
  virtual Taken AddOwned(const Context& ctx, item::Items& items) {
    AddBatch(ctx, Lend(items));
    return {};
  }
  virtual Node* From() const = 0;
  // Empty for the default path.
  virtual const std::string& FromPath() const = 0;
  virtual Node* To() const = 0;
};

// A node's fan-out to its links; starts and stops them with it.
class OutgoingDataHandler : public fq::Component {
 public:
  // Delivers the item to every link leaving `path`, in the order the links were added.
  virtual void Add(const Context& ctx, item::Item& item, std::string_view path) = 0;
  // Delivers the batch to every link leaving `path`, link after link.
  virtual void AddBatch(const Context& ctx, ItemSpan items, std::string_view path) {
    for (item::Item* it : items) {
      if (it != nullptr) Add(ctx, *it, path);
    }
  }
  // Delivers a batch its caller owns (Node::ProcessOwned); the default lends it to AddBatch.
  virtual Taken AddOwned(const Context& ctx, item::Items& items, std::string_view path) {
    AddBatch(ctx, Lend(items), path);
    return {};
  }
  // Only while the graph is assembled, before any item flows.
  virtual void AddLink(std::shared_ptr<Link> link) = 0;
  virtual Node* From() const = 0;
  // How many links leave `path`; 0 for a path no link leaves.
  virtual int NumberOfLinks(std::string_view path) const = 0;
  // NumberOfLinks(""), without a call where the fan-out keeps the count: nodes ask it per item.
  int DefaultLinks() const {
    return known_default_links_ >= 0 ? known_default_links_ : NumberOfLinks("");
  }
  // The node the default path's one link calls plainly, as Add(ctx, item, "") would call it;
  // null where Add does more (several links, a copy, a pool) or nothing. Nodes call it per item.
  Node* DirectDefault() const { return direct_default_; }

 protected:
  // What DirectDefault answers, kept by a fan-out that knows it.
  Node* direct_default_ = nullptr;
  // What DefaultLinks answers, kept equal to NumberOfLinks("") by a fan-out that sets it; -1
  // (the default) asks NumberOfLinks.
  int known_default_links_ = -1;
};

// A destination as an output node sees it: it takes batches of items.
class ItemPusher {
 public:
  virtual ~ItemPusher() = default;
  virtual Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) = 0;
  virtual model::Features Features() const = 0;
  virtual int64_t TotalBytes() const = 0;
};

// An item pusher with a name, a start and a stop: what an output node holds.
class StoppableItemPusher : public ItemPusher {
 public:
  virtual std::string Name() const = 0;
  // The output node starts its pusher with the run's context; a pusher the run shares (the
  // backend's) is started by the run itself and starts nothing here.
  virtual Result<void> Start(const Context&) { return {}; }
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// An item notifier with a name and a stop: what a notifier output node holds.
class StoppableItemNotifier {
 public:
  virtual ~StoppableItemNotifier() = default;
  virtual std::string Name() const = 0;
  virtual void Notify(item::Item& item) = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// Where input nodes register the sources that feed them; a component the run starts and stops.
class WatchMaster : public Component {
 public:
  virtual Result<void> Add(const Context& ctx, InputNode& node, model::SourceDef source) = 0;
  virtual Result<void> Remove(const Context& ctx, InputNode& node, model::SourceDef source) = 0;
};

}  // namespace fq::graph
