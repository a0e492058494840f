/*
 * Builds the named, counted body that a processor kind derives from, and runs its start, stop,
 * health and log-line steps. A ProcessorView gathers what the run offers, NewFrame checks it and
 * turns it into a Frame, and StreamProcessor keeps that Frame unchanged and caches pointers into
 * it. While items flow, the running flag, the counters and the last error change, and Health reads
 * them back. The log-line readers yield either a usable line or a finished ProcessResult for
 * Process to return.
 */
#include "fq/graph/processors/frame/frame.h"

#include <cstring>
#include <typeinfo>

#include "fq/base/format.h"
#include "fq/graph/node/node.h"
#include "fq/graph/flow_services.h"

namespace fq::graph::processors::frame {
ProcessorView ProcessorView::From(const node::NodeView& node) {
  return ProcessorView{node.tag, node.item_factory, node.logger, node.clock};
}

ProcessorView ProcessorView::From(const FlowServices& rt) {
  ProcessorView out = From(rt.node);
  // The node's own factory and logger win; the run's services only fill gaps. Tag and clock come
  // from the node alone.
  if (!out.item_factory) out.item_factory = rt.services.item_factory;
  if (!out.logger) out.logger = rt.services.run.logger;
  return out;
}

metrics::Counter* Frame::Find(std::string_view word) const {
  for (const auto& [w, c] : counters) {
    if (w == word) return c.get();
  }
  return nullptr;
}

Result<Frame> NewFrame(const ProcessorView& rt, std::string_view node_name, const FrameDef& def) {
  Frame f;
  // Set first because the errors below and the counter labels carry it: node "n1" with suffix
  // "-base64-decoder" gives "n1-base64-decoder".
  f.name = Sprintf("%s%s", node_name, def.suffix);
  f.component = def.component;
  f.logger = rt.Logger();
  f.item_factory = rt.ItemFactory();
  if (!f.logger) return Errorf("%s: the run provides no logger", f.name);
  if (!f.item_factory) return Errorf("%s: the run provides no item factory", f.name);
  f.clock = rt.clock != nullptr ? rt.clock : &SystemClock();
  f.health = def.health;
  metrics::FixedTagGauges tags(rt.GetTag());
  for (const auto& c : def.counters) {
    auto built = metrics::BuildCounter(tags, {f.name, c.word}).WithRate(c.rate).WithClock(*f.clock);
    auto counter = built.Build();
    // One counter that cannot be built fails the whole frame.
    if (!counter) return std::unexpected(counter.error());
    f.counters.emplace_back(c.word, std::move(*counter));
  }
  return f;
}

StreamProcessor::StreamProcessor(Frame frame) : frame_(std::move(frame)) {
  // The raw pointers stay valid because frame_ is const and shares ownership of its counters. A
  // kind without these words leaves them null, and Hit and Miss then do nothing.
  hit_ = frame_.Find(kHitCount);
  miss_ = frame_.Find(kMissCount);
  if (hit_ != nullptr) hit_window_ = metrics::CountingWindow(*hit_);
  if (miss_ != nullptr) miss_window_ = metrics::CountingWindow(*miss_);
}

fq::Health StreamProcessor::Health() {
  const bool running = IsRunning();
  fq::Health h;
  h.Status = std::string(running ? kHealthOK : kHealthNOK);
  h.Metrics.Set("running", Value(running));
  h.Metrics.Set("component", Value(frame_.component));
  // Read once, so ratio and total agree: 3 hits and 1 miss give 0.75 and 4. With no counts the
  // ratio is 0, not a division by zero.
  const double hits = hit_ ? hit_->Get() : 0;
  const double misses = miss_ ? miss_->Get() : 0;
  const auto& layout = frame_.health;
  if (layout.ratio) {
    h.Metrics.Set(kRatioKey, Value(hits + misses == 0 ? 0.0 : hits / (hits + misses)));
  }
  if (layout.processed) h.Metrics.Set(kProcessedKey, Value(hits + misses));
  if (layout.counts_by_word) {
    for (const auto& [word, counter] : frame_.counters) h.Metrics.Set(word, Value(counter->Get()));
  }
  if (layout.last_error) {
    auto err = last_err_.Load();
    h.Metrics.Set(kLastErrorKey, Value(err ? err->message() : std::string("<nil>")));
  }
  AddHealth(h.Metrics);
  return h;
}

Result<void> StreamProcessor::Start(const Context& ctx) {
  bool expected = false;
  // Of several concurrent calls just one flips the flag and runs AfterStart; the others return
  // success at once, perhaps before that hook has finished.
  if (!running_.compare_exchange_strong(expected, true)) return {};
  AfterStart(ctx);
  return {};
}

void StreamProcessor::AfterStart(const Context&) { logger().Debug("%s started", frame_.name); }

Result<void> StreamProcessor::Stop(const Context& ctx) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return {};
  // The flag is already down here, but the counters have not been stopped yet, so the hook can
  // still use them.
  BeforeStop(ctx);
  for (const auto& [word, counter] : frame_.counters) counter->Stop();
  logger().Debug("%s stopped", frame_.name);
  return {};
}

double StreamProcessor::Count(std::string_view word) const {
  auto* c = frame_.Find(word);
  return c ? c->Get() : 0;
}

void StreamProcessor::CountOutsideWindow(metrics::Counter& counter) { counter.Add(1); }

void StreamProcessor::Add(std::string_view word) const {
  if (auto* c = frame_.Find(word)) c->Add(1);
}

void StreamProcessor::KeepTrack(const Error& err) {
  Miss();
  last_err_.Store(err);
}

std::optional<LogRef> LogRef::OfOther(const item::Factory& factory, item::Item& item) {
  LogRef ref;
  // When the item is itself a log item, view_ stays empty and log_ borrows the item, which must
  // outlive the LogRef.
  ref.log_ = factory.AsLogItem(item);
  if (ref.log_ == nullptr) {
    auto view = factory.NewLogItem(item);
    if (!view) return std::nullopt;
    ref.view_ = std::move(*view);
    // Moving the LogRef moves only the owning pointer, not the view it points to, so log_ stays
    // correct.
    ref.log_ = ref.view_.get();
  }
  return ref;
}

std::expected<LogLine, ProcessResult> StreamProcessor::ViewLogLine(item::Item& item,
                                                                   bool count_misses) const {
  auto log = factory().NewLogItem(item);
  if (!log) {
    if (count_misses) Miss();
    // An item that gives no log view is dropped without an error, whereas a missing raw line
    // becomes a failure that carries one.
    return std::unexpected(Drop());
  }
  auto raw = (*log)->GetRaw();
  if (!raw) return std::unexpected(NoRaw(count_misses));
  const std::string_view bytes = *raw;
  return LogLine{std::move(*log), bytes};
}

std::expected<LogLineRef, ProcessResult> StreamProcessor::ReadOtherLogLine(
    item::Item& item, bool count_misses) const {
  auto log = LogRef::Of(factory(), item);
  if (!log) {
    if (count_misses) Miss();
    return std::unexpected(Drop());
  }
  auto raw = (*log)->GetRaw();
  if (!raw) return std::unexpected(NoRaw(count_misses));
  return LogLineRef{std::move(*log), *raw};
}

ProcessResult StreamProcessor::NoRaw(bool count_misses) const {
  if (count_misses) Miss();
  return Failure(Error(std::string(kRawDataMissing)));
}

}  // namespace fq::graph::processors::frame
