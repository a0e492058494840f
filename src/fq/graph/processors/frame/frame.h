// The common body of every streaming processor: its name, its counters over sliding windows,
// the running flag that makes Start and Stop idempotent, the last error, its health report and
// the result shapes it returns.
//
// A processor kind describes itself once in a FrameDef (name suffix, component word, counters,
// health keys), builds a Frame with NewFrame from its narrow runtime view and the node name, and
// derives from StreamProcessor, which implements Name, Start, Stop and Health; the kind writes
// only Process (and, where it needs them, the AfterStart/BeforeStop/AddHealth hooks). A log
// processor starts Process with ViewLogLine, which handles the data types it does not take and
// lines without raw bytes, then does its work and answers with Pass(), Drop(), Failure(err),
// NewItems(items) or Route(paths), counting with Hit(), Miss() or KeepTrack(err):
//
//   inline const FrameDef kDecoderFrame{.suffix = "-base64-decoder",
//                                       .component = "base64_decoder"};
//   Result<std::shared_ptr<Decoder>> NewDecoder(const frame::ProcessorView& rt, std::string_view name) {
//     auto f = frame::NewFrame(rt, name, kDecoderFrame);
//     if (!f) return std::unexpected(f.error());
//     return std::make_shared<Decoder>(std::move(*f));
//   }
//   ProcessResult Decoder::Process(const Context&, item::Item& item) {
//     auto line = ViewLogLine(item);
//     if (!line) return std::move(line.error());
//     ... work on line->raw; on failure: KeepTrack(err); return frame::Failure(err);
//     line->log->UpdateRaw(decoded); Hit(); return frame::Pass();
//   }
//
// Process may run on several tasks at once and Health beside it: the frame takes no lock (the
// definition is immutable, counters are atomic, the flag changes by compare-and-swap, the last
// error is swapped atomically), so a kind's own state must be immutable or atomic as well.
#pragma once

#include <atomic>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/utils.h"
#include "fq/graph/processors/processor.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/metrics/instruments.h"
#include "fq/runtime/logger.h"

namespace fq::graph {
struct FlowServices;
}
namespace fq::graph::node {
struct NodeView;
}

namespace fq::graph::processors::frame {

class StreamProcessor;

// What a streaming processor takes from its run: the agent tag, the item factory, the logger
// and the clock its counters tick on.
struct ProcessorView {
  std::string tag;
  std::shared_ptr<item::Factory> item_factory;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();

  const std::string& GetTag() const { return tag; }
  const std::shared_ptr<item::Factory>& ItemFactory() const { return item_factory; }
  const std::shared_ptr<runtime::Logger>& Logger() const { return logger; }
  Clock& GetClock() const { return *clock; }

  static ProcessorView From(const node::NodeView& node);
  static ProcessorView From(const FlowServices& rt);
};

inline constexpr std::string_view kHitCount = "hit_count";
inline constexpr std::string_view kMissCount = "miss_count";
inline constexpr std::string_view kRatioKey = "hit_ratio_last_one_hour";
inline constexpr std::string_view kProcessedKey = "num_logs_processed_count";
inline constexpr std::string_view kLastErrorKey = "last_error";
inline constexpr std::string_view kRawDataMissing = "failed to get raw data";

// One counter of a processor: its word in the label and its window.
struct CounterDef {
  std::string word;
  metrics::RateType rate = metrics::kOneHour;
};

// Which of the common keys the health report carries.
struct HealthLayout {
  bool ratio = true;            // "hit_ratio_last_one_hour": hits / (hits + misses)
  bool processed = true;        // "num_logs_processed_count": hits + misses
  bool last_error = true;       // "last_error"
  bool counts_by_word = false;  // every counter's word with its current count
};

// A processor kind, described once.
struct FrameDef {
  std::string suffix;     // appended to the node name: "-base64-decoder"
  std::string component;  // the health report's "component"
  std::vector<CounterDef> counters = {{std::string(kHitCount)}, {std::string(kMissCount)}};
  HealthLayout health = {};
};

// The immutable part of a processor, made once at construction.
struct Frame {
  std::string name;
  std::string component;
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<item::Factory> item_factory;
  Clock* clock = &SystemClock();
  std::vector<std::pair<std::string, std::shared_ptr<metrics::Counter>>> counters;
  HealthLayout health;

  // The counter of `word`, or nullptr.
  metrics::Counter* Find(std::string_view word) const;
};

// Names the processor (node name + suffix), takes the logger and item factory from the view and
// builds the counters in the order given, each labelled "<name>.<word>.<window>" with the
// agent's observation attributes. Fails when the view lacks a logger or item factory.
Result<Frame> NewFrame(const ProcessorView& rt, std::string_view node_name, const FrameDef& def);

// The processor as the node registry's constructors return it.
inline Result<std::shared_ptr<Processor>> AsProcessor(
    Result<std::shared_ptr<StreamProcessor>> made);

// ---- results --------------------------------------------------------------------------------
// The item goes on along the "success" paths.
inline ProcessResult Pass() { return {}; }
// The item is dropped silently.
inline ProcessResult Drop() {
  ProcessResult r;
  r.StopProcessing = true;
  return r;
}
// The item goes on along the "failure" paths, carrying `err`.
inline ProcessResult Failure(Error err) {
  ProcessResult r;
  r.Error = std::move(err);
  r.StopProcessing = true;
  return r;
}
// `items` go on along the "success" paths in place of the input item.
inline ProcessResult NewItems(item::Items items, bool stop = false) {
  ProcessResult r;
  r.StopProcessing = stop;
  r.Items = std::move(items);
  return r;
}
// The item goes on exactly the named paths.
inline ProcessResult Route(std::vector<std::string> paths) {
  ProcessResult r;
  r.Paths = std::move(paths);
  return r;
}
// The same, for paths the processor keeps for as long as it lives.
inline ProcessResult RouteKept(const std::vector<std::string>& paths) {
  ProcessResult r;
  r.KeptPaths = &paths;
  return r;
}

// A log line viewed in place: the view and its raw bytes (valid until the item changes).
struct LogLine {
  std::unique_ptr<item::LogItem> log;
  std::string_view raw;
};

// A log item for the length of a call: the item itself when it is a log item of the factory's
// schema, else a view the factory made of it. Either reads and writes the item's data; use the
// item itself, not this, for its acknowledgement.
class LogRef {
 public:
  // Nothing for items that are not log items.
  static std::optional<LogRef> Of(const item::Factory& factory, item::Item& item) {
    if (item::LogItem* log = PlainOf(factory, item)) [[likely]] return LogRef(log);
    return OfOther(factory, item);
  }
  // The item itself when it is a plain log item of the factory's schema (Of's usual answer,
  // counted as Of counts it); nullptr for any other item, which Of still answers.
  [[gnu::always_inline]] static item::LogItem* PlainOf(const item::Factory& factory,
                                                       item::Item& item) {
    item::LogItem* log = Plain(factory, item);
    // Counted as making the view would; a settled record is read by no call.
    if (log != nullptr) [[likely]] static_cast<void>(item.FullBytes());
    return log;
  }
  item::LogItem* operator->() const { return log_; }
  item::LogItem& operator*() const { return *log_; }

 private:
  friend class StreamProcessor;  // its ReadLogLine makes the usual one in line
  LogRef() = default;
  explicit LogRef(item::LogItem* log) : log_(log) {}

  // Nearly every line is a plain log item of the factory's schema, whose view would be the item
  // itself: its dynamic type and two fields tell it in line, without AsLogItem's cast. nullptr
  // for any other item (which may still be a log item: OfOther). The type is told by the
  // address of its record, which one program holds once; should a record come twice, the item
  // only takes the general path.
  static item::LogItem* Plain(const item::Factory& factory, item::Item& item) {
    if (&typeid(item) != &typeid(item::LogItem)) return nullptr;
    auto& log = static_cast<item::LogItem&>(item);
    const item::Schema schema =
        Is(factory.Schema(), item::kSchemaOtel) ? item::Schema::kOtel : item::Schema::kFQ;
    if (!Is(log.DataType().Name, item::type::kLog) || log.GetSchema() != schema) return nullptr;
    return &log;
  }
  // `s == word` for a word known when compiling, compared in place rather than by a call.
  static bool Is(const std::string& s, std::string_view word) {
    return s.size() == word.size() && std::memcmp(s.data(), word.data(), word.size()) == 0;
  }
  static std::optional<LogRef> OfOther(const item::Factory& factory, item::Item& item);

  std::unique_ptr<item::LogItem> view_;
  item::LogItem* log_ = nullptr;
};
// A log line read in place: the item as a log item and its raw bytes (valid until it changes).
struct LogLineRef {
  LogRef log;
  std::string_view raw;
};

// ---- the processor --------------------------------------------------------------------------
class StreamProcessor : public Processor {
 public:
  explicit StreamProcessor(Frame frame);

  fq::Health Health() override;
  std::string Name() const override { return frame_.name; }
  // Marks the processor running; a second call does nothing.
  Result<void> Start(const Context& ctx) override;
  // Marks it stopped and clears its counters; without a Start before it does nothing.
  Result<void> Stop(const Context& ctx) override;

  bool IsRunning() const { return running_.load(); }
  // The most recent failure recorded, if any.
  std::optional<Error> LastError() const { return last_err_.Get(); }
  // The current window total of the counter of `word` (0 for a word the kind lacks).
  double Count(std::string_view word) const;

 protected:
  // Runs once per Start that changed the flag; logs "<name> started" at debug level.
  virtual void AfterStart(const Context& ctx);
  // Runs once per Stop that changed the flag, before the counters stop.
  virtual void BeforeStop(const Context&) {}
  // Adds the kind's own keys to the health map.
  virtual void AddHealth(ValueMap&) {}

  // Inline: most processors count a hit or a miss for every item.
  [[gnu::always_inline]] void Hit() const {
    if (hit_window_ != nullptr) [[likely]] {
      hit_window_->Incr(1);
    } else if (hit_ != nullptr) {
      CountOutsideWindow(*hit_);
    }
  }
  [[gnu::always_inline]] void Miss() const {
    if (miss_window_ != nullptr) [[likely]] {
      miss_window_->Incr(1);
    } else if (miss_ != nullptr) {
      CountOutsideWindow(*miss_);
    }
  }
  // Adds 1 to the counter of `word`, when the kind has it.
  void Add(std::string_view word) const;
  // A failure of the kind's work: one miss and the new last error.
  void KeepTrack(const Error& err);
  // Replaces the last error without counting.
  void SetLastError(const Error& err) { last_err_.Store(err); }

  // Views `item` as a log line with raw bytes. Otherwise returns what Process returns: the drop
  // result for data types other than "log" and "fqac", the failure "failed to get raw data" for
  // a line without raw bytes; each counts a miss when `count_misses`.
  std::expected<LogLine, ProcessResult> ViewLogLine(item::Item& item,
                                                    bool count_misses = true) const;
  // The same, with the item itself in place of the view when it is a log item (LogRef).
  // Inline for the plain log item that holds its line, the rest out of line.
  [[gnu::always_inline]] std::expected<LogLineRef, ProcessResult> ReadLogLine(
      item::Item& item, bool count_misses = true) const {
    if (item::LogItem* log = LogRef::PlainOf(factory(), item)) [[likely]] {
      if (auto raw = log->GetRaw()) [[likely]] return LogLineRef{LogRef(log), *raw};
      return std::unexpected(NoRaw(count_misses));
    }
    return ReadOtherLogLine(item, count_misses);
  }

  // What Process returns for a log line without raw bytes, counting a miss when `count_misses`.
  ProcessResult NoRaw(bool count_misses) const;
  // ReadLogLine for an item that is not a plain log item.
  std::expected<LogLineRef, ProcessResult> ReadOtherLogLine(item::Item& item,
                                                            bool count_misses) const;

  const Frame& frame() const { return frame_; }
  runtime::Logger& logger() const { return *frame_.logger; }
  const item::Factory& factory() const { return *frame_.item_factory; }
  Clock& clock() const { return *frame_.clock; }

 private:
  // Adds 1 to a counter that counts in no window of its own.
  static void CountOutsideWindow(metrics::Counter& counter);

  const Frame frame_;
  metrics::Counter* hit_ = nullptr;
  metrics::Counter* miss_ = nullptr;
  // Their windows where they count in one, added to directly: one call a count.
  metrics::RateWindow* hit_window_ = nullptr;
  metrics::RateWindow* miss_window_ = nullptr;
  std::atomic<bool> running_{false};
  utils::AtomicError last_err_;
};

inline Result<std::shared_ptr<Processor>> AsProcessor(
    Result<std::shared_ptr<StreamProcessor>> made) {
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<Processor>(std::move(*made));
}

}  // namespace fq::graph::processors::frame
