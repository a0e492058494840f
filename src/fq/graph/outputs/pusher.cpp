#include "fq/graph/outputs/pusher.h"

#include "fq/base/format.h"
#include "fq/base/short_text.h"
#include "fq/item/lookup.h"

namespace fq::graph::outputs {

PusherOption WithInternal() {
  return [](Pusher& p) { p.internal_ = true; };
}

Result<std::shared_ptr<Pusher>> NewPusher(const output::DestinationView& runtime,
                                          std::shared_ptr<output::StreamingDestination> destination,
                                          std::vector<PusherOption> options) {
  std::shared_ptr<Pusher> p(new Pusher());
  p->name_ = Sprintf("Pusher-%s", destination->Name());
  p->logger_ = runtime.logger;
  p->item_factory_ = runtime.item_factory;
  p->destination_ = std::move(destination);
  for (auto& option : options) option(*p);
  return p;
}

Result<void> Pusher::Start(const Context& ctx) {
  if (running_.load()) return Ok();
  if (auto started = destination_->Start(ctx); !started) return started.error();
  running_ = true;
  return Ok();
}

Result<void> Pusher::BatchPush(item::ItemSpan items, const model::PushOptions& options) {
  if (!running_.load()) {
    // Refused at a stop: the inputs must not count these lines as finished.
    for (item::Item* it : items) {
      if (it == nullptr) continue;
      for (item::Item* member : it->Items()) {
        if (member != nullptr && member->Ack()) member->Ack()->Abandon();
      }
    }
    return Errorf("%s is not running so cannot process BatchPush", name_);
  }
  std::vector<item::Item*> kept;
  kept.reserve(items.size());
  // The destination's data sets are asked once per batch, not per line.
  const bool takes_logs = TakesLogs();
  auto passes = [&](item::Item& i) {
    const std::string& type = i.DataType().Name;
    if (SameShortText(type, item::type::kLog)) return takes_logs && HasRawBytes(i);
    return ShouldSend(i, type);
  };
  for (item::Item* it : items) {
    if (it == nullptr) continue;
    if (!it->HasData()) {
      // A batch (multi-item) stands for its members.
      for (item::Item* member : it->Items()) {
        if (member != nullptr && member != it && passes(*member)) kept.push_back(member);
      }
      continue;
    }
    // The typed views below read the item itself; no default view is needed first.
    if (passes(*it)) kept.push_back(it);
  }
  bool acked = false;
  for (const item::Item* it : kept) acked = acked || it->Ack() != nullptr;
  if (!acked) return destination_->BatchPush(kept, options);
  // The sends made from the batch hold the acknowledgements of its lines until they are done.
  model::PushOptions with_acks = options;
  for (const item::Item* it : kept) model::AddCompletion(with_acks.Acks, it->Ack());
  return destination_->BatchPush(kept, with_acks);
}

bool Pusher::TakesLogs() const {
  const model::Features& f = destination_->Features();
  return f.Contains("log") || f.Contains("topk");
}

bool Pusher::HasRawBytes(item::Item& item) {
  // What the log view would read, read in place: no view is made per line. The view would
  // complete the size record first; one already complete is left as it is.
  item.SettledSize();
  const item::BaseItem* base = item.Base();
  const Value* raw =
      base != nullptr ? base->FindRaw() : item::FindIn(item.GetData(), item::key::kRaw);
  return raw != nullptr && raw->IsBytes();
}

bool Pusher::ShouldSend(item::Item& item, std::string_view data_type) const {
  const model::Features& f = destination_->Features();
  const item::Factory& factory = *item_factory_;
  if (data_type == item::type::kLog) return TakesLogs() && HasRawBytes(item);
  if (data_type == item::type::kFqac) {
    if (!f.Contains("fqac")) return false;
    auto fqac = factory.NewFqacItem(item);
    return fqac && (*fqac)->GetFqacID().has_value() && (*fqac)->GetRaw().has_value();
  }
  if (data_type == item::type::kMetric) {
    auto metric = factory.NewMetricItem(item);
    if (!metric) return false;
    auto name = (*metric)->GetName();
    if (!name || !(*metric)->GetValue()) return false;
    return internal_ || (f.Contains("metric") && *name != "heartbeat");
  }
  if (data_type == item::type::kSignal) {
    if (!f.Contains("alert")) return false;
    auto alert = factory.NewAlertItem(item);
    return alert && (*alert)->GetFqacID().has_value();
  }
  if (data_type == item::type::kArchive) {
    if (!f.Contains("archive")) return false;
    auto archive = factory.NewArchiveItem(item);
    return archive && ((*archive)->GetBytes() || (*archive)->GetFile());
  }
  if (data_type == item::type::kHeartbeat) {
    return f.Contains("heartbeat") && factory.NewHeartbeatItem(item).has_value();
  }
  if (data_type == item::type::kHealth || data_type == item::type::kDiagnostic) {
    if (!f.Contains("health")) return false;
    auto health = factory.NewHealthItem(item);
    return health && (*health)->GetInternalHealthMap() != nullptr;
  }
  if (data_type == item::type::kClusterPatternAndSample) {
    if (!f.Contains("cluster_pattern_and_sample") && !f.Contains("cluster_pattern") &&
        !f.Contains("cluster_sample")) {
      return false;
    }
    auto ps = factory.NewClusterPatternSamplesItem(item);
    return ps && (*ps)->GetPattern() && (*ps)->GetSample() && (*ps)->GetPatternCount() &&
           (*ps)->GetSentimentScore();
  }
  return true;
}

Result<void> Pusher::Stop(const Context& deadline) {
  bool expected = true;
  if (running_.compare_exchange_strong(expected, false)) return destination_->Stop(deadline);
  logger_->Debug("%s is stopped", name_);
  return Ok();
}

}  // namespace fq::graph::outputs
