/*
 * Turns the JSON answer of an Elasticsearch search into typed results, then flattens those into
 * logs, metrics, histories and key/value rows. The text is parsed into a Node tree; small readers
 * check one member each and return a value or an error naming it, and the bucket decoders recurse
 * for nested buckets. The first error ends a decode, so the caller gets a complete response or
 * none. The accessors run later on the decoded structures alone and answer an absent section with
 * empty or zero. Turning aggregations into metrics also needs the request, because bucket keys
 * arrive without their field names.
 */
#include "fq/stores/elastic/response.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/runtime/logger.h"
#include "fq/stores/internal/strings.h"

namespace fq::stores::elastic {
namespace {

using codec::Node;

// A member of an object; null members read as absent.
const Node* Member(const Node& n, std::string_view key) {
  // A scalar or list also answers null here, so lookups can be chained without checking the kind
  // first; the price is that a member of the wrong kind reads as absent.
  if (!n.IsMapping()) return nullptr;
  const Node* m = n.Find(key);
  return m == nullptr || m->IsNull() ? nullptr : m;
}

Error Mismatch(std::string_view what, const Node& n, std::string_view want) {
  const char* got = n.IsMapping()    ? "object"
                    : n.IsSequence() ? "array"
                    : n.IsNull()     ? "null"
                    : n.style == Node::Style::kQuoted ? "string"
                                                       : "number";
  // Booleans share the plain style with numbers, so only their text tells them apart.
  if (n.IsScalar() && n.style == Node::Style::kPlain && (n.text == "true" || n.text == "false")) {
    got = "bool";
  }
  return Errorf("%s: cannot read a JSON %s as %s", what, got, want);
}

// Checks style, not digits: plain 5 passes, quoted "5" and true do not. The callers still have to
// parse the text.
bool IsNumberText(const Node& n) {
  return n.IsScalar() && n.style == Node::Style::kPlain && n.text != "true" && n.text != "false";
}

// Absent and null both give 0, so a caller that must tell them from a real 0 has to test the
// pointer itself.
Result<double> NumberOf(const Node* n, std::string_view what) {
  if (n == nullptr) return 0.0;
  if (!IsNumberText(*n)) return Mismatch(what, *n, "a number");
  return std::strtod(n->text.c_str(), nullptr);
}

// The whole text must be consumed: 12 is read, while 12.0 and 1e3 stop early and fail, as does a
// number beyond the int64 range. Absent gives 0.
Result<int64_t> IntegerOf(const Node* n, std::string_view what) {
  if (n == nullptr) return int64_t{0};
  if (!IsNumberText(*n)) return Mismatch(what, *n, "an integer");
  int64_t v = 0;
  const char* end = n->text.data() + n->text.size();
  auto [p, ec] = std::from_chars(n->text.data(), end, v);
  if (ec != std::errc() || p != end) return Errorf("%s: %s is not an integer", what, n->text);
  return v;
}

// Numbers are not converted: a plain 7 is an error, not the text "7". Absent gives an empty
// string.
Result<std::string> TextOf(const Node* n, std::string_view what) {
  if (n == nullptr) return std::string();
  if (!n->IsScalar() || n->style != Node::Style::kQuoted) return Mismatch(what, *n, "a text");
  return n->text;
}

// Like TextOf, but keeps an absent member apart from an empty text.
Result<std::optional<std::string>> OptTextOf(const Node* n, std::string_view what) {
  if (n == nullptr) return std::optional<std::string>();
  auto t = TextOf(n, what);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(*t));
}

// Decodes through the field descriptor of T. Problems are collected in ctx instead of being
// returned, so ctx has to be checked before the record is handed out.
template <class T>
Result<T> RecordOf(const Node& n, std::string_view what) {
  if (!n.IsMapping()) return Mismatch(what, n, "an object");
  T out{};
  codec::DecodeContext ctx(codec::Format::kJson);
  codec::DescriptorOf<T>().Decode(n, &out, ctx);
  if (!ctx.ok()) return Errorf("%s: %v", what, ctx.ToError());
  return out;
}

// Evaluates expr once, returns its error from the enclosing function, or declares var with the
// moved value. It expands to several statements, so it cannot be the unbraced body of an if or
// loop, and an expr with commas between template arguments needs its own parentheses. Inside a
// lambda it leaves just the lambda; ForEach then passes the error on.
#define FQ_TRY(var, expr)           \
  auto var##_r = (expr);            \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

// A list member: absent gives an empty list.
template <class F>
Result<void> ForEach(const Node* n, std::string_view what, F each) {
  if (n == nullptr) return Ok();
  if (!n->IsSequence()) return Mismatch(what, *n, "a list");
  for (const auto& item : n->items) {
    // Stops at the first failing item. What the callback stored before that stays stored, so
    // callers return the error and drop their partial result.
    if (auto r = each(item); !r) return r.error();
  }
  return Ok();
}

// Reads the {"value": n} wrapper of a single-value aggregation. A missing member gives an empty
// optional, but {"value": null} gives a present 0, since the null reads as absent and NumberOf
// turns that into 0. Code that picks the first present value depends on this difference.
Result<std::optional<ResultValue>> ValueOf(const Node& parent, std::string_view key) {
  const Node* n = Member(parent, key);
  if (n == nullptr) return std::optional<ResultValue>();
  if (!n->IsMapping()) return Mismatch(key, *n, "an object");
  FQ_TRY(v, NumberOf(Member(*n, "value"), key));
  return std::optional<ResultValue>(ResultValue{v});
}

// Same wrapper as ValueOf, but the number must be an integer: {"value": 3.5} is an error here.
Result<std::optional<DistinctValueResult>> DistinctOf(const Node& parent, std::string_view key) {
  const Node* n = Member(parent, key);
  if (n == nullptr) return std::optional<DistinctValueResult>();
  if (!n->IsMapping()) return Mismatch(key, *n, "an object");
  FQ_TRY(v, IntegerOf(Member(*n, "value"), key));
  return std::optional<DistinctValueResult>(DistinctValueResult{v});
}

// Sort values stay untyped, in the order of the answer. A null entry is kept as a null value, so
// positions still match the sort fields.
Result<std::vector<fq::Value>> SortOf(const Node& hit) {
  std::vector<fq::Value> out;
  auto r = ForEach(Member(hit, "sort"), "sort", [&](const Node& v) -> Result<void> {
    out.push_back(NodeToValue(v));
    return Ok();
  });
  if (!r) return r.error();
  return out;
}

// An absent histogram gives a null pointer; one without buckets gives an empty result. Accessors
// have to check for both.
Result<std::shared_ptr<DateHistogramResult>> DecodeDateResult(const Node* n) {
  if (n == nullptr) return std::shared_ptr<DateHistogramResult>();
  auto out = std::make_shared<DateHistogramResult>();
  auto r = ForEach(Member(*n, "buckets"), "date_result.buckets", [&](const Node& b) -> Result<void> {
    DateBucket d;
    FQ_TRY(ts, IntegerOf(Member(b, "key"), "date bucket key"));
    FQ_TRY(count, IntegerOf(Member(b, "doc_count"), "doc_count"));
    d.Timestamp = ts;
    d.Count = count;
    // Pairs each JSON name with its slot in d. The pointers refer to this d, so the loop must
    // finish before d is moved into the list.
    const std::pair<const char*, std::optional<ResultValue>*> values[] = {
        {"sum_value", &d.SumValue}, {"max_value", &d.MaxValue}, {"min_value", &d.MinValue},
        {"avg_value", &d.AvgValue}, {"distinct_value", &d.DistinctValue}};
    for (const auto& [key, slot] : values) {
      FQ_TRY(v, ValueOf(b, key));
      *slot = v;
    }
    // Expects "values" as a list of key/value objects, the unkeyed form of a percentiles answer.
    // An object keyed by percentile is reported as an error.
    if (const Node* p = Member(b, "percentiles_value")) {
      PercentilesResultValue pv;
      auto each = ForEach(Member(*p, "values"), "percentiles_value.values", [&](const Node& e) -> Result<void> {
        FQ_TRY(k, NumberOf(Member(e, "key"), "percentile key"));
        FQ_TRY(v, NumberOf(Member(e, "value"), "percentile value"));
        pv.Values.push_back({k, v});
        return Ok();
      });
      if (!each) return each.error();
      d.PercentilesValue = std::move(pv);
    }
    out->DateBuckets.push_back(std::move(d));
    return Ok();
  });
  if (!r) return r.error();
  return out;
}

// The documents stay raw nodes here; MustParseMetric decodes one when a metric is needed, so an
// odd document does not fail the whole response.
Result<std::shared_ptr<TopHitAggregationResult>> DecodeTopHits(const Node* n) {
  if (n == nullptr) return std::shared_ptr<TopHitAggregationResult>();
  auto out = std::make_shared<TopHitAggregationResult>();
  const Node* hits = Member(*n, "hits");
  auto r = ForEach(hits ? Member(*hits, "hits") : nullptr, "top_hit_result.hits.hits",
                   [&](const Node& h) -> Result<void> {
                     // A hit without a source is still added, with a null node, so the list keeps
                     // one entry per hit.
                     const Node* src = h.IsMapping() ? h.Find("_source") : nullptr;
                     out->Hits.push_back(GenericHit{src ? *src : Node::Null()});
                     return Ok();
                   });
  if (!r) return r.error();
  return out;
}

// Declared ahead because DecodeBucket and DecodeBuckets call each other, one round per nesting
// level of the answer.
Result<std::shared_ptr<AggregationResult>> DecodeBuckets(const Node* n, std::string_view what);

Result<Bucket> DecodeBucket(const Node& b) {
  Bucket out;
  // Uses Find, not Member, so an explicit null reaches DecodeBucketKey, which turns it into an
  // empty text. A missing key leaves the same empty text.
  if (const Node* key = b.IsMapping() ? b.Find("key") : nullptr) {
    FQ_TRY(k, DecodeBucketKey(*key));
    out.Key = std::move(k);
  }
  FQ_TRY(count, IntegerOf(Member(b, "doc_count"), "doc_count"));
  out.Count = count;
  FQ_TRY(nested, DecodeBuckets(Member(b, "nested"), "nested"));
  out.Nested = nested;
  FQ_TRY(date, DecodeDateResult(Member(b, "date_result")));
  out.DateResult = date;
  FQ_TRY(top, DecodeTopHits(Member(b, "top_hit_result")));
  out.TopHitResult = top;
  // "type_count" is read as a double in a bucket, but as an integer at the top level of the
  // aggregations.
  const std::pair<const char*, std::optional<ResultValue>*> values[] = {
      {"sum_value", &out.SumValue}, {"max_value", &out.MaxValue}, {"min_value", &out.MinValue},
      {"avg_value", &out.AvgValue}, {"type_count", &out.TypeCountValue}};
  for (const auto& [key, slot] : values) {
    FQ_TRY(v, ValueOf(b, key));
    *slot = v;
  }
  return out;
}

// The name passed in is used in error messages only; the list itself is read from "buckets".
Result<std::shared_ptr<AggregationResult>> DecodeBuckets(const Node* n, std::string_view what) {
  if (n == nullptr) return std::shared_ptr<AggregationResult>();
  if (!n->IsMapping()) return Mismatch(what, *n, "an object");
  auto out = std::make_shared<AggregationResult>();
  auto r = ForEach(Member(*n, "buckets"), what, [&](const Node& b) -> Result<void> {
    FQ_TRY(bucket, DecodeBucket(b));
    out->Buckets.push_back(std::move(bucket));
    return Ok();
  });
  if (!r) return r.error();
  return out;
}

// Each section is optional: what the answer lacks stays null or empty, and the accessors decide
// what that means. A section that is present but malformed fails the whole decode.
Result<std::shared_ptr<Aggregations>> DecodeAggregations(const Node* n) {
  if (n == nullptr) return std::shared_ptr<Aggregations>();
  if (!n->IsMapping()) return Mismatch("aggregations", *n, "an object");
  auto a = std::make_shared<Aggregations>();
  // Composite keys are objects with one member per source, hence DecodeKey here and not the text
  // form of DecodeBucketKey.
  if (const Node* c = Member(*n, "composite_result")) {
    auto comp = std::make_shared<CompositeAggregationResult>();
    // Without an "after_key" AfterKey stays empty, which tells the reader of the pages that there
    // is nothing to continue from.
    if (const Node* after = Member(*c, "after_key")) {
      FQ_TRY(k, DecodeKey(*after));
      comp->AfterKey = std::move(k);
    }
    auto r = ForEach(Member(*c, "buckets"), "composite_result.buckets", [&](const Node& b) -> Result<void> {
      CompositeBucket cb;
      if (const Node* key = Member(b, "key")) {
        FQ_TRY(k, DecodeKey(*key));
        cb.Key = std::move(k);
      }
      FQ_TRY(count, IntegerOf(Member(b, "doc_count"), "doc_count"));
      cb.DocCount = count;
      FQ_TRY(sum, ValueOf(b, "sum_value"));
      // Total is set only when a sum came back, so a bucket without one can be told from a sum of
      // 0.
      if (sum) cb.Total = Total{sum->Value};
      comp->Buckets.push_back(std::move(cb));
      return Ok();
    });
    if (!r) return r.error();
    a->CompositeResult = comp;
  }
  FQ_TRY(result, DecodeBuckets(Member(*n, "result"), "result"));
  a->Result = result;
  FQ_TRY(date, DecodeDateResult(Member(*n, "date_result")));
  a->DateHistogramResult = date;
  FQ_TRY(bucket_result, ValueOf(*n, "bucket_result"));
  a->BucketMetricResult = bucket_result;
  FQ_TRY(nested, DecodeBuckets(Member(*n, "nested"), "nested"));
  a->NestedAggregationResult = nested;
  FQ_TRY(multi, DecodeBuckets(Member(*n, "multi_term_result"), "multi_term_result"));
  a->MultiTermResult = multi;
  FQ_TRY(top, DecodeTopHits(Member(*n, "top_hit_result")));
  a->TopHitResult = top;
  if (const Node* r = Member(*n, "range_result")) {
    auto range = std::make_shared<RangeAggregationResult>();
    // The range buckets are read as an object with the members "negative" and "positive". A list
    // would have no such members and leave both slots empty.
    if (const Node* buckets = Member(*r, "buckets")) {
      for (auto [key, slot] : {std::pair{"negative", &range->NegativeBucket},
                               std::pair{"positive", &range->PositiveBucket}}) {
        const Node* b = Member(*buckets, key);
        // A missing side leaves its slot empty, and GetRangedSumVal later reads it as 0.
        if (b == nullptr) continue;
        FQ_TRY(sum, ValueOf(*b, "sum_value"));
        *slot = RangeBucket{sum};
      }
    }
    a->RangeAggregationResult = range;
  }
  const std::pair<const char*, std::optional<ResultValue>*> values[] = {
      {"sum_value", &a->SumValue}, {"max_value", &a->MaxValue}, {"min_value", &a->MinValue},
      {"avg_value", &a->AvgValue}, {"count_value", &a->CountValue}};
  for (const auto& [key, slot] : values) {
    FQ_TRY(v, ValueOf(*n, key));
    *slot = v;
  }
  // The statistics are bare numbers, not {"value": n} wrappers, so NumberOf reads them directly. A
  // null min or max, as for a set without documents, becomes 0.
  if (const Node* s = Member(*n, "stats_value")) {
    StatsMetricResult st;
    const std::pair<const char*, double*> fields[] = {
        {"count", &st.Count}, {"min", &st.Min}, {"max", &st.Max}, {"avg", &st.Avg}, {"sum", &st.Sum}};
    for (const auto& [key, slot] : fields) {
      FQ_TRY(v, NumberOf(Member(*s, key), key));
      *slot = v;
    }
    a->StatsValue = st;
  }
  FQ_TRY(distinct, DistinctOf(*n, "distinct_value"));
  a->DistinctValue = distinct;
  FQ_TRY(type_count, DistinctOf(*n, "type_count"));
  a->TypeCountValue = type_count;
  return a;
}

// The root must be an object. Without this check a bare list or number would pass through Member
// as an answer with no hits.
Result<Node> Parse(std::string_view json) {
  auto node = codec::ParseJsonNode(json);
  if (!node) return node.error();
  if (!node->IsMapping()) return Mismatch("search answer", *node, "an object");
  return node;
}

// ---- accessors ----

double ValueOr0(const std::optional<ResultValue>& v) { return v ? v->Value : 0; }

// A Name wins outright, even an empty one. Otherwise the parts that are present are joined: a
// namespace "shop" and a pod "web-1" give "shop,web-1". Absent parts leave no gap.
std::string ItemName(const Key& k) {
  if (k.Name) return *k.Name;
  std::vector<std::string> parts;
  // The order of this list fixes the order of the parts in the label, so moving an entry changes
  // the item names.
  for (const auto* v : {&k.K8SNamespace, &k.K8SPodName, &k.K8SControllerKind,
                        &k.K8SControllerLogicalName, &k.K8sContainerName, &k.K8sContainerImage,
                        &k.ECSCluster, &k.ECSContainerName, &k.ECSTaskFamily, &k.ECSTaskVersion,
                        &k.Tag, &k.Host, &k.SourceType, &k.SourceName, &k.LogicalSource}) {
    if (*v) parts.push_back(**v);
  }
  return internal::JoinAll(parts, ",");
}

// Walks the bucket tree depth first and adds one history per leaf, with the keys on the way down
// as its path. For fields {"host", "score"} and keys "a" then "0.8", the leaf gets Item "a,0.8",
// the attributes host=a and score=0.8, and Sentiment 0.8.
void FlattenNested(const std::vector<std::string>& fields, const std::vector<std::string>& path,
                   const std::vector<Bucket>& buckets, std::vector<model::SumHistory>& out) {
  for (const auto& b : buckets) {
    // Copied for each bucket, so a sibling does not inherit this key.
    std::vector<std::string> p = path;
    p.push_back(b.Key);
    // A bucket with children is not a leaf: its own date result is ignored and only the children
    // are reported.
    if (b.Nested && !b.Nested->Buckets.empty()) {
      FlattenNested(fields, p, b.Nested->Buckets, out);
      continue;
    }
    // A leaf without date buckets has no points and gives no history.
    if (!b.DateResult || b.DateResult->DateBuckets.empty()) continue;
    model::SumHistory h;
    for (const auto& d : b.DateResult->DateBuckets) {
      // A distinct count wins over a sum whenever it is present, even when it is 0.
      const double count = d.DistinctValue ? d.DistinctValue->Value : ValueOr0(d.SumValue);
      h.Data.push_back(model::Data{d.Timestamp, count});
    }
    // Bounded by both lists: keys deeper than the named fields appear in Item but get no
    // attribute.
    for (size_t i = 0; i < p.size() && i < fields.size(); ++i) {
      h.Attributes[fields[i]] = p[i];
      if (fields[i] == "score") {
        // A score that is not a number counts as 0 instead of failing the history.
        h.Sentiment = number::ParseFloat(p[i]).opt().value_or(0);
      }
    }
    h.Item = internal::JoinAll(p, ",");
    out.push_back(std::move(h));
  }
}

// Type names as Go prints them for decoded JSON, where a number is a float64; used for the log
// message below.
const char* GoTypeName(const Node& n) {
  if (n.IsMapping()) return "map[string]interface {}";
  if (n.IsSequence()) return "[]interface {}";
  if (n.IsNull()) return "<nil>";
  if (n.style == Node::Style::kQuoted) return "string";
  if (n.text == "true" || n.text == "false") return "bool";
  return "float64";
}

// A metric from a top hit's source; false when it is not one.
std::optional<Metric> MustParseMetric(const Context& ctx, const Node& source, runtime::Logger& logger) {
  // Also catches the null node that DecodeTopHits stores for a hit without a source.
  if (!source.IsMapping()) {
    logger.ErrorC(ctx, "Unknown type %T received as metric from elastic", std::string_view(GoTypeName(source)));
    return std::nullopt;
  }
  // A lambda, so the source is written back to JSON only when a message needs it.
  auto text = [&] {
    std::string out;
    codec::JsonWriter w(out);
    codec::WriteJsonNode(w, source);
    return out;
  };
  // The metric's own members first, its source tags from what is left: a tag that does not
  // read costs the tags only, never the metric.
  static const std::set<std::string, std::less<>> kTagKeys = [] {
    std::set<std::string, std::less<>> keys;
    // The names come from the descriptor and are gathered once, so a tag field added there is
    // sorted correctly here without a change.
    for (const auto& f : codec::DescriptorOf<model::CustomSourceTags>().fields()) {
      keys.insert(f.json_key);
    }
    return keys;
  }();
  Node own = Node::Mapping();
  Node tags = Node::Mapping();
  // Each entry goes to exactly one of the two nodes, so a bad tag cannot make the metric decode
  // fail.
  for (const auto& e : source.entries) (kTagKeys.contains(e.key) ? tags : own).Add(e.key, e.value);
  auto m = RecordOf<Metric>(own, "metric");
  if (!m) {
    logger.ErrorC(ctx, "Failed to generate metric from interface map %v, err: %v", text(),
                  m.error());
    return std::nullopt;
  }
  if (auto t = RecordOf<model::CustomSourceTags>(tags, "custom source tags"); t) {
    m->CustomSourceTags = std::move(*t);
  } else {
    logger.WarnC(ctx, "Failed to generate custom source tags from interface map %v, err: %v",
                 text(), t.error());
  }
  return *m;
}

// Picks the value by precedence: sum, max, min, average, top hit, type count, and at last the
// document count. Presence decides, not size: a sum of 0 is used and the later candidates are not
// looked at.
void SetMetricFromBucket(const Context& ctx, Metric& m, const Bucket& b, runtime::Logger& logger) {
  for (const auto* v : {&b.SumValue, &b.MaxValue, &b.MinValue, &b.AvgValue}) {
    if (*v) {
      m.Value = (*v)->Value;
      return;
    }
  }
  if (b.TopHitResult && !b.TopHitResult->Hits.empty()) {
    if (auto parsed = MustParseMetric(ctx, b.TopHitResult->Hits.front().Source, logger)) {
      // The parsed hit replaces the whole metric, including what was filled from the bucket key.
      // Only the tags are carried over, so they must be saved before the assignment.
      auto tags = m.CustomSourceTags;
      m = std::move(*parsed);
      m.CustomSourceTags = std::move(tags);
    }
    // Returns even when the hit did not parse; the metric then keeps the value it came in with,
    // not the document count.
    return;
  }
  if (b.TypeCountValue) {
    m.Value = b.TypeCountValue->Value;
    return;
  }
  m.Value = static_cast<double>(b.Count);
}

// Adds one copy of the template for each date bucket with a non-zero value. The histogram from the
// request is needed for the bucket width, which the answer does not state.
void TraverseDateResult(const DateHistogramResult* result, const DateHistogram* hist,
                        const Metric& tmpl, std::vector<Metric>& out) {
  if (result == nullptr || hist == nullptr) return;
  // Without a readable interval the end of a bucket is unknown, so nothing is added.
  auto interval = ParseDuration(hist->FixedInterval);
  if (!interval) return;
  // Milliseconds, the unit of the bucket keys in the answer.
  const int64_t step = std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count();
  for (const auto& d : result->DateBuckets) {
    Metric m = tmpl;
    m.Timestamp = d.Timestamp;
    if (d.SumValue) {
      m.Value = d.SumValue->Value;
    } else if (d.MaxValue) {
      m.Value = d.MaxValue->Value;
    } else if (d.MinValue) {
      m.Value = d.MinValue->Value;
    } else if (d.AvgValue) {
      m.Value = d.AvgValue->Value;
    } else if (d.PercentilesValue && !d.PercentilesValue->Values.empty()) {
      // Only the first percentile is used; a request for several still gives one value per date.
      m.Value = d.PercentilesValue->Values.front().Value;
    } else {
      m.Value = static_cast<double>(d.Count);
    }
    // Drops empty buckets. NaN compares unequal to 0 and so gets through.
    if (m.Value == 0) continue;
    // Moves the timestamp from the start of the bucket to its end: with a step of 60000, a bucket
    // keyed 120000 is reported at 180000.
    m.Timestamp += step;
    out.push_back(std::move(m));
  }
}

// Fills a metric from attribute -> value pairs by JSON key; false when a value does not fit.
bool FillFromAttributes(Metric& m, const std::map<std::string, std::string>& attrs) {
  // Builds a JSON-like object with text values and decodes it as a metric. On success m is
  // replaced entirely, so values set before the call are lost; on failure m is untouched.
  Node n = Node::Mapping();
  for (const auto& [k, v] : attrs) n.Add(k, Node::Text(v));
  auto decoded = RecordOf<Metric>(n, "metric");
  if (!decoded) return false;
  m = std::move(*decoded);
  return true;
}

}  // namespace

// Converts a node of any kind, recursing into lists and objects. If an object repeats a key, the
// later entry wins.
fq::Value NodeToValue(const Node& n) {
  if (n.IsNull()) return fq::Value();
  if (n.IsSequence()) {
    fq::ValueList list;
    for (const auto& item : n.items) list.push_back(NodeToValue(item));
    return fq::Value(std::move(list));
  }
  if (n.IsMapping()) {
    fq::ValueMap map;
    for (const auto& e : n.entries) map[e.key] = NodeToValue(e.value);
    return fq::Value(std::move(map));
  }
  if (n.style == Node::Style::kQuoted) return fq::Value(n.text);
  if (n.text == "true") return fq::Value(true);
  if (n.text == "false") return fq::Value(false);
  // Integers are tried first to stay exact: 9007199254740993 would lose its last digit as a
  // double. Text not consumed in full, such as 1.5, or beyond int64 falls through to the double
  // below.
  int64_t i = 0;
  const char* end = n.text.data() + n.text.size();
  if (auto [p, ec] = std::from_chars(n.text.data(), end, i); ec == std::errc() && p == end) {
    return fq::Value::Int64(i);
  }
  return fq::Value(std::strtod(n.text.c_str(), nullptr));
}

// Gives every key a text form. A single number keeps the text it had in the answer, and a list is
// joined with "|": ["a", 5, null] becomes "a|5|<nil>". MultiTerms and AggregationsAsMetric split
// on the same character, so the separator has to change in all three places.
Result<std::string> DecodeBucketKey(const Node& n) {
  if (n.IsNull()) return std::string();
  if (n.IsScalar() && n.style == Node::Style::kQuoted) return n.text;
  if (n.IsSequence()) {
    std::vector<std::string> parts;
    for (const auto& item : n.items) {
      if (item.IsNull()) {
        parts.emplace_back("<nil>");
      } else if (item.IsScalar() && item.style == Node::Style::kQuoted) {
        parts.push_back(item.text);
      } else if (item.IsScalar() && (item.text == "true" || item.text == "false")) {
        parts.push_back(item.text);
      } else if (item.IsScalar()) {
        // Numbers in a list are read as floats and printed in their shortest form.
        parts.push_back(Sprintf("%v", std::strtod(item.text.c_str(), nullptr)));
      } else {
        parts.push_back(Sprintf("%v", NodeToValue(item)));
      }
    }
    return internal::JoinAll(parts, "|");
  }
  // A boolean passes inside a list but not as a key on its own, where it ends in the error below.
  if (IsNumberText(n)) return n.text;
  return Mismatch("bucket key", n, "a text, number or list");
}

Result<Key> DecodeKey(const Node& n) {
  if (!n.IsMapping()) return Mismatch("composite key", n, "an object");
  Key k;
  // Each entry pairs a JSON name with a pointer to the Key member it fills. Members missing from
  // the answer stay empty, which ItemName relies on to skip them.
  for (const auto& [key, member] : KeyTextFields()) {
    FQ_TRY(v, OptTextOf(Member(n, key), key));
    k.*member = std::move(v);
  }
  // Guarded, since NumberOf gives 0 for an absent score and Score would then look set.
  if (const Node* s = Member(n, "score")) {
    FQ_TRY(v, NumberOf(s, "score"));
    k.Score = v;
  }
  FQ_TRY(date, IntegerOf(Member(n, "date"), "date"));
  k.Date = date;
  return k;
}

// The documents and sort values of "hits"."hits" (metric and health answers).
template <class HitT, class Doc>
Result<std::shared_ptr<std::vector<HitT>>> SortedHits(const Node& hits) {
  // An answer whose "hits" has no inner list gives an empty vector, not a null pointer; null means
  // there was no "hits" at all.
  auto h = std::make_shared<std::vector<HitT>>();
  auto r = ForEach(Member(hits, "hits"), "hits.hits", [&](const Node& n) -> Result<void> {
    HitT hit;
    // A hit without a source is kept with a default document, so its sort values are not lost for
    // paging.
    if (const Node* src = Member(n, "_source")) {
      FQ_TRY(doc, RecordOf<Doc>(*src, "_source"));
      hit.Source = std::move(doc);
    }
    FQ_TRY(sort, SortOf(n));
    hit.Sort = std::move(sort);
    h->push_back(std::move(hit));
    return Ok();
  });
  if (!r) return r.error();
  return h;
}

Result<SearchResponse> DecodeSearchResponse(std::string_view json) {
  FQ_TRY(root, Parse(json));
  SearchResponse out;
  FQ_TRY(aggs, DecodeAggregations(Member(root, "aggregations")));
  out.Aggregations = aggs;
  if (const Node* hits = Member(root, "hits")) {
    auto h = std::make_shared<Hits>();
    // The count sits in an object under "value". No "total" leaves Total empty, while a total
    // without a value gives 0.
    if (const Node* total = Member(*hits, "total")) {
      FQ_TRY(v, IntegerOf(Member(*total, "value"), "hits.total.value"));
      h->Total = v;
    }
    auto r = ForEach(Member(*hits, "hits"), "hits.hits", [&](const Node& n) -> Result<void> {
      Hit hit;
      if (const Node* src = Member(n, "_source")) {
        FQ_TRY(doc, RecordOf<Log>(*src, "_source"));
        hit.Source = std::move(doc);
      }
      FQ_TRY(sort, SortOf(n));
      hit.Sort = std::move(sort);
      // Absent identifiers become empty texts; a number in their place is an error.
      FQ_TRY(id, TextOf(Member(n, "_id"), "_id"));
      FQ_TRY(index, TextOf(Member(n, "_index"), "_index"));
      hit.LogID = std::move(id);
      hit.Index = std::move(index);
      h->Hits.push_back(std::move(hit));
      return Ok();
    });
    if (!r) return r.error();
    out.Hits = h;
  }
  return out;
}

Result<SearchMetricResponse> DecodeSearchMetricResponse(std::string_view json) {
  FQ_TRY(root, Parse(json));
  SearchMetricResponse out;
  FQ_TRY(aggs, DecodeAggregations(Member(root, "aggregations")));
  out.Aggregations = aggs;
  if (const Node* hits = Member(root, "hits")) {
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // between the template arguments.
    FQ_TRY(h, (SortedHits<MetricHit, Metric>(*hits)));
    out.Hits = std::move(h);
  }
  return out;
}

// Parses, then hands over to the overload for a tree, which also serves callers that already hold
// a parsed node.
Result<SearchHealthResponse> DecodeSearchHealthResponse(std::string_view json) {
  FQ_TRY(root, Parse(json));
  return DecodeSearchHealthResponse(root);
}

Result<SearchHealthResponse> DecodeSearchHealthResponse(const Node& root) {
  SearchHealthResponse out;
  if (const Node* hits = Member(root, "hits")) {
    FQ_TRY(h, (SortedHits<HealthHit, model::HealthEntry>(*hits)));
    out.Hits = std::move(h);
  }
  return out;
}

// A missing count and no matches both give 0.
int64_t SearchResponse::TotalCount() const {
  return Hits && Hits->Total ? *Hits->Total : 0;
}

// The two lists run in parallel: entry i of each comes from the same hit.
std::pair<std::vector<Log>, std::vector<LogMetadata>> SearchResponse::Logs() const {
  std::pair<std::vector<Log>, std::vector<LogMetadata>> out;
  if (!Hits) return out;
  for (const auto& h : Hits->Hits) {
    out.first.push_back(h.Source);
    out.second.push_back(LogMetadata{h.LogID, h.Index});
  }
  return out;
}

// The sort values of the last hit, in the form Elasticsearch takes as search_after for the next
// page. Empty when there were no hits.
std::vector<fq::Value> SearchResponse::LastSort() const {
  if (!Hits || Hits->Hits.empty()) return {};
  return Hits->Hits.back().Sort;
}

std::vector<KeyValue> SearchResponse::KeyValues() const {
  std::vector<KeyValue> out;
  if (!Aggregations || !Aggregations->Result) return out;
  for (const auto& b : Aggregations->Result->Buckets) {
    // The maximum goes before the sum when a bucket has both; with neither the value is 0.
    const double v = b.MaxValue ? b.MaxValue->Value : b.SumValue ? b.SumValue->Value : 0;
    out.push_back(KeyValue{b.Key, v});
  }
  return out;
}

// The names must be in the order of the requested terms. With {"ns", "pod"} the key "x|y" gives
// ns=x and pod=y.
std::vector<std::map<std::string, std::string>> SearchResponse::MultiTerms(
    const std::vector<std::string>& names) const {
  std::vector<std::map<std::string, std::string>> out;
  if (names.empty() || !Aggregations || !Aggregations->MultiTermResult) return out;
  for (const auto& b : Aggregations->MultiTermResult->Buckets) {
    auto parts = internal::SplitAll(b.Key, '|');
    // A term that itself contains "|" gives too many parts. Such a row is skipped, since its
    // values would land under the wrong names.
    if (parts.size() != names.size()) continue;
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < parts.size(); ++i) row[names[i]] = parts[i];
    out.push_back(std::move(row));
  }
  return out;
}

// Each composite bucket becomes a history with a single point, so one item can appear several
// times, once per date. The second result is the key to continue from, empty when the answer had
// none.
std::pair<std::vector<model::SumHistory>, std::optional<Key>> SearchResponse::GetCompositeSumHistory() const {
  std::pair<std::vector<model::SumHistory>, std::optional<Key>> out;
  if (!Aggregations || !Aggregations->CompositeResult) return out;
  for (const auto& b : Aggregations->CompositeResult->Buckets) {
    model::SumHistory h;
    h.Item = ItemName(b.Key);
    h.Sentiment = b.Key.Score.value_or(0);
    h.Data.push_back(model::Data{b.Key.Date, b.Total ? b.Total->Value : 0});
    out.first.push_back(std::move(h));
  }
  out.second = Aggregations->CompositeResult->AfterKey;
  return out;
}

// The fields name the nesting levels from the outermost inwards and must follow the order of the
// request.
std::vector<model::SumHistory> SearchResponse::GetNestedSumHistory(const std::vector<std::string>& fields) const {
  std::vector<model::SumHistory> out;
  if (!Aggregations || !Aggregations->NestedAggregationResult) return out;
  FlattenNested(fields, {}, Aggregations->NestedAggregationResult->Buckets, out);
  return out;
}

std::vector<model::SumHistory> SearchResponse::GetDateHistogramWithRuntimeMappings() const {
  std::vector<model::SumHistory> out;
  if (!Aggregations || !Aggregations->Result) return out;
  for (const auto& b : Aggregations->Result->Buckets) {
    // Terms without date buckets are left out instead of being returned as empty histories.
    if (!b.DateResult || b.DateResult->DateBuckets.empty()) continue;
    model::SumHistory h;
    h.Item = b.Key;
    for (const auto& d : b.DateResult->DateBuckets) h.Data.push_back(model::Data{d.Timestamp, ValueOr0(d.SumValue)});
    out.push_back(std::move(h));
  }
  return out;
}

// Each point carries the document count and the sum; a missing sum is 0.
std::vector<model::PatternStat> SearchResponse::GetPatternStats() const {
  std::vector<model::PatternStat> out;
  if (!Aggregations || !Aggregations->DateHistogramResult) return out;
  for (const auto& d : Aggregations->DateHistogramResult->DateBuckets) {
    out.push_back(model::PatternStat{d.Timestamp, static_cast<double>(d.Count), ValueOr0(d.SumValue)});
  }
  return out;
}

std::vector<std::string> SearchResponse::GetTopPatterns() const {
  std::vector<std::string> out;
  if (!Aggregations || !Aggregations->Result) return out;
  for (const auto& b : Aggregations->Result->Buckets) out.push_back(b.Key);
  return out;
}

// The positive sum comes first and the negative second, the reverse of the order they are decoded
// in.
std::pair<double, double> SearchResponse::GetRangedSumVal() const {
  if (!Aggregations || !Aggregations->RangeAggregationResult) return {0, 0};
  const auto& r = *Aggregations->RangeAggregationResult;
  auto sum = [](const std::optional<RangeBucket>& b) { return b ? ValueOr0(b->SumValue) : 0.0; };
  return {sum(r.PositiveBucket), sum(r.NegativeBucket)};
}

double SearchResponse::BucketMetric() const {
  if (!Aggregations) return 0;
  return ValueOr0(Aggregations->BucketMetricResult);
}

std::vector<Metric> SearchMetricResponse::Metrics() const {
  std::vector<Metric> out;
  if (!Hits) return out;
  for (const auto& h : *Hits) out.push_back(h.Source);
  return out;
}

std::vector<fq::Value> SearchMetricResponse::LastSort() const {
  if (!Hits || Hits->empty()) return {};
  return Hits->back().Sort;
}

// Uses the same choice as KeyValues: maximum, then sum, then 0.
model::DistinctDimensionResults SearchMetricResponse::DistinctDimensionResults() const {
  model::DistinctDimensionResults out;
  if (!Aggregations || !Aggregations->Result) return out;
  for (const auto& b : Aggregations->Result->Buckets) {
    const double v = b.MaxValue ? b.MaxValue->Value : b.SumValue ? b.SumValue->Value : 0;
    out.push_back(model::DistinctDimensionResult{b.Key, v});
  }
  return out;
}

// The request decides which part of the answer is read. The first kind asked for wins, in this
// order: terms, multi terms, dates, a single value, a top hit, a type count; the others are
// ignored.
std::vector<Metric> SearchMetricResponse::AggregationsAsMetric(const Context& ctx,
                                                               const SearchRequest& request,
                                                               runtime::Logger& logger) const {
  std::vector<Metric> out;
  if (!Aggregations) return out;
  const auto& a = *Aggregations;
  const Aggs empty;
  // An absent request part is treated as one that asks for nothing, so the checks below need no
  // null test.
  const Aggs& req = request.Aggs ? *request.Aggs : empty;
  if (req.Result || req.MultiTermResult) {
    // Result goes before MultiTermResult, and the same choice is repeated for the sub-aggregation
    // and for the attributes; the three must agree.
    const AggregationResult* result = req.Result ? a.Result.get() : a.MultiTermResult.get();
    const Aggs* sub = req.Result ? req.Result->Aggs.get() : req.MultiTermResult->Aggs.get();
    const DateResult* date = sub != nullptr ? sub->DateResult.get() : nullptr;
    if (result == nullptr) return out;
    for (const auto& b : result->Buckets) {
      std::map<std::string, std::string> attrs;
      if (req.Result) {
        attrs[req.Result->Terms ? req.Result->Terms->Field : std::string()] = b.Key;
      } else {
        const auto& terms = req.MultiTermResult->MultiTerms ? req.MultiTermResult->MultiTerms->Terms
                                                            : std::vector<std::shared_ptr<Terms>>{};
        auto parts = internal::SplitAll(b.Key, '|');
        // Keys and terms are matched by position, so a differing count makes the bucket unusable.
        if (parts.size() != terms.size()) continue;
        for (size_t i = 0; i < parts.size(); ++i) attrs[terms[i] ? terms[i]->Field : ""] = parts[i];
      }
      Metric m;
      // Decoding the attributes replaces m, so this has to come before any value is set.
      if (!FillFromAttributes(m, attrs)) continue;
      // With a date histogram below the terms, the metrics come from the date buckets alone, one
      // per date, and the totals of the bucket are not used.
      if (date != nullptr) {
        TraverseDateResult(b.DateResult.get(), date->DateHistogram.get(), m, out);
        continue;
      }
      SetMetricFromBucket(ctx, m, b, logger);
      // Zero values are dropped, but NaN is kept.
      if (m.Value != 0 || std::isnan(m.Value)) out.push_back(std::move(m));
    }
    return out;
  }
  if (req.DateResult) {
    // Without terms there are no attributes to copy, so a default metric serves as the template.
    TraverseDateResult(a.DateHistogramResult.get(), req.DateResult->DateHistogram.get(), Metric{}, out);
    return out;
  }
  const std::pair<const std::shared_ptr<FieldAgg>*, const std::optional<ResultValue>*> singles[] = {
      {&req.SumValue, &a.SumValue}, {&req.MaxValue, &a.MaxValue}, {&req.MinValue, &a.MinValue},
      {&req.AvgValue, &a.AvgValue}, {&req.CountValue, &a.CountValue}};
  // Stops at the first value asked for. Unlike in the bucket path a 0 is returned here, also when
  // the answer lacks the value.
  for (const auto& [asked, got] : singles) {
    if (!*asked) continue;
    Metric m;
    m.Value = ValueOr0(*got);
    out.push_back(std::move(m));
    return out;
  }
  if (req.TopHitResult && a.TopHitResult && !a.TopHitResult->Hits.empty()) {
    if (auto m = MustParseMetric(ctx, a.TopHitResult->Hits.front().Source, logger)) out.push_back(std::move(*m));
    // Ends here even if the hit did not parse; the list is then empty and the reason is in the
    // log.
    return out;
  }
  if (req.TypeCountValue) {
    Metric m;
    // The name of the counted field serves as the metric name, as there is no document to take one
    // from.
    m.MetricName = req.TypeCountValue->Field ? req.TypeCountValue->Field->Field : "";
    m.Value = a.TypeCountValue ? static_cast<double>(a.TypeCountValue->Value) : 0;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<model::HealthEntry> SearchHealthResponse::Health() const {
  std::vector<model::HealthEntry> out;
  if (!Hits) return out;
  for (const auto& h : *Hits) out.push_back(h.Source);
  return out;
}

// Cursor for the next page, as in the other responses: empty once a page has no hits.
std::vector<fq::Value> SearchHealthResponse::LastSort() const {
  if (!Hits || Hits->empty()) return {};
  return Hits->back().Sort;
}

}  // namespace fq::stores::elastic
#undef FQ_TRY
