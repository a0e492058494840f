/*
 * Passes or drops a log line by one pattern match, and fails the item when there is no text to
 * match. Process finds the log item, Choose takes the raw line or the configured field as the
 * text, and Decide turns the match into a pass or a drop and counts it. The pattern and the
 * options are const after construction, so concurrent calls only read them.
 */
#include "fq/base/format.h"
#include "fq/graph/processors/datamap.h"
#include "fq/graph/processors/patterns/patterns.h"

namespace fq::graph::processors::patterns {
namespace {

const frame::FrameDef kFilterFrame{.suffix = "-regex-filter",
                                   .component = "regex_filter",
                                   .health = {.last_error = false, .counts_by_word = true}};

class Filter final : public frame::StreamProcessor {
 public:
  Filter(frame::Frame f, text::patterns::PatternManager pattern, FilterOptions options)
      : StreamProcessor(std::move(f)), pattern_(std::move(pattern)), options_(std::move(options)) {}

  ProcessResult Process(const Context&, item::Item& item) override {
    // The usual plain log item in line, any other through its view.
    if (item::LogItem* log = frame::LogRef::PlainOf(factory(), item)) [[likely]] {
      return Choose(*log);
    }
    return ChooseOther(item);
  }

 private:
  [[gnu::always_inline]] ProcessResult Choose(item::LogItem& log) const {
    if (options_.field_path.empty()) {
      auto raw = log.GetRaw();
      if (!raw) return frame::Failure(Error(std::string(frame::kRawDataMissing)));
      return Decide(*raw);
    }
    return ChooseByField(log);
  }
  // An item with no log view is dropped without an error, before Decide could count it as a hit or
  // a miss.
  [[gnu::noinline]] ProcessResult ChooseOther(item::Item& item) const {
    auto log = frame::LogRef::Of(factory(), item);
    if (!log) return frame::Drop();
    return Choose(**log);
  }
  ProcessResult ChooseByField(item::LogItem& log) const {
    std::optional<Value> found;
    if (const ValueMap* map = log.GetData()) {
      found = ExtractValueFromDataMap(options_.field_path, *map);
    }
    // Absent data, a missing field and a value that is neither text nor bytes all end in the same
    // failure, whatever negate says.
    const Value* v = found ? &*found : nullptr;
    if (v != nullptr) {
      if (auto t = v->AsText()) return Decide(*t);
      if (auto b = v->AsBytesView()) return Decide(*b);
    }
    return frame::Failure(Errorf("failed to get field with key: %s", options_.field_path));
  }

  ProcessResult Decide(std::string_view data) const {
    // The inequality works as an exclusive or: with negate set, a match gives true != true, so the
    // line is dropped as a miss.
    if (pattern_.Match(data) != options_.negate) {
      Hit();
      return frame::Pass();
    }
    Miss();
    return frame::Drop();
  }

  const text::patterns::PatternManager pattern_;
  const FilterOptions options_;
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewFilter(const FilterRuntime& rt,
                                                          std::string_view name,
                                                          text::patterns::PatternManager pattern,
                                                          FilterOptions options) {
  auto f = frame::NewFrame(rt, name, kFilterFrame);
  if (!f) return std::unexpected(f.error());
  return std::make_shared<Filter>(std::move(*f), std::move(pattern), std::move(options));
}

}  // namespace fq::graph::processors::patterns
