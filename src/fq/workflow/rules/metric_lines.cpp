// The rule processors that read one metric per line and hand it to the workflow's collector:
// OpenTSDB put lines and the metrics a user script makes of a line.
#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/expr/script/manager.h"
#include "fq/text/opentsdb.h"
#include "fq/workflow/rules/rules.h"

namespace fq::workflow::rules {
namespace {

namespace hist = metrics::histogram;

// For "put sys.load 1700000000 0.5 host=a" the groups are "sys.load", "1700000000", "0.5" and "
// host=a". The tags group keeps its leading space and is empty when no tags follow.
constexpr std::string_view kPutPattern =
    R"(put (?P<metric>\S+) (?P<timestamp>\S+) (?P<value>\S+)(?P<tags>.*))";

// Returns a view into the log's own buffer, without copying. It is valid only while RawData is
// neither changed nor freed.
std::string_view RawOf(const model::Log& log) {
  return {reinterpret_cast<const char*>(log.RawData.data()), log.RawData.size()};
}

// Copies keys and values, so the result does not depend on the lifetime of the map.
std::vector<hist::KeyVal> KeyVals(const TextMap& tags) {
  std::vector<hist::KeyVal> out;
  for (const auto& [k, v] : tags) out.push_back({std::string(k), std::string(v)});
  return out;
}

// Handles one put line in two steps: the regular expression cuts it into fields and ParsePut turns
// them into a metric. The result goes to the collector, and the line itself continues down the
// pipe in every case.
class OpenTSDBProcessor final : public frame::Processor {
 public:
  OpenTSDBProcessor(RuntimePtr rt, std::string_view name, std::string src_id,
                    std::shared_ptr<hist::StatCollector> sc)
      : Processor(rt, name,
                  {.suffix = "-open-tsdb-processor",
                   .component = "open_tsdb_processor",
                   .family = frame::Family::kErrors,
                   .stop_line = true}),
        src_id_(std::move(src_id)),
        sc_(std::move(sc)),
        re_(Regex::MustCompile(kPutPattern)),
        metric_(re_->GroupIndex("metric")),
        timestamp_(re_->GroupIndex("timestamp")),
        value_(re_->GroupIndex("value")),
        tags_(re_->GroupIndex("tags")) {}

  LogProcessResult Process(model::Log& log) override {
    const std::string_view raw = RawOf(log);
    // A line that is not a put line passes on without counting as an error or a success, so
    // ordinary log lines can share the pipe.
    if (!re_->FindSubmatch(raw, &groups_)) return frame::ContinueResult;
    // A group that took no part in the match is read as empty text.
    auto text = [&](int i) { return groups_[i] ? *groups_[i] : std::string_view(); };
    auto put = text::opentsdb::ParsePut(text(metric_), text(timestamp_), text(value_), text(tags_),
                                        &logger());
    // The line looked like a put line but its fields did not parse. This counts as an error, and
    // nothing is enqueued.
    if (!put) {
      TrackErrLogged(
          Errorf("failed to parse metrics from %v value with OpenTSDB processor %s", raw, Name()));
      return frame::ContinueResult;
    }
    // Without a collector the metric is dropped, yet the line still counts as a success because it
    // parsed.
    if (sc_) {
      // The source prefixes the metric, so "sys.load" from source "web" is enqueued as
      // "web|sys.load" and equal names from two sources stay apart.
      sc_->Enqueue({Sprintf("%s|%s", src_id_, put->metric), put->value, put->timestamp_ns},
                   KeyVals(put->tags));
    }
    Success();
    return frame::ContinueResult;
  }

 private:
  const std::string src_id_;
  const std::shared_ptr<hist::StatCollector> sc_;
  const RegexPtr re_;
  // Group positions looked up once at construction. They must stay declared after re_, since
  // members are initialized in declaration order and these read it.
  const int metric_, timestamp_, value_, tags_;
  Regex::Groups groups_;  // scratch of Process, which runs on the pipe's task only
};

// Runs a user script on each line and reads a metric from the map it returns: "name" and "value"
// are required, "timestamp" and "tags" are optional. The script engine exists only once OnStart
// has succeeded.
class LogToMetricJavascriptTransformer final : public frame::Processor {
 public:
  LogToMetricJavascriptTransformer(RuntimePtr rt, std::string_view name, std::string src_id,
                                   std::string script, std::shared_ptr<hist::StatCollector> sc)
      : Processor(rt, name,
                  {.suffix = "-log-to-metric-javascript-transformer",
                   .component = "log_to_metric_javascript",
                   .family = frame::Family::kErrors,
                   .stop_line = true}),
        src_id_(std::move(src_id)),
        script_(std::move(script)),
        sc_(std::move(sc)) {}

  LogProcessResult Process(model::Log& log) override {
    const std::string_view raw = RawOf(log);
    // Covers a line that arrives before a successful start. It is tracked as an error and passed
    // on.
    if (!manager_) {
      TrackErrLogged(
          Errorf("failed to perform log to metric javascript transformation on %s "
                 "with processor %s, err: %v",
                 raw, Name(), Errorf("%s is not running", Name())));
      return frame::ContinueResult;
    }
    auto m = manager_->TransformToMap(raw);
    if (!m) {
      TrackErrLogged(
          Errorf("failed to perform log to metric javascript transformation on %s "
                 "with processor %s, err: %v",
                 raw, Name(), m.error()));
      return frame::ContinueResult;
    }
    const Value* name = m->Find("name");
    const Value* value = m->Find("value");
    std::optional<double> v;
    if (value != nullptr) v = utils::TryConvertingToFloat64(*value);
    // The name must be text and the value convertible to a number. A result of name "latency" and
    // value 12.5 passes, while one without a name is tracked as an error.
    if (name == nullptr || !name->AsText() || !v) {
      TrackErrLogged(
          Errorf("failed to parse metrics from %v value with processor %s", Value(*m), Name()));
      return frame::ContinueResult;
    }
    // Stays 0 when the script gives no timestamp, or one that cannot be converted. Neither case
    // rejects the metric.
    int64_t ts = 0;
    if (const Value* t = m->Find("timestamp")) {
      if (auto i = utils::TryToInt(*t)) {
        // The integer is turned back into decimal text because TimestampNanos works on text.
        ts = text::opentsdb::TimestampNanos(std::to_string(*i)).value_or(0);
      }
    }
    std::vector<hist::KeyVal> tags;
    // Tags that are not a map are ignored. Values of other types are formatted as text, so a
    // number 5 becomes the tag value "5".
    if (const Value* t = m->Find("tags"); t != nullptr && t->IsMap()) {
      for (const auto& [k, tv] : *t->AsMap()) tags.push_back({std::string(k), Sprintf("%v", tv)});
    }
    if (sc_) sc_->Enqueue({Sprintf("%s|%s", src_id_, *name->AsText()), *v, ts}, tags);
    Success();
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override { return ""; }
  Result<void> OnStart(ptypes::LogPipeHead&) override {
    // The script is loaded here, so a script the manager rejects makes the start fail with its
    // error, not the construction.
    auto m = expr::script::Manager::New(script_);
    if (!m) return std::unexpected(m.error());
    manager_ = std::move(*m);
    logger().Debug("%s started with script: %s", Name(), script_);
    return Ok();
  }

 private:
  const std::string src_id_;
  const std::string script_;
  const std::shared_ptr<hist::StatCollector> sc_;
  // Null until OnStart succeeds, which Process checks for every line.
  std::unique_ptr<expr::script::Manager> manager_;
};

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewOpenTSDBProcessor(
    RuntimePtr rt, std::string_view name, std::string src_id,
    std::shared_ptr<metrics::histogram::StatCollector> sc) {
  return frame::Make<OpenTSDBProcessor>(std::move(rt), name, std::move(src_id), std::move(sc));
}

Result<std::shared_ptr<ptypes::LogProcessor>> NewLogToMetricJavascriptTransformer(
    RuntimePtr rt, std::string_view name, std::string src_id, std::string script,
    std::shared_ptr<metrics::histogram::StatCollector> sc) {
  return frame::Make<LogToMetricJavascriptTransformer>(std::move(rt), name, std::move(src_id),
                                                       std::move(script), std::move(sc));
}

}  // namespace fq::workflow::rules
