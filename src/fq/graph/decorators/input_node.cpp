/*
 * Turns messages read by an input into items and hands them to a graph input node, one at a time
 * or as a batch. Each item is built with the source's map from SetSource and carries its message's
 * Ack onward. Start creates the context passed to the node and Stop cancels it, while an atomic
 * flag tells the ingest calls which state they are in. Input metrics bypass the node and go
 * straight to the backend pusher.
 */
#include "fq/graph/decorators/input_node.h"

#include <tuple>
#include <utility>

#include "fq/base/format.h"
#include "fq/item/source_map.h"

namespace fq::graph::decorators {

InputNodeIngester::InputNodeIngester(InputNodeIngesterRuntime runtime,
                                     std::shared_ptr<graph::InputNode> node,
                                     const model::SourceDef& source)
    : rt_(std::move(runtime)), node_(std::move(node)), owner_(source.GroupName()) {}

Result<void> InputNodeIngester::SetSource(const model::SourceDef& source, std::string_view host_ip,
                                          std::string_view config_id, const TextMap* attributes) {
  // Every later item and metric is built from this one value, which is replaced without a lock, so
  // set it before messages flow.
  fq_map_ = Value(item::CreateFqMapFromSourceDef(source, host_ip, config_id, attributes));
  return {};
}

void InputNodeIngester::Ingest(const model::Message& message) {
  // After Stop the graph would drop the line: its input must not count it as finished.
  if (!running_.load() && message.Ack) message.Ack->Abandon();
  if (!rt_.item_factory) return;
  // The clock is read only for a message without its own timestamp; otherwise a default time is
  // passed.
  const auto now = message.Timestamp != 0 ? item::Time() : rt_.item_factory->clock().Now();
  auto it = rt_.item_factory->NewMessageItem(message, fq_map_, now);
  if (!it) return;
  it->SetAck(message.Ack);
  it->GiveUp();  // freed right after the call
  node_->Process(ctx_, *it);
}

// `Messages` is a span taken by value, so copying it is cheap; its element type decides whether
// `make` may modify the caller's messages.
template <class Messages, class Make>
void InputNodeIngester::IngestMade(Messages messages, const Make& make) {
  if (!running_.load()) {
    for (const auto& m : messages) {
      if (m.Ack) m.Ack->Abandon();
    }
  }
  if (!rt_.item_factory || messages.empty()) return;
  item::Items items;
  items.reserve(messages.size());
  // The lines of a batch were read together: one clock reading is the time of those that
  // carry none.
  const auto now = rt_.item_factory->clock().Now();
  for (auto& m : messages) {
    auto it = make(m, now);
    // A message that yields no item is skipped and the rest of the batch goes on, so 5 messages
    // with 1 failure reach the node as 4 items in their original order.
    if (!it) continue;
    it->SetAck(m.Ack);
    it->GiveUp();  // freed right after the call, unless a node behind keeps it
    items.push_back(std::move(it));
  }
  if (!items.empty()) (void)node_->ProcessOwned(ctx_, items);
}

void InputNodeIngester::IngestBatch(std::span<const model::Message> messages) {
  IngestMade(messages, [this](const model::Message& m, item::Time now) {
    return rt_.item_factory->NewMessageItem(m, fq_map_, now);
  });
}

// Needs mutable messages because the factory call may take their contents; don't rely on them
// afterwards.
void InputNodeIngester::IngestBatchTaking(std::span<model::Message> messages) {
  IngestMade(messages, [this](model::Message& m, item::Time now) {
    return rt_.item_factory->NewMessageItemTaking(m, fq_map_, now);
  });
}

std::string InputNodeIngester::Name() const {
  return Sprintf("%s-%s-InputNode", node_->Name(), owner_);
}

Result<void> InputNodeIngester::Start(const Context& ctx) {
  bool expected = false;
  // The exchange lets one caller through, so a repeated Start keeps the current context instead of
  // replacing it.
  if (!running_.compare_exchange_strong(expected, true)) return {};
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  if (rt_.logger) rt_.logger->Debug("%s started", Name());
  return {};
}

Result<void> InputNodeIngester::Stop(const Context&) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return {};
  // Cancels the context that the ingest calls pass to the node; a later Start makes a new one.
  if (cancel_) cancel_();
  if (rt_.logger) rt_.logger->Debug("%s stopped", Name());
  return {};
}

Result<void> InputNodeIngester::SendMetric(std::string_view prefix, std::string_view name,
                                           std::chrono::system_clock::time_point at, double value) {
  if (!rt_.item_factory || !rt_.fq_pusher) return Errorf("no backend pusher for input metrics");
  // Prefix "in" and name "lines" give the metric name "in.lines".
  auto metric = rt_.item_factory->CreateMetricItemWithTime(fq_map_, Sprintf("%s.%s", prefix, name),
                                                           "sum", TextMap{}, value, at);
  // The batch holds a bare pointer, so `metric` must stay alive until BatchPush returns.
  std::vector<item::Item*> batch{metric.get()};
  return rt_.fq_pusher->BatchPush(batch, {});
}

std::shared_ptr<InputNodeIngester> NewInputNodeIngester(InputNodeIngesterRuntime runtime,
                                                        std::shared_ptr<graph::InputNode> node,
                                                        const model::SourceDef& source) {
  return std::make_shared<InputNodeIngester>(std::move(runtime), std::move(node), source);
}

}  // namespace fq::graph::decorators
