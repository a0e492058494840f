/*
 * Sorts a stream of Elastic APM lines into payloads, each a metadata line followed by events up to
 * a separator line, and sends on the events that pass. File collects the open payload in
 * `current_`, and EndPayload merges it into a bucket keyed by the metadata text. Transactions and
 * spans are also filed under their trace id, and Judge writes the verdict into the objects that
 * trace and bucket share. Each tick then rebuilds payloads from the passing events and keeps the
 * undecided ones. `current_` needs no lock because it belongs to the listen task, while the
 * buckets and each object's status have their own mutex.
 */
#include <map>

#include "fq/base/ascii.h"
#include "fq/base/string_ext.h"
#include "fq/codec/json.h"
#include "fq/workflow/filters/buffered/shape.h"

namespace fq::workflow::filters {
namespace {

constexpr std::string_view kApmPassedKey = "elastic-apm-passed";
constexpr std::string_view kApmTypeKey = "elastic-apm-log-type";
// Tested after an event has been added, so a payload can exceed this by its last event. The
// newlines between lines are not counted.
constexpr size_t kMaxPayloadBytes = 2097152;
// At this many buckets a payload with new metadata is dropped whole, while one whose metadata
// already has a bucket is still merged.
constexpr size_t kMaxBuckets = 10000;
// A payload whose separator does not come (a separator that is not the one the sender writes)
// would hold every event of the stream: from this many events on, the payload is handed on as
// if it had ended, and the next events continue one under the same metadata line.
constexpr int64_t kMaxObjectsPerPayload = 100000;

// kNotChecked keeps an event in its bucket for a later tick, kCanPass sends it, and kDenied lets
// it go unsent.
enum class Status { kNotChecked, kCanPass, kDenied };

// Held by both a trace and a payload list, so a verdict can arrive before or after the payload has
// ended. `mu` guards `status`; the other fields are set before the object is shared.
struct ApmObject {
  std::mutex mu;
  Status status = Status::kNotChecked;
  std::string type;
  ptypes::LogPtr log;
  // The metadata line of the payload the event came in: it finishes with the event.
  model::CompletionRef metadata_ack;
};
using ObjectPtr = std::shared_ptr<ApmObject>;

// Serves both as the open payload and as the merged store for one metadata text. Empty() looks at
// events only, so a bucket with nothing but metadata counts as empty.
struct Bucket {
  ptypes::LogPtr metadata;
  std::vector<ObjectPtr> transactions, spans, errors, metricsets;
  bool Empty() const {
    return transactions.empty() && spans.empty() && errors.empty() && metricsets.empty();
  }
};

// The value at `keys` from the root of a parsed event; nullptr when absent.
const codec::Node* At(const codec::Node& root, const std::vector<std::string>& keys) {
  // With no keys the result is the root itself. A scalar or list met before the last key gives
  // nullptr.
  const codec::Node* n = &root;
  for (const auto& k : keys) {
    if (!n->IsMapping()) return nullptr;
    n = n->Find(k);
    if (n == nullptr) return nullptr;
  }
  return n;
}

std::string TextOf(const codec::Node& n) {
  if (n.IsScalar()) return n.text;
  // Objects and lists become JSON text, so the failure pattern can match them too. The inner scope
  // ends the writer before `out` is returned.
  std::string out;
  {
    codec::JsonWriter w(out);
    codec::WriteJsonNode(w, n);
  }
  return out;
}

class BufferedElasticAPMProcessor final : public buffered::JudgingProcessor<ObjectPtr> {
 public:
  // The base is initialised before `def_`, so TraceDeadline is read before `def` is moved from.
  BufferedElasticAPMProcessor(RuntimePtr rt, std::string_view name,
                              model::BufferedElasticAPMProcessorDef def)
      : JudgingProcessor(std::move(rt), name,
                         {.suffix = "-buffered-elastic-apm-processor",
                          .component = "buffered-elastic-apm-processor",
                          .stop_line = true,
                          .ratio = false},
                         def.TraceDeadline, kApmPassedKey),
        def_(WithDefaults(std::move(def))) {
    if (def_.ShouldFilterTraces) {
      // The paths are split at dots: "transaction.duration" becomes {"transaction", "duration"}.
      // They stay empty when traces are not filtered, since Judge then returns before using them.
      failure_keys_ = SplitWithEscaping(def_.FailurePath, '.');
      transaction_keys_ = def_.TransactionLatencyPath
                              ? SplitWithEscaping(*def_.TransactionLatencyPath, '.')
                              : std::vector<std::string>{"transaction", "duration"};
      span_keys_ = def_.SpanLatencyPath ? SplitWithEscaping(*def_.SpanLatencyPath, '.')
                                        : std::vector<std::string>{"span", "duration"};
    }
  }
  // The tasks use this class's members and overrides, so they have to end before those are
  // destroyed.
  ~BufferedElasticAPMProcessor() override { StopTasks(Background()); }

 protected:
  std::string StartLine() const override {
    return Sprintf(
        "%s started with trace deadline %v, payload separator %q, enabled types %v, optimize "
        "types %v",
        Name(), deadline(), def_.PayloadSeparator, Join(def_.EnabledTypes),
        Join(def_.OptimizeTypes));
  }

  Result<void> OnStart(ptypes::LogPipeHead& head) override {
    current_ = Bucket{};
    waiting_metadata_ = true;
    object_count_ = 0;
    return Processor::OnStart(head);
  }

  // A payload whose separator had not come by the stop is not sent: its lines are given up, so
  // that their input reads them again.
  Result<void> OnStop(const Context& deadline) override {
    auto stopped = Processor::OnStop(deadline);
    if (current_.metadata && current_.metadata->Ack) current_.metadata->Ack->Abandon();
    // Each event's own completion is abandoned here. Its `metadata_ack` is the same one as the
    // metadata line's, which was abandoned just above. Payloads that have already ended live in
    // `buckets_` and are not touched.
    for (auto* list :
         {&current_.transactions, &current_.spans, &current_.errors, &current_.metricsets}) {
      for (const auto& obj : *list) {
        if (obj->log->Ack) obj->log->Ack->Abandon();
      }
    }
    current_ = Bucket{};
    waiting_metadata_ = true;
    object_count_ = 0;
    return stopped;
  }

  void File(ptypes::LogPtr line) override {
    if (line->RawData.empty()) return;
    // An owned copy, because SetRaw below replaces the bytes a view would point into. Storing the
    // trimmed text also keeps surrounding spaces out of the bucket key.
    const std::string trimmed(ascii::TrimSpace(RawText(*line)));
    logger().Trace("Processing message %s", trimmed);
    if (trimmed == def_.PayloadSeparator) {
      EndPayload();
      return;
    }
    SetRaw(*line, trimmed);
    const std::string type(IdentifyEventType(trimmed).value_or(std::string_view()));
    // Only the first metadata line opens a payload. Another one before the separator is no event
    // type, so it is skipped further down.
    if (type == "metadata" && waiting_metadata_) {
      logger().Trace("Processing as metadata: %s", trimmed);
      ++object_count_;
      current_.metadata = std::move(line);
      waiting_metadata_ = false;
      return;
    }
    const bool event =
        type == "transaction" || type == "span" || type == "error" || type == "metricset";
    // Events that come before any metadata line have no payload to join and are dropped.
    if (waiting_metadata_) {
      if (!event) logger().Trace("Failed to find a matching type for the log: %q", trimmed);
      return;
    }
    logger().Trace("Processing as trace: %s", trimmed);
    if (!event || !def_.EnabledTypes.contains(type)) {
      logger().Trace("Skipping log %s with type %q since it is not enabled", trimmed, type);
      return;
    }
    auto parsed = codec::ParseJsonNode(trimmed);
    if (!parsed) {
      TrackError(Errorf("failed to parse line %q, err: %v", trimmed, parsed.error()));
      return;
    }
    if (!line->Metadata) line->Metadata.emplace();
    (*line->Metadata)[std::string(kApmTypeKey)] = type;
    auto obj = std::make_shared<ApmObject>();
    obj->type = type;
    obj->log = std::move(line);
    obj->metadata_ack = current_.metadata->Ack;
    // Errors and metricsets belong to no trace here: they pass from the start, need no trace id
    // and never reach Judge.
    if (type == "error" || type == "metricset") {
      obj->status = Status::kCanPass;
      ++object_count_;
      (type == "error" ? current_.errors : current_.metricsets).push_back(std::move(obj));
      CutLongPayload();
      return;
    }
    // The id must be a non-empty JSON string: {"span":{"trace_id":"a1"}} gives "a1", while a
    // numeric trace_id is refused.
    const codec::Node* id = At(*parsed, {type, "trace_id"});
    if (id == nullptr || !id->IsScalar() || id->style != codec::Node::Style::kQuoted ||
        id->text.empty()) {
      // Never decided, it would wait in its bucket until the stop: dropped now, counted.
      logger().Trace("Failed to find suitable trace id in the path: %s.trace_id for the log: %q",
                     type, trimmed);
      no_trace_id_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ++object_count_;
    // An event that AddToTrace refuses joins no list, so no payload will carry it.
    if (!AddToTrace(id->text, obj)) return;
    (type == "transaction" ? current_.transactions : current_.spans).push_back(std::move(obj));
    CountIn();
    logger().Trace("Got event with trace id: %q", id->text);
    CutLongPayload();
  }

  void Judge(const std::string& id, Trace& objects) override {
    if (!def_.ShouldFilterTraces) {
      MarkAll(objects, Status::kCanPass);
      return;
    }
    // One failed or slow event is enough to mark the whole trace. The loop stops at the first one
    // found, so the two flags are never both true.
    bool failed = false;
    bool slow = false;
    for (const auto& obj : objects) {
      auto parsed = codec::ParseJsonNode(RawText(*obj->log));
      if (!parsed) {
        TrackError(Errorf("%s failed to parse json log line, err: %v", Name(), parsed.error()));
        // One unreadable line denies the whole trace, whatever its other events say.
        MarkAll(objects, Status::kDenied);
        return;
      }
      if (const codec::Node* v = At(*parsed, failure_keys_);
          v != nullptr && def_.FailureValuePattern && def_.FailureValuePattern->Match(TextOf(*v))) {
        failed = true;
        break;
      }
      if (def_.LatencyThreshold) {
        const auto& keys = obj->type == "span" ? span_keys_ : transaction_keys_;
        if (const codec::Node* v = At(*parsed, keys); v != nullptr) {
          // Only an unquoted number counts as a latency; a quoted one stays at 0. The comparison
          // is strict: with a threshold of 500, a duration of 500 is not slow and 500.1 is.
          double d = 0;
          if (v->IsScalar() && v->style == codec::Node::Style::kPlain) {
            d = std::strtod(v->text.c_str(), nullptr);
          }
          if (d > *def_.LatencyThreshold) {
            slow = true;
            break;
          }
        }
      }
    }
    MarkAll(objects, Passes(id, objects.size(), failed, slow, def_.SuccessSampleRate)
                         ? Status::kCanPass
                         : Status::kDenied);
  }

  bool Ticks() const override { return true; }
  Duration TickPeriod() const override { return deadline(); }

  // The lock is held for the whole pass, forwarding included, so EndPayload waits meanwhile. On
  // the last tick every bucket is erased after it is processed, and events still undecided go with
  // it.
  void OnTick(bool last) override {
    std::lock_guard lock(buckets_mu_);
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      ProcessBucket(it->second);
      // An emptied bucket goes: a later payload of the same metadata makes it again.
      if (last || it->second.Empty()) {
        it = buckets_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AddHealth(ValueMap& m) override {
    AddCounters(m);
    // The sum mixes units: a payload refused for want of a bucket adds one, however many events it
    // held.
    m.Set("dropped_over_bounds_count", Value::Int64(Dropped() + dropped_buckets_.load()));
    m.Set("dropped_without_trace_id_count", Value::Int64(no_trace_id_.load()));
    m.Set("cut_payload_count", Value::Int64(cut_payloads_.load()));
  }

 private:
  // No enabled types means all four.
  static model::BufferedElasticAPMProcessorDef WithDefaults(
      model::BufferedElasticAPMProcessorDef d) {
    if (d.EnabledTypes.empty()) d.EnabledTypes = {"transaction", "span", "error", "metricset"};
    return d;
  }
  // Gives "[error span]" for the set {"error", "span"}; the size test keeps a space from following
  // the bracket.
  static std::string Join(const std::set<model::ElasticApmLogType>& types) {
    std::string out = "[";
    for (const auto& t : types) {
      if (out.size() > 1) out += ' ';
      out += t;
    }
    return out + "]";
  }

  // A denial drops only the events of the optimize types; the others go on.
  void MarkAll(Trace& objects, Status s) {
    // With optimize types {"span"}, a denied trace loses its spans but keeps its transactions;
    // with none, a denial drops nothing. Objects are locked one at a time, so a tick running
    // meanwhile may send part of a trace and leave the rest for the next.
    for (auto& obj : objects) {
      std::lock_guard lock(obj->mu);
      obj->status =
          s == Status::kDenied && !def_.OptimizeTypes.contains(obj->type) ? Status::kCanPass : s;
    }
  }

  // Ends the payload at its bound and goes on with a new one under the same metadata line.
  void CutLongPayload() {
    // The count includes the metadata line, so a payload is cut at 99999 counted events.
    if (object_count_ < kMaxObjectsPerPayload || !current_.metadata) return;
    // Copied before EndPayload, which clears `current_`. The new metadata shares the old
    // completion, so events on both sides of the cut hold the same one.
    auto metadata = ptypes::NewLog(current_.metadata->Copy());
    metadata->Ack = current_.metadata->Ack;
    EndPayload();
    current_.metadata = std::move(metadata);
    waiting_metadata_ = false;
    object_count_ = 1;
    cut_payloads_.fetch_add(1, std::memory_order_relaxed);
  }

  void EndPayload() {
    if (object_count_ > 0 && current_.metadata) {
      std::lock_guard lock(buckets_mu_);
      // Copied out because `current_` may be moved into the map below. Payloads with identical
      // metadata text share a bucket; the first one's metadata line is kept, and later events
      // still carry their own line's completion.
      const std::string key(RawText(*current_.metadata));
      auto it = buckets_.find(key);
      if (it != buckets_.end()) {
        auto append = [](std::vector<ObjectPtr>& to, std::vector<ObjectPtr>& from) {
          for (auto& o : from) to.push_back(std::move(o));
        };
        append(it->second.transactions, current_.transactions);
        append(it->second.spans, current_.spans);
        append(it->second.errors, current_.errors);
        append(it->second.metricsets, current_.metricsets);
      } else if (buckets_.size() >= kMaxBuckets) {
        dropped_buckets_.fetch_add(1, std::memory_order_relaxed);
      } else {
        buckets_.emplace(key, std::move(current_));
      }
    }
    // Runs on all paths, so a payload that was merged, stored or refused leaves nothing behind for
    // the next one.
    object_count_ = 0;
    current_ = Bucket{};
    waiting_metadata_ = true;
  }

  // Splits one bucket into sent, kept and released events. `parts` starts with the metadata line
  // and holds views, so the logs behind them must live until Rebuild has copied the text.
  void ProcessBucket(Bucket& b) {
    if (!b.metadata) return;
    const std::string_view meta = RawText(*b.metadata);
    std::vector<std::string_view> parts{meta};
    size_t size = meta.size();
    std::vector<ObjectPtr> keep_lines;  // the passing objects, alive until their payload is made
    // Their lines' and metadata lines' acknowledgements: the payload holds them until it is
    // delivered.
    model::Completions acks, metadata_acks;
    // Rebuild copies the text before the lists are cleared. Afterwards `parts` and `size` start
    // again from the metadata line, so each further payload of this bucket carries it too.
    auto send = [&] {
      for (const auto& a : metadata_acks) model::AddCompletion(acks, a);
      metadata_acks.clear();
      Forward(Rebuild(*b.metadata, parts, model::JoinCompletions(std::move(acks))));
      parts.assign(1, meta);
      size = meta.size();
      keep_lines.clear();
      acks.clear();
    };
    for (auto* list : {&b.transactions, &b.spans, &b.errors, &b.metricsets}) {
      std::vector<ObjectPtr> kept;
      for (auto& obj : *list) {
        Status s;
        {
          std::lock_guard lock(obj->mu);
          s = obj->status;
        }
        if (s == Status::kCanPass) {
          parts.push_back(RawText(*obj->log));
          size += obj->log->RawData.size();
          // `kept` replaces the list after the loop, which would otherwise free a passing event
          // while `parts` still points into its text.
          keep_lines.push_back(obj);
          model::AddCompletion(acks, obj->log->Ack);
          model::AddCompletion(metadata_acks, obj->metadata_ack);
        } else if (s == Status::kNotChecked) {
          kept.push_back(obj);
        }
        // With 2000000 bytes gathered, an event of 200000 makes 2200000, which is over the bound:
        // the payload goes out with that event in it.
        if (size > kMaxPayloadBytes) send();
      }
      *list = std::move(kept);
    }
    // A single part is the metadata line alone, which is not worth a payload.
    if (parts.size() > 1) send();
  }

  ptypes::LogPtr Rebuild(const model::Log& metadata, const std::vector<std::string_view>& parts,
                         model::CompletionRef ack) {
    // Works on a copy, so the bucket's metadata line can head further payloads. Parts "m", "t" and
    // "s" become "m\nt\ns".
    auto out = ptypes::NewLog(metadata.Copy());
    out->Ack = std::move(ack);
    std::string raw;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) raw += '\n';
      raw += parts[i];
    }
    SetRaw(*out, raw);
    if (!out->Fields) out->Fields.emplace();
    if (!out->Metadata) out->Metadata.emplace();
    (*out->Metadata)[std::string(kApmPassedKey)] = "1";
    (*out->Fields)["elastic-apm-log"] = "true";
    // Counts a payload, whereas CountIn in File counts single transactions and spans.
    CountOut();
    return out;
  }

  const model::BufferedElasticAPMProcessorDef def_;
  std::vector<std::string> failure_keys_, transaction_keys_, span_keys_;
  // The listen task's payload state.
  Bucket current_;
  // True between payloads; while it is false, `current_.metadata` is set, and File relies on that
  // when it reads the line's completion.
  bool waiting_metadata_ = true;
  int64_t object_count_ = 0;
  // Guards `buckets_`, which the listen task fills in EndPayload and OnTick empties.
  std::mutex buckets_mu_;
  std::map<std::string, Bucket> buckets_;
  std::atomic<int64_t> no_trace_id_{0}, dropped_buckets_{0}, cut_payloads_{0};
};

}  // namespace

Result<ProcessorPtr> NewBufferedElasticAPMProcessor(
    RuntimePtr rt, std::string_view name, const model::BufferedElasticAPMProcessorDef& def) {
  return frame::Make<BufferedElasticAPMProcessor>(std::move(rt), name, def);
}

}  // namespace fq::workflow::filters
