#include "fq/graph/link/link.h"

#include <atomic>
#include <map>
#include <utility>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/pools.h"
#include "fq/config/v3/config.h"

namespace fq::graph::link {
namespace {

class LinkImpl final : public Link {
 public:
  LinkImpl(Node* from, Node* to, bool copy, std::string from_path,
           std::shared_ptr<runtime::Logger> logger, std::unique_ptr<workerpool::Pool> pool)
      : from_(from),
        from_path_(std::move(from_path)),
        to_(to),
        copy_(copy),
        pool_(std::move(pool)),
        logger_(std::move(logger)) {
    name_ = config::v3::GetLinkName(from_->Name(), to_->Name(), from_path_);
  }

  void Add(const Context& ctx, item::Item& item) override {
    if (pool_) {
      // The delivery outlives the caller's borrow, so it works on its own copy.
      std::shared_ptr<item::Item> own = item.DeepCopy();
      own->MarkShared(false);
      own->SetAck(item.Ack());
      own->GiveUp();  // the delivery's own, freed after it
      Node* to = to_;
      pool_->Execute([ctx, to, own] { to->Process(ctx, *own); });
      return;
    }
    if (copy_ && item.MarkedShared()) {
      auto copied = item.DeepCopy();
      copied->MarkShared(false);
      copied->SetAck(item.Ack());
      copied->GiveUp();  // the link's own, freed after the call
      to_->Process(ctx, *copied);
      return;
    }
    to_->Process(ctx, item);
  }
  // A batch nothing needs a copy of goes on whole.
  void AddBatch(const Context& ctx, ItemSpan items) override {
    if (Whole(items)) {
      to_->ProcessBatch(ctx, items);
      return;
    }
    Link::AddBatch(ctx, items);
  }
  // And an owned one stays owned; one that needs copies is lent item by item.
  Taken AddOwned(const Context& ctx, item::Items& items) override {
    if (Whole(items)) return to_->ProcessOwned(ctx, items);
    Link::AddBatch(ctx, Lend(items));
    return {};
  }
  Node* From() const override { return from_; }
  const std::string& FromPath() const override { return from_path_; }
  fq::Health Health() override { return LifecycleHealth("link", running_.load()); }
  std::string Name() const override { return name_; }
  Result<void> Start(const Context&) override {
    if (running_.exchange(true)) return {};
    if (logger_) logger_->Debug("Link %s started", name_);
    return {};
  }
  Result<void> Stop(const Context& ctx) override {
    // Stopping a link that never started still waits for deliveries it took, up to the
    // deadline: a delivery stuck behind an output is the output's to give up on.
    if (stopped_.exchange(true)) return {};
    running_ = false;
    if (pool_) {
      if (logger_) {
        logger_->Debug(
            "Link %s is being stopped so it will wait on the workerpool which has %d in-progress",
            name_, pool_->InProgress());
      }
      if (auto deadline = ctx.Deadline()) {
        const auto left = *deadline - ctx.clock().Now();  // on the clock the deadline runs on
        if (!pool_->WaitUntil(
                std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)) &&
            logger_) {
          logger_->Warn("Link %s stopped at its deadline with %d deliveries in progress", name_,
                        pool_->InProgress());
        }
      } else {
        pool_->Wait();
      }
    }
    if (logger_) logger_->Debug("Link %s stopped", name_);
    return {};
  }
  Node* To() const override { return to_; }
  // The node an item goes to by a plain call, as Add would send it; null when Add does more
  // (copies, or delivers on the pool).
  Node* Direct() const { return pool_ || copy_ ? nullptr : to_; }

 private:
  // Whether the batch goes on in one call: on the caller's task, and no item needs a copy.
  template <class Batch>
  bool Whole(const Batch& items) const {
    if (pool_) return false;
    if (!copy_) return true;
    for (const auto& it : items) {
      if (it != nullptr && it->MarkedShared()) return false;
    }
    return true;
  }

  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::string name_;
  Node* from_;
  std::string from_path_;
  Node* to_;
  bool copy_;
  std::unique_ptr<workerpool::Pool> pool_;
  std::shared_ptr<runtime::Logger> logger_;
};

class Handler final : public OutgoingDataHandler {
 public:
  Handler(Node* from, std::shared_ptr<runtime::Logger> logger)
      : name_(Sprintf("|from=%s|", from->Name())), from_(from), logger_(std::move(logger)) {
    known_default_links_ = 0;
  }

  void Add(const Context& ctx, item::Item& item, std::string_view path) override {
    // One plain link on the default path, what most nodes have: a call straight on.
    if (path.empty() && only_ != nullptr) return only_->Process(ctx, item);
    AddEach(ctx, item, path);
  }
  // One link takes the batch whole; several take it item by item, link after link, so what
  // meets again behind them arrives in the order single items would. On the default path the
  // links to nodes that hand on later take it whole first (AddSplit).
  void AddBatch(const Context& ctx, ItemSpan items, std::string_view path) override {
    if (path.empty() && !later_.empty()) return AddSplit(ctx, items);
    bool several = false;
    if (Link* only = OnlyLink(path, several)) {
      only->AddBatch(ctx, items);
    } else if (several) {
      OutgoingDataHandler::AddBatch(ctx, items, path);
    }
  }
  // An owned batch goes on owned to a single link; several share the items, lent, except that
  // the default path's last link may take each item owned (AddEachOwned), or the batch whole
  // where it is the one link left after those that hand on later (AddSplitOwned).
  Taken AddOwned(const Context& ctx, item::Items& items, std::string_view path) override {
    if (path.empty() && !later_.empty()) return AddSplitOwned(ctx, items);
    bool several = false;
    if (Link* only = OnlyLink(path, several)) return only->AddOwned(ctx, items);
    if (!several) return {};
    if (path.empty() && last_keeps_) return AddEachOwned(ctx, items);
    OutgoingDataHandler::AddBatch(ctx, Lend(items), path);
    return {};
  }
  void AddLink(std::shared_ptr<Link> link) override {
    if (link->FromPath().empty()) {
      ++default_links_;
      default_.push_back(TargetOf(link.get()));
      Index();
    }
    ++counts_[link->FromPath()];
    links_.push_back(std::move(link));
  }
  void SetLinks(std::vector<std::shared_ptr<Link>> links) {
    links_ = std::move(links);
    counts_.clear();
    default_.clear();
    default_links_ = 0;
    for (auto& l : links_) {
      if (l->FromPath().empty()) {
        ++default_links_;
        default_.push_back(TargetOf(l.get()));
      }
      ++counts_[l->FromPath()];
    }
    Index();
  }
  Node* From() const override { return from_; }
  fq::Health Health() override { return LifecycleHealth("outgoing_data_handler", running_.load()); }
  std::string Name() const override { return name_; }
  int NumberOfLinks(std::string_view path) const override {
    if (path.empty()) return default_links_;  // asked for every item: no map look-up
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  // Every link is started or stopped, whatever the others answer; their failures are joined.
  Result<void> Start(const Context& ctx) override {
    if (running_.exchange(true)) return {};
    multierr::Error errs;
    for (auto& l : links_) errs.Append(l->Start(ctx));
    if (logger_) logger_->Debug("%s started", name_);
    return errs.AsResult();
  }
  Result<void> Stop(const Context& ctx) override {
    if (stopped_.exchange(true)) return {};
    running_ = false;
    multierr::Error errs;
    for (auto& l : links_) errs.Append(l->Stop(ctx));
    if (logger_) logger_->Debug("%s stopped", name_);
    return errs.AsResult();
  }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::string name_;
  Node* from_;
  std::shared_ptr<runtime::Logger> logger_;
  // A link of the default path and, where its Add is a plain call, the node it calls: what
  // most items take, reached without the link's own call.
  struct Target {
    Link* link;
    Node* direct;
  };
  static Target TargetOf(Link* l) {
    const auto* plain = dynamic_cast<const LinkImpl*>(l);
    return {l, plain ? plain->Direct() : nullptr};
  }

  // The one link leaving `path`; null when none does, or (`several` set) more than one.
  Link* OnlyLink(std::string_view path, bool& several) const {
    Link* only = nullptr;
    for (const auto& l : links_) {
      if (l->FromPath() != path) continue;
      if (only != nullptr) {
        several = true;
        return nullptr;
      }
      only = l.get();
    }
    return only;
  }

  [[gnu::noinline]] void AddEach(const Context& ctx, item::Item& item, std::string_view path) {
    if (path.empty()) return AddEachOf(ctx, item, default_);
    for (auto& l : links_) {
      if (l->FromPath() == path) l->Add(ctx, item);
    }
  }
  static void AddEachOf(const Context& ctx, item::Item& item, const std::vector<Target>& targets) {
    for (const Target& t : targets) {
      if (t.direct != nullptr) {
        t.direct->Process(ctx, item);
      } else {
        t.link->Add(ctx, item);
      }
    }
  }
  void Index() {
    only_ = default_.size() == 1 ? default_.front().direct : nullptr;
    direct_default_ = only_;
    known_default_links_ = default_links_;
    // With several links, those to nodes that hand on later are set apart; one alone takes
    // a batch whole anyway.
    later_.clear();
    each_.clear();
    for (const Target& t : default_) {
      if (default_.size() > 1 && t.link->To()->HandsOnLater()) {
        later_.push_back(t.link);
      } else {
        each_.push_back(t);
      }
    }
    const std::vector<Target>& in_turn = later_.empty() ? default_ : each_;
    const auto* last =
        in_turn.size() > 1 ? dynamic_cast<const BufferNode*>(in_turn.back().link->To()) : nullptr;
    last_keeps_ = last != nullptr && last->KeepsOwned();
  }

  // A batch on the default path where some links lead to nodes that hand on later: those take
  // it whole, one after another; nothing they are handed leaves them within the call, so no
  // order behind them can be seen, and the items are as they came (a writer works on its own
  // copy). The other links then take it as they would alone: whole where one is left, else item
  // by item, link after link.
  [[gnu::noinline]] void AddSplit(const Context& ctx, ItemSpan items) {
    for (Link* l : later_) l->AddBatch(ctx, items);
    if (each_.empty()) return;
    if (each_.size() == 1) return each_.front().link->AddBatch(ctx, items);
    for (item::Item* it : items) {
      if (it != nullptr) AddEachOf(ctx, *it, each_);
    }
  }
  // The same for an owned batch: the links that hand on later take it lent, and what they keep
  // they copy. Once they are done, nothing reads the items again but the other links and, after
  // the call, the caller (as for AddEachOwned): where one link is left, it is the items' one
  // reader and takes the batch owned, marked unshared; where several are, the last may take
  // each item owned (AddEachOwned).
  [[gnu::noinline]] Taken AddSplitOwned(const Context& ctx, item::Items& items) {
    {
      const std::vector<item::Item*> lent = Lend(items);
      for (Link* l : later_) l->AddBatch(ctx, lent);
    }
    if (each_.empty()) return {};
    if (each_.size() == 1) {
      for (auto& it : items) {
        if (it != nullptr && it->FlagsIfAny() != nullptr) {
          it->MarkShared(false);
        }
      }
      return each_.front().link->AddOwned(ctx, items);
    }
    if (last_keeps_) return AddEachOwned(ctx, items);
    for (auto& it : items) {
      if (it != nullptr) AddEachOf(ctx, *it, each_);
    }
    return {};
  }

  // An owned batch on the default path's links, item by item and link after link as a lent one
  // goes. Once the links before the last have had an item, nothing reads it again but the last
  // link and, after the call, the caller (its size record and acknowledgement): the last link
  // is its one reader from then on, so it takes the item owned, marked unshared. A buffer there
  // keeps the item itself instead of a copy, and a writer behind it changes what no other link
  // sees. Only where the last link's node keeps the items themselves (BufferNode::KeepsOwned):
  // any other gains nothing by an owned call per item. Where links to nodes that hand on later
  // were set apart, they have had the batch already, and the links here are the others.
  [[gnu::noinline]] Taken AddEachOwned(const Context& ctx, item::Items& items) {
    Taken taken;
    const std::vector<Target>& in_turn = later_.empty() ? default_ : each_;
    const Target* first = in_turn.data();
    const Target* before_last = first + in_turn.size() - 1;
    Link* last = before_last->link;
    item::Items one(1);  // the call's own: a delivery may come back here on this thread
    for (auto& entry : items) {
      if (entry == nullptr) continue;
      item::Item& item = *entry;
      for (const Target* t = first; t != before_last; ++t) {
        if (t->direct != nullptr) {
          t->direct->Process(ctx, item);
        } else {
          t->link->Add(ctx, item);
        }
      }
      if (item.FlagsIfAny() != nullptr) item.MarkShared(false);
      one[0] = std::move(entry);
      taken += last->AddOwned(ctx, one);
      entry = std::move(one[0]);  // null where the last link took it
    }
    return taken;
  }

  std::vector<std::shared_ptr<Link>> links_;
  std::vector<Target> default_;  // the links of the default path, in order
  // Of several links of the default path: those to nodes that hand on later (empty where
  // none does), and the others.
  std::vector<Link*> later_;
  std::vector<Target> each_;
  Node* only_ = nullptr;     // the node of the default path's one plain link
  bool last_keeps_ = false;  // several default links, the last to a node that keeps them
  std::map<std::string, int, std::less<>> counts_;
  int default_links_ = 0;
};

}  // namespace

LinkOption WithFromPath(std::string path) {
  return [path = std::move(path)](LinkSettings& s) { s.from_path = path; };
}

HandlerOption WithLinks(std::vector<std::shared_ptr<Link>> links) {
  return [links = std::move(links)](HandlerSettings& s) { s.links = links; };
}

Result<std::shared_ptr<Link>> NewLink(Node* from, Node* to, bool async, bool copy,
                                      std::shared_ptr<runtime::Logger> logger,
                                      std::vector<LinkOption> options) {
  if (from == nullptr || to == nullptr) return Errorf("a link needs both of its nodes");
  LinkSettings settings;
  for (auto& o : options) o(settings);
  std::unique_ptr<workerpool::Pool> pool;
  if (async) {
    auto made = workerpool::Pool::NewWorkerPool(100);
    if (!made) return std::unexpected(made.error());
    pool = std::move(*made);
  }
  return std::make_shared<LinkImpl>(from, to, copy, std::move(settings.from_path),
                                    std::move(logger), std::move(pool));
}

Result<std::shared_ptr<OutgoingDataHandler>> NewOutgoingDataHandler(
    Node* from, std::shared_ptr<runtime::Logger> logger, std::vector<HandlerOption> options) {
  if (from == nullptr) return Errorf("an outgoing data handler needs its node");
  auto handler = std::make_shared<Handler>(from, std::move(logger));
  HandlerSettings settings;
  bool has_links = false;
  for (auto& o : options) {
    o(settings);
    has_links = true;
  }
  if (has_links) handler->SetLinks(std::move(settings.links));
  return handler;
}

}  // namespace fq::graph::link
