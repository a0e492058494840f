/*
 * Sets a log's timestamp from a time found in its own text, either through JSON field paths or
 * through a regular expression. Both readers return nanoseconds, 0 for nothing found, or an error,
 * and Process turns these into hit, miss and error counts. The line continues in every case.
 */
#include <charconv>

#include "fq/codec/json.h"
#include "fq/codec/node.h"
#include "fq/text/timelayout/layout.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

// The string at `keys`, or nothing (absent, not a string, or empty).
std::string_view StringAt(const codec::Node& root, const std::vector<std::string>& keys) {
  const codec::Node* n = &root;
  for (const auto& k : keys) {
    // A key is a field name in a mapping and an index in a sequence: "1" selects the second item.
    // The index must be fully numeric and in range, so "1a" ends the search with nothing.
    if (n->IsMapping()) {
      n = n->Find(k);
    } else if (n->IsSequence()) {
      size_t idx = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
      n = ec == std::errc() && p == k.data() + k.size() && idx < n->items.size() ? &n->items[idx]
                                                                                 : nullptr;
    } else {
      n = nullptr;
    }
    if (n == nullptr) return {};
  }
  // The quoted style tells a JSON string from a number or literal, so an unquoted 1700000000 is
  // not taken as time text.
  if (!n->IsScalar() || n->style != codec::Node::Style::kQuoted) return {};
  // The view points into the node tree, so the parsed document must outlive its use.
  return n->text;
}

class TimestampFilter final : public frame::Processor {
 public:
  TimestampFilter(RuntimePtr rt, std::string_view name,
                  std::shared_ptr<const model::TimestampFilterConfig> cfg)
      : Processor(std::move(rt), name,
                  {.suffix = "-timestamp-filter", .component = "json_field_extractor",
                   .family = frame::Family::kBoth, .ratio = false}),
        cfg_(std::move(cfg)) {}

  LogProcessResult Process(model::Log& log) override {
    // JSON paths take precedence: once one is configured, the pattern is not tried, even if no
    // path yields a text.
    auto ts = cfg_->FromJSON.empty() ? FromText(RawText(log)) : FromJSON(RawText(log));
    if (!ts) {
      const auto& e = ts.error();
      // FromJSON's parse error already begins with the processor's name; the check keeps the name
      // from appearing twice.
      TrackErr(e.message().starts_with(Name()) ? e : Errorf("%s: %v", Name(), e));
      return frame::ContinueResult;
    }
    Success();
    // 0 means that no time was found, so the log keeps the timestamp it had.
    if (*ts != 0) {
      log.Timestamp = *ts;
      Hit();
    } else {
      Miss();
    }
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override {
    std::vector<std::string> paths;
    for (const auto& e : cfg_->FromJSON) paths.push_back(e->Path);
    return Sprintf("%s started with config: {Pattern:%s Format:%s FromJSON:%v}", Name(),
                   cfg_->Pattern ? cfg_->Pattern->Pattern() : std::string(), cfg_->Format,
                   paths);
  }
  // The caller must have put success.count and error.count into m before this runs, because their
  // sum is built from those entries.
  void AddHealth(ValueMap& m) override {
    const double hits = Hits(), misses = Misses();
    m.Set("hit_ratio", Value(hits + misses == 0 ? 0.0 : hits / (hits + misses)));
    // Successes and errors since construction, as the error family counts them.
    m.Set("num_logs_processed_count",
          Value(m.Find("success.count")->AsFloat64().value_or(0) +
                m.Find("error.count")->AsFloat64().value_or(0)));
  }

 private:
  static Result<int64_t> ParseTime(std::string_view layout, std::string_view text) {
    auto ns = text::timelayout::Parse(layout, text);
    if (!ns) return Errorf("failed to parse as timestamp for %q, err: %v", text, ns.error());
    return ns;
  }

  Result<int64_t> FromText(std::string_view raw) {
    if (!cfg_->Pattern || !cfg_->Pattern->FindSubmatch(raw, &groups_)) return 0;
    // Without a capture group there is no time text to read: a miss.
    if (groups_.size() < 2 || !groups_[1]) return 0;
    // Group 0 is the whole match; the time text is the first capture group.
    return ParseTime(cfg_->Format, *groups_[1]);
  }

  Result<int64_t> FromJSON(std::string_view raw) {
    auto doc = codec::ParseJsonNode(raw);
    if (!doc) return Errorf("%s failed to parse json log line, err: %v", Name(), doc.error());
    for (const auto& entry : cfg_->FromJSON) {
      auto text = StringAt(*doc, entry->FieldPaths);
      // The first path that holds a text decides. If that text fails to parse, the error is
      // returned and later paths are not tried.
      if (!text.empty()) return ParseTime(entry->Format, text);
    }
    return 0;
  }

  const std::shared_ptr<const model::TimestampFilterConfig> cfg_;
  Regex::Groups groups_;
};

}  // namespace

Result<ProcessorPtr> NewTimestampFilter(RuntimePtr rt, std::string_view name,
                                        std::shared_ptr<const model::TimestampFilterConfig> cfg) {
  // Refused here because the processor reads cfg_ without a null check.
  if (!cfg) return Errorf("%s-timestamp-filter: no settings", name);
  return frame::Make<TimestampFilter>(std::move(rt), name, std::move(cfg));
}

}  // namespace fq::workflow::filters
