/*
 * Searches each log line for an OpenTSDB put entry and builds a metric item from the captured
 * fields. The pattern is compiled once when the processor is created; Process then matches, parses
 * and wraps, while ParseMetric merges in the log's attributes. A line without an entry is dropped,
 * whereas an entry that matches but does not parse is recorded and returned as a failure.
 */
#include "fq/graph/processors/opentsdb/opentsdb.h"

#include <chrono>

#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/text/opentsdb.h"

namespace fq::graph::processors::opentsdb {
namespace {

const frame::FrameDef kOpenTSDBFrame{.suffix = "-opentsdb-processor",
                                     .component = "opentsdb_processor"};

class OpenTSDBProcessor final : public frame::StreamProcessor {
 public:
  // Looks the group names up once, so that Process can address captures by index for every line.
  OpenTSDBProcessor(frame::Frame f, RegexPtr re)
      : StreamProcessor(std::move(f)), re_(std::move(re)) {
    metric_ = re_->GroupIndex("metric");
    timestamp_ = re_->GroupIndex("timestamp");
    value_ = re_->GroupIndex("value");
    tags_ = re_->GroupIndex("tags");
  }

  ProcessResult Process(const Context&, item::Item& item) override {
    auto line = ViewLogLine(item);
    if (!line) return std::move(line.error());
    Regex::Groups groups;
    // For "put sys.cpu 1700000000 42.5 host=a" the groups hold "sys.cpu", "1700000000", "42.5" and
    // " host=a", the last with its leading space. The match checks only the shape: "put a b c"
    // passes it too, and judging the fields is left to ParsePut.
    if (!re_->FindSubmatch(line->raw, &groups)) return frame::Drop();
    auto metric = ParseMetric(*line->log, groups);
    if (!metric) {
      auto err = Errorf(
          "failed to generate metric item from OpenTSDB entry: %s for processor: %s, err: %v",
          line->raw, Name(), metric.error());
      KeepTrack(err);
      return frame::Failure(err);
    }
    Hit();
    item::Items out;
    out.push_back(std::move(*metric));
    return frame::NewItems(std::move(out), /*stop=*/true);
  }

 private:
  // Index 0 is the whole match and a negative one an unknown name, so both give empty text, as
  // does a group that took no part in the match.
  static std::string_view Text(const Regex::Groups& groups, int index) {
    return index > 0 && groups[index] ? *groups[index] : std::string_view();
  }

  Result<std::unique_ptr<item::Item>> ParseMetric(item::LogItem& log,
                                                  const Regex::Groups& groups) const {
    auto put = text::opentsdb::ParsePut(Text(groups, metric_), Text(groups, timestamp_),
                                        Text(groups, value_), Text(groups, tags_));
    if (!put) return std::unexpected(put.error());
    TextMap tags = std::move(put->tags);
    // Attributes are set after the line's own tags, and those that are not text are skipped.
    for (const auto& [k, v] : log.GetUserAttributes()) {
      if (auto t = v.AsText()) tags.Set(k, std::string(*t));
    }
    const auto when = std::chrono::nanoseconds(put->timestamp_ns);
    const ValueMap* fq = log.GetFqMap();
    // A log without an fq map still yields a metric, with an empty map in its place.
    return factory().CreateMetricItemWithTime(
        fq ? Value(*fq) : Value(ValueMap{}), put->metric, "value", tags, put->value,
        item::Time(std::chrono::duration_cast<item::Time::duration>(when)));
  }

  const RegexPtr re_;
  int metric_ = -1, timestamp_ = -1, value_ = -1, tags_ = -1;
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewProcessor(const ProcessorRuntime& rt,
                                                             std::string_view name) {
  auto f = frame::NewFrame(rt, name, kOpenTSDBFrame);
  if (!f) return std::unexpected(f.error());
  // Compiling here makes a bad pattern fail the node's creation instead of its first line.
  auto re = Regex::Compile(kExtractionPattern);
  if (!re) return Errorf("failed to compile extraction regex, err: %v", re.error());
  return std::make_shared<OpenTSDBProcessor>(std::move(*f), std::move(*re));
}

namespace {

Result<std::shared_ptr<frame::StreamProcessor>> MakeOpenTSDB(const ProcessorRuntime& view,
                                                             const config::v3::Node& n) {
  auto p = NewProcessor(view, n.Name);
  // Adds the node's name to the cause, which NewProcessor's compile error does not carry.
  if (!p) return Errorf("failed to create opentsdb processor for: %s, err: %v", n.Name, p.error());
  return p;
}

nodespec::Component OpenTSDBForm() {
  return nodespec::forms::FormBuilder("OpenTSDB Parser", "Parses OpenTSDB put lines into metrics.",
                                      false)
      .Done();
}

}  // namespace

NodeType OpenTSDBParseNodeType() {
  // Log in and metric out mirror Process, and the success and failure paths match its two outcomes
  // for a put entry.
  return MakeNodeType("opentsdb_parse", Kind::kProcessor, KeepNode, MakeOpenTSDB)
      .Listed({.subcategories = {"transformations"},
               .in = {"log"},
               .out = {"metric"},
               .release = "experimental",
               .visibility = "hidden",
               .mutates = true,
               .paths = nodespec::SuccessFailurePaths()})
      .WithForm(OpenTSDBForm);
}

}  // namespace fq::graph::processors::opentsdb
